/*
 * Consolidation and row writing: the consolidation functions with xff,
 * carry-over into the next row, row pointers and their wrap, bulk updates,
 * the Holt-Winters archives, and a whole sequence of updates read back from
 * the file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "kov.h"
#include "kov_update/update_internal.h"
#include "kov_update_util.h"
#include "test_dir.h"

using kovtest::DsSpec;
using kovtest::FileSpec;
using kovtest::RraSpec;

namespace {

/* A step start: 1000000200 = 3333334 x 300. */
constexpr time_t T_FORECAST_START = 1000000200;

/* Feeds one primary point per step into a fresh entry of an archive with n
 * points per row, starting at a row boundary; the value of the first row
 * completed. */
double consolidate(int cf, unsigned long n, double xff, const std::vector<double> &points) {
    kov_unival_t s[MAX_CDP_PAR_EN] = {};
    s[CDP_VALUE].val = NAN;
    for (unsigned long p = 0; p < points.size(); p++) {
        const unsigned long start = n - p % n;
        const unsigned long rows = start <= 1 ? 1 : 0;
        kov::update::update_cdp(s, cf, points[p], rows, 1, start, n, xff);
        if (rows > 0) return s[CDP_PRIMARY].val;
    }
    return -12345; /* no row completed */
}

} // namespace

TEST(Consolidation, FunctionsAndTheUnknownFraction) {
    struct Case {
        const char *what;
        int cf;
        unsigned long n;
        double xff;
        std::vector<double> points;
        double row;
    } cases[] = {
        {"average of the known points", CF_AVERAGE, 3, 0.5, {2, 4, NAN}, 3},
        {"2 unknown > 1.5", CF_AVERAGE, 3, 0.5, {NAN, NAN, 4}, NAN},
        {"3 unknown > 2.97", CF_MINIMUM, 3, 0.99, {NAN, NAN, NAN}, NAN},
        {"max skips the unknown", CF_MAXIMUM, 3, 0.5, {1, NAN, 7}, 7},
        {"min", CF_MINIMUM, 3, 0.5, {5, 2, 8}, 2},
        {"last takes the last point", CF_LAST, 3, 0.5, {5, 2, 8}, 8},
        {"last unknown", CF_LAST, 3, 0.5, {5, 2, NAN}, NAN},
        {"1 unknown = 1 allowed", CF_AVERAGE, 2, 0.5, {NAN, 6}, 6},
    };
    for (const Case &c : cases) {
        const double got = consolidate(c.cf, c.n, c.xff, c.points);
        if (std::isnan(c.row))
            EXPECT_TRUE(std::isnan(got)) << c.what << ": " << got;
        else
            EXPECT_DOUBLE_EQ(got, c.row) << c.what;
    }
}

/* n = 3, AVERAGE.  Step 0 to 4 in one update with the point 6: the row of
 * steps 1-3 completes at 6 (s = 3), and step 4 is carried: CDP_VALUE = 6 x 1.
 * Then 2 more steps with 3 complete the next row: (6 + 3 x 2) / 3 = 4. */
TEST(Consolidation, CarryOverIntoTheNextRow) {
    kov_unival_t s[MAX_CDP_PAR_EN] = {};
    s[CDP_VALUE].val = NAN;
    kov::update::update_cdp(s, CF_AVERAGE, 6, 1, 4, 3, 3, 0.5);
    EXPECT_DOUBLE_EQ(s[CDP_PRIMARY].val, 6);
    EXPECT_DOUBLE_EQ(s[CDP_SECONDARY].val, 6);
    EXPECT_DOUBLE_EQ(s[CDP_VALUE].val, 6);
    EXPECT_EQ(s[CDP_UNKNOWN_PDPS].cnt, 0u);
    kov::update::update_cdp(s, CF_AVERAGE, 3, 1, 2, 2, 3, 0.5);
    EXPECT_DOUBLE_EQ(s[CDP_PRIMARY].val, 4);

    /* An unknown point carried: the passed steps of the next row count as
     * unknown, and the running value restarts. */
    kov::update::update_cdp(s, CF_MAXIMUM, NAN, 1, 5, 3, 3, 0.5);
    EXPECT_EQ(s[CDP_UNKNOWN_PDPS].cnt, 2u);
    EXPECT_EQ(s[CDP_VALUE].val, -INFINITY);
}

