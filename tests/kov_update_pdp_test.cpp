/*
 * Readings to primary data points: the decimal difference, each data
 * source type's reading rules, the step arithmetic, and COMPUTE data
 * sources.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "kov.h"
#include "kov_rpncalc.h"
#include "kov_update/update_internal.h"
#include "kov_update_util.h"
#include "test_dir.h"

using kovtest::DsSpec;
using kovtest::FileSpec;
using kovtest::RraSpec;

namespace {

/* A step start: 1000000200 = 3333334 x 300. */
constexpr time_t T0 = 1000000200;

std::string at(double offset, const std::string &values) {
    char t[64];
    std::snprintf(t, sizeof t, "%.6f", static_cast<double>(T0) + offset);
    return std::string(t) + ":" + values;
}

} // namespace

TEST(KovDiff, SubtractsDecimalTextExactly) {
    struct Case {
        const char *a, *b;
        double want; /* NaN: cannot be subtracted */
    } cases[] = {
        {"10", "4", 6},
        {"4", "10", -6},
        {"-10", "-4", -6},
        {"12.5", "10", 2}, /* digits end at the decimal point */
        {"0005", "3", 2},
        {"5", "0003", 2},
        {"7", "7", 0},
        /* 30 digits, one apart: no double holds either exactly */
        {"100000000000000000000000000001", "100000000000000000000000000000", 1},
        {"-3", "5", NAN},  /* mixed signs */
        {"abc", "1", NAN}, /* no digits */
        {"1", "", NAN},
        {"1000000000000000000000000000000", "1", NAN}, /* 31 digits */
    };
    for (const Case &c : cases) {
        const double got = kov_diff(c.a, c.b);
        if (std::isnan(c.want))
            EXPECT_TRUE(std::isnan(got)) << c.a << " - " << c.b << " = " << got;
        else
            EXPECT_EQ(got, c.want) << c.a << " - " << c.b;
    }
}

TEST(ElapsedSteps, BoundariesAndTheSecondsAroundThem) {
    struct Case {
        unsigned long step;
        time_t last;
        long last_usec;
        long long now;
        long now_usec;
        unsigned long elapsed;
        double pre, post;
        unsigned long proc_pdp_cnt;
    } cases[] = {
        {60, 120, 0, 310, 0, 3, 180, 10, 2},                 /* 180, 240, 300 crossed */
        {300, 1000, 500000, 1100, 0, 0, 99.5, 0, 3},         /* same step: pre = interval */
        {300, 1199, 250000, 1200, 750000, 1, 0.75, 0.75, 3}, /* fractions on both sides */
        /* before 1970 the steps still start at multiples of the step */
        {60, -70, 0, 50, 0, 2, 70, 50, static_cast<unsigned long>(-2)},
        /* the earliest time: its step starts below time_t */
        {60, LLONG_MIN, 0, 0, 0, 153722867280912931UL, 9223372036854775808.0, 0,
         static_cast<unsigned long>(-153722867280912931LL)},
    };
    for (const Case &c : cases) {
        stat_head_t head{};
        head.step = c.step;
        live_head_t live{c.last, c.last_usec};
        kov_t kov;
        kov_init(&kov);
        kov.stat_head = &head;
        kov.live_head = &live;
        const double interval = static_cast<double>(c.now) - static_cast<double>(c.last) +
                                (c.now_usec - c.last_usec) / 1e6;
        double pre = -1, post = -1;
        unsigned long cnt = 0;
        EXPECT_EQ(kov::update::calculate_elapsed_steps(&kov, c.now, c.now_usec, interval, &pre,
                                                       &post, &cnt),
                  c.elapsed)
            << c.last << " -> " << c.now;
        EXPECT_DOUBLE_EQ(pre, c.pre) << c.last << " -> " << c.now;
        EXPECT_DOUBLE_EQ(post, c.post) << c.last << " -> " << c.now;
        EXPECT_EQ(cnt, c.proc_pdp_cnt);
    }
}

