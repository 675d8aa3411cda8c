/* Holt-Winters forecasting: the arithmetic of both variants, the per-step
 * updates of the six forecasting archives (with the index-order rule for
 * reading another archive's state), the failure window, seasonal rows,
 * smoothing and the reset of one data source. */
#include "kov_hw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "test_dir.h"

using kovtest::FileSpec;
using kovtest::RraSpec;

namespace {

kov_unival_t val(double v) {
    kov_unival_t u;
    u.val = v;
    return u;
}
kov_unival_t cnt(unsigned long v) {
    kov_unival_t u;
    u.cnt = v;
    return u;
}

const double U = NAN;

/* Archive definitions with the parameter slots of each forecasting CF. */
RraSpec hw(const char *cf, unsigned long dep, double alpha = 0.5, double beta = 0.1,
           unsigned long rows = 10) {
    return {cf, rows, 1, 0, {val(0), val(alpha), val(beta), cnt(dep)}};
}
RraSpec seasonal(const char *cf, unsigned long dep, unsigned long rows = 5, double gamma = 0.1,
                 double window = 0.05, unsigned long smooth_row = 0) {
    return {cf, rows, 1, 0, {val(0), val(gamma), val(window), cnt(dep), cnt(smooth_row)}};
}
RraSpec devpredict(unsigned long dep) {
    return {"DEVPREDICT", 10, 1, 0, {val(0), val(0), val(0), cnt(dep)}};
}
RraSpec failures(unsigned long dep, unsigned long window, unsigned long threshold,
                 double delta = 2.0) {
    return {"FAILURES",
            10,
            1,
            0,
            {val(0), val(delta), val(delta), cnt(dep), cnt(window), cnt(threshold)}};
}

/* The order create appends the archives in: 0 forecast, 1 SEASONAL,
 * 2 DEVSEASONAL, 3 DEVPREDICT, 4 FAILURES. */
FileSpec standard(const char *cf = "HWPREDICT", unsigned long window = 3,
                  unsigned long threshold = 2) {
    FileSpec spec;
    spec.ds = {{"x"}};
    spec.rra = {hw(cf, 1), seasonal("SEASONAL", 0), seasonal("DEVSEASONAL", 0), devpredict(2),
                failures(2, window, threshold)};
    return spec;
}

/* A file opened for writing; state and rows are set through the mapping. */
struct Db {
    kovtest::TempDir dir;
    std::string path;
    kov_t kov;
    kov_file_t *file = nullptr;

    explicit Db(const FileSpec &spec) : path(dir.path("hw.kov")) {
        kovtest::write_file(path, spec);
        kov_init(&kov);
        file = kov_open(path.c_str(), &kov, KOV_READWRITE);
        EXPECT_NE(file, nullptr) << kov_get_error();
    }
    ~Db() { close(); }
    void close() {
        if (file != nullptr) kov_close(file);
        file = nullptr;
        kov_free(&kov);
    }
    unsigned long n() const { return kov.stat_head->ds_count; }
    kov_unival_t *st(unsigned long a, unsigned long d = 0) {
        return kov.cdp_prep[a * n() + d].state;
    }
    /* File offset of archive a's first value. */
    unsigned long start(unsigned long a) const {
        unsigned long off = file->header_len;
        for (unsigned long i = 0; i < a; i++)
            off += kov.rra_def[i].rows * n() * 8;
        return off;
    }
    double value(unsigned long a, unsigned long row, unsigned long d = 0) {
        double v = 0;
        kov_seek(file, static_cast<off_t>(start(a) + 8 * (row * n() + d)), SEEK_SET);
        EXPECT_EQ(kov_read(file, &v, 8), 8);
        return v;
    }
    void set_value(unsigned long a, unsigned long row, unsigned long d, double v) {
        kov_seek(file, static_cast<off_t>(start(a) + 8 * (row * n() + d)), SEEK_SET);
        ASSERT_EQ(kov_write(file, &v, 8), 8);
    }
    /* One step of archive a for data source d with observation x. */
    int step(unsigned long a, double x, const double *coef = nullptr, unsigned long d = 0,
             unsigned short slot = CDP_PRIMARY) {
        const auto cf = static_cast<cf_en>(cf_conv(kov.rra_def[a].cf_name));
        return update_aberrant_CF(&kov, x, cf, a * n() + d, a, d, slot, coef);
    }
    double out(unsigned long a, unsigned long d = 0, unsigned short slot = CDP_PRIMARY) {
        return st(a, d)[slot].val;
    }
};

/* A value compared so that unknown equals unknown. */
#define EXPECT_VAL(expected, actual)                                                               \
    do {                                                                                           \
        const double e_ = (expected), a_ = (actual);                                               \
        if (std::isnan(e_))                                                                        \
            EXPECT_TRUE(std::isnan(a_)) << "got " << a_;                                           \
        else                                                                                       \
            EXPECT_NEAR(e_, a_, 1e-12);                                                            \
    } while (0)

/* The double at offset off of the file at path. */
double file_double(const std::string &path, unsigned long off) {
    const std::string bytes = kovtest::read_file(path);
    double v = NAN;
    if (off + 8 <= bytes.size()) std::memcpy(&v, bytes.data() + off, 8);
    return v;
}

} // namespace