/*
 * A file, a sequence of updates, the rows read back.  step 300, GAUGE x
 * with heartbeat 600, last update 1200 (the start of step 4), archives:
 *   0 AVERAGE n=1 R=4 cur_row 3     1 AVERAGE n=2 R=3 xff 0.5
 *   2 MAX n=2 R=3                   3 LAST n=2 R=3
 * Step 4 starts a row of the n=2 archives (4 mod 2 = 0).
 *
 *  1500:10  E=1, point 10.  a0 row 0 (wraps from 3) = 10.  n=2: row open,
 *           CDP_VALUE 10 (AVERAGE keeps 10 x 1).
 *  1800:20  E=1, point 20.  a0 row 1 = 20.  n=2 rows complete, row 1:
 *           AVERAGE (10 + 20) / 2 = 15, MAX 20, LAST 20.
 *  2250:U   E=1 (2100), the point is unknown (no known second before the
 *           boundary).  a0 row 2 = NaN.  n=2: one unknown point.
 *           150 unknown seconds carried into the step of 2100.
 *  2700:30  E=2 (2400, 2700), point 13500 / (600 - 150) = 30.  a0 rows 3
 *           and 0 = 30.  n=2 rows complete with 1 unknown (1 > 1 is false),
 *           row 2: AVERAGE 30 / 1 = 30, MAX 30, LAST 30; the step of 2700
 *           is carried (30).
 *  3000:U   E=1, unknown.  a0 row 1 = NaN.  n=2 row 0: AVERAGE 30 / 1 = 30,
 *           MAX 30, LAST NaN.
 */
TEST(Rows, SequenceOfUpdatesReadBack) {
    kovtest::TempDir dir;
    FileSpec spec;
    spec.last_update = 1200;
    spec.ds = {DsSpec{"x", "GAUGE", 600, NAN, NAN, {}, "U", NAN, 0}};
    spec.rra = {RraSpec{"AVERAGE", 4, 1, 0.5, {}, 3}, RraSpec{"AVERAGE", 3, 2},
                RraSpec{"MAX", 3, 2}, RraSpec{"LAST", 3, 2}};
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, spec);

    std::string err;
    ASSERT_EQ(kovtest::update(path, {"1500:10", "1800:20", "2250:U", "2700:30", "3000:U"}, &err), 0)
        << err;
    const kovtest::State st = kovtest::read_state(path);
    kovtest::expect_rows(st.rows[0], {30, NAN, NAN, 30}, "AVERAGE n=1");
    kovtest::expect_rows(st.rows[1], {30, 15, 30}, "AVERAGE n=2");
    kovtest::expect_rows(st.rows[2], {30, 20, 30}, "MAX n=2");
    kovtest::expect_rows(st.rows[3], {NAN, 20, 30}, "LAST n=2");
    EXPECT_EQ(st.cur_row, (std::vector<unsigned long>{1, 0, 0, 0}));
    EXPECT_EQ(st.last_update, 3000);
    EXPECT_EQ(st.last_ds[0], "U");
}

/* One update completing 7 rows with the point 5: in a ring of 5 rows
 * (cur_row 3) every row becomes 5 and the pointer moves by 7 to 0; in a
 * ring of 10 at cur_row 9 the first row written is row 0, then rows 1-6;
 * an n=3 archive completes rows at the steps 3 and 6. */
