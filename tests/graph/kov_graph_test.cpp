/*
 * kov_graph_test.cpp: the drawing half of the graph engine: value range
 * and y grid choices, x grid presets and custom grids, and kov_graph /
 * kov_graph_v end to end on a small database file (result lines, graphv
 * keys, legend placement, image formats and destinations, safe writing of
 * image files, lazy mode, the layout and size errors).
 *
 * Times are shown in UTC: the test program sets TZ before any test runs.
 */
#include <gtest/gtest.h>

#include <cairo.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "argv.h"
#include "graph/kov_graph.h"
#include "graph/kov_graph_draw.h"
#include "kov.h"
#include "test_dir.h"

namespace {

const bool utc_zone = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

/* 2001-09-11 00:00:00 UTC, a Tuesday. */
constexpr time_t kMidnight = 1000166400;

/* A parsed record (options only) with one coloured LINE whose tops are
 * given, ready for the range and grid steps; H 100, default fonts. */
struct Scaled {
    gr_image_t im;
    gr_draw_t d;
};

void scale(Scaled *s, std::vector<std::string> options, std::vector<double> tops) {
    std::vector<std::string> words = {"graph", "x.png", "-s", "1000000000", "-e", "1000086400"};
    words.insert(words.end(), options.begin(), options.end());
    kovtest::Argv args(std::move(words));
    kov_clear_error();
    ASSERT_EQ(gr_parse_args(&s->im, args.argc(), args.argv(), false), 0) << kov_get_error();
    gr_elem_t line;
    line.type = GF_LINE;
    line.has_color = true;
    line.tops = tops;
    s->im.elems.push_back(std::move(line));
    s->d.H = s->im.height;
    s->d.W = s->im.width;
    s->d.h_axis = gr_line_height(s->im.fonts[GR_FONT_AXIS]);
    gr_value_range(s->im, &s->d);
    gr_y_grid(s->im, &s->d);
}

std::vector<std::string> texts(const std::vector<gr_ylabel_t> &labels) {
    std::vector<std::string> out;
    for (const auto &l : labels)
        out.push_back(l.text);
    return out;
}

TEST(GraphScale, ValueRange) {
    struct Case {
        std::vector<std::string> options;
        std::vector<double> tops;
        double lower, upper;
    };
    const double nan = NAN, inf = INFINITY;
    const Case cases[] = {
        {{}, {0, 50, 100}, 0, 100},
        {{}, {0, 73.2}, 0, 75},
        {{}, {50, 50}, 45, 55},
        {{}, {}, 0, 1},
        {{}, {nan, nan}, 0, 1},
        {{}, {0, 0}, -1, 1},
        {{"-u", "100", "-l", "0", "-r"}, {0, 150}, 0, 100},
        {{"-u", "100"}, {0, 150}, 0, 150},
        {{"-l", "-10"}, {5, 20}, -10, 20},
        {{"-u", "50", "-r"}, {50, 50}, 45, 50},
        {{"-A"}, {3, 73.2}, 3, 73.2},
        {{"-M"}, {3, 73.2}, 0, 73.2},
        {{"-Y"}, {0, 73.2}, 0, 80},
        {{}, {inf, 5, 10, -inf}, 5, 10},
        {{"-o"}, {3, 700}, 1, 1000},
        {{"-o"}, {-5, 0, 20, 30}, 10, 100},
        {{"-o"}, {}, 1, 10},
        {{"-y", "7:2"}, {1, 30}, 0, 35},
        {{"-y", "none"}, {0, 73.2}, 0, 75},
        /* a range wider than the doubles: kept as it is, no grid steps */
        {{}, {-1e308, 1e308}, -1e308, 1e308},
    };
    for (const Case &c : cases) {
        Scaled s;
        scale(&s, c.options, c.tops);
        std::string what =
            ::testing::PrintToString(c.options) + " " + ::testing::PrintToString(c.tops);
        EXPECT_NEAR(s.d.lower, c.lower, 1e-9) << what;
        EXPECT_NEAR(s.d.upper, c.upper, 1e-9) << what;
    }
}

TEST(GraphScale, YGridLinesAndLabels) {
    struct Case {
        std::vector<std::string> options;
        std::vector<double> tops;
        std::vector<std::string> labels;
        size_t minor_lines;
    };
    const Case cases[] = {
        /* d = 20, minor step 5 */
        {{}, {0, 100}, {"0", "20", "40", "60", "80", "100"}, 15},
        {{}, {0, 1.2e6}, {"0", "0.5 M", "1.0 M"}, 10},
        {{}, {0, 1}, {"0", "0.2", "0.4", "0.6", "0.8", "1.0"}, 15},
        {{}, {-0.004, 0.001}, {"-4 m", "-3 m", "-2 m", "-1 m", "0", "1 m"}, 5},
        {{"-X", "3"}, {0, 100}, {"0", "0.02 k", "0.04 k", "0.06 k", "0.08 k", "0.10 k"}, 15},
        {{"-y", "10:5"}, {0, 100}, {"0", "50", "100"}, 8},
        {{"-y", "none"}, {0, 100}, {}, 0},
        /* a minor level closer than 2 pixels is left out */
        {{"-y", "1:50", "-h", "40"}, {0, 100}, {"0", "50", "100"}, 0},
        /* three decades on 100 pixels: every decade labelled, no lines
         * between decades below 40 pixels per decade */
        {{"-o"}, {1, 1000}, {"1", "10", "100", "1 k"}, 0},
        {{"-o", "-h", "300"}, {1, 1000}, {"1", "10", "100", "1 k"}, 24},
        /* nine decades: every second one labelled */
        {{"-o"}, {1e-3, 1e6}, {"10 m", "1", "100", "10 k", "1 M"}, 5},
    };
    for (const Case &c : cases) {
        Scaled s;
        scale(&s, c.options, c.tops);
        std::string what = ::testing::PrintToString(c.options);
        EXPECT_EQ(texts(s.d.y_labels), c.labels) << what;
        EXPECT_EQ(s.d.y_minor.size(), c.minor_lines) << what;
    }
}

TEST(GraphScale, RightAxisLabels) {
    Scaled plain;
    scale(&plain, {"--right-axis", "2:10"}, {0, 100});
    EXPECT_EQ(texts(plain.d.right_labels),
              (std::vector<std::string>{"10", "50", "90", "130", "170", "210"}));
    /* the right axis keeps its own exponent and step */
    Scaled small;
    scale(&small, {"--right-axis", "0.001:0", "-X", "0"}, {0, 1.2e6});
    EXPECT_EQ(texts(small.d.y_labels), (std::vector<std::string>{"0", "500000", "1000000"}));
    EXPECT_EQ(texts(small.d.right_labels), (std::vector<std::string>{"0", "0.5 k", "1.0 k"}));
    Scaled formatted;
    scale(&formatted, {"--right-axis", "0.5:0", "--right-axis-format", "%.1lf%%"}, {0, 100});
    EXPECT_EQ(texts(formatted.d.right_labels),
              (std::vector<std::string>{"0.0%", "10.0%", "20.0%", "30.0%", "40.0%", "50.0%"}));
}

/* x grid of the range [end - span, end] on 400 pixels. */
gr_draw_t x_grid_for(time_t span, time_t end, std::vector<std::string> options = {}) {
    gr_image_t im;
    std::vector<std::string> words = {
        "graph", "x.png", "-s", std::to_string(end - span), "-e", std::to_string(end)};
    words.insert(words.end(), options.begin(), options.end());
    kovtest::Argv args(std::move(words));
    kov_clear_error();
    EXPECT_EQ(gr_parse_args(&im, args.argc(), args.argv(), false), 0) << kov_get_error();
    gr_draw_t d;
    d.W = im.width;
    gr_x_grid(im, &d);
    return d;
}

std::vector<std::string> texts(const std::vector<gr_xlabel_t> &labels) {
    std::vector<std::string> out;
    for (const auto &l : labels)
        out.push_back(l.text);
    return out;
}

TEST(GraphScale, XGridPresetsAndCustomGrids) {
    /* one hour: minute lines, labels every 10 minutes */
    gr_draw_t hour = x_grid_for(3600, kMidnight);
    EXPECT_EQ(texts(hour.x_labels), (std::vector<std::string>{"23:00", "23:10", "23:20", "23:30",
                                                              "23:40", "23:50", "00:00"}));
    EXPECT_EQ(hour.x_major.size(), 7u);
    EXPECT_EQ(hour.x_minor.size(), 61u - 7u);

    /* one day: hour lines, labels every 4 hours */
    gr_draw_t day = x_grid_for(86400, kMidnight);
    EXPECT_EQ(texts(day.x_labels), (std::vector<std::string>{"00:00", "04:00", "08:00", "12:00",
                                                             "16:00", "20:00", "00:00"}));
    EXPECT_EQ(day.x_minor.size(), 25u - 7u);

    /* one week: day labels centred on the days (anchored at noon) */
    gr_draw_t week = x_grid_for(7 * 86400, kMidnight);
    EXPECT_EQ(texts(week.x_labels),
              (std::vector<std::string>{"Tue 04", "Wed 05", "Thu 06", "Fri 07", "Sat 08", "Sun 09",
                                        "Mon 10"}));
    ASSERT_FALSE(week.x_labels.empty());
    EXPECT_EQ(week.x_labels[0].anchor, kMidnight - 7 * 86400 + 43200);
    EXPECT_EQ(week.x_major.size(), 8u);

    /* a month (30 days ending on a Monday): weeks */
    gr_draw_t month = x_grid_for(30 * 86400, kMidnight - 86400);
    EXPECT_EQ(texts(month.x_labels),
              (std::vector<std::string>{"Week 33", "Week 34", "Week 35", "Week 36"}));

    /* custom grid: colons inside the label format */
    gr_draw_t custom = x_grid_for(86400, kMidnight, {"-x", "HOUR:2:HOUR:6:HOUR:12:0:%H:%M"});
    EXPECT_EQ(texts(custom.x_labels), (std::vector<std::string>{"00:00", "12:00", "00:00"}));
    EXPECT_EQ(custom.x_major.size(), 5u);
    EXPECT_EQ(custom.x_minor.size(), 13u - 5u);

    /* month and year units: first days of months and years */
    gr_draw_t months = x_grid_for(400 * 86400, kMidnight, {"-x", "MONTH:1:YEAR:1:MONTH:3:0:%b"});
    EXPECT_EQ(texts(months.x_labels), (std::vector<std::string>{"Oct", "Jan", "Apr", "Jul"}));
    ASSERT_EQ(months.x_major.size(), 1u);
    EXPECT_EQ(months.x_major[0], 978307200); /* 2001-01-01 */

    gr_draw_t none = x_grid_for(86400, kMidnight, {"-x", "none"});
    EXPECT_TRUE(none.x_labels.empty() && none.x_major.empty() && none.x_minor.empty());

    /* second lines over a year would be closer than 2 pixels: left out */
    gr_draw_t dense = x_grid_for(365 * 86400, kMidnight, {"-x", "SECOND:1:SECOND:10:YEAR:1:0:%Y"});
    EXPECT_TRUE(dense.x_minor.empty() && dense.x_major.empty());
    EXPECT_EQ(texts(dense.x_labels), (std::vector<std::string>{"2001"}));
    /* a clock multiple longer than a day falls on every midnight: over ten
     * years that is too dense, however long the nominal unit */
    gr_draw_t daily = x_grid_for(3650 * 86400, kMidnight, {"-x", "HOUR:1000:DAY:1:YEAR:2:0:%Y"});
    EXPECT_TRUE(daily.x_minor.empty() && daily.x_major.empty());
    EXPECT_EQ(texts(daily.x_labels),
              (std::vector<std::string>{"1992", "1994", "1996", "1998", "2000"}));
}

/* ---- end to end ------------------------------------------------------- */

/* Last update of the test file: one day of 300-second readings ending at
 * the midnight. */
constexpr time_t kEnd = kMidnight;

class GraphTest : public ::testing::Test {
  protected:
    void SetUp() override {
        file = dir.path("load.kov");
        const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:400"};
        ASSERT_EQ(kov_create_r(file.c_str(), 300, kEnd - 300 * 300, 2, defs), 0) << kov_get_error();
        std::vector<std::string> updates;
        for (time_t t = kEnd - 299 * 300; t <= kEnd; t += 300)
            updates.push_back(std::to_string(t) + ":1234.5");
        std::vector<const char *> args;
        for (const std::string &u : updates)
            args.push_back(u.c_str());
        ASSERT_EQ(kov_update_r(file.c_str(), nullptr, static_cast<int>(args.size()), args.data()),
                  0)
            << kov_get_error();
    }

