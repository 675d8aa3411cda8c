/*
 * Tests of the data engine shared by graph and xport: archive choice and
 * reduction, pixel columns and stacking, SHIFT, CDEF grids, VDEF functions
 * and the PRINT texts, on small files whose row values are known.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "graph_test_files.h"
#include "test_dir.h"

using namespace graphtest;

namespace {

/* 300 s rows: (t / 300) mod 100; 1800 s rows: 1000 + (t / 1800) mod 100. */
double gauge_value(const kovtest::RraSpec &r, time_t t) {
    // The value tells which archive was read: 300 s rows stay within 0..99, while 1800 s rows,
    // AVERAGE and MAX alike, lie within 1000..1099.
    if (r.pdp_per_row == 1) return static_cast<double>((t / 300) % 100);
    return 1000.0 + static_cast<double>((t / 1800) % 100);
}

/* A 300 s row every seventh of which is unknown. */
double gappy_value(time_t t) {
    // Seven and six share no factor, so the unknown row moves through the groups of six used
    // below. A group loses at most one row, and one group in seven loses none.
    return (t / 300) % 7 == 3 ? NAN : static_cast<double>((t / 300) % 50);
}

// Writes two files anew for each test. gauge has a fine and a coarse archive to choose between;
// fine has only 300 s rows, so longer steps must be made by reduction.
class GraphData : public ::testing::Test {
  protected:
    void SetUp() override {
        gauge = dir.path("gauge.kov");
        // 600 rows of 300 s reach back 50 hours, enough for the one-day test but not for a week;
        // 700 rows of 1800 s reach back over 14 days.
        write_series_file(gauge, 300, {{"AVERAGE", 600, 1}, {"AVERAGE", 700, 6}, {"MAX", 700, 6}},
                          gauge_value);
        fine = dir.path("fine.kov");
        // 2100 rows of 300 s are about 7.3 days, so the one-week range is fully covered.
        write_series_file(fine, 300, {{"AVERAGE", 2100, 1}, {"MAX", 2100, 1}},
                          [](const kovtest::RraSpec &, time_t t) { return gappy_value(t); });
    }
    // An element refers to its data by an index into im.series. Elements are numbered in word
    // order without the options, so the first DEF is element 0.
    const gr_series_t &series(const gr_image_t &im, size_t elem) {
        return im.series[static_cast<size_t>(im.elems[elem].series)];
    }
    kovtest::TempDir dir;
    std::string gauge, fine;
};

TEST_F(GraphData, OneDayUsesTheFiveMinuteRowsAndSamplesColumnMiddles) {
    gr_image_t im;
    const time_t start = LU - 86400;
    ASSERT_EQ(compute(&im, {"o.png", "-s", num(start), "-e", num(LU),
                            "DEF:x=" + gauge + ":v:AVERAGE", "LINE:x#ff0000"}),
              0)
        << kov_get_error();
    const gr_series_t &s = series(im, 0);
    EXPECT_EQ(s.step, 300u);
    EXPECT_EQ(s.start, start);
    const gr_elem_t &line = im.elems[1];
    ASSERT_EQ(line.columns.size(), 400u);
    for (int i = 0; i < 400; ++i) {
        // A day over 400 columns gives 216 s per column, and the column is sampled at its middle:
        // column 0 at 108 s, column 1 at 324 s.
        const double t = static_cast<double>(start) + (i + 0.5) * 216;
        // Rows are stamped with their end time, hence the rounding up. Column 12 has its middle at
        // exactly 2700 s and takes the row ending there, not the next one.
        const time_t row_end = static_cast<time_t>(std::ceil(t / 300) * 300);
        ASSERT_EQ(line.columns[static_cast<size_t>(i)], gauge_value({"AVERAGE", 1, 1}, row_end))
            << i;
    }
    // Nothing is stacked here, so the drawn tops are the sampled values themselves.
    EXPECT_EQ(line.tops, line.columns);
    EXPECT_EQ(im.last_update_max, LU);
}