TEST(Rows, BulkUpdateWrapsTheRing) {
    kovtest::TempDir dir;
    FileSpec spec;
    spec.step = 60;
    spec.last_update = 60 * 100;
    spec.ds = {DsSpec{"x", "GAUGE", 3600, NAN, NAN, {}, "U", NAN, 0}};
    spec.rra = {RraSpec{"AVERAGE", 5, 1, 0.5, {}, 3}, RraSpec{"AVERAGE", 10, 1, 0.5, {}, 9},
                RraSpec{"AVERAGE", 4, 3, 0.5, {}, 0}};
    spec.cdp.resize(3);
    for (cdp_prep_t &c : spec.cdp) {
        std::memset(&c, 0, sizeof c);
        c.state[CDP_VALUE].val = NAN;
    }
    spec.cdp[2].state[CDP_UNKNOWN_PDPS].cnt = 1; /* step 100, before the last update */
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, spec);
    std::string err;
    ASSERT_EQ(kovtest::update(path, {std::to_string(60 * 107) + ":5"}, &err), 0) << err;
    const kovtest::State st = kovtest::read_state(path);
    kovtest::expect_rows(st.rows[0], {5, 5, 5, 5, 5}, "ring of 5");
    kovtest::expect_rows(st.rows[1], {5, 5, 5, 5, 5, 5, 5, NAN, NAN, NAN}, "ring of 10");
    /* 100 mod 3 = 1: the row of steps 99-101 ends first, with one unknown
     * point: (5 x 2) / (3 - 1) = 5; then the row of 102-104; 105-107 is
     * carried. */
    kovtest::expect_rows(st.rows[2], {NAN, 5, 5, NAN}, "n=3");
    EXPECT_EQ(st.cur_row, (std::vector<unsigned long>{0, 6, 2}));
}

/* One call whose strings go round the rings more than once (rows written
 * twice, runs broken at the wrap) leaves the file exactly as the same
 * strings one call each do; two data sources make rows of two values. */
TEST(Rows, ACallAroundTheRingWritesWhatSingleCallsWrite) {
    kovtest::TempDir dir;
    FileSpec spec;
    spec.step = 60;
    spec.last_update = 60 * 100;
    spec.ds = {DsSpec{"x", "GAUGE", 600}, DsSpec{"y", "GAUGE", 600}};
    spec.rra = {RraSpec{"AVERAGE", 3, 1, 0.5, {}, 1}, RraSpec{"MAX", 4, 2, 0.5, {}, 3},
                RraSpec{"LAST", 2, 5, 0.5, {}, 0}};
    const std::string batched = dir.path("batched.kov"), single = dir.path("single.kov");
    kovtest::write_file(batched, spec);
    kovtest::write_file(single, spec);
    std::vector<std::string> args;
    for (int i = 1; i <= 23; i++) /* a gap of 3 steps once: rows skipped in a run */
        args.push_back(std::to_string(60 * (100 + i + (i > 10 ? 2 : 0))) + ":" + std::to_string(i) +
                       ":" + std::to_string(100 - i));
    std::string err;
    ASSERT_EQ(kovtest::update(batched, args, &err), 0) << err;
    for (const std::string &a : args)
        ASSERT_EQ(kovtest::update(single, {a}, &err), 0) << err;
    EXPECT_EQ(kovtest::read_file(batched), kovtest::read_file(single));
    const kovtest::State st = kovtest::read_state(batched);
    kovtest::expect_rows(st.rows[0], {21, 100 - 21, 22, 100 - 22, 23, 100 - 23}, "ring of 3");
}

/* A time far in the future completes more rows than the ring holds: the
 * ring is filled once and the pointer lands where it would have. */