    /* The words "graph", image, the day's range, then the given words. */
    std::vector<std::string> words(const std::string &image, std::vector<std::string> more) {
        std::vector<std::string> w = {
            "graph", image, "-s", std::to_string(kEnd - 86400), "-e", std::to_string(kEnd)};
        w.insert(w.end(), more.begin(), more.end());
        return w;
    }

    std::string def() const { return "DEF:a=" + file + ":x:AVERAGE"; }

    int graph(std::vector<std::string> w, char ***prdata, int *xs = nullptr, int *ys = nullptr,
              FILE *stream = nullptr) {
        kovtest::Argv args(std::move(w));
        int x = 0, y = 0;
        double lo = 0, hi = 0;
        return kov_graph(args.argc(), args.argv(), prdata, xs ? xs : &x, ys ? ys : &y, stream, &lo,
                         &hi);
    }

    kov_info_t *graphv(std::vector<std::string> w) {
        kovtest::Argv args(std::move(w));
        return kov_graph_v(args.argc(), args.argv());
    }

    kovtest::TempDir dir;
    std::string file;
};

void free_lines(char **lines) {
    if (lines == nullptr) return;
    for (char **p = lines; *p != nullptr; ++p)
        kov_freemem(*p);
    kov_freemem(lines);
}

std::vector<std::string> lines_of(char **lines) {
    std::vector<std::string> out;
    for (char **p = lines; p != nullptr && *p != nullptr; ++p)
        out.push_back(*p);
    return out;
}

/* Width and height from a PNG's IHDR chunk; false when it is not a PNG. */
bool png_size(const std::string &png, unsigned *w, unsigned *h) {
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < 24 || std::memcmp(png.data(), sig, 8) != 0 || png.compare(12, 4, "IHDR") != 0)
        return false;
    auto be32 = [&](size_t at) {
        const auto *p = reinterpret_cast<const unsigned char *>(png.data() + at);
        return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
    };
    *w = be32(16);
    *h = be32(20);
    return true;
}