/* One reading within the step (no boundary crossed): what it adds to the
 * unfinished step, by type. */
TEST(Readings, AmountPerTypeAndWhenTheyBecomeUnknown) {
    struct Case {
        const char *type, *last_ds, *reading;
        double min, max, interval;
        double amount; /* NaN: the reading is unknown */
    } cases[] = {
        {"COUNTER", "100", "150", NAN, NAN, 100, 50},
        {"COUNTER", "4294967290", "5", NAN, NAN, 100, 11},           /* 32-bit wrap */
        {"COUNTER", "18446744073709551610", "5", NAN, NAN, 100, 11}, /* 64-bit wrap */
        {"COUNTER", "99999999999999999999999999", "100000000000000000000000000", NAN, NAN, 100, 1},
        {"COUNTER", "U", "150", NAN, NAN, 100, NAN}, /* nothing to count against */
        {"COUNTER", "100", "Uabc", NAN, NAN, 100, NAN},
        {"DERIVE", "10", "4", NAN, NAN, 2, -6}, /* rate -3 */
        {"DERIVE", "10", "4", 0, NAN, 2, NAN},  /* below the minimum */
        {"DERIVE", "-2", "-5", NAN, NAN, 100, -3},
        {"DERIVE", "10", "-5", NAN, NAN, 100, NAN}, /* mixed signs */
        {"ABSOLUTE", "U", "50", NAN, NAN, 100, 50},
        {"GAUGE", "U", "2.5", NAN, NAN, 100, 250},
        {"GAUGE", "U", "2.5", NAN, 1, 100, NAN}, /* above the maximum */
        {"GAUGE", "U", "", NAN, NAN, 100, 0},    /* empty text reads as 0 */
        {"GAUGE", "U", "U", NAN, NAN, 0.5, NAN}, /* under a second: no unknown seconds */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.last_ds + " -> '" + c.reading + "'");
        kovtest::TempDir dir;
        FileSpec spec;
        spec.last_update = T0;
        spec.ds = {DsSpec{"x", c.type, 600, c.min, c.max, {}, c.last_ds, 0.0, 7}};
        spec.rra = {RraSpec{"AVERAGE", 5, 1}};
        kovtest::write_file(dir.path("a.kov"), spec);

        std::string err;
        ASSERT_EQ(kovtest::update(dir.path("a.kov"), {at(c.interval, c.reading)}, &err), 0) << err;
        const kovtest::State st = kovtest::read_state(dir.path("a.kov"));
        EXPECT_EQ(st.last_ds[0], c.reading); /* every reading becomes last_ds */
        const kov_unival_t *s = st.pdp[0].state;
        if (std::isnan(c.amount)) {
            EXPECT_EQ(s[PDP_VALUE].val, 0.0);
            EXPECT_EQ(s[PDP_UNKNOWN_SEC].cnt,
                      7 + static_cast<unsigned long>(std::floor(c.interval)));
        } else {
            EXPECT_DOUBLE_EQ(s[PDP_VALUE].val, c.amount);
            EXPECT_EQ(s[PDP_UNKNOWN_SEC].cnt, 7u);
        }
    }
}

TEST(Readings, MalformedReadingsFailAndChangeNothing) {
    struct Case {
        const char *type, *reading, *message;
    } cases[] = {
        {"COUNTER", "12a", "not a simple unsigned integer: '12a'"},
        {"COUNTER", "-5", "not a simple unsigned integer: '-5'"},
        {"DERIVE", "5-", "not a simple signed integer: '5-'"},
        {"DERIVE", "+5", "not a simple signed integer: '+5'"},
        {"ABSOLUTE", "12abc", "conversion of '12abc' to float not complete: tail 'abc'"},
        {"GAUGE", "1,5", "conversion of '1,5' to float not complete: tail ',5'"},
        {"GAUGE", "1e999", "converting '1e999' to float: Numerical result out of range"},
    };
    for (const Case &c : cases) {
        kovtest::TempDir dir;
        FileSpec spec;
        spec.last_update = T0;
        spec.ds = {DsSpec{"x", c.type, 600, NAN, NAN, {}, "17"}};
        spec.rra = {RraSpec{"AVERAGE", 5, 1}};
        const std::string path = dir.path("a.kov");
        kovtest::write_file(path, spec);
        const std::string before = kovtest::read_file(path);
        std::string err;
        EXPECT_EQ(kovtest::update(path, {at(400, c.reading)}, &err), -1) << c.reading;
        EXPECT_EQ(err, path + ": " + c.message);
        EXPECT_EQ(kovtest::read_file(path), before) << c.reading;
    }
}