TEST(Rows, HugeGapWritesEachRowOnce) {
    kovtest::TempDir dir;
    FileSpec spec;
    spec.step = 1;
    spec.last_update = 1;
    spec.ds = {DsSpec{"x", "GAUGE", 600}};
    spec.rra = {RraSpec{"AVERAGE", 7, 1, 0.5, {}, 2}, RraSpec{"LAST", 3, 2, 0.5, {}, 1}};
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, spec);
    const long long later = 4000000000000000000LL; /* 4e18 - 1 steps later */
    std::string err;
    ASSERT_EQ(kovtest::update(path, {std::to_string(later) + ":5"}, &err), 0) << err;
    const kovtest::State st = kovtest::read_state(path);
    kovtest::expect_rows(st.rows[0], std::vector<double>(7, NAN), "n=1");
    EXPECT_EQ(st.cur_row[0], (2 + 3999999999999999999ULL) % 7);
    /* rows completed by an n=2 archive: at steps 2, 4, ..., 4e18 */
    EXPECT_EQ(st.cur_row[1], (1 + 2000000000000000000ULL) % 3);
}

TEST(Rows, VerboseSummaryLabelsEveryValueWritten) {
    kovtest::TempDir dir;
    FileSpec spec;
    spec.last_update = 10;
    spec.ds = {DsSpec{"x", "GAUGE", 2000, NAN, NAN, {}, "U", NAN, 10}, DsSpec{"y"}};
    spec.rra = {RraSpec{"AVERAGE", 10, 1}, RraSpec{"MAX", 10, 2}};
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, spec);
    std::string p = path;
    char update_word[] = "update", value[] = "950:5:U";
    char *argv[] = {update_word, p.data(), value};
    kov_info_t *info = kov_update_v(3, argv);
    ASSERT_NE(info, nullptr) << kov_get_error();
    std::vector<std::string> keys;
    std::vector<double> vals;
    EXPECT_STREQ(info->key, "return_value");
    EXPECT_EQ(info->type, KOV_INFO_INT);
    EXPECT_EQ(info->value.intval, 0);
    for (kov_info_t *e = info->next; e != nullptr; e = e->next) {
        EXPECT_EQ(e->type, KOV_INFO_VAL);
        keys.push_back(e->key);
        vals.push_back(e->value.val);
    }
    kov_info_free(info);
    /* Steps 300, 600, 900 end; the MAX archive (S = 600) completes 600. */
    EXPECT_EQ(keys,
              (std::vector<std::string>{"[300]RRA[AVERAGE][1]DS[x]", "[300]RRA[AVERAGE][1]DS[y]",
                                        "[600]RRA[AVERAGE][1]DS[x]", "[600]RRA[AVERAGE][1]DS[y]",
                                        "[900]RRA[AVERAGE][1]DS[x]", "[900]RRA[AVERAGE][1]DS[y]",
                                        "[600]RRA[MAX][2]DS[x]", "[600]RRA[MAX][2]DS[y]"}));
    kovtest::expect_rows(vals, {5, NAN, 5, NAN, 5, NAN, 5, NAN}, "values");
}

TEST(Rows, DoScheduleSmooth) {
    struct Case {
        unsigned long init_seasonal, cur_row, rows, smooth_row, elapsed;
        int due;
        unsigned long init_after;
    } cases[] = {
        {4, 2, 10, 5, 2, 0, 4}, /* 4 < 5 */
        {4, 2, 10, 5, 3, 1, 4}, /* reaches row 5 */
        {4, 7, 10, 5, 7, 0, 4}, /* wraps, 14 < 15 */
        {4, 7, 10, 5, 8, 1, 4}, /* wraps past row 5 */
        {1, 7, 10, 5, 2, 0, 1}, /* burn-in, no wrap */
        {1, 7, 10, 5, 3, 1, 2}, /* burn-in wrap counts a cycle */
        {3, 9, 10, 0, 1, 1, 4},
    };
    for (const Case &c : cases) {
        stat_head_t head{};
        head.ds_count = 1;
        head.rra_count = 1;
        rra_def_t rra{};
        rra.rows = c.rows;
        rra.params[RRA_SMOOTH_ROW].cnt = c.smooth_row;
        cdp_prep_t cdp{};
        cdp.state[CDP_INIT_SEASONAL].cnt = c.init_seasonal;
        rra_ptr_t ptr{c.cur_row};
        kov_t kov;
        kov_init(&kov);
        kov.stat_head = &head;
        kov.rra_def = &rra;
        kov.cdp_prep = &cdp;
        kov.rra_ptr = &ptr;
        EXPECT_EQ(kov::update::do_schedule_smooth(&kov, 0, c.elapsed), c.due)
            << c.init_seasonal << " " << c.cur_row << "+" << c.elapsed;
        EXPECT_EQ(cdp.state[CDP_INIT_SEASONAL].cnt, c.init_after);
    }
}