TEST_F(GraphTest, ResultLinesAndSizes) {
    char **pr = nullptr;
    int xs = 0, ys = 0;
    /* options after the elements; the image-info line names only the last
     * path component */
    ASSERT_EQ(
        graph(words(dir.path("load.png"), {def(), "VDEF:avg=a,AVERAGE", "LINE:a#ff0000:load",
                                           "PRINT:avg:%6.2lf %s", "PRINT:a:MAX:%.1lf", "--imginfo",
                                           "<IMG SRC=\"./%s\" WIDTH=\"%lu\" HEIGHT=\"%lu\">"}),
              &pr, &xs, &ys),
        0)
        << kov_get_error();
    EXPECT_EQ(lines_of(pr),
              (std::vector<std::string>{"<IMG SRC=\"./load.png\" WIDTH=\"460\" HEIGHT=\"157\">",
                                        "  1.23 k", "1234.5"}));
    EXPECT_EQ(xs, 460);
    EXPECT_EQ(ys, 157);
    free_lines(pr);
    unsigned w = 0, h = 0;
    ASSERT_TRUE(png_size(kovtest::read_file(dir.path("load.png")), &w, &h));
    EXPECT_EQ(w, 460u);
    EXPECT_EQ(h, 157u);

    /* neither --imginfo nor PRINT: no lines; -g keeps the PRINT lines */
    pr = reinterpret_cast<char **>(&xs); /* must be reset */
    ASSERT_EQ(graph(words(dir.path("b.png"), {def(), "LINE:a#ff0000"}), &pr), 0);
    EXPECT_EQ(pr, nullptr);
    ASSERT_EQ(graph(words(dir.path("c.png"),
                          {def(), "-g", "VDEF:v=a,LAST", "LINE:a#ff0000:x", "PRINT:v:%.0lf"}),
                    &pr, &xs, &ys),
              0);
    EXPECT_EQ(lines_of(pr), (std::vector<std::string>{"1234"}));
    EXPECT_EQ(ys, 137);
    free_lines(pr);
}

