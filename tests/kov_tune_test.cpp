/*
 * kov_tune_test.cpp: tune.  Changes are checked in the records of the
 * reopened file; refused options (in one table) must leave the file
 * byte-identical; options that depend on each other are tried in both
 * orders; the summary is compared whole.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kov.h"
#include "argv.h"
#include "opened.h"
#include "test_dir.h"

namespace {

// Runs kov_tune inside the test process on "tune" followed by the given words, so a test sees the
// return value directly and the message through kov_get_error(). The tests build a file, tune it
// by path, and then reopen it to check what was really stored.
int tune(std::vector<std::string> words) {
    kovtest::Argv args("tune", std::move(words));
    return kov_tune(args.argc(), args.argv());
}

/* a GAUGE 0..100, b COUNTER, c = a + b; archives 0 AVERAGE, 1 HWPREDICT,
 * 2 SEASONAL, 3 DEVSEASONAL, 4 DEVPREDICT, 5 FAILURES (window 9,
 * threshold 7). */
std::string make_hw_file(const kovtest::TempDir &dir) {
    const std::string path = dir.path("hw.kov");
    // The single HWPREDICT definition asks for 20 rows, alpha 0.1, beta 0.2 and a season of 5
    // rows; archives 2 to 5 are created along with it. Several tests rely on these archive numbers
    // and row counts.
    std::vector<const char *> defs = {"DS:a:GAUGE:600:0:100", "DS:b:COUNTER:600:U:U",
                                      "DS:c:COMPUTE:a,b,+", "RRA:AVERAGE:0.5:1:10",
                                      "RRA:HWPREDICT:20:0.1:0.2:5"};
    // This has to be EXPECT: the ASSERT macros return without a value, which a function returning
    // a string does not allow.
    EXPECT_EQ(
        kov_create_r(path.c_str(), 300, 1104537600, static_cast<int>(defs.size()), defs.data()), 0)
        << kov_get_error();
    return path;
}

using kovtest::Opened;

std::string summary(const std::string &path) {
    testing::internal::CaptureStdout();
    // The capture is ended before the result is checked, so that the report of a failure goes to
    // the real standard output and not into the captured text.
    int r = tune({path});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0) << kov_get_error();
    return out;
}

TEST(Tune, SummaryWithoutOptions) {
    kovtest::TempDir dir;
    const std::string path = make_hw_file(dir);
    // Archives 0 and 4 have no line, as the summary prints only archives with tunable parameters.
    // Both gammas show 0.1, although the definition gave only alpha and beta.
    EXPECT_EQ(summary(path),
              "DS[a] type: GAUGE, heartbeat: 600, min: 0.0000000000e+00, max: 1.0000000000e+02\n"
              "DS[b] type: COUNTER, heartbeat: 600, min: U, max: U\n"
              "DS[c] type: COMPUTE, cdef: a,b,+\n"
              "RRA[1] HWPREDICT: alpha: 1.0000000000e-01, beta: 2.0000000000e-01\n"
              "RRA[2] SEASONAL: gamma: 1.0000000000e-01\n"
              "RRA[3] DEVSEASONAL: gamma: 1.0000000000e-01\n"
              "RRA[5] FAILURES: delta_pos: 2.0000000000e+00, delta_neg: 2.0000000000e+00, "
              "failure_threshold: 7, window_length: 9\n");
    EXPECT_FALSE(kov_test_error());
}