namespace {

kov_unival_t cnt(unsigned long v) {
    kov_unival_t u;
    u.cnt = v;
    return u;
}
kov_unival_t val(double v) {
    kov_unival_t u;
    u.val = v;
    return u;
}

/* One data source and the forecasting family:
 *   0 HWPREDICT R=10 (seasonal: 1)   1 SEASONAL R=8 (forecast: 0)
 *   2 DEVSEASONAL R=8 (forecast: 0)  3 DEVPREDICT R=10 (deviations: 2)
 *   4 FAILURES R=10, window 3, threshold 2 (deviations: 2)
 * with seasonal rows 1..8, deviation rows 0.5, burn-in over, and a failure
 * history of three violations. */
FileSpec forecasting_spec() {
    FileSpec spec;
    spec.last_update = T_FORECAST_START;
    spec.ds = {DsSpec{"x", "GAUGE", 100000, NAN, NAN, {}, "U", NAN, 0}};
    spec.rra = {
        RraSpec{"HWPREDICT", 10, 1, 0, {val(0), val(0.5), val(0.5), cnt(1)}},
        RraSpec{"SEASONAL", 8, 1, 0, {val(0), val(0.5), val(0), cnt(0), cnt(6)}},
        RraSpec{"DEVSEASONAL", 8, 1, 0, {val(0), val(0.5), val(0), cnt(0), cnt(6)}},
        RraSpec{"DEVPREDICT", 10, 1, 0, {val(0), val(0), val(0), cnt(2)}},
        RraSpec{"FAILURES", 10, 1, 0, {val(0), val(2), val(2), cnt(2), cnt(3), cnt(2)}},
    };
    spec.cdp.resize(5);
    for (cdp_prep_t &c : spec.cdp) {
        std::memset(&c, 0, sizeof c);
        c.state[CDP_PRIMARY].val = NAN;
        c.state[CDP_SECONDARY].val = NAN;
    }
    spec.cdp[0].state[CDP_INTERCEPT].val = 10;
    spec.cdp[0].state[CDP_LAST_INTERCEPT].val = 10;
    spec.cdp[0].state[CDP_NULL_COUNT].cnt = 1;
    spec.cdp[0].state[CDP_LAST_NULL_COUNT].cnt = 1;
    spec.cdp[1].state[CDP_INIT_SEASONAL].cnt = 4;
    spec.cdp[2].state[CDP_INIT_SEASONAL].cnt = 4;
    std::memset(&spec.cdp[4], 0, 3);
    std::memset(reinterpret_cast<unsigned char *>(&spec.cdp[4]), 1, 3);
    spec.values.assign(10 + 8 + 8 + 10 + 10, NAN);
    for (int r = 0; r < 8; r++)
        spec.values[10 + r] = r + 1;
    for (int r = 0; r < 8; r++)
        spec.values[18 + r] = 0.5;
    return spec;
}

} // namespace

/* Three steps at once: the seasonal rows are not rewritten but their
 * pointer moves, their state takes the coefficients of the rows at offsets
 * E and E + 1; the forecast counts the missed steps and writes unknown
 * rows; the failures are written as 0 with the history cleared. */