struct Entry {
    std::string key;
    kov_info_type_t type;
    std::string value; /* numbers printed with %lu or %g, strings as they are */
};

std::vector<Entry> entries(const kov_info_t *info) {
    std::vector<Entry> out;
    for (; info != nullptr; info = info->next) {
        char buf[64] = "";
        std::string v;
        switch (info->type) {
        case KOV_INFO_CNT:
            std::snprintf(buf, sizeof buf, "%lu", info->value.cnt);
            v = buf;
            break;
        case KOV_INFO_VAL:
            std::snprintf(buf, sizeof buf, "%g", info->value.val);
            v = buf;
            break;
        case KOV_INFO_STR:
            v = info->value.str;
            break;
        case KOV_INFO_BLO:
            v.assign(reinterpret_cast<const char *>(info->value.blob.ptr), info->value.blob.size);
            break;
        default:
            break;
        }
        out.push_back({info->key, info->type, v});
    }
    return out;
}

TEST_F(GraphTest, GraphvKeysInOrder) {
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    kov_info_t *info =
        graphv(words("-", {def(), "VDEF:avg=a,AVERAGE", "LINE2:a#00ff00:load\\l",
                           "GPRINT:avg:avg %.1lf", "PRINT:avg:%.2lf", "--imginfo", "%s %lu %lu"}));
    fflush(stdout);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(info, nullptr) << kov_get_error();
    EXPECT_EQ(printed, ""); /* the image travels in the blob */
    std::vector<Entry> e = entries(info);
    kov_info_free(info);
    const std::string start = std::to_string(kEnd - 86400), end = std::to_string(kEnd);
    const std::vector<std::pair<std::string, std::string>> head = {
        {"graph_left", "46"},    {"graph_top", "14"},         {"graph_width", "400"},
        {"graph_height", "100"}, {"image_width", "460"},      {"image_height", "171"},
        {"graph_start", start},  {"graph_end", end},          {"value_min", "1100"},
        {"value_max", "1400"},   {"image_info", "- 460 171"}, {"print[0]", "1234.50"},
        {"legend[0]", "load"},
    };
    ASSERT_EQ(e.size(), head.size() + 4);
    for (size_t i = 0; i < head.size(); ++i) {
        EXPECT_EQ(e[i].key, head[i].first);
        EXPECT_EQ(e[i].value, head[i].second) << head[i].first;
    }
    EXPECT_EQ(e[0].type, KOV_INFO_CNT);
    EXPECT_EQ(e[8].type, KOV_INFO_VAL);
    EXPECT_EQ(e[10].type, KOV_INFO_STR);
    /* the first legend line holds "load" (ended by \l), the second the
     * GPRINT text */
    int l = 0, t = 0, r = 0, b = 0;
    EXPECT_EQ(e[13].key, "coords[0]");
    ASSERT_EQ(std::sscanf(e[13].value.c_str(), "%d,%d,%d,%d", &l, &t, &r, &b), 4);
    EXPECT_EQ(l, 8);
    EXPECT_EQ(t, 135);
    EXPECT_EQ(b, 149);
    EXPECT_GT(r, 8 + 12 + 20); /* box, its gap and four characters */
    EXPECT_LT(r, 8 + 12 + 32);
    EXPECT_EQ(e[14].key, "legend[1]");
    EXPECT_EQ(e[14].value, "avg 1234.5");
    ASSERT_EQ(std::sscanf(e[15].value.c_str(), "%d,%d,%d,%d", &l, &t, &r, &b), 4);
    EXPECT_EQ(l, 8);
    EXPECT_EQ(t, 149);
    EXPECT_EQ(e[16].key, "image");
    EXPECT_EQ(e[16].type, KOV_INFO_BLO);
    unsigned w = 0, h = 0;
    ASSERT_TRUE(png_size(e[16].value, &w, &h));
    EXPECT_EQ(w, 460u);
    EXPECT_EQ(h, 171u);
}