TEST(HwMath, FormulasOfBothTables) {
    kov_unival_t state[MAX_CDP_PAR_EN] = {};
    state[CDP_INTERCEPT].val = 10;
    state[CDP_SLOPE].val = 1;
    state[CDP_NULL_COUNT].cnt = 2;
    const hw_methods_t &add = hw_additive_methods, &mul = hw_multiplicative_methods;
    struct {
        const char *what;
        double got, expected;
    } cases[] = {
        {"add predict", add.predict(10, 2, 3, -1), 15},
        {"mul predict", mul.predict(10, 2, 3, 1.5), 24},
        {"add intercept", add.intercept(0.5, 20, 2, state), 15}, /* 0.5*18 + 0.5*12 */
        {"mul intercept", mul.intercept(0.5, 20, 2, state), 11}, /* 0.5*10 + 0.5*12 */
        {"mul intercept c=0", mul.intercept(0.5, 20, 0, state), U},
        {"mul intercept c<0", mul.intercept(0.5, 20, -1, state), U},
        {"add seasonality", add.seasonality(0.1, 13, 11, 2), 2.0}, /* 0.1*2 + 0.9*2 */
        {"mul seasonality", mul.seasonality(0.5, 15, 10, 1), 1.25},
        {"mul seasonality a<0", mul.seasonality(0.5, 15, -1, 1), U},
        {"add init seasonality", add.init_seasonality(13, 10), 3},
        {"mul init seasonality", mul.init_seasonality(13, 10), 1.3},
        {"mul init seasonality a=0", mul.init_seasonality(13, 0), U},
        {"deviation", add.seasonal_deviation(0.5, 10, 13, 1), 2}, /* 0.5*3 + 0.5*1 */
        {"mul deviation", mul.seasonal_deviation(0.5, 13, 10, 1), 2},
        {"init deviation", mul.init_seasonal_deviation(10, 7), 3},
        {"unknown operand", add.predict(U, 2, 3, 1), U},
        {"identity", add.identity, 0.0},
        {"mul identity", mul.identity, 1.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_VAL(c.expected, c.got);
    }

    /* The slope follows the change of level in this step. */
    state[CDP_INTERCEPT].val = 15;
    state[CDP_LAST_INTERCEPT].val = 10;
    state[CDP_SLOPE].val = 1;
    EXPECT_NEAR(add.slope(0.1, state), 1.4, 1e-12);
    EXPECT_EQ(add.slope, mul.slope);
}

TEST(HwMath, ViolationBand) {
    struct {
        double x, p, d, expected;
    } cases[] = {
        {12, 10, 1, 0}, /* on the upper edge: not above */
        {12.5, 10, 1, 1}, {7.9, 10, 1, 1}, {8, 10, 1, 0},    {10, 10, 0, 0},
        {U, 10, 1, 0},    {12.5, U, 1, 0}, {12.5, 10, U, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hw_is_violation(c.x, c.p, c.d, 2, 2), c.expected)
            << c.x << " " << c.p << " " << c.d;
    EXPECT_EQ(hw_is_violation(11, 10, 1, 0.5, 3), 1); /* the widths apply on their own side */
    EXPECT_EQ(hw_is_violation(8, 10, 1, 0.5, 3), 0);
}

TEST(HwPredict, FreshEntryStartsTheLevel) {
    Db db(standard());
    init_hwpredict_cdp(&db.kov.cdp_prep[0]);
    init_seasonal_cdp(&db.kov.cdp_prep[1]);
    EXPECT_EQ(db.step(0, 7.0), 0);
    EXPECT_VAL(U, db.out(0));
    kov_unival_t *s = db.st(0);
    EXPECT_EQ(s[CDP_INTERCEPT].val, 7.0);
    EXPECT_EQ(s[CDP_LAST_INTERCEPT].val, 7.0);
    EXPECT_EQ(s[CDP_SLOPE].val, 0.0);
    EXPECT_EQ(s[CDP_LAST_SLOPE].val, 0.0);
    EXPECT_EQ(s[CDP_NULL_COUNT].cnt, 1u);
    EXPECT_EQ(s[CDP_LAST_NULL_COUNT].cnt, 1u);

    /* An unknown observation with an unknown level changes nothing. */
    init_hwpredict_cdp(&db.kov.cdp_prep[0]);
    db.step(0, U);
    EXPECT_VAL(U, db.out(0));
    EXPECT_VAL(U, s[CDP_INTERCEPT].val);
}

TEST(HwPredict, GapLetsTheForecastReachFurther) {
    for (const char *cf : {"HWPREDICT", "MHWPREDICT"}) {
        SCOPED_TRACE(cf);
        const bool add = std::string(cf) == "HWPREDICT";
        Db db(standard(cf));
        kov_unival_t *s = db.st(0);
        s[CDP_INTERCEPT].val = 10;
        s[CDP_SLOPE].val = 2;
        s[CDP_NULL_COUNT].cnt = 1;
        db.st(1)[CDP_SEASONAL].val = 1; /* SEASONAL comes later: plain slot */
        db.st(1)[CDP_LAST_SEASONAL].val = 100;

        /* Unknown observation: forecast 10 + 2 (x 1), level and trend stay. */
        db.step(0, U);
        EXPECT_VAL(add ? 13 : 12, db.out(0));
        EXPECT_EQ(s[CDP_NULL_COUNT].cnt, 2u);
        EXPECT_EQ(s[CDP_LAST_NULL_COUNT].cnt, 1u);
        EXPECT_EQ(s[CDP_INTERCEPT].val, 10);

        /* Known observation 20: the forecast adds two trend steps, then
         * add: a = 0.5*(20-1) + 0.5*(10+2*2) = 16.5, mul: 0.5*20 + 7 = 17;
         * b = 0.1*(a-10) + 0.9*2. */
        db.step(0, 20, nullptr, 0, CDP_SECONDARY);
        EXPECT_VAL(add ? 15 : 14, db.out(0, 0, CDP_SECONDARY));
        const double a = add ? 16.5 : 17;
        EXPECT_VAL(a, s[CDP_INTERCEPT].val);
        EXPECT_VAL(0.1 * (a - 10) + 1.8, s[CDP_SLOPE].val);
        EXPECT_EQ(s[CDP_LAST_INTERCEPT].val, 10);
        EXPECT_EQ(s[CDP_LAST_SLOPE].val, 2);
        EXPECT_EQ(s[CDP_NULL_COUNT].cnt, 1u);
        EXPECT_EQ(s[CDP_LAST_NULL_COUNT].cnt, 2u);
    }
}

TEST(HwPredict, ReadsTheCoefficientByIndexOrder) {
    /* SEASONAL at index 0 has already taken this step: its LAST slot holds
     * the current position's coefficient. */
    FileSpec spec;
    spec.ds = {{"x"}};
    spec.rra = {seasonal("SEASONAL", 1), hw("HWPREDICT", 0)};
    Db db(spec);
    db.st(1)[CDP_INTERCEPT].val = 10;
    db.st(1)[CDP_SLOPE].val = 0;
    db.st(1)[CDP_NULL_COUNT].cnt = 1;
    db.st(0)[CDP_LAST_SEASONAL].val = 3;
    db.st(0)[CDP_SEASONAL].val = 100;
    db.step(1, 10);
    EXPECT_VAL(13, db.out(1));
}

/* update_seasonal in both orders and variants.  Gamma 0.1, alpha 0.5. */
TEST(HwSeasonal, CoefficientByOrderAndVariant) {
    struct Case {
        const char *what;
        const char *cf;
        bool seasonal_first;         /* SEASONAL at index 0, forecast at 1 */
        double a, last_a, b, last_b; /* forecast state */
        double c;                    /* the current position's coefficient */
        double x, expected;
    } cases[] = {
        {"first, level 10, no coefficient", "HWPREDICT", true, 10, U, 0, U, U, 13, 3},
        {"first, level 10, no coefficient", "MHWPREDICT", true, 10, U, 0, U, U, 13, 1.3},
        {"first, unknown level", "HWPREDICT", true, U, U, U, U, 2, 13, 0.0},
        {"first, unknown level", "MHWPREDICT", true, U, U, U, U, 2, 13, 1.0},
        /* a' = 0.5*(13-2) + 0.5*(10+1) = 11; 0.1*(13-11) + 0.9*2 */
        {"first, level adopted now", "HWPREDICT", true, 10, U, 1, U, 2, 13, 2.0},
        {"after, unknown level", "HWPREDICT", false, 7, U, 0, U, 2, 13, U},
        {"after, unknown level", "MHWPREDICT", false, 7, U, 0, U, 2, 13, U},
        /* Initial coefficient against the level before this step. */
        {"after, no coefficient", "HWPREDICT", false, 12, 10, 0, 0, U, 13, 3},
        /* Smoothed against the level after this step: 0.1*(13-12) + 0.9*2 */
        {"after, level updated", "HWPREDICT", false, 12, 10, 0, 0, 2, 13, 1.9},
        /* 0.1*(15/12) + 0.9*2 */
        {"after, level updated", "MHWPREDICT", false, 12, 10, 0, 0, 2, 15, 1.925},
        {"unknown observation", "HWPREDICT", false, 12, 10, 0, 0, 2, U, 2},
        {"unknown observation, no coefficient", "HWPREDICT", true, 12, 10, 0, 0, U, U, U},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.cf);
        FileSpec spec;
        spec.ds = {{"x"}};
        const unsigned long s = c.seasonal_first ? 0 : 1, h = 1 - s;
        spec.rra.resize(2);
        spec.rra[s] = seasonal("SEASONAL", h);
        spec.rra[h] = hw(c.cf, s);
        Db db(spec);
        kov_unival_t *H = db.st(h);
        H[CDP_INTERCEPT].val = c.a;
        H[CDP_LAST_INTERCEPT].val = c.last_a;
        H[CDP_SLOPE].val = c.b;
        H[CDP_LAST_SLOPE].val = c.last_b;
        H[CDP_NULL_COUNT].cnt = 1;
        db.st(s)[CDP_SEASONAL].val = c.c;
        const double next[] = {42};
        EXPECT_EQ(db.step(s, c.x, next), 0);
        EXPECT_VAL(c.expected, db.out(s));
        /* The ring moved on one position, the forecast state is untouched. */
        EXPECT_VAL(c.c, db.st(s)[CDP_LAST_SEASONAL].val);
        EXPECT_EQ(db.st(s)[CDP_SEASONAL].val, 42);
        EXPECT_VAL(c.a, H[CDP_INTERCEPT].val);
    }
}

TEST(HwDeviation, DevseasonalAndDevpredict) {
    /* Standard order: the forecast archive (0) has taken the step, so the
     * forecast is made from its LAST slots: 10 + 1*2 + 1 = 13 with the
     * SEASONAL coefficient 1 (index 1, already updated: LAST slot). */
    struct {
        const char *what;
        double x, last_dev, expected;
    } cases[] = {
        {"first deviation", 16, U, 3},
        {"smoothed", 16, 1, 0.1 * 3 + 0.9 * 1},
        {"unknown observation keeps the deviation", U, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Db db(standard());
        kov_unival_t *H = db.st(0);
        H[CDP_LAST_INTERCEPT].val = 10;
        H[CDP_LAST_SLOPE].val = 1;
        H[CDP_LAST_NULL_COUNT].cnt = 2;
        H[CDP_INTERCEPT].val = 500; /* this step's new level must not be used */
        H[CDP_SLOPE].val = 500;
        db.st(1)[CDP_LAST_SEASONAL].val = 1;
        db.st(1)[CDP_SEASONAL].val = 500;
        db.st(2)[CDP_DEVIATION].val = c.last_dev;
        const double next[] = {9};
        db.step(2, c.x, next);
        EXPECT_VAL(c.expected, db.out(2));
        EXPECT_VAL(c.last_dev, db.st(2)[CDP_LAST_DEVIATION].val);
        EXPECT_EQ(db.st(2)[CDP_DEVIATION].val, 9);

        /* DEVPREDICT (index 3) comes after DEVSEASONAL: the LAST slot. */
        db.step(3, 123);
        EXPECT_VAL(c.last_dev, db.out(3));
    }

    /* An unknown forecast gives an unknown deviation. */
    Db db(standard());
    init_hwpredict_cdp(&db.kov.cdp_prep[0]);
    db.st(1)[CDP_LAST_SEASONAL].val = 1;
    db.st(2)[CDP_DEVIATION].val = 4;
    db.step(2, 16, nullptr);
    EXPECT_VAL(U, db.out(2));
}

TEST(HwFailures, WindowHistoryAndThreshold) {
    /* Forecast 10 (level 10, trend 0, coefficient 0), deviation 1, widths 2:
     * the band is 8 .. 12. */
    struct {
        const char *what;
        std::vector<unsigned char> before; /* newest first */
        double x, deviation;
        std::vector<unsigned char> after;
        int flag;
    } cases[] = {
        {"violation reaches the threshold", {0, 1, 0}, 12.5, 1, {1, 0, 1}, 1},
        {"inside the band", {0, 1, 0}, 11, 1, {0, 0, 1}, 0},
        {"oldest drops out", {1, 0, 1}, 13, 1, {1, 1, 0}, 1},
        {"unknown observation is a violation", {0, 0, 1}, U, 1, {1, 0, 0}, 0},
        {"unknown deviation is none", {1, 1, 0}, 50, U, {0, 1, 1}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Db db(standard("HWPREDICT", 3, 2));
        kov_unival_t *H = db.st(0);
        H[CDP_LAST_INTERCEPT].val = 10;
        H[CDP_LAST_SLOPE].val = 0;
        H[CDP_LAST_NULL_COUNT].cnt = 1;
        db.st(1)[CDP_LAST_SEASONAL].val = 0;
        db.st(2)[CDP_LAST_DEVIATION].val = c.deviation;
        auto *history = reinterpret_cast<unsigned char *>(db.st(4));
        std::memcpy(history, c.before.data(), 3);
        history[3] = 7; /* beyond the window */
        EXPECT_EQ(db.step(4, c.x), c.flag);
        EXPECT_EQ(db.out(4), c.flag ? 1.0 : 0.0);
        EXPECT_EQ(std::vector<unsigned char>(history, history + 3), c.after);
        EXPECT_EQ(history[3], 7);
    }
}

TEST(HwFailures, OversizedWindowStaysInsideTheEntry) {
    /* A damaged window length of 300 is kept to the 64 history bytes: the
     * next entry is never touched. */
    FileSpec spec = standard("HWPREDICT", 300, 1);
    spec.ds = {{"x"}, {"y"}};
    Db db(spec);
    cdp_prep_t next = db.kov.cdp_prep[4 * 2 + 1];
    db.st(2)[CDP_LAST_DEVIATION].val = U;
    db.step(4, 1.0);
    EXPECT_EQ(std::memcmp(&next, &db.kov.cdp_prep[4 * 2 + 1], sizeof next), 0);
    erase_violations(&db.kov, 4 * 2, 4);
    EXPECT_EQ(std::memcmp(&next, &db.kov.cdp_prep[4 * 2 + 1], sizeof next), 0);
}

TEST(HwDispatch, BrokenLinksAndPlainFunctions) {
    /* Each case breaks one link; the row then gets the observation itself. */
    struct {
        const char *what;
        unsigned long archive, broken, dep;
    } cases[] = {
        {"SEASONAL names an AVERAGE archive", 1, 1, 5},
        {"SEASONAL names no archive", 1, 1, 99},
        {"DEVSEASONAL's forecast has no SEASONAL", 2, 0, 5},
        {"FAILURES names the SEASONAL archive", 4, 4, 1},
        {"FAILURES' DEVSEASONAL names no forecast", 4, 2, 3},
        {"DEVPREDICT names the forecast archive", 3, 3, 0},
        {"forecast names DEVSEASONAL", 0, 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FileSpec spec = standard();
        spec.rra.push_back({"AVERAGE", 10, 1});
        spec.rra[c.broken].params[RRA_DEPENDENT] = cnt(c.dep);
        Db db(spec);
        EXPECT_EQ(db.step(c.archive, 6.5), -1);
        EXPECT_EQ(db.out(c.archive), 6.5);
    }
    Db db(standard());
    const kov_unival_t *plain = db.st(0);
    EXPECT_EQ(update_aberrant_CF(&db.kov, 3.5, CF_AVERAGE, 0, 0, 0, CDP_SECONDARY, nullptr), 0);
    EXPECT_EQ(plain[CDP_SECONDARY].val, 3.5);
}

TEST(HwSeasonalRows, MyModAndQueue) {
    struct {
        long v;
        unsigned long m, expected;
    } cases[] = {{-3, 10, 7}, {-10, 10, 0}, {13, 10, 3}, {0, 10, 0}, {-1, 1, 0}, {-21, 10, 9}};
    for (const auto &c : cases)
        EXPECT_EQ(MyMod(c.v, c.m), c.expected) << c.v;

    fifo_queue_t *q = nullptr;
    ASSERT_EQ(queue_alloc(&q, 3), 0);
    EXPECT_TRUE(queue_isempty(q));
    for (double v : {1.0, 2.0, 3.0})
        queue_push(q, v);
    EXPECT_EQ(queue_pop(q), 1.0);
    queue_push(q, 4.0); /* wraps around */
    EXPECT_EQ(queue_pop(q), 2.0);
    EXPECT_EQ(queue_pop(q), 3.0);
    EXPECT_EQ(queue_pop(q), 4.0);
    EXPECT_TRUE(queue_isempty(q));
    queue_dealloc(q);
}

TEST(HwSeasonalRows, LookupWrapsAndReportsShortReads) {
    FileSpec spec;
    spec.ds = {{"x"}, {"y"}};
    spec.rra = {{"AVERAGE", 3, 1}, seasonal("SEASONAL", 2, 4), hw("HWPREDICT", 1)};
    spec.rra[1].cur_row = 3;
    for (unsigned long i = 0; i < (3 + 4 + 10) * 2; i++)
        spec.values.push_back(i);
    Db db(spec);
    /* Row (3 + 2) mod 4 = 1 of archive 1: values 6 + 2 = 8 and 9. */
    kov_value_t *buf = nullptr;
    ASSERT_EQ(lookup_seasonal(&db.kov, 1, db.start(1), db.file, 2, &buf), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf[0], 8);
    EXPECT_EQ(buf[1], 9);
    ASSERT_EQ(lookup_seasonal(&db.kov, 1, db.start(1), db.file, 1, &buf), 0);
    EXPECT_EQ(buf[0], 6);

    kov_clear_error();
    const unsigned long beyond = db.file->file_len - 8;
    EXPECT_EQ(lookup_seasonal(&db.kov, 1, beyond, db.file, 1, &buf), -1);
    EXPECT_EQ(std::string(kov_get_error()),
              "read operation failed in lookup_seasonal(): " + std::to_string(beyond) + "\n");
    kov_clear_error();
    std::free(buf);
}

namespace {

/* Archive 0 SEASONAL (5 rows, window 0.5 in a version 4 file: o = 1) or
 * DEVSEASONAL, archive 1 its forecast; two data sources. */
FileSpec smoothing_spec(const char *cf, const char *hw_cf, std::vector<double> rows) {
    FileSpec spec;
    spec.version = "0004";
    spec.ds = {{"x"}, {"y"}};
    spec.rra = {seasonal(cf, 1, rows.size() / 2, 0.1, 0.5), hw(hw_cf, 0)};
    spec.values = rows;
    spec.values.resize(rows.size() + 20, 0.0);
    return spec;
}

} // namespace

TEST(HwSmoother, SlidingWindowInPlaceAndRecentring) {
    /* Column x: 6 0 0 0 3 with a 3-row window.  Row 0 = (3+6+0)/3 = 3,
     * row 1 = (6+0+0)/3 = 2, row 2 = 0, row 3 = (0+0+3)/3 = 1, and row 4
     * sees row 0 already smoothed: (0+3+3)/3 = 2.  Mean 8/5 = 1.6.
     * Column y: 5 everywhere, mean 5. */
    const std::vector<double> rows = {6, 5, 0, 5, 0, 5, 0, 5, 3, 5};
    const double smoothed[] = {3, 2, 0, 1, 2};
    struct {
        const char *cf, *hw_cf;
        double shift_x, scale_x, shift_y, scale_y; /* expected = (s - shift) / scale */
        double intercept_x, intercept_y;
    } cases[] = {
        {"DEVSEASONAL", "HWPREDICT", 0, 1, 0, 1, 10, 20},
        {"SEASONAL", "HWPREDICT", 1.6, 1, 5, 1, 11.6, 25},
        {"SEASONAL", "MHWPREDICT", 0, 1.6, 0, 5, 11.6, 25},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cf) + " " + c.hw_cf);
        Db db(smoothing_spec(c.cf, c.hw_cf, rows));
        db.st(1, 0)[CDP_INTERCEPT].val = 10;
        db.st(1, 1)[CDP_INTERCEPT].val = 20;
        ASSERT_EQ(apply_smoother(&db.kov, 0, db.start(0), db.file), 0) << kov_get_error();
        for (unsigned long i = 0; i < 5; i++) {
            EXPECT_NEAR(db.value(0, i, 0), (smoothed[i] - c.shift_x) / c.scale_x, 1e-12) << i;
            EXPECT_NEAR(db.value(0, i, 1), (5 - c.shift_y) / c.scale_y, 1e-12) << i;
        }
        EXPECT_NEAR(db.st(1, 0)[CDP_INTERCEPT].val, c.intercept_x, 1e-12);
        EXPECT_NEAR(db.st(1, 1)[CDP_INTERCEPT].val, c.intercept_y, 1e-12);

        /* Rows and state reach the file itself. */
        const unsigned long row4 = db.start(0) + 8 * 8,
                            hw_state = db.start(0) - 8 * 2 - sizeof(cdp_prep_t) * 2;
        db.close();
        EXPECT_NEAR(file_double(db.path, row4), (2 - c.shift_x) / c.scale_x, 1e-12);
        EXPECT_NEAR(file_double(db.path, hw_state + 8 * CDP_INTERCEPT), c.intercept_x, 1e-12);
    }
}

TEST(HwSmoother, WindowOfTheDefaultFraction) {
    /* Version 3 file, window 0.05: 288 rows give o = floor(0.025 * 288) = 7,
     * so a spike of 15 at row 100 spreads as 1 over rows 93 .. 107; the mean
     * 15/288 is taken out of the cycle.  24 rows give o = 0: untouched. */
    for (unsigned long rows : {288UL, 24UL}) {
        SCOPED_TRACE(rows);
        FileSpec spec;
        spec.ds = {{"x"}};
        spec.rra = {seasonal("SEASONAL", 1, rows, 0.1, 0.3), hw("HWPREDICT", 0)};
        spec.values.assign(rows + 10, 0.0);
        spec.values[100 % rows] = 15;
        Db db(spec);
        db.st(1)[CDP_INTERCEPT].val = 1;
        ASSERT_EQ(apply_smoother(&db.kov, 0, db.start(0), db.file), 0);
        const double b = rows == 288 ? 15.0 / 288 : 0;
        for (unsigned long i = 0; i < rows; i++) {
            const double expected =
                rows == 288 ? (i >= 93 && i <= 107 ? 1.0 : 0.0) - b : (i == 100 % rows ? 15 : 0);
            EXPECT_NEAR(db.value(0, i), expected, 1e-12) << i;
        }
        EXPECT_NEAR(db.st(1)[CDP_INTERCEPT].val, 1 + b, 1e-12);
    }
}

TEST(HwSmoother, LeavesIncompleteCyclesAndBrokenLinksAlone) {
    const std::vector<double> rows = {6, 5, 0, 5, 0, 5, 0, U, 3, 5};
    Db db(smoothing_spec("SEASONAL", "HWPREDICT", rows));
    db.st(1)[CDP_INTERCEPT].val = 10;
    kov_clear_error();
    EXPECT_EQ(apply_smoother(&db.kov, 0, db.start(0), db.file), 0);
    EXPECT_FALSE(kov_test_error());
    EXPECT_EQ(db.value(0, 0), 6);
    EXPECT_EQ(db.st(1)[CDP_INTERCEPT].val, 10);

    FileSpec spec = smoothing_spec("SEASONAL", "HWPREDICT", {6, 5, 0, 5, 0, 5, 0, 5, 3, 5});
    spec.rra.push_back({"AVERAGE", 2, 1});
    spec.rra[0].params[RRA_DEPENDENT] = cnt(2);
    Db broken(spec);
    EXPECT_EQ(apply_smoother(&broken.kov, 0, broken.start(0), broken.file), -1);
    EXPECT_EQ(std::string(kov_get_error()),
              "apply smoother: SEASONAL rra doesn't have valid dependency: AVERAGE");
    kov_clear_error();
    EXPECT_EQ(broken.value(0, 0), 6);
}

TEST(HwReset, RestartsOneDataSource) {
    /* Two data sources; only y (1) is reset. */
    FileSpec spec = standard();
    spec.ds = {{"x"}, {"y"}};
    spec.rra.insert(spec.rra.begin(), RraSpec{"AVERAGE", 2, 1});
    for (RraSpec &r : spec.rra)
        if (r.cf != "AVERAGE") r.params[RRA_DEPENDENT].cnt += 1;
    unsigned long total = 0;
    for (const RraSpec &r : spec.rra)
        total += r.rows;
    spec.values.assign(total * 2, 4.0);
    Db db(spec);
    for (unsigned long d = 0; d < 2; d++) {
        for (unsigned long a = 1; a <= 5; a++) {
            kov_unival_t *s = db.st(a, d);
            for (int i = CDP_INTERCEPT; i <= CDP_LAST_SLOPE; i++)
                s[i].val = 3;
            s[CDP_NULL_COUNT].cnt = 5;
            s[CDP_LAST_NULL_COUNT].cnt = 5;
        }
        std::memset(db.st(5, d), 1, 9);
    }
    db.st(2, 1)[CDP_INIT_SEASONAL].cnt = 4;

    kov_clear_error();
    reset_aberrant_coefficients(&db.kov, db.file, 1);
    EXPECT_FALSE(kov_test_error()) << kov_get_error();

    for (unsigned long a = 0; a <= 5; a++) {
        for (unsigned long i = 0; i < db.kov.rra_def[a].rows; i++) {
            const bool cycle = a == 2 || a == 3;
            EXPECT_EQ(db.value(a, i, 0), 4.0);
            EXPECT_VAL(cycle ? U : 4.0, db.value(a, i, 1));
        }
    }
    const kov_unival_t *h = db.st(1, 1);
    for (int i = CDP_INTERCEPT; i <= CDP_LAST_SLOPE; i++)
        EXPECT_VAL(U, h[i].val);
    EXPECT_EQ(h[CDP_NULL_COUNT].cnt, 1u);
    EXPECT_EQ(h[CDP_LAST_NULL_COUNT].cnt, 1u);
    for (unsigned long a : {2, 3}) {
        EXPECT_VAL(U, db.st(a, 1)[CDP_SEASONAL].val);
        EXPECT_VAL(U, db.st(a, 1)[CDP_LAST_SEASONAL].val);
    }
    EXPECT_EQ(db.st(2, 1)[CDP_INIT_SEASONAL].cnt, 4u);
    /* The window is 3: those history bytes are cleared, the rest stays. */
    const auto *history = reinterpret_cast<const unsigned char *>(db.st(5, 1));
    EXPECT_EQ(std::vector<unsigned char>(history, history + 4),
              (std::vector<unsigned char>{0, 0, 0, 1}));
    EXPECT_EQ(db.st(4, 1)[CDP_INTERCEPT].val, 3); /* DEVPREDICT has no state */

    /* Data source x is untouched. */
    EXPECT_EQ(db.st(1, 0)[CDP_INTERCEPT].val, 3);
    EXPECT_EQ(db.st(2, 0)[CDP_SEASONAL].val, 3);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(db.st(5, 0))[0], 1);
}

namespace {

/* A file made by create and fed by update, one reading per call. */
struct Scenario {
    kovtest::TempDir dir;
    std::string path = dir.path("daily.kov");
    static constexpr time_t t0 = 1702080000; /* a midnight */

    void update(int k, double x) {
        const std::string text = std::to_string(t0 + k * 3600) + ":" +
                                 (std::isnan(x) ? std::string("U") : std::to_string(x));
        const char *argv[] = {text.c_str()};
        ASSERT_EQ(kov_update_r(path.c_str(), nullptr, 1, argv), 0) << k << ": " << kov_get_error();
    }
    /* The rows of archive a, column 0, and the state entry of archive a. */
    std::vector<double> rows(unsigned long a, cdp_prep_t *state = nullptr) {
        kov_t kov;
        kov_init(&kov);
        kov_file_t *f = kov_open(path.c_str(), &kov, KOV_READONLY);
        EXPECT_NE(f, nullptr) << kov_get_error();
        if (f == nullptr) return {};
        unsigned long off = f->header_len;
        for (unsigned long i = 0; i < a; i++)
            off += kov.rra_def[i].rows * 8;
        std::vector<double> out(kov.rra_def[a].rows);
        kov_seek(f, static_cast<off_t>(off), SEEK_SET);
        kov_read(f, out.data(), out.size() * 8);
        if (state != nullptr) *state = kov.cdp_prep[a];
        kov_close(f);
        kov_free(&kov);
        return out;
    }
    double mean(unsigned long a) {
        double sum = 0;
        const std::vector<double> r = rows(a);
        for (double v : r)
            sum += v;
        return sum / static_cast<double>(r.size());
    }
};

} // namespace

/*
 * Five days of hourly readings with a daily season of 24 rows and a
 * smoothing window of 0.25 (a 7-row moving average).  Every archive starts
 * at row 0 and the smoothing row is 12, so the reading of hour k (k = 1 ..)
 * lands in row k mod 24 of the cycle (k mod 120 of the other archives).
 *
 * Day 1 is flat at 50 with a bump to 57 at hour 12.  The first reading
 * starts the level at 50; no coefficient is known yet, so the level stays
 * and each coefficient is the reading minus 50: 0, and 7 in row 12.  Hour 24
 * wraps the ring and (burn-in) smooths it: rows 9 .. 15 become 7/7 = 1, the
 * rest 0; their mean 7/24 is taken out of the cycle and added to the level.
 * No deviation is known on day 1, so that cycle is left unsmoothed.
 *
 * Days 2 .. 5 repeat the pattern with a wobble of -1, 0, +1.  The burn-in
 * passes run at the wraps of days 2 and 3; from then on the pass runs when
 * row 12 is written.  A pass leaves the mean of the cycle at exactly 0 and
 * every other reading moves one row, so the mean is 0 just after a pass.
 *
 * FAILURES has threshold 3 in a window of 4 and bands of 2 deviations.  The
 * regular pattern gives no failure.  Hours 99 .. 101 read 10000: at hour 99
 * the forecast is about 50 with a deviation of about 1; the level then jumps
 * to about 5025 and the trend to about 500, so hour 100 is forecast near
 * 5500 and hour 101 near 8500: three violations, the third raising the flag.
 * Hour 102 falls back to 49 against a forecast near 10000: a fourth.
 */
TEST(HwScenario, DailySeasonSmoothingAndFailures) {
    Scenario sc;
    const char *defs[] = {"DS:x:GAUGE:7200:U:U",
                          "RRA:HWPREDICT:120:0.5:0.1:24:1",
                          "RRA:SEASONAL:24:0.5:0:smoothing-window=0.25",
                          "RRA:DEVSEASONAL:24:0.5:0:smoothing-window=0.25",
                          "RRA:DEVPREDICT:120:2",
                          "RRA:FAILURES:120:3:4:2"};
    ASSERT_EQ(kov_create_r(sc.path.c_str(), 3600, Scenario::t0, 6, defs), 0) << kov_get_error();
    {
        kov_t kov;
        kov_init(&kov);
        kov_file_t *f = kov_open(sc.path.c_str(), &kov, KOV_READWRITE);
        ASSERT_NE(f, nullptr) << kov_get_error();
        for (unsigned long a = 0; a < 5; a++)
            kov.rra_ptr[a].cur_row = 0;
        kov.rra_def[1].params[RRA_SMOOTH_ROW].cnt = 12;
        kov.rra_def[2].params[RRA_SMOOTH_ROW].cnt = 12;
        kov_close(f);
        kov_free(&kov);
    }
    auto reading = [](int k) {
        if (k >= 99 && k <= 101) return 10000.0;
        return 50.0 + (k % 24 == 12 ? 7 : 0) + (k > 24 ? k % 3 - 1 : 0);
    };

    for (int k = 1; k <= 24; k++)
        sc.update(k, reading(k));
    cdp_prep_t hw_state, seasonal_state;
    sc.rows(0, &hw_state);
    const std::vector<double> cycle = sc.rows(1, &seasonal_state);
    for (unsigned long i = 0; i < 24; i++)
        EXPECT_NEAR(cycle[i], (i >= 9 && i <= 15 ? 1.0 : 0.0) - 7.0 / 24, 1e-12) << i;
    EXPECT_NEAR(hw_state.state[CDP_INTERCEPT].val, 50 + 7.0 / 24, 1e-12);
    EXPECT_EQ(seasonal_state.state[CDP_INIT_SEASONAL].cnt, 2u);
    for (double v : sc.rows(2))
        EXPECT_TRUE(std::isnan(v));

    /* After each step: was the cycle just smoothed (mean 0)? */
    const std::vector<int> passes = {48, 72, 84, 108};
    for (int k = 25; k <= 110; k++) {
        sc.update(k, reading(k));
        const bool pass = std::find(passes.begin(), passes.end(), k) != passes.end();
        if (pass || k == 47 || k == 83 || k == 96 || k == 107) {
            const double mean = sc.mean(1);
            if (pass)
                EXPECT_NEAR(mean, 0.0, 1e-12) << k;
            else
                EXPECT_GT(std::fabs(mean), 1e-3) << k;
        }
        if (k == 48) {
            /* Deviations are smoothed too but never re-centred. */
            cdp_prep_t dev_state;
            for (double v : sc.rows(2, &dev_state))
                EXPECT_GT(v, 0.0);
            EXPECT_EQ(dev_state.state[CDP_INIT_SEASONAL].cnt, 3u);
        }
    }
    sc.rows(1, &seasonal_state);
    EXPECT_EQ(seasonal_state.state[CDP_INIT_SEASONAL].cnt, 4u); /* burn-in over */

    cdp_prep_t failure_state;
    const std::vector<double> flags = sc.rows(4, &failure_state);
    for (int k = 1; k <= 110; k++)
        EXPECT_EQ(flags[k % 120], k >= 101 ? 1.0 : 0.0) << k;
    const std::vector<double> forecast = sc.rows(0);
    EXPECT_NEAR(forecast[99], 50, 2);
    EXPECT_GT(forecast[102], 9000);
    EXPECT_TRUE(std::isnan(forecast[24])); /* day 1 knew no coefficient */
}