TEST_F(GraphData, OneWeekPicksTheNearestArchiveOrReducesTheFineOne) {
    const time_t start = LU - 7 * 86400;
    {
        gr_image_t im; /* the 1800 s archive serves r = 1512 directly */
        ASSERT_EQ(compute(&im, {"o.png", "-s", num(start), "-e", num(LU),
                                "DEF:x=" + gauge + ":v:AVERAGE"}),
                  0)
            << kov_get_error();
        EXPECT_EQ(series(im, 0).step, 1800u);
        // The 1000 in the value proves that the row came from the coarse archive and was not
        // averaged from 300 s rows.
        EXPECT_EQ(series(im, 0).values.back(), 1000.0 + (LU / 1800) % 100);
    }
    gr_image_t im; /* only 300 s rows: groups of six, unknown rows left out */
    ASSERT_EQ(compute(&im, {"o.png", "-s", num(start), "-e", num(LU),
                            "DEF:a=" + fine + ":v:AVERAGE", "DEF:m=" + fine + ":v:MAX"}),
              0)
        << kov_get_error();
    for (size_t e = 0; e < 2; ++e) {
        const gr_series_t &s = series(im, e);
        ASSERT_EQ(s.step, 1800u);
        ASSERT_EQ(s.start, start);
        // 604,800 s in groups of 1800 s make 336 values.
        ASSERT_EQ(s.values.size(), 336u);
        for (size_t g = 0; g < s.values.size(); ++g) {
            // The known values are never negative, so -1 is below them all and the first known row
            // replaces it.
            double sum = 0, max = -1;
            int known = 0;
            for (int k = 1; k <= 6; ++k) {
                // k runs from 1 because rows carry their end time: group 0 consists of the rows
                // ending 300 s to 1800 s after start.
                double v = gappy_value(start + static_cast<time_t>(g * 1800 + k * 300));
                if (std::isnan(v)) continue;
                sum += v;
                max = std::max(max, v);
                ++known;
            }
            // At least five of the six rows are known, so the division cannot be by zero. Element
            // 0 is the AVERAGE and element 1 the MAX.
            ASSERT_DOUBLE_EQ(s.values[g], e == 0 ? sum / known : max) << e << " " << g;
        }
    }
}

TEST_F(GraphData, LongReductionsReadTheRingInSlices) {
    /* 20,000 one-minute rows of two sources, the ring's newest row in its
     * middle; a range longer than the archive and than one read slice,
     * reduced to 1200 s: every group is the mean of its known rows of the
     * second source, groups before the oldest row are unknown */
    const std::string ring = dir.path("ring.kov");
    kovtest::FileSpec spec;
    spec.step = 60;
    spec.last_update = LU;
    spec.ds = {{"a"}, {"b"}};
    const unsigned long R = 20000, cur = 7777;
    spec.rra = {{"AVERAGE", R, 1, 0.5, {}, cur}};
    // Every eleventh minute is unknown, so a group of twenty rows has one or two gaps that its
    // mean must leave out.
    auto b_value = [](time_t t) { return (t / 60) % 11 == 0 ? NAN : static_cast<double>(t % 977); };
    for (unsigned long p = 0; p < R; ++p) {
        // Turns a position in the ring into an age in rows: position 7777 gives 0, the newest;
        // 7778 gives 19,999, the oldest; position 0 gives 7777. Adding R first keeps the unsigned
        // difference from wrapping below zero.
        const time_t t = LU - static_cast<time_t>((cur + R - p) % R) * 60;
        // The first source holds -1 throughout, so mixing up the two sources would spoil the
        // means.
        spec.values.push_back(-1);
        spec.values.push_back(b_value(t));
    }
    kovtest::write_file(ring, spec);
    // Sixteen days are 23,040 minutes, 3040 more than the ring holds, so the first 152 groups of
    // twenty have no row at all. With 1152 columns each one covers 1200 s.
    const time_t start = LU - 16 * 86400, oldest = LU - static_cast<time_t>(R - 1) * 60;
    gr_image_t im;
    ASSERT_EQ(compute(&im, {"o.png", "-s", num(start), "-e", num(LU), "-w", "1152",
                            "DEF:x=" + ring + ":b:AVERAGE"}),
              0)
        << kov_get_error();
    const gr_series_t &s = series(im, 0);
    ASSERT_EQ(s.step, 1200u);
    ASSERT_EQ(s.values.size(), 1152u);
    for (size_t g = 0; g < s.values.size(); ++g) {
        double sum = 0;
        int known = 0;
        for (int k = 1; k <= 20; ++k) {
            const time_t t = s.start + static_cast<time_t>(g * 1200 + k * 60);
            // The row at oldest itself still exists and counts; only earlier times are missing.
            if (t < oldest || std::isnan(b_value(t))) continue;
            sum += b_value(t);
            ++known;
        }
        if (known == 0)
            ASSERT_TRUE(std::isnan(s.values[g])) << g;
        else
            ASSERT_DOUBLE_EQ(s.values[g], sum / known) << g;
    }
}

