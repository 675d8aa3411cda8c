/*
 * kov_resize_test.cpp: resize.  The written "resize.kov" is compared byte
 * for byte with a file laid out by the fixture with the expected rows, so
 * every header byte and every other archive must come through unchanged;
 * the input must never change; refusals leave no output behind.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <unistd.h>
#include <vector>

#include "argv.h"
#include "fixture.h"
#include "kov.h"
#include "test_dir.h"

namespace {

int resize(std::vector<std::string> words) {
    kovtest::Argv args("resize", std::move(words));
    return kov_resize(args.argc(), args.argv());
}

/* Runs the test body inside the temporary directory, where resize writes. */
class Resize : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.dir().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(old_cwd_), 0); }
    kovtest::TempDir dir_;
    char old_cwd_[PATH_MAX];
};

const double U = NAN;
/* Added rows hold the library's own unknown, whose sign bit is set. */
const double D = kov_set_to_DNAN();

/* Two data sources; archive 0: 5 rows, newest row 1; archive 1: 3 rows
 * of 2 steps.  Value v of row r, data source d of archive 0 is
 * 10 * r + d; archive 1 holds 100 + ... */
kovtest::FileSpec input_spec() {
    kovtest::FileSpec spec;
    spec.version = "0003";
    spec.step = 300;
    spec.last_update = 1104537600 + 17;
    spec.last_update_usec = 250000;
    spec.ds = {{"x", "GAUGE", 600, 0, 100, {}, "12"}, {"y", "COUNTER"}};
    spec.rra = {{"AVERAGE", 5, 1, 0.5, {}, 1}, {"MAX", 3, 2, 0.25, {}, 2}};
    for (int r = 0; r < 5; ++r) {
        spec.values.push_back(10 * r);
        spec.values.push_back(10 * r + 1);
    }
    for (int r = 0; r < 3; ++r) {
        spec.values.push_back(100 + r);
        spec.values.push_back(U);
    }
    return spec;
}

/* The expected output: archive 0 with the given rows (oldest first) and
 * cur_row at its last row. */
std::vector<unsigned char> expected(const std::vector<std::vector<double>> &rows) {
    kovtest::FileSpec spec = input_spec();
    spec.rra[0].rows = rows.size();
    spec.rra[0].cur_row = rows.size() - 1;
    std::vector<double> tail(spec.values.begin() + 10, spec.values.end());
    spec.values.clear();
    for (const auto &row : rows)
        spec.values.insert(spec.values.end(), row.begin(), row.end());
    spec.values.insert(spec.values.end(), tail.begin(), tail.end());
    return kovtest::build_file(spec);
}

std::string bytes(const std::vector<unsigned char> &v) {
    return std::string(v.begin(), v.end());
}

TEST_F(Resize, GrowPutsUnknownRowsBeforeTheOldOnes) {
    kovtest::write_file("in.kov", input_spec());
    const std::string before = kovtest::read_file("in.kov");
    ASSERT_EQ(resize({"in.kov", "0", "GROW", "3"}), 0) << kov_get_error();
    EXPECT_FALSE(kov_test_error());
    /* Oldest first: physical rows 2, 3, 4, 0, 1 of the input. */
    EXPECT_TRUE(
        kovtest::read_file("resize.kov") ==
        bytes(expected({{D, D}, {D, D}, {D, D}, {20, 21}, {30, 31}, {40, 41}, {0, 1}, {10, 11}})));
    EXPECT_TRUE(kovtest::read_file("in.kov") == before);

    /* The archive's first time moves back by 3 rows. */
    std::vector<std::string> in = {"first", "in.kov"}, out = {"first", "resize.kov"};
    char *in_argv[] = {in[0].data(), in[1].data()};
    char *out_argv[] = {out[0].data(), out[1].data()};
    EXPECT_EQ(kov_first(2, in_argv) - kov_first(2, out_argv), 3 * 300);
}

TEST_F(Resize, ShrinkDropsTheOldestRows) {
    kovtest::write_file("in.kov", input_spec());
    ASSERT_EQ(resize({"in.kov", "0", "SHRINK", "2"}), 0) << kov_get_error();
    EXPECT_TRUE(kovtest::read_file("resize.kov") == bytes(expected({{40, 41}, {0, 1}, {10, 11}})));
    /* By R - 1 only the newest row is left; this replaces the earlier
     * resize.kov, which is not the input. */
    ASSERT_EQ(resize({"in.kov", "0", "SHRINK", "4"}), 0) << kov_get_error();
    EXPECT_TRUE(kovtest::read_file("resize.kov") == bytes(expected({{10, 11}})));
}