TEST_F(GraphTest, LegendLinesAndAlignment) {
    auto coords = [&](std::vector<std::string> more) {
        std::vector<std::string> w = words("-", {def(), "VDEF:v=a,LAST"});
        w.insert(w.end(), more.begin(), more.end());
        kov_info_t *info = graphv(w);
        EXPECT_NE(info, nullptr) << kov_get_error();
        std::vector<std::array<int, 4>> out;
        for (const Entry &e : entries(info)) {
            std::array<int, 4> c{};
            if (e.key.rfind("coords[", 0) == 0 &&
                std::sscanf(e.value.c_str(), "%d,%d,%d,%d", &c[0], &c[1], &c[2], &c[3]) == 4)
                out.push_back(c);
        }
        kov_info_free(info);
        return out;
    };
    /* three GPRINTs ending in \j span the legend width (8 .. 452) */
    auto j = coords({"GPRINT:v:one %.0lf", "GPRINT:v:two %.0lf", "GPRINT:v:three %.0lf\\j"});
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0][0], 8);
    EXPECT_EQ(j[2][2], 452);
    EXPECT_EQ(j[0][1], j[2][1]);
    EXPECT_NEAR(j[1][0] - j[0][2], j[2][0] - j[1][2], 1);
    /* without \j the line ends with the legend and is laid out left */
    auto left = coords({"GPRINT:v:one %.0lf", "GPRINT:v:two %.0lf"});
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[1][0] - left[0][2], 11); /* the gap of an 8-point legend */
    /* right and centred lines, and \g glues two items */
    auto rc = coords({"COMMENT:right\\r", "COMMENT:mid\\c", "COMMENT:a\\g", "COMMENT:b\\l"});
    ASSERT_EQ(rc.size(), 4u);
    EXPECT_EQ(rc[0][2], 452);
    EXPECT_NEAR((rc[1][0] + rc[1][2]) / 2.0, 230, 1);
    EXPECT_EQ(rc[3][0], rc[2][2]);
    EXPECT_LT(rc[0][1], rc[1][1]);
    EXPECT_LT(rc[1][1], rc[2][1]);
    /* an item that does not fit starts a new line; COMMENT:\n on a fresh
     * line is a blank line */
    std::string wide(40, 'w');
    auto wrap = coords({"COMMENT:" + wide, "COMMENT:" + wide + "\\n", "COMMENT:\\n", "COMMENT:x"});
    ASSERT_EQ(wrap.size(), 4u);
    EXPECT_EQ(wrap[1][0], 8);
    EXPECT_EQ(wrap[1][1], wrap[0][1] + 14);
    EXPECT_EQ(wrap[3][1], wrap[1][1] + 28);
    /* tabs continue at the next stop of --tabwidth */
    auto tab = coords({"-T", "100", "COMMENT:a\\tb", "COMMENT:c"});
    ASSERT_EQ(tab.size(), 2u);
    EXPECT_GT(tab[0][2], 8 + 100);
    EXPECT_LT(tab[0][2], 8 + 100 + 10);
    /* a rule outside the range has no legend item unless -F */
    EXPECT_EQ(coords({"HRULE:5000#ff0000:high", "LINE:a#000000:a"}).size(), 1u);
    EXPECT_EQ(coords({"-F", "HRULE:5000#ff0000:high", "LINE:a#000000:a"}).size(), 2u);
    EXPECT_TRUE(coords({"-g", "LINE:a#000000:a", "COMMENT:c"}).empty());
}