TEST_F(GraphData, CdefRunsOnTheCommonGridOfItsInputs) {
    const std::string minute = dir.path("minute.kov");
    write_series_file(minute, 60, {{"AVERAGE", 1500, 1}}, [](const kovtest::RraSpec &, time_t t) {
        return static_cast<double>(t % 7);
    });
    gr_image_t im;
    const time_t start = LU - 3600;
    ASSERT_EQ(compute(&im, {"o.png", "-s", num(start), "-e", num(LU), "-w", "60",
                            "DEF:a=" + minute + ":v:AVERAGE", "DEF:b=" + gauge + ":v:AVERAGE",
                            "CDEF:c=a,b,+", "CDEF:n=c,POP,COUNT", "CDEF:t=a,600,TREND",
                            "CDEF:p=a,PREV(a),-"}),
              0)
        << kov_get_error();
    // b keeps its own 300 s step; only the CDEF that combines it with a works on the finer grid.
    EXPECT_EQ(series(im, 1).step, 300u);
    const gr_series_t &c = series(im, 2);
    ASSERT_EQ(c.step, 60u);
    ASSERT_EQ(c.start, start);
    ASSERT_EQ(c.values.size(), 60u);
    for (size_t k = 0; k < 60; ++k) {
        const time_t t = start + static_cast<time_t>((k + 1) * 60);
        // Rounds t up to the end of the 300 s row it lies in: start + 60 gives start + 300, and
        // start + 300 stays as it is.
        const time_t b_end = (t + 299) / 300 * 300; /* the 300 s value repeats 5 times */
        ASSERT_DOUBLE_EQ(c.values[k], static_cast<double>(t % 7) + (b_end / 300) % 100) << k;
        // CDEF n drops c and pushes COUNT, which numbers the positions from 1.
        ASSERT_DOUBLE_EQ(series(im, 3).values[k], static_cast<double>(k + 1));
    }
    /* the window of the last position: the ten values up to it */
    double sum = 0;
    // 600 s at a 60 s step are ten values, positions 50 to 59.
    for (int k = 50; k < 60; ++k)
        sum += static_cast<double>((start + (k + 1) * 60) % 7);
    EXPECT_DOUBLE_EQ(series(im, 4).values[59], sum / 10);
    // The first position has no earlier value, so PREV(a) and the difference are unknown there.
    EXPECT_TRUE(std::isnan(series(im, 5).values[0]));
    EXPECT_DOUBLE_EQ(series(im, 5).values[1], static_cast<double>((start + 120) % 7) -
                                                  static_cast<double>((start + 60) % 7));
}

TEST_F(GraphData, ShiftFetchesEarlierAndShowsItLater) {
    gr_image_t im;
    const time_t start = LU - 86400;
    ASSERT_EQ(
        compute(&im, {"o.png", "-s", num(start), "-e", num(LU), "DEF:y=" + gauge + ":v:AVERAGE",
                      "SHIFT:y:86400", "VDEF:l=y,LAST", "VDEF:f=y,FIRST"}),
        0)
        << kov_get_error();
    const gr_series_t &s = series(im, 0);
    EXPECT_EQ(s.start, start);
    ASSERT_EQ(s.values.size(), 288u);
    // Row i ends at start - 86400 + 300 * (i + 1). A day is 288 rows, which is no multiple of 100,
    // so unshifted data would give different values and fail.
    for (size_t i = 0; i < s.values.size(); ++i)
        ASSERT_EQ(s.values[i], static_cast<double>(((start - 86400) / 300 + i + 1) % 100)) << i;
    const gr_elem_t &last = im.elems[2], &first = im.elems[3];
    // The times of a VDEF are those shown after the shift, while the value checked next is the one
    // stored a day earlier.
    EXPECT_EQ(last.time, LU);
    EXPECT_EQ(last.value, static_cast<double>(((LU - 86400) / 300) % 100));
    EXPECT_EQ(first.time, start + 300);
}

