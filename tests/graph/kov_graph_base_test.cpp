/*
 * kov_graph_base_test.cpp: --base 1024, values scaled by powers of 1024 and
 * labelled with binary prefixes, in PRINT texts and in the y labels; 1000
 * stays the default.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "argv.h"
#include "graph/kov_graph_draw.h"
#include "graph_test_files.h"
#include "test_dir.h"

using namespace graphtest;

namespace {

TEST(GraphBase, PrintTextsWithBinaryPrefixes) {
    const double Ki = 1024, Mi = Ki * Ki, Gi = Mi * Ki;
    // The same number is tried under both bases: 3.5 Gi is 3,758,096,384, which reads 3.5 GiB in
    // powers of 1024 and 3.8 GB in powers of 1000. 1023 and 1024 sit on either side of the first
    // binary prefix.
    struct Case {
        const char *format;
        double value;
        int base;
        const char *text;
    } cases[] = {
        {"%.1lf %sB", 3.5 * Gi, 1024, "3.5 GiB"}, {"%.1lf %sB", 3.5 * Gi, 1000, "3.8 GB"},
        {"%.0lf %s", 1023, 1024, "1023 "},        {"%.0lf %s", 1024, 1024, "1 Ki"},
        {"%.2lf %s", 1.5 * Mi, 1024, "1.50 Mi"},  {"%.2lf %s", -2 * Ki * Gi, 1024, "-2.00 Ti"},
        {"%.3lf %s", 0.25, 1024, "0.250 "}, /* no binary prefixes below 1 */
        {"%.3lf %s", 0.25, 1000, "250.000 m"},    {"%.1lf %s", 0, 1024, "0.0 "},
    };
    for (const Case &c : cases) {
        std::string text;
        // The exponent is unset again for each case, so no unit can carry over from an earlier
        // one.
        int exponent = GR_NO_EXPONENT;
        ASSERT_TRUE(gr_format_value(c.format, c.value, &exponent, &text, c.base)) << c.format;
        EXPECT_EQ(text, c.text) << c.format << " " << c.value << " base " << c.base;
    }
    /* %S shares the first value's unit */
    int exponent = GR_NO_EXPONENT;
    std::string a, b;
    // The order matters: the first call leaves its unit in exponent and the second reuses it, so
    // 512 Mi is written as 0.5 Gi instead of getting a unit of its own.
    gr_format_value("%.1lf %S", 2 * Gi, &exponent, &a, 1024);
    gr_format_value("%.1lf %S", 512 * Mi, &exponent, &b, 1024);
    EXPECT_EQ(a + "|" + b, "2.0 Gi|0.5 Gi");
}

/* The y labels of a 100-pixel axis over one LINE whose tops span lo..hi. */
std::vector<std::string> labels(double lo, double hi, std::vector<std::string> options) {
    gr_image_t im;
    std::vector<std::string> words = {"x.png"};
    words.insert(words.end(), options.begin(), options.end());
    kovtest::Argv args("graph", std::move(words));
    EXPECT_EQ(gr_parse_args(&im, args.argc(), args.argv(), false), 0) << kov_get_error();
    gr_elem_t line;
    line.type = GF_LINE;
    line.has_color = true;
    // The tops are set by hand, so no data file is needed and the labels depend only on lo, hi and
    // the options.
    line.tops = {lo, hi};
    im.elems.push_back(std::move(line));
    gr_draw_t d;
    d.H = 100;
    d.h_axis = 12;
    // The range goes into d first; the grid step then works on the same d and leaves its labels
    // there.
    gr_value_range(im, &d);
    gr_y_grid(im, &d);
    std::vector<std::string> out;
    for (const gr_ylabel_t &l : d.y_labels)
        out.push_back(l.text);
    gr_image_free(&im);
    return out;
}

TEST(GraphBase, YLabelsOnRoundBinarySteps) {
    const double Gi = 1024.0 * 1024 * 1024;
    EXPECT_EQ(labels(0, 3.7 * Gi, {"--base", "1024"}),
              (std::vector<std::string>{"0", "1 Gi", "2 Gi", "3 Gi"}));
    /* 3.7 Gi is 3.97 G */
    EXPECT_EQ(labels(0, 3.7 * Gi, {}), (std::vector<std::string>{"0", "1 G", "2 G", "3 G", "4 G"}));
    // 700 Ki takes steps of 200 Ki, so the last label is 600 Ki; the next step, 800 Ki, would lie
    // above the data.
    EXPECT_EQ(labels(0, 700 * 1024, {"--base", "1024"}),
              (std::vector<std::string>{"0", "200 Ki", "400 Ki", "600 Ki"}));
    EXPECT_EQ(labels(-5.5 * Gi, 0, {"--base", "1024"}),
              (std::vector<std::string>{"-5 Gi", "-4 Gi", "-3 Gi", "-2 Gi", "-1 Gi", "0"}));
}

TEST(GraphBase, OnlyTheTwoBasesAreAccepted) {
    // 1e3 equals 1000 as a number but is still refused, as are the near misses 999 and 1023.
    for (const char *bad : {"999", "1023", "2", "1e3", "x"}) {
        gr_image_t im;
        kovtest::Argv args({"graph", "x.png", "--base", bad});
        // Without this, a message left by the previous value could be mistaken for the one checked
        // below.
        kov_clear_error();
        EXPECT_EQ(gr_parse_args(&im, args.argc(), args.argv(), false), -1);
        EXPECT_EQ(std::string(kov_get_error()),
                  std::string("invalid value '") + bad + "' for --base");
        gr_image_free(&im);
    }
    kov_clear_error();
}

} // namespace