TEST_F(Resize, ResizesTheOtherArchivesOfAForecastingFile) {
    std::vector<const char *> defs = {"DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10",
                                      "RRA:HWPREDICT:20:0.1:0.2:5"};
    ASSERT_EQ(kov_create_r("hw.kov", 300, 1104537600, 3, defs.data()), 0) << kov_get_error();
    /* 0 AVERAGE, 1 HWPREDICT, 2 SEASONAL, 3 DEVSEASONAL, 4 DEVPREDICT,
     * 5 FAILURES */
    EXPECT_EQ(resize({"hw.kov", "2", "GROW", "1"}), -1);
    EXPECT_STREQ(kov_get_error(),
                 "cannot resize archive 2: the rows of a SEASONAL archive are one seasonal cycle");
    EXPECT_EQ(resize({"hw.kov", "3", "SHRINK", "1"}), -1);
    EXPECT_STREQ(kov_get_error(),
                 "cannot resize archive 3: the rows of a DEVSEASONAL archive are one seasonal "
                 "cycle");
    EXPECT_NE(access("resize.kov", F_OK), 0);
    ASSERT_EQ(resize({"hw.kov", "5", "GROW", "4"}), 0) << kov_get_error();
    kov_t kov;
    kov_init(&kov);
    kov_file_t *f = kov_open("resize.kov", &kov, KOV_READONLY);
    ASSERT_NE(f, nullptr) << kov_get_error();
    EXPECT_EQ(kov.rra_def[5].rows, 24u);
    EXPECT_EQ(kov.rra_ptr[5].cur_row, 23u);
    EXPECT_EQ(kov.rra_def[5].params[RRA_DEPENDENT].cnt, 3u);
    kov_free(&kov);
    kov_close(f);
}

TEST_F(Resize, Refusals) {
    kovtest::write_file("in.kov", input_spec());
    const std::string usage = "Usage: kovtool resize filename rranum GROW|SHRINK rows";
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const Case cases[] = {
        {{"in.kov", "0", "GROW"}, usage},
        {{"in.kov", "0", "GROW", "1", "2"}, usage},
        {{"in.kov", "0", "GROW", "-5"}, "unknown option '-5'"},
        {{"in.kov", "x", "GROW", "1"}, "invalid archive number 'x'"},
        {{"in.kov", "0", "grow", "1"}, "invalid resize mode 'grow': use GROW or SHRINK"},
        {{"in.kov", "0", "GROW", "0"}, "invalid number of rows '0'"},
        {{"in.kov", "0", "GROW", "+1"}, "invalid number of rows '+1'"},
        {{"in.kov", "2", "GROW", "1"}, "archive number 2 out of range: 'in.kov' has 2 archives"},
        {{"in.kov", "0", "SHRINK", "5"}, "cannot shrink archive 0 by 5 rows: it has only 5"},
        {{"in.kov", "0", "GROW", "18446744073709551615"},
         "database 'resize.kov' would be too large"},
        {{"none.kov", "0", "GROW", "1"}, "opening 'none.kov': No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(resize(c.words), -1);
        EXPECT_EQ(kov_get_error(), c.message);
    }
    EXPECT_NE(access("resize.kov", F_OK), 0);

    /* An input that is resize.kov itself, also under another name. */
    ASSERT_EQ(rename("in.kov", "resize.kov"), 0);
    ASSERT_EQ(symlink("resize.kov", "link.kov"), 0);
    const std::string before = kovtest::read_file("resize.kov");
    EXPECT_EQ(resize({"resize.kov", "0", "GROW", "1"}), -1);
    EXPECT_STREQ(kov_get_error(), "'resize.kov' is resize.kov itself; rename it first");
    EXPECT_EQ(resize({"link.kov", "0", "GROW", "1"}), -1);
    EXPECT_STREQ(kov_get_error(), "'link.kov' is resize.kov itself; rename it first");
    EXPECT_TRUE(kovtest::read_file("resize.kov") == before);
}

} // namespace