TEST_F(GraphData, UnknownColumnsBreakLinesAndStacks) {
    gr_image_t im;
    const time_t start = LU - 400 * 300; /* one row per column */
    // one is x - x + 1, which is 1 where x is known and unknown elsewhere; u is the reverse,
    // infinite where x is unknown and unknown elsewhere. The AREA of one thus lifts the stacked
    // LINE by exactly 1.
    ASSERT_EQ(
        compute(&im, {"o.png", "-s", num(start), "-e", num(LU), "DEF:x=" + fine + ":v:AVERAGE",
                      "CDEF:one=x,x,-,1,+", "CDEF:u=x,UN,INF,UNKN,IF", "AREA:one#00ff00",
                      "LINE:x#ff0000::STACK", "AREA:u#cccccc", "TICK:x#000000"}),
        0)
        << kov_get_error();
    const gr_elem_t &base = im.elems[3], &stacked = im.elems[4], &shade = im.elems[5];
    int gaps = 0;
    for (size_t i = 0; i < 400; ++i) {
        const double v = gappy_value(start + static_cast<time_t>((i + 1) * 300));
        if (std::isnan(v)) {
            ++gaps;
            EXPECT_TRUE(std::isnan(base.tops[i]));
            EXPECT_TRUE(std::isnan(stacked.tops[i]));
            EXPECT_EQ(shade.tops[i], INFINITY);
        } else {
            EXPECT_EQ(stacked.columns[i], v);
            EXPECT_EQ(stacked.tops[i], v + 1);
            EXPECT_TRUE(std::isnan(shade.tops[i]));
        }
    }
    // One row in seven is unknown, about 57 of the 400 columns; this makes sure that the gap
    // branch was really exercised.
    EXPECT_GT(gaps, 50);
    /* NaN != NaN, so compare the TICK columns position by position */
    const gr_elem_t &tick = im.elems[6];
    for (size_t i = 0; i < 400; ++i)
        EXPECT_TRUE(tick.columns[i] == stacked.columns[i] ||
                    (std::isnan(tick.columns[i]) && std::isnan(stacked.columns[i])));
}

TEST(GraphVdef, FunctionsOverOneToFourAndAnUnknown) {
    gr_series_t s;
    // The first value belongs to the row ending at start + step, so 1, 2, 3, 4 have the times
    // 1500, 1800, 2100, 2400. The unknown row at 2700 is not the LAST one.
    s.start = 1200;
    s.step = 300;
    s.values = {1, 2, 3, 4, NAN};
    // TOTAL is (1 + 2 + 3 + 4) * 300 = 3000, and STDEV is the root of 5 / 4. PERCENT ranks the
    // unknown value below the known ones, so 0 percent is NaN and 100 percent is 4. An intercept
    // of 0 means the fitted line counts positions from 1.
    const struct {
        gr_vdef_fn_t fn;
        double p;
        double value;
        time_t time; /* 0: no time */
    } cases[] = {
        {VDEF_AVERAGE, 0, 2.5, 0},
        {VDEF_MAXIMUM, 0, 4, 2400},
        {VDEF_MINIMUM, 0, 1, 1500},
        {VDEF_FIRST, 0, 1, 1500},
        {VDEF_LAST, 0, 4, 2400},
        {VDEF_TOTAL, 0, 3000, 0},
        {VDEF_STDEV, 0, std::sqrt(1.25), 0},
        {VDEF_PERCENT, 50, 2, 0},
        {VDEF_PERCENTNAN, 50, 2, 0},
        {VDEF_PERCENT, 100, 4, 0},
        {VDEF_PERCENT, 0, NAN, 0},
        {VDEF_LSLSLOPE, 0, 1, 0},
        {VDEF_LSLINT, 0, 0, 0},
        {VDEF_LSLCORREL, 0, 1, 0},
    };
    for (const auto &c : cases) {
        double v = -1;
        time_t t = 0;
        bool known = false;
        gr_vdef_compute(s, c.fn, c.p, &v, &t, &known);
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(v)) << c.fn;
        else
            EXPECT_NEAR(v, c.value, 1e-12) << c.fn;
        EXPECT_EQ(known, c.time != 0) << c.fn;
        if (c.time != 0) {
            EXPECT_EQ(t, c.time) << c.fn;
        }
    }
    s.values = {NAN, NAN, NAN};
    for (int fn = VDEF_MAXIMUM; fn <= VDEF_LSLCORREL; ++fn) {
        double v = 0;
        time_t t = 0;
        // known and v start out opposite to the expected results, so a function that left them
        // untouched would fail.
        bool known = true;
        gr_vdef_compute(s, static_cast<gr_vdef_fn_t>(fn), 50, &v, &t, &known);
        EXPECT_TRUE(std::isnan(v)) << fn;
        EXPECT_FALSE(known) << fn;
    }
}