TEST(Forecasting, BulkUpdateOfThreeSteps) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, forecasting_spec());
    std::string err;
    ASSERT_EQ(kovtest::update(path, {std::to_string(T_FORECAST_START + 900) + ":5"}, &err), 0)
        << err;
    const kovtest::State st = kovtest::read_state(path);
    EXPECT_EQ(st.cur_row, (std::vector<unsigned long>{3, 3, 3, 3, 3}));
    kovtest::expect_rows(st.rows[1], {1, 2, 3, 4, 5, 6, 7, 8}, "SEASONAL rows unchanged");
    EXPECT_EQ(st.cdp[1].state[CDP_LAST_SEASONAL].val, 4); /* row 0 + 3 */
    EXPECT_EQ(st.cdp[1].state[CDP_SEASONAL].val, 5);      /* row 0 + 4 */
    EXPECT_EQ(st.cdp[2].state[CDP_LAST_DEVIATION].val, 0.5);
    EXPECT_EQ(st.cdp[0].state[CDP_NULL_COUNT].cnt, 4u);
    EXPECT_EQ(st.cdp[0].state[CDP_LAST_NULL_COUNT].cnt, 3u);
    kovtest::expect_rows(st.rows[0], {NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN},
                         "HWPREDICT");
    kovtest::expect_rows(st.rows[4], {NAN, 0, 0, 0, NAN, NAN, NAN, NAN, NAN, NAN}, "FAILURES");
    const auto *history = reinterpret_cast<const unsigned char *>(&st.cdp[4]);
    EXPECT_EQ(history[0] + history[1] + history[2], 0);
}

/* Two steps in one update take the same per-step path as two updates of
 * one step each: each step's update reads the coefficients of the position
 * after the row of that step (rows 2 and 3 here), so the forecasting state
 * ends the same; only the seasonal rows are left unwritten. */
TEST(Forecasting, TwoStepsAtOnceLeaveTheStateOfTwoSingleSteps) {
    kovtest::TempDir dir;
    const std::string one = dir.path("one.kov"), two = dir.path("two.kov");
    kovtest::write_file(one, forecasting_spec());
    kovtest::write_file(two, forecasting_spec());
    std::string err;
    ASSERT_EQ(kovtest::update(one,
                              {std::to_string(T_FORECAST_START + 300) + ":5",
                               std::to_string(T_FORECAST_START + 600) + ":5"},
                              &err),
              0)
        << err;
    ASSERT_EQ(kovtest::update(two, {std::to_string(T_FORECAST_START + 600) + ":5"}, &err), 0)
        << err;
    const kovtest::State a = kovtest::read_state(one), b = kovtest::read_state(two);
    EXPECT_EQ(b.cur_row, a.cur_row);
    EXPECT_EQ(b.cdp[1].state[CDP_SEASONAL].val, 4); /* row 3, the next position */
    for (unsigned long e = 0; e < 5; e++)
        for (int slot = 0; slot < CDP_PRIMARY; slot++)
            EXPECT_EQ(std::memcmp(&b.cdp[e].state[slot], &a.cdp[e].state[slot], 8), 0)
                << "archive " << e << " slot " << slot << ": " << b.cdp[e].state[slot].val
                << " != " << a.cdp[e].state[slot].val;
}

/* One step: every forecasting archive gets its row from the Holt-Winters
 * update; the seasonal archive's row is this position's new coefficient,
 * which differs from the one stored. */
TEST(Forecasting, OneStepGoesThroughTheForecastingUpdate) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, forecasting_spec());
    std::string err;
    ASSERT_EQ(kovtest::update(path, {std::to_string(T_FORECAST_START + 300) + ":5"}, &err), 0)
        << err;
    const kovtest::State st = kovtest::read_state(path);
    EXPECT_EQ(st.cur_row, (std::vector<unsigned long>{1, 1, 1, 1, 1}));
    EXPECT_FALSE(std::isnan(st.rows[0][1])) << "HWPREDICT row written";
    EXPECT_NE(st.rows[1][1], 2) << "SEASONAL row rewritten";
    EXPECT_FALSE(std::isnan(st.rows[1][1]));
    EXPECT_TRUE(st.rows[4][1] == 0 || st.rows[4][1] == 1) << "FAILURES flag";
}