TEST_F(GraphTest, ModesAndZoom) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> head; /* graph_left .. image_height */
    };
    const Case cases[] = {
        {{}, {"46", "14", "400", "100", "460", "137"}},
        {{"-t", "Title"}, {"46", "35", "400", "100", "460", "158"}},
        {{"-v", "units", "--right-axis", "2:0", "--right-axis-label", "r"},
         {"64", "14", "400", "100", "534", "137"}},
        {{"-j"}, {"0", "0", "400", "100", "400", "100"}},
        {{"-j", "--full-size-mode", "-w", "300", "-h", "50"}, {"0", "0", "300", "50", "300", "50"}},
        {{"--full-size-mode", "-w", "300", "-h", "200"}, {"46", "14", "240", "163", "300", "200"}},
        {{"-m", "2"}, {"92", "28", "800", "200", "920", "274"}},
        {{"--border", "0", "-W", "wm"}, {"44", "12", "400", "100", "456", "145"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> w = words("-", {def(), "LINE:a#ff0000"});
        w.insert(w.end(), c.options.begin(), c.options.end());
        kov_info_t *info = graphv(w);
        ASSERT_NE(info, nullptr) << kov_get_error();
        std::vector<Entry> e = entries(info);
        kov_info_free(info);
        std::vector<std::string> got;
        for (size_t i = 0; i < 6; ++i)
            got.push_back(e[i].value);
        EXPECT_EQ(got, c.head) << ::testing::PrintToString(c.options);
        unsigned pw = 0, ph = 0;
        ASSERT_TRUE(png_size(e.back().value, &pw, &ph));
        EXPECT_EQ(std::to_string(pw), c.head[4]);
        EXPECT_EQ(std::to_string(ph), c.head[5]);
    }
}

TEST_F(GraphTest, OnlyGraphPixels) {
    /* a rigid 0..100 axis with the constant 1234.5 scaled to 50: the lower
     * half of a 40x20 area is the AREA colour, the upper half the canvas */
    std::string image = dir.path("p.png");
    char **pr = nullptr;
    ASSERT_EQ(
        graph(words(image, {def(), "CDEF:h=a,24.69,/", "AREA:h#ff0000", "-j", "-w", "40", "-h",
                            "20", "-l", "0", "-u", "100", "-r", "-x", "none", "-y", "none"}),
              &pr),
        0)
        << kov_get_error();
    cairo_surface_t *s = cairo_image_surface_create_from_png(image.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_image_surface_get_width(s), 40);
    ASSERT_EQ(cairo_image_surface_get_height(s), 20);
    const unsigned char *data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    auto pixel = [&](int x, int y) {
        uint32_t v;
        std::memcpy(&v, data + y * stride + x * 4, 4);
        return v & 0xffffffu;
    };
    EXPECT_EQ(pixel(20, 15), 0xff0000u);
    EXPECT_EQ(pixel(20, 4), 0xffffffu);
    EXPECT_EQ(pixel(0, 19), 0xff0000u);
    cairo_surface_destroy(s);
}

TEST_F(GraphTest, ImageFormats) {
    struct Case {
        const char *format;
        std::string head;
    };
    const Case cases[] = {{"svg", "<?xml"}, {"PDF", "%PDF-"}, {"eps", "%!PS-Adobe-3.0 EPSF-3.0"}};
    for (const Case &c : cases) {
        std::string image = dir.path(std::string("g.") + c.format);
        char **pr = nullptr;
        ASSERT_EQ(
            graph(words(image, {def(), "LINE:a#ff0000:load", "-a", c.format, "-t", "T"}), &pr), 0)
            << kov_get_error();
        std::string content = kovtest::read_file(image);
        EXPECT_EQ(content.compare(0, c.head.size(), c.head), 0) << c.format;
        if (std::string(c.format) == "svg") {
            EXPECT_NE(content.find("<svg"), std::string::npos);
            EXPECT_NE(content.find("width=\"460"), std::string::npos);
        }
        if (std::string(c.format) == "PDF") {
            EXPECT_NE(content.find("%%EOF"), std::string::npos);
        }
        if (std::string(c.format) == "eps") {
            EXPECT_NE(content.find("%%BoundingBox: 0 0 460 178"), std::string::npos);
        }
    }
}

TEST_F(GraphTest, ImageToStreamAndStandardOutput) {
    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    char **pr = nullptr;
    ASSERT_EQ(graph(words("-", {def(), "LINE:a#ff0000"}), &pr, nullptr, nullptr, stream), 0);
    std::string got;
    rewind(stream);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, stream)) > 0;)
        got.append(buf, n);
    fclose(stream);
    unsigned w = 0, h = 0;
    EXPECT_TRUE(png_size(got, &w, &h));

    fflush(stdout);
    ::testing::internal::CaptureStdout();
    int rc = graph(words("-", {def(), "LINE:a#ff0000", "-a", "SVG"}), &pr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(out.compare(0, 5, "<?xml"), 0);
    EXPECT_NE(out.find("</svg>"), std::string::npos);
}

