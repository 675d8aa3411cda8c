/*
 * kov_dump_test.cpp: dump, and its round trip with restore.  The two are
 * exact inverses: a file with every DS type and CF, forecasting state,
 * failure histories and awkward texts survives dump and restore byte for
 * byte, in versions 1, 3 and 4.  Dump writes rows oldest first and never
 * leaves a partial output.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "kov.h"
#include "kov_dump_util.h"
#include "test_dir.h"

namespace {

using namespace kovtest;

// The parameter is the version text of the file format that the spec is built for.
class RoundTrip : public ::testing::TestWithParam<const char *> {};

// Checks the round trip twice: the restored file must equal the bytes the spec describes, and a
// dump of it must equal the first dump. The second check alone would miss a value that both
// directions treat wrongly in the same way.
TEST_P(RoundTrip, RestoreOfDumpReproducesTheFileAndItsDump) {
    TempDir dir;
    const FileSpec spec = rich_spec(GetParam());
    kovtest::write_file(dir.path("a.kov"), spec);
    const std::string xml = dump_text(dir.path("a.kov"), dir.path("a.xml"));

    ASSERT_EQ(restore({dir.path("a.xml"), dir.path("b.kov")}), 0) << kov_get_error();
    EXPECT_FALSE(kov_test_error());
    EXPECT_EQ(kovtest::read_file(dir.path("b.kov")), bytes_of(spec));
    EXPECT_EQ(dump_text(dir.path("b.kov"), dir.path("b.xml")), xml);
    EXPECT_TRUE(temporaries(dir.dir()).empty());

    /* What a version changes in the document. */
    const bool v4 = std::string(GetParam()) == "0004";
    EXPECT_EQ(xml.find("<smoothing_window>") != std::string::npos, v4);
    // Comparing the version texts works as a comparison of numbers because they all have four
    // digits: "0001" sorts before "0003", and "0004" after it.
    EXPECT_EQ(xml.find("<last_update_usec>") != std::string::npos,
              std::string(GetParam()) >= "0003");
    // The texts below pin the written form, which the round trip alone would not. In last_ds the
    // markup characters become entities, a backslash is doubled, and control or non-ASCII bytes
    // become \x and two hex digits. Numbers carry enough digits to read back exactly.
    EXPECT_NE(xml.find("<cdef>g,PREV(c),+,-7,*</cdef>"), std::string::npos);
    EXPECT_NE(xml.find("<last_ds>&lt;&amp;&gt;\\\\\\x01 \\x7F\\xFF\\x09\"'</last_ds>"),
              std::string::npos);
    EXPECT_NE(xml.find("<value>0.3333333333333333</value>"), std::string::npos);
    EXPECT_NE(xml.find("<v>1e-300</v>"), std::string::npos);
    EXPECT_NE(xml.find("<v>1.7976931348623157e+308</v>"), std::string::npos);
    EXPECT_NE(xml.find("<value>-Inf</value>"), std::string::npos);
    EXPECT_NE(xml.find("<history>100100100</history>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Versions, RoundTrip, ::testing::Values("0001", "0003", "0004"));

TEST(Dump, WritesTheDocumentToStandardOutput) {
    TempDir dir;
    kovtest::write_file(dir.path("a.kov"), small_spec(2));
    testing::internal::CaptureStdout();
    // A null output name means standard output, as "-" does.
    int rc = kov_dump_r(dir.path("a.kov").c_str(), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << kov_get_error();
    EXPECT_EQ(out, small_document);
}

// The row after cur_row is the oldest, and the order wraps at the end of the ring. The stored rows
// are NaN, 21 and 21.5: with cur_row 0 the dump starts at row 1 and gives 21, 21.5, NaN, and with
// cur_row 2 it wraps to row 0.
TEST(Dump, RowsComeOutOldestFirstWhereverTheRingStands) {
    const struct {
        unsigned long cur_row;
        const char *rows; /* the values of the three rows, oldest first */
    } cases[] = {{0, "21|21.5|NaN"}, {1, "21.5|NaN|21"}, {2, "NaN|21|21.5"}};
    for (const auto &c : cases) {
        TempDir dir;
        kovtest::write_file(dir.path("a.kov"), small_spec(c.cur_row));
        std::string xml = dump_text(dir.path("a.kov"), dir.path("a.xml"));
        std::string got;
        // The search text is 8 characters long, so the value starts at p + 8 and runs up to the
        // next closing tag.
        for (size_t p = 0; (p = xml.find("<row><v>", p)) != std::string::npos; p += 8) {
            if (!got.empty()) got += "|";
            got += xml.substr(p + 8, xml.find("</v>", p) - p - 8);
        }
        EXPECT_EQ(got, c.rows) << "cur_row " << c.cur_row;
        EXPECT_NE(xml.find("00:15:00 UTC / 900 --> <row>"), std::string::npos);
    }
}

TEST(Dump, NamedOutputProblems) {
    TempDir dir;
    kovtest::write_file(dir.path("a.kov"), small_spec(2));
    // Naming the database as its own output must fail before anything is written, or the dump
    // would replace the file it reads.
    EXPECT_EQ(kov_dump_r(dir.path("a.kov").c_str(), dir.path("a.kov").c_str()), -1);
    EXPECT_EQ(std::string(kov_get_error()),
              "'" + dir.path("a.kov") + "' is the database being dumped");
    EXPECT_EQ(kovtest::read_file(dir.path("a.kov")), bytes_of(small_spec(2)));

    EXPECT_EQ(kov_dump_r(dir.path("a.kov").c_str(), dir.path("no/such/out.xml").c_str()), -1);
    EXPECT_NE(std::string(kov_get_error()).find("opening '"), std::string::npos);

    /* A write that fails part-way leaves the older dump as it was. */
    FileSpec big = small_spec(2);
    big.rra[0].rows = 2000;
    big.values.clear();
    kovtest::write_file(dir.path("big.kov"), big);
    kovtest::write_text(dir.path("out.xml"), "older dump");
    // The size limit and the signal setting apply to a whole process, so a child takes them and
    // the tests that follow are not affected.
    pid_t pid = fork();
    if (pid == 0) {
        // By default SIGXFSZ would kill the child at the limit. Ignored, it lets the write fail
        // with an error that the dump can report.
        signal(SIGXFSZ, SIG_IGN);
        // The limit of 8192 bytes is sure to be passed: 2000 rows with at least the 8 characters
        // of "<row><v>" each already need 16000.
        struct rlimit lim = {8192, 8192};
        setrlimit(RLIMIT_FSIZE, &lim);
        int rc = kov_dump_r(dir.path("big.kov").c_str(), dir.path("out.xml").c_str());
        bool named = std::strstr(kov_get_error(), "writing XML to '") != nullptr;
        // Leaves without the exit handlers and buffered output inherited from the test program,
        // and passes the outcome on as the exit status.
        _exit(rc == -1 && named ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(kovtest::read_file(dir.path("out.xml")), "older dump");
    EXPECT_TRUE(temporaries(dir.dir()).empty());
}

TEST(Dump, RefusesKeywordsThatRestoreCouldNotRead) {
    const struct {
        const char *type, *cf, *message;
    } cases[] = {{"GAUGEX", "AVERAGE", "unknown data acquisition function 'GAUGEX'"},
                 {"GAUGE", "AVG", "unknown consolidation function 'AVG'"}};
    for (const auto &c : cases) {
        TempDir dir;
        FileSpec spec = small_spec(2);
        spec.ds[0].type = c.type;
        spec.rra[0].cf = c.cf;
        kovtest::write_file(dir.path("a.kov"), spec);
        kovtest::write_text(dir.path("out.xml"), "older dump");
        EXPECT_EQ(kov_dump_r(dir.path("a.kov").c_str(), dir.path("out.xml").c_str()), -1);
        EXPECT_STREQ(kov_get_error(), c.message);
        EXPECT_EQ(kovtest::read_file(dir.path("out.xml")), "older dump");
        testing::internal::CaptureStdout();
        // Text sent to standard output cannot be taken back, so the keywords have to be checked
        // before the first byte goes out.
        EXPECT_EQ(kov_dump_r(dir.path("a.kov").c_str(), "-"), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

TEST(Dump, ArgumentVector) {
    TempDir dir;
    kovtest::write_file(dir.path("a.kov"), small_spec(2));
    const std::string usage =
        "Usage: kovtool dump [--daemon <address>] filename.kov [filename.xml]";
    std::string f = dir.path("a.kov"), o = dir.path("o.xml");
    char label[] = "dump", extra[] = "x", opt[] = "-q";
    char *none[] = {label};
    // The count includes the command label, so 1 means no file name and 4 is one name too many.
    EXPECT_EQ(kov_dump(1, none), -1);
    EXPECT_EQ(kov_get_error(), usage);
    char *three[] = {label, f.data(), o.data(), extra};
    EXPECT_EQ(kov_dump(4, three), -1);
    EXPECT_EQ(kov_get_error(), usage);
    char *unknown[] = {label, f.data(), opt};
    // An option is recognised after the file name too and is not taken for the output name.
    EXPECT_EQ(kov_dump(3, unknown), -1);
    EXPECT_STREQ(kov_get_error(), "unknown option '-q'");
    char *two[] = {label, f.data(), o.data()};
    EXPECT_EQ(kov_dump(3, two), 0) << kov_get_error();
    EXPECT_EQ(kovtest::read_file(o), small_document);
}

} // namespace