TEST_F(GraphData, PrintTextsFollowWordOrder) {
    const std::string empty = dir.path("empty.kov");
    write_series_file(empty, 300, {{"AVERAGE", 400, 1}},
                      [](const kovtest::RraSpec &, time_t) { return NAN; });
    gr_image_t im;
    ASSERT_EQ(
        compute(&im, {"o.png", "-s", num(LU - 3600), "-e", num(LU), "DEF:e=" + empty + ":v:AVERAGE",
                      "DEF:g=" + gauge + ":v:AVERAGE", "VDEF:ea=e,AVERAGE", "VDEF:gl=g,LAST",
                      "PRINT:ea:%6.2lf", "GPRINT:gl:now %.0lf%s", "PRINT:ea:%Y:strftime",
                      "PRINT:g:MAX:%.1lf", "PRINT:gl:%s:strftime"}),
        0)
        << kov_get_error();
    ASSERT_EQ(gr_print_texts(&im), 0);
    long long gmax = 0; /* the largest of the hour's twelve rows */
    // The twelve values may wrap from 99 to 0 within the hour, so the largest need not be the last
    // and is searched for.
    for (long long k = 1; k <= 12; ++k)
        gmax = std::max(gmax, ((LU - 3600) / 300 + k) % 100);
    // Only the PRINT words land in im.prints; the GPRINT text is stored in its own element, number
    // 5, and does not shift the numbering here.
    ASSERT_EQ(im.prints.size(), 4u);
    EXPECT_EQ(im.prints[0], "   nan");
    // An average belongs to no single moment, so its strftime text is the word unknown. gl is a
    // LAST and does have a time, printed below as epoch seconds.
    EXPECT_EQ(im.prints[1], "unknown");
    EXPECT_EQ(im.prints[2], std::to_string(gmax) + ".0");
    EXPECT_EQ(im.prints[3], std::to_string(LU));
    EXPECT_EQ(im.elems[5].text, "now " + std::to_string((LU / 300) % 100));
}

TEST_F(GraphData, DataFailuresNameTheirCause) {
    const std::string seconds = dir.path("seconds.kov");
    // The file holds only ten rows, but the 300 days asked for below span 25,920,000 one-second
    // steps, which is what the refusal is about.
    write_series_file(seconds, 1, {{"AVERAGE", 10, 1}},
                      [](const kovtest::RraSpec &, time_t) { return 1.0; });
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"DEF:x=" + gauge + ":w:AVERAGE"}, "data source 'w' not found in '" + gauge + "'"},
        {{"DEF:x=" + gauge + ":v:LAST"}, "'" + gauge + "' has no LAST archive"},
        {{"DEF:x=" + gauge + ":v:AVERAGE", "CDEF:c=x,+"}, "CDEF 'c': "},
        {{"DEF:x=" + seconds + ":v:AVERAGE", "-s", "end-300d"}, "too many data points ("},
    };
    for (const auto &c : cases) {
        gr_image_t im;
        std::vector<std::string> words = {"o.png", "-e", num(LU)};
        words.insert(words.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(compute(&im, words), -1);
        // Only the start of the message is compared, as the CDEF and data point texts go on with
        // details that the table leaves open.
        EXPECT_EQ(std::string(kov_get_error()).substr(0, c.message.size()), c.message);
    }
    gr_image_t im;
    EXPECT_EQ(compute(&im, {"o.png", "DEF:x=" + dir.path("none.kov") + ":v:AVERAGE"}), -1);
    EXPECT_NE(std::string(kov_get_error()).find("none.kov"), std::string::npos) << kov_get_error();
}

} // namespace