/* The names in a directory that start with ".kovtmp.". */
size_t temporaries(const std::string &path) {
    size_t n = 0;
    DIR *d = opendir(path.c_str());
    if (d == nullptr) return 0;
    while (dirent *e = readdir(d))
        n += std::strncmp(e->d_name, ".kovtmp.", 8) == 0;
    closedir(d);
    return n;
}

TEST_F(GraphTest, NamedFilesAreWrittenSafely) {
    char **pr = nullptr;
    /* a symbolic link at the target is replaced; what it pointed to stays */
    const std::string victim = dir.path("victim"), link = dir.path("link.png");
    kovtest::write_text(victim, "keep me");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(graph(words(link, {def(), "LINE:a#ff0000"}), &pr), 0) << kov_get_error();
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(kovtest::read_file(victim), "keep me");
    unsigned w = 0, h = 0;
    EXPECT_TRUE(png_size(kovtest::read_file(link), &w, &h));

    /* a directory that does not exist */
    const std::string missing = dir.path("nowhere/g.png");
    pr = reinterpret_cast<char **>(&w);
    EXPECT_EQ(graph(words(missing, {def(), "LINE:a#ff0000", "--imginfo", "%s"}), &pr), -1);
    EXPECT_EQ(pr, nullptr);
    EXPECT_EQ(std::string(kov_get_error()),
              "cannot create '" + missing + "': No such file or directory");

    /* a directory at the target: the rename fails, nothing is left behind */
    const std::string taken = dir.path("taken.png");
    ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
    EXPECT_EQ(graph(words(taken, {def(), "LINE:a#ff0000"}), &pr), -1);
    EXPECT_EQ(std::string(kov_get_error()).rfind("cannot replace '" + taken + "': ", 0), 0u)
        << kov_get_error();
    EXPECT_EQ(temporaries(dir.dir()), 0u);
}