TEST(Readings, FailureKeepsLastDsOfEarlierSourcesOnly) {
    kovtest::TempDir dir;
    FileSpec spec;
    spec.last_update = T0;
    spec.ds = {DsSpec{"g", "GAUGE"}, DsSpec{"c", "COUNTER"}, DsSpec{"h", "GAUGE"}};
    spec.rra = {RraSpec{"AVERAGE", 5, 1}};
    kovtest::write_file(dir.path("a.kov"), spec);
    std::string err;
    EXPECT_EQ(kovtest::update(dir.path("a.kov"), {at(10, "1:x:2")}, &err), -1);
    const kovtest::State st = kovtest::read_state(dir.path("a.kov"));
    EXPECT_EQ(st.last_ds, (std::vector<std::string>{"1", "U", "U"}));
    EXPECT_EQ(st.last_update, T0);
}

TEST(Readings, UnknownTypeKeywordFailsTheUpdate) {
    kovtest::TempDir dir;
    FileSpec spec;
    spec.last_update = T0;
    spec.ds = {DsSpec{"x", "SPEED"}};
    spec.rra = {RraSpec{"AVERAGE", 5, 1}};
    kovtest::write_file(dir.path("a.kov"), spec);
    for (const char *reading : {"5", "U"}) {
        std::string err;
        EXPECT_EQ(kovtest::update(dir.path("a.kov"), {at(10, reading)}, &err), -1);
        EXPECT_EQ(err, dir.path("a.kov") + ": kov contains unknown DS type : 'SPEED'");
    }
}

/* step 60, previous update at 120, new one at 310 with GAUGE 5 and nothing
 * pending: three steps end (180, 240, 300), each with the point
 * 900 / 180 = 5; the 10 seconds after 300 carry 5 x 10 = 50. */
TEST(PrimaryPoints, ThreeStepsAndTheCarryOver) {
    kovtest::TempDir dir;
    FileSpec spec;
    spec.step = 60;
    spec.last_update = 120;
    spec.ds = {DsSpec{"x", "GAUGE", 600, NAN, NAN, {}, "U", NAN, 0}};
    spec.rra = {RraSpec{"AVERAGE", 5, 1}};
    kovtest::write_file(dir.path("a.kov"), spec);
    std::string err;
    ASSERT_EQ(kovtest::update(dir.path("a.kov"), {"310:5"}, &err), 0) << err;
    const kovtest::State st = kovtest::read_state(dir.path("a.kov"));
    EXPECT_DOUBLE_EQ(st.pdp[0].state[PDP_VALUE].val, 50);
    EXPECT_EQ(st.pdp[0].state[PDP_UNKNOWN_SEC].cnt, 0u);
    kovtest::expect_rows(st.rows[0], {NAN, 5, 5, 5, NAN}, "rows");
    EXPECT_EQ(st.cur_row[0], 3u);
}

/* Heartbeat 600: an update 601 seconds after the previous one is unknown,
 * and so is every step that ended in between; the part of the step before
 * the previous update that was unknown for more than half the step makes
 * that step unknown too. */