// Short options, long options with a separate word and the --name=value form are mixed in one
// call. From the second option on, the first data source answers only to its new name z.
TEST(Tune, AppliesEveryOptionInOrder) {
    kovtest::TempDir dir;
    const std::string path = make_hw_file(dir);
    /* A rename counts for the options after it; the expression of c stores
     * indexes and so follows the rename. */
    ASSERT_EQ(tune({path,
                    "-r",
                    "a:z",
                    "-h",
                    "z:1200",
                    "--minimum=z:-5",
                    "-a",
                    "z:U",
                    "--data-source-type",
                    "b:DERIVE",
                    "--alpha",
                    "0.5",
                    "--beta",
                    "0.25",
                    "--gamma",
                    "0.3",
                    "--gamma-deviation",
                    "0.4",
                    "--deltapos",
                    "3",
                    "--deltaneg",
                    "4",
                    "--heartbeat",
                    "b:60",
                    "-h",
                    "b:90"}),
              0)
        << kov_get_error();
    EXPECT_FALSE(kov_test_error());
    {
        // The block ends the life of this reader before summary() opens the same file again.
        Opened db(path);
        ASSERT_NE(db.file, nullptr);
        // The whole 20-byte field is compared, not just the string, so stray bytes behind the
        // terminator would fail too.
        EXPECT_EQ(std::memcmp(db.ds(0).ds_name, "z\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20), 0);
        EXPECT_EQ(db.ds(0).params[DS_HEARTBEAT].cnt, 1200u);
        EXPECT_EQ(db.ds(0).params[DS_MIN].val, -5.0);
        // A limit of U is stored as NaN, which compares unequal even to itself, hence isnan.
        EXPECT_TRUE(std::isnan(db.ds(0).params[DS_MAX].val));
        EXPECT_STREQ(db.ds(1).ds_type, "DERIVE");
        EXPECT_EQ(db.ds(1).params[DS_HEARTBEAT].cnt, 90u); /* the last occurrence wins */
        // Each smoothing option lands in a different archive: alpha and beta in HWPREDICT (1),
        // gamma in SEASONAL (2), gamma-deviation in DEVSEASONAL (3) and both deltas in FAILURES
        // (5).
        EXPECT_EQ(db.rra(1).params[RRA_ALPHA].val, 0.5);
        EXPECT_EQ(db.rra(1).params[RRA_BETA].val, 0.25);
        EXPECT_EQ(db.rra(2).params[RRA_GAMMA].val, 0.3);
        EXPECT_EQ(db.rra(3).params[RRA_GAMMA].val, 0.4);
        EXPECT_EQ(db.rra(5).params[RRA_DELTA_POS].val, 3.0);
        EXPECT_EQ(db.rra(5).params[RRA_DELTA_NEG].val, 4.0);
    }
    const std::string out = summary(path);
    EXPECT_NE(out.find("DS[c] type: COMPUTE, cdef: z,b,+\n"), std::string::npos) << out;
}

TEST(Tune, TypeChangeRule) {
    kovtest::TempDir dir;
    const std::string path = make_hw_file(dir);
    {
        // A new file has no readings worth keeping, so the test plants some: without them, a
        // forgotten reading and a kept one would look alike. The block ends before tune opens the
        // file.
        Opened db(path, KOV_READWRITE);
        ASSERT_NE(db.file, nullptr);
        std::strcpy(db.kov.pdp_prep[0].last_ds, "42");
        std::strcpy(db.kov.pdp_prep[1].last_ds, "1000");
        db.kov.pdp_prep[0].state[PDP_VALUE].val = 7.5;
    }
    /* GAUGE -> COUNTER forgets the reading, COUNTER -> DERIVE keeps it. */
    ASSERT_EQ(tune({path, "-d", "a:COUNTER", "-d", "b:DERIVE"}), 0) << kov_get_error();
    Opened db(path);
    EXPECT_STREQ(db.ds(0).ds_type, "COUNTER");
    EXPECT_STREQ(db.kov.pdp_prep[0].last_ds, "U");
    // Only the last reading is dropped by the change of type; the value gathered so far for the
    // current step stays at 7.5.
    EXPECT_EQ(db.kov.pdp_prep[0].state[PDP_VALUE].val, 7.5);
    EXPECT_STREQ(db.kov.pdp_prep[1].last_ds, "1000");
}

TEST(Tune, ThresholdAndWindowInEitherOrder) {
    kovtest::TempDir dir;
    const std::string path = make_hw_file(dir);
    {
        Opened db(path, KOV_READWRITE);
        ASSERT_NE(db.file, nullptr);
        // Nine bytes of 1 fill the window of 9 for each of the three data sources, which makes the
        // sum 3 * 9 = 27.
        for (unsigned long d = 0; d < 3; ++d)
            std::memset(&db.cdp(5, d).state[CDP_FAILURE_HISTORY], 1, 9);
    }
    // Opens the file anew on each call, so it sees what tune stored. It adds up the full
    // MAX_FAILURES_WINDOW_LEN bytes and not just the current window, so marks left beyond the
    // window would count as well.
    auto history_sum = [&] {
        Opened db(path);
        unsigned sum = 0;
        for (unsigned long d = 0; d < 3; ++d) {
            const unsigned char *h =
                reinterpret_cast<const unsigned char *>(&db.cdp(5, d).state[CDP_FAILURE_HISTORY]);
            for (int i = 0; i < MAX_FAILURES_WINDOW_LEN; ++i)
                sum += h[i];
        }
        return sum;
    };

    // Given alone, the threshold is held against the stored window: 12 is more than 9 and is
    // refused, while 8 below fits.
    EXPECT_EQ(tune({path, "--failure-threshold", "12"}), -1);
    EXPECT_STREQ(kov_get_error(), "archive 5: failure threshold 12 exceeds window length 9");
    EXPECT_EQ(tune({path, "--failure-threshold", "8"}), 0) << kov_get_error();
    EXPECT_EQ(history_sum(), 27u); /* the threshold keeps the history */
    // When the threshold is read the stored window is still 9, yet 12 is accepted because 15
    // follows. The two must therefore be compared only after all options have been read.
    EXPECT_EQ(tune({path, "--failure-threshold", "12", "--window-length", "15"}), 0)
        << kov_get_error();
    EXPECT_EQ(history_sum(), 0u); /* a new window clears it */
    // Now the window comes first. The threshold 16 would not fit the window of 15 left by the
    // previous call, but fits the new 20.
    EXPECT_EQ(tune({path, "--window-length", "20", "--failure-threshold", "16"}), 0)
        << kov_get_error();
    Opened db(path);
    EXPECT_EQ(db.rra(5).params[RRA_FAILURE_THRESHOLD].cnt, 16u);
    EXPECT_EQ(db.rra(5).params[RRA_WINDOW_LENGTH].cnt, 20u);
}

TEST(Tune, AberrantResetRestartsOneDataSource) {
    kovtest::TempDir dir;
    const std::string path = make_hw_file(dir);
    {
        Opened db(path, KOV_READWRITE);
        ASSERT_NE(db.file, nullptr);
        // Every data source gets known numbers, so that a reset reaching too far shows up as NaN
        // in a neighbour: the intercepts become 10, 11 and 12.
        for (unsigned long d = 0; d < 3; ++d) {
            db.cdp(1, d).state[CDP_INTERCEPT].val = 10.0 + d;
            db.cdp(2, d).state[CDP_SEASONAL].val = 1.0;
        }
        /* SEASONAL archive rows: after AVERAGE (10) and HWPREDICT (20). */
        const off_t seasonal = static_cast<off_t>(db.file->header_len + 30 * 3 * sizeof(double));
        const double one = 1.0;
        for (int row = 0; row < 5; ++row)
            for (int d = 0; d < 3; ++d) {
                // Rows hold one double per data source, side by side. For row 2 and data source 1
                // the offset is (2 * 3 + 1) * 8 = 56 bytes into the archive, which itself starts
                // 30 * 3 * 8 = 720 bytes after the header.
                kov_seek(db.file, seasonal + (row * 3 + d) * 8, SEEK_SET);
                kov_write(db.file, &one, sizeof one);
            }
    }
    ASSERT_EQ(tune({path, "--aberrant-reset", "b"}), 0) << kov_get_error();
    Opened db(path);
    // Data source b has index 1: its state turns to NaN in both archives, while indexes 0 and 2
    // keep their planted values.
    EXPECT_EQ(db.cdp(1, 0).state[CDP_INTERCEPT].val, 10.0);
    EXPECT_TRUE(std::isnan(db.cdp(1, 1).state[CDP_INTERCEPT].val));
    EXPECT_EQ(db.cdp(2, 2).state[CDP_SEASONAL].val, 1.0);
    EXPECT_TRUE(std::isnan(db.cdp(2, 1).state[CDP_SEASONAL].val));
    const off_t seasonal = static_cast<off_t>(db.file->header_len + 30 * 3 * sizeof(double));
    for (int row = 0; row < 5; ++row)
        for (int d = 0; d < 3; ++d) {
            double v = 0;
            kov_seek(db.file, seasonal + (row * 3 + d) * 8, SEEK_SET);
            kov_read(db.file, &v, sizeof v);
            // The reset must also reach the stored seasonal rows: column 1 is NaN in all five, and
            // the columns of a and c still hold 1.0.
            EXPECT_EQ(std::isnan(v), d == 1) << row << " " << d;
        }
}

TEST(Tune, RefusedOptionsChangeNothing) {
    kovtest::TempDir dir;
    const std::string path = make_hw_file(dir);
    const std::string plain = dir.path("plain.kov");
    std::vector<const char *> defs = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"};
    // The plain file has one data source and only an AVERAGE archive, so options that need a
    // forecasting archive must fail on it by name of the missing kind.
    ASSERT_EQ(kov_create_r(plain.c_str(), 300, 1104537600, 2, defs.data()), 0);
    const std::string before = kovtest::read_file(path);
    const std::string plain_before = kovtest::read_file(plain);

    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const std::string usage = "Usage: kovtool tune filename [option ...] (see 'kovtool help tune')";
    // Each row holds the words after "tune" and the exact message. In the row ending in "q:0" the
    // message names q, so the rename from b had already taken effect for later options when the
    // heartbeat was refused, and still must not be stored.
    const Case cases[] = {
        {{}, usage},
        {{path, path}, usage},
        {{path, "-x"}, "unknown option '-x'"},
        {{path, "--heartbeat"}, "option '--heartbeat' needs an argument"},
        /* good options first: nothing of them may reach the file */
        {{path, "-h", "a:900", "-r", "b:q", "--alpha", "0.3", "-h", "q:0"},
         "DS 'q': invalid heartbeat '0'"},
        {{path, "-h", "a900"}, "option '-h' expects ds-name:heartbeat, got 'a900'"},
        {{path, "--minimum", ":3"}, "option '--minimum' expects ds-name:min, got ':3'"},
        {{path, "-r", "a:"}, "option '-r' expects old-name:new-name, got 'a:'"},
        {{path, "-h", "nope:60"}, "unknown data source name 'nope'"},
        {{path, "-h", "c:60"},
         "DS 'c': a COMPUTE data source has no heartbeat, minimum or maximum"},
        {{path, "-i", "a:low"}, "DS 'a': invalid minimum 'low'"},
        {{path, "-a", "a:nan"}, "DS 'a': invalid maximum 'nan'"},
        {{path, "-i", "a:200"}, "DS 'a': minimum must be less than maximum"},
        {{path, "-d", "a:FOO"}, "DS 'a': unknown data acquisition function 'FOO'"},
        {{path, "-d", "c:GAUGE"}, "DS 'c': cannot change type from COMPUTE to GAUGE"},
        {{path, "-d", "a:COMPUTE"}, "DS 'a': cannot change type from GAUGE to COMPUTE"},
        {{path, "-r", "a:b"}, "duplicate DS name 'b'"},
        {{path, "-r", "a:bad-name"},
         "invalid DS name 'bad-name': use 1 to 19 letters, digits or underscores"},
        {{path, "--alpha", "1"}, "invalid alpha '1': must be greater than 0 and less than 1"},
        {{path, "--gamma-deviation", "0"},
         "invalid gamma-deviation '0': must be greater than 0 and less than 1"},
        {{path, "--deltaneg", "-1"}, "invalid deltaneg '-1': must be a number greater than 0"},
        {{path, "--window-length", "65"}, "invalid window length '65': must be between 1 and 64"},
        {{path, "--failure-threshold", "0"},
         "invalid failure threshold '0': must be between 1 and 64"},
        {{path, "--aberrant-reset", "nope"}, "unknown data source name 'nope'"},
        {{plain, "--alpha", "0.5"}, "'" + plain + "' has no HWPREDICT or MHWPREDICT archive"},
        {{plain, "--gamma", "0.5"}, "'" + plain + "' has no SEASONAL archive"},
        {{plain, "--gamma-deviation", "0.5"}, "'" + plain + "' has no DEVSEASONAL archive"},
        {{plain, "--deltapos", "2"}, "'" + plain + "' has no FAILURES archive"},
        {{plain, "--aberrant-reset", "x"},
         "'" + plain + "' has no HWPREDICT or MHWPREDICT archive"},
        {{dir.path("missing.kov"), "-h", "a:1"},
         "opening '" + dir.path("missing.kov") + "': No such file or directory"},
    };
    for (const Case &c : cases) {
        // The rows share one loop, so the trace adds the expected message to a failure and tells
        // which row it came from.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(tune(c.words), -1);
        EXPECT_EQ(kov_get_error(), c.message);
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files. The files
    // are not restored between rows, so a change made by any of them would still be there now.
    EXPECT_TRUE(kovtest::read_file(path) == before);
    EXPECT_TRUE(kovtest::read_file(plain) == plain_before);
    /* Renaming to its own name is no change, and no failure. */
    EXPECT_EQ(tune({path, "-r", "a:a"}), 0) << kov_get_error();
    EXPECT_TRUE(kovtest::read_file(path) == before);
}

TEST(Tune, FailsAtOnceWhileAnotherProcessHoldsTheLock) {
    kovtest::TempDir dir;
    const std::string path = make_hw_file(dir);
    // Two pipes put the processes in step: the child reports on ready that it holds the lock, and
    // keeps it until the parent writes to release.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kov_t kov;
        kov_init(&kov);
        kov_file_t *f = kov_open(path.c_str(), &kov, KOV_READWRITE);
        // The answer is 'y' only if both the opening and the locking worked, so the parent does
        // not go on to test against a lock that was never taken.
        char c = (f != nullptr && kov_lock(f) == 0) ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        // _exit skips the exit handlers and stream buffers copied from the parent, which would
        // otherwise run or be written twice.
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has answered; without this wait tune could run before the lock is
    // taken and succeed.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // The child lets go only after the write further down, so a tune that waited for the lock
    // would hang here instead of returning -1.
    EXPECT_EQ(tune({path, "-h", "a:60"}), -1);
    EXPECT_EQ(kov_get_error(), "could not lock '" + path + "'");
    /* The summary only reads and takes no lock. */
    EXPECT_NE(summary(path).find("DS[a]"), std::string::npos);
    (void)!write(release[1], "x", 1);
    // Reaps the child, so that neither a zombie nor its lock outlives the test.
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);
}

} // namespace