TEST_F(GraphTest, LazyModeKeepsCurrentImages) {
    const std::string image = dir.path("lazy.png");
    kovtest::write_text(image, "not redrawn");
    char **pr = nullptr;
    int xs = 0, ys = 0;
    /* newer than the file's last update: left alone, results as usual */
    struct utimbuf later {
        kEnd + 10, kEnd + 10
    };
    ASSERT_EQ(utime(image.c_str(), &later), 0);
    ASSERT_EQ(graph(words(image, {def(), "LINE:a#ff0000", "-z", "--imginfo", "%s %lu %lu"}), &pr,
                    &xs, &ys),
              0)
        << kov_get_error();
    EXPECT_EQ(lines_of(pr), (std::vector<std::string>{"lazy.png 460 137"}));
    free_lines(pr);
    EXPECT_EQ(xs, 460);
    EXPECT_EQ(kovtest::read_file(image), "not redrawn");
    /* older: drawn again */
    struct utimbuf earlier {
        kEnd - 10, kEnd - 10
    };
    ASSERT_EQ(utime(image.c_str(), &earlier), 0);
    ASSERT_EQ(graph(words(image, {def(), "LINE:a#ff0000", "-z"}), &pr), 0);
    unsigned w = 0, h = 0;
    EXPECT_TRUE(png_size(kovtest::read_file(image), &w, &h));
    /* graphv with "-" always carries the image */
    kov_info_t *info = graphv(words("-", {def(), "LINE:a#ff0000", "-z"}));
    ASSERT_NE(info, nullptr);
    std::vector<Entry> e = entries(info);
    kov_info_free(info);
    EXPECT_EQ(e.back().key, "image");
}

TEST_F(GraphTest, LayoutAndOutputErrors) {
    struct Case {
        std::vector<std::string> more;
        std::string message;
    };
    const Case cases[] = {
        {{"--full-size-mode", "-w", "50", "-h", "200"},
         "image of 50x200 pixels is too small for the graph"},
        {{"--full-size-mode", "-w", "300", "-h", "30"},
         "image of 300x30 pixels is too small for the graph"},
        {{"-w", "20000", "-m", "2"}, "image size 40120x274 exceeds 32767x32767"},
        {{"-w", "32767"}, "image size 32827x137 exceeds 32767x32767"},
        {{"-P", "-t", "<b>bold"}, "invalid markup in '<b>bold'"},
        {{"-P", "COMMENT:<i>x"}, "invalid markup in 'COMMENT:<i>x'"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> more = {def(), "LINE:a#ff0000", "PRINT:a:LAST:%.0lf"};
        more.insert(more.end(), c.more.begin(), c.more.end());
        char **pr = reinterpret_cast<char **>(&more);
        EXPECT_EQ(graph(words(dir.path("e.png"), more), &pr), -1);
        EXPECT_EQ(pr, nullptr);
        EXPECT_EQ(std::string(kov_get_error()), c.message);
        EXPECT_EQ(graphv(words("-", more)), nullptr);
        EXPECT_EQ(std::string(kov_get_error()), c.message);
    }
    /* markup that parses is accepted with -P; the same text without -P is
     * plain text */
    char **pr = nullptr;
    EXPECT_EQ(graph(words(dir.path("m.png"), {def(), "LINE:a#ff0000:<b>x</b>", "-P"}), &pr), 0)
        << kov_get_error();
    EXPECT_EQ(graph(words(dir.path("m.png"), {def(), "LINE:a#ff0000:<b>x", "-t", "<i>"}), &pr), 0);
    EXPECT_EQ(access(dir.path("e.png").c_str(), F_OK), -1);
}

TEST(GraphText, InvalidUtf8IsReplaced) {
    EXPECT_EQ(gr_utf8_clean("abc"), "abc");
    EXPECT_EQ(gr_utf8_clean("a\xff"
                            "b"),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(gr_utf8_clean("\xc3"), "\xef\xbf\xbd");
    EXPECT_EQ(gr_utf8_clean("\xc3\xa9"), "\xc3\xa9");
}

} // namespace