TEST(PrimaryPoints, HeartbeatAndHalfUnknownSteps) {
    kovtest::TempDir dir;
    FileSpec spec;
    spec.last_update = T0;
    spec.ds = {DsSpec{"x", "GAUGE", 600, NAN, NAN, {}, "U", NAN, 0}};
    spec.rra = {RraSpec{"AVERAGE", 5, 1}};
    kovtest::write_file(dir.path("a.kov"), spec);
    std::string err;
    /* 601 s: steps T0+300 and T0+600 end unknown; 1 s after carries as
     * unknown.  Then 160 unknown + 140 known seconds: more than half of
     * the step was unknown, so the step ending at T0+900 is unknown too.
     * The next step is fully known: 4. */
    ASSERT_EQ(kovtest::update(dir.path("a.kov"),
                              {at(601, "7"), at(760, "U"), at(900, "3"), at(1200, "4")}, &err),
              0)
        << err;
    const kovtest::State st = kovtest::read_state(dir.path("a.kov"));
    kovtest::expect_rows(st.rows[0], {NAN, NAN, NAN, NAN, 4}, "rows");
}

namespace {

/* The params of a COMPUTE source holding the stored elements. */
std::vector<kov_unival_t> compute_params(const std::vector<rpn_compact_t> &elements) {
    std::vector<kov_unival_t> params(MAX_DS_PAR_EN);
    std::memset(params.data(), 0, params.size() * sizeof(kov_unival_t));
    std::memcpy(params.data(), elements.data(), elements.size() * sizeof(rpn_compact_t));
    return params;
}

rpn_compact_t el(int op, int arg = 0) {
    return rpn_compact_t{static_cast<int8_t>(op), 0, static_cast<int16_t>(arg)};
}

} // namespace

/* a GAUGE, c = b + a with b a later GAUGE, b GAUGE, e = f + 1 with f a later
 * COMPUTE, f = a x 2.  Values go to a and b only (the plain sources).  The
 * plain sources are complete before any COMPUTE one is evaluated, so c sees
 * this step's b; e refers to a computed value not yet known: unknown. */
TEST(PrimaryPoints, ComputeSourcesSeePlainSourcesOfTheSameStep) {
    kovtest::TempDir dir;
    FileSpec spec;
    spec.last_update = T0;
    DsSpec c{"c", "COMPUTE"};
    c.params = compute_params({el(RPN_VARIABLE, 2), el(RPN_VARIABLE, 0), el(RPN_ADD), el(RPN_END)});
    DsSpec e{"e", "COMPUTE"};
    e.params = compute_params({el(RPN_VARIABLE, 4), el(RPN_NUMBER, 1), el(RPN_ADD), el(RPN_END)});
    DsSpec f{"f", "COMPUTE"};
    f.params = compute_params({el(RPN_VARIABLE, 0), el(RPN_NUMBER, 2), el(RPN_MUL), el(RPN_END)});
    spec.ds = {DsSpec{"a"}, c, DsSpec{"b"}, e, f};
    for (DsSpec &d : spec.ds)
        d.pdp_value = NAN;
    spec.rra = {RraSpec{"AVERAGE", 3, 1}};
    kovtest::write_file(dir.path("a.kov"), spec);
    std::string err;
    ASSERT_EQ(kovtest::update(dir.path("a.kov"), {at(300, "1:2")}, &err), 0) << err;
    const kovtest::State st = kovtest::read_state(dir.path("a.kov"));
    kovtest::expect_rows(
        st.rows[0], {NAN, NAN, NAN, NAN, NAN, 1, 3, 2, NAN, 2, NAN, NAN, NAN, NAN, NAN}, "rows");

    /* An expression naming a data source the file does not have. */
    spec.ds[1].params = compute_params({el(RPN_VARIABLE, 9), el(RPN_END)});
    kovtest::write_file(dir.path("b.kov"), spec);
    EXPECT_EQ(kovtest::update(dir.path("b.kov"), {at(300, "1:2")}, &err), -1);
    EXPECT_EQ(err, dir.path("b.kov") +
                       ": COMPUTE data source 'c' refers to data source 9, which does not exist");
}
