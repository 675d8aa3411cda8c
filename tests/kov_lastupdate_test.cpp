/*
 * kov_lastupdate_test.cpp: kov_last, kov_last_r, kov_lastupdate_r and the
 * report kov_lastupdate prints, on created files and on laid-out ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argv.h"
#include "fixture.h"
#include "kov.h"
#include "test_dir.h"

namespace {

// Runs the command with stdout captured and hands back its return code. The capture is ended on
// failure too, so *out then holds whatever the failed call printed, and the next capture can
// start.
int lastupdate(std::vector<std::string> words, std::string *out) {
    kovtest::Argv args("lastupdate", std::move(words));
    testing::internal::CaptureStdout();
    int rc = kov_lastupdate(args.argc(), args.argv());
    *out = testing::internal::GetCapturedStdout();
    return rc;
}

time_t last(std::vector<std::string> words) {
    kovtest::Argv args("last", std::move(words));
    return kov_last(args.argc(), args.argv());
}

TEST(LastUpdate, NewFileReportsItsStartAndUnknownReadings) {
    kovtest::TempDir dir;
    const std::string path = dir.path("n.kov");
    const char *defs[] = {"DS:in:COUNTER:600:U:U", "DS:temperature:GAUGE:600:U:U",
                          "RRA:AVERAGE:0.5:1:10"};
    ASSERT_EQ(kov_create_r(path.c_str(), 300, 1104537600, 3, defs), 0) << kov_get_error();

    EXPECT_EQ(last({path}), 1104537600);
    std::string out;
    ASSERT_EQ(lastupdate({path}, &out), 0) << kov_get_error();
    EXPECT_FALSE(kov_test_error());
    // Each name is right-aligned to end 29 columns after the one before: 27 spaces and "in", then
    // 18 spaces and the 11 letters of "temperature". A blank line separates the names from the
    // readings.
    EXPECT_EQ(out, std::string(27, ' ') + "in" + std::string(18, ' ') + "temperature" +
                       "\n\n1104537600: U U\n");

    time_t when = 0;
    unsigned long n = 0;
    char **names = nullptr, **values = nullptr;
    ASSERT_EQ(kov_lastupdate_r(path.c_str(), &when, &n, &names, &values), 0);
    EXPECT_EQ(when, 1104537600);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(names[0], "in");
    EXPECT_STREQ(names[1], "temperature");
    EXPECT_STREQ(values[0], "U");
    EXPECT_STREQ(values[1], "U");
    // The caller owns the results: each string is freed first, then the two arrays that held the
    // pointers.
    for (unsigned long i = 0; i < n; ++i) {
        kov_freemem(names[i]);
        kov_freemem(values[i]);
    }
    kov_freemem(names);
    kov_freemem(values);
}

TEST(LastUpdate, ReadingsAsStoredAndLegacyLiveHeader) {
    kovtest::TempDir dir;
    kovtest::FileSpec spec;
    // The old version stores a plain time in place of the live header, so this also shows that
    // both commands find the last update there.
    spec.version = "0001";
    spec.last_update = 987654321;
    // With "89" appended the reading has 31 characters; the report is expected to show just the
    // first 29, the run of sevens.
    const std::string longest(29, '7');
    spec.ds = {{"a"}, {"b"}};
    spec.ds[0].last_ds = "12.5";
    spec.ds[1].last_ds = longest + "89"; /* cut to the field */
    spec.rra = {{"LAST", 3, 1}};
    const std::string path = dir.path("v1.kov");
    kovtest::write_file(path, spec);

    EXPECT_EQ(kov_last_r(path.c_str()), 987654321);
    std::string out;
    ASSERT_EQ(lastupdate({path}, &out), 0) << kov_get_error();
    // The time is padded to ten columns, so this nine-digit value gets one leading space.
    EXPECT_EQ(out, std::string(28, ' ') + "a" + std::string(28, ' ') + "b\n\n 987654321: 12.5 " +
                       longest + "\n");
}

TEST(LastUpdate, Failures) {
    kovtest::TempDir dir;
    const std::string missing = dir.path("missing.kov");
    const std::string no_file = "opening '" + missing + "': No such file or directory";
    std::string out;

    EXPECT_EQ(kov_last_r(missing.c_str()), -1);
    EXPECT_EQ(kov_get_error(), no_file);
    EXPECT_EQ(last({missing}), -1);
    EXPECT_EQ(kov_get_error(), no_file);
    EXPECT_EQ(last({}), -1);
    EXPECT_STREQ(kov_get_error(), "Usage: kovtool last filename.kov");
    // The file is missing as well, so the message shows that options are checked before the file
    // is opened.
    EXPECT_EQ(last({"-x", missing}), -1);
    EXPECT_STREQ(kov_get_error(), "unknown option '-x'");

    EXPECT_EQ(lastupdate({missing}, &out), -1);
    EXPECT_EQ(kov_get_error(), no_file);
    EXPECT_EQ(out, "");
    // Two names give the usage text and not the open error: the argument count is checked before
    // the file is touched.
    EXPECT_EQ(lastupdate({missing, missing}, &out), -1);
    EXPECT_STREQ(kov_get_error(), "Usage: kovtool lastupdate filename.kov");

    /* Out-parameters stay as they were. */
    time_t when = 42;
    unsigned long n = 7;
    char **names = nullptr, **values = nullptr;
    EXPECT_EQ(kov_lastupdate_r(missing.c_str(), &when, &n, &names, &values), -1);
    EXPECT_EQ(when, 42);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(names, nullptr);
}

TEST(Version, IsTheLibraryVersion) {
    // A message set beforehand shows that kov_version neither sets nor clears the error text.
    kov_set_error("left alone");
    EXPECT_EQ(kov_version(), 1.4004);
    EXPECT_STREQ(kov_get_error(), "left alone");
    kov_clear_error();
}

} // namespace

namespace {

/* A created file takes updates, and lastupdate reports the readings as the
 * caller wrote them. */
TEST(LastUpdate, AfterUpdatesOfACreatedFile) {
    kovtest::TempDir dir;
    const std::string path = dir.path("u.kov");
    const char *defs[] = {"DS:a:GAUGE:600:U:U", "DS:b:COUNTER:600:U:U", "RRA:LAST:0:1:10"};
    ASSERT_EQ(kov_create_r(path.c_str(), 300, 1104537600, 3, defs), 0) << kov_get_error();
    // The steps lie 300 and 600 seconds after the start time. The second replaces both readings,
    // so 12.50 and 100 must not appear in the report.
    const char *updates[] = {"1104537900:12.50:100", "1104538200:U:250"};
    ASSERT_EQ(kov_update_r(path.c_str(), nullptr, 2, updates), 0) << kov_get_error();

    std::string out;
    ASSERT_EQ(lastupdate({path}, &out), 0) << kov_get_error();
    EXPECT_EQ(out, std::string(28, ' ') + "a" + std::string(28, ' ') + "b\n\n1104538200: U 250\n");
    EXPECT_EQ(last({path}), 1104538200);
}

} // namespace
