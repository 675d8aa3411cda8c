/* The info report: key order, parameter keys by CF and version, the printed
 * form, and kov_info's argument handling. */
#include "kov.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <getopt.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "argv.h"
#include "fixture.h"
#include "test_dir.h"

using kovtest::FileSpec;

namespace {

// Copies the keys in list order, so comparing the result with an expected vector checks presence,
// absence and order at once.
std::vector<std::string> keys(const kov_info_t *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next)
        out.push_back(list->key);
    return out;
}

// Linear search that returns the first node whose key matches, or nullptr, which the tests use to
// prove that a key is left out. The node still belongs to the list, so don't use it after
// kov_info_free.
const kov_info_t *find(const kov_info_t *list, const std::string &key) {
    for (; list != nullptr; list = list->next)
        if (key == list->key) return list;
    return nullptr;
}

std::string printed(const kov_info_t *list) {
    testing::internal::CaptureStdout();
    kov_info_print(list);
    // The capture works on the file descriptor, so text still held in the stdio buffer has to be
    // pushed out before it is read back.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(InfoReport, KeyOrderForOneGaugeOneAverage) {
    kovtest::TempDir dir;
    FileSpec spec = kovtest::simple_spec();
    // Pinned, like last_ds below, because both values appear literally in the expected text.
    spec.last_update = 1700000000;
    spec.ds[0].last_ds = "12.5";
    kovtest::write_file(dir.path("a.kov"), spec);

    kov_info_t *info = kov_info_r(dir.path("a.kov").c_str());
    ASSERT_NE(info, nullptr) << kov_get_error();
    const std::vector<std::string> expected = {"filename",
                                               "kov_version",
                                               "step",
                                               "last_update",
                                               "header_size",
                                               "ds[x].index",
                                               "ds[x].type",
                                               "ds[x].minimal_heartbeat",
                                               "ds[x].min",
                                               "ds[x].max",
                                               "ds[x].last_ds",
                                               "ds[x].value",
                                               "ds[x].unknown_sec",
                                               "rra[0].cf",
                                               "rra[0].rows",
                                               "rra[0].cur_row",
                                               "rra[0].pdp_per_row",
                                               "rra[0].xff",
                                               "rra[0].cdp_prep[0].value",
                                               "rra[0].cdp_prep[0].unknown_datapoints"};
    // Whole vectors are compared: an extra, missing or moved key fails, not just a wrong one.
    EXPECT_EQ(keys(info), expected);

    std::string out = printed(info);
    // The only part that varies between runs is the temporary path. Strings are quoted, integers
    // are bare, and floating values have ten decimals in exponent form or read NaN. header_size is
    // a literal for one source and one archive, so a change to the file's header layout shows up
    // here.
    const std::string head = "filename = \"" + dir.path("a.kov") +
                             "\"\n"
                             "kov_version = \"0003\"\n"
                             "step = 300\n"
                             "last_update = 1700000000\n"
                             "header_size = 584\n"
                             "ds[x].index = 0\n"
                             "ds[x].type = \"GAUGE\"\n"
                             "ds[x].minimal_heartbeat = 600\n"
                             "ds[x].min = NaN\n"
                             "ds[x].max = NaN\n"
                             "ds[x].last_ds = \"12.5\"\n"
                             "ds[x].value = 0.0000000000e+00\n"
                             "ds[x].unknown_sec = 0\n"
                             "rra[0].cf = \"AVERAGE\"\n"
                             "rra[0].rows = 10\n"
                             "rra[0].cur_row = 0\n"
                             "rra[0].pdp_per_row = 1\n"
                             "rra[0].xff = 5.0000000000e-01\n"
                             "rra[0].cdp_prep[0].value = NaN\n"
                             "rra[0].cdp_prep[0].unknown_datapoints = 0\n";
    EXPECT_EQ(out, head);
    kov_info_free(info);
}

// Writes the same four archives under both versions, so any difference between the two reports
// comes from the version alone.
TEST(InfoReport, ForecastingArchivesByVersion) {
    kovtest::TempDir dir;
    for (const char *version : {"0003", "0004"}) {
        FileSpec spec;
        spec.version = version;
        spec.ds = {{"a"}, {"b"}};
        // Each archive kind reads its parameters from its own slots. The slots are set through val
        // or cnt, and the reader has to use the same member to get the number back.
        std::vector<kov_unival_t> hw(10), seasonal(10), failures(10);
        hw[RRA_ALPHA].val = 0.1;
        hw[RRA_BETA].val = 0.01;
        seasonal[RRA_GAMMA].val = 0.2;
        seasonal[RRA_SMOOTHING_WINDOW].val = 0.05;
        failures[RRA_DELTA_POS].val = 2;
        failures[RRA_DELTA_NEG].val = 2;
        failures[RRA_WINDOW_LENGTH].cnt = 5;
        failures[RRA_FAILURE_THRESHOLD].cnt = 3;
        // Position in this list gives the index in the keys: HWPREDICT is rra[0], SEASONAL rra[1],
        // DEVPREDICT rra[2] and FAILURES rra[3].
        spec.rra = {{"HWPREDICT", 10, 1, 0, hw},
                    {"SEASONAL", 4, 1, 0, seasonal},
                    {"DEVPREDICT", 10, 1, 0, {kov_unival_t{0}}},
                    {"FAILURES", 10, 1, 0, failures}};
        // One entry per archive and source, with the sources of one archive side by side: index =
        // archive * 2 + source.
        spec.cdp.resize(4 * 2);
        // Clears the state bytes as well, so the history slots not set below read as 0.
        std::memset(spec.cdp.data(), 0, spec.cdp.size() * sizeof(cdp_prep_t));
        // Entry 3 * 2 + 1 = 7 is FAILURES for source b, reported as rra[3].cdp_prep[1]. Its state
        // is used as plain bytes, one per history slot.
        auto *history = reinterpret_cast<unsigned char *>(spec.cdp[3 * 2 + 1].state);
        history[0] = 1;
        history[3] = 1;
        history[4] = 7; /* anything but 1 shows as 0 */
        kovtest::write_file(dir.path("hw.kov"), spec);

        kov_info_t *info = kov_info_r(dir.path("hw.kov").c_str());
        ASSERT_NE(info, nullptr) << kov_get_error();
        EXPECT_NE(find(info, "rra[0].alpha"), nullptr);
        EXPECT_NE(find(info, "rra[0].cdp_prep[1].NaN_count"), nullptr);
        EXPECT_NE(find(info, "rra[1].gamma"), nullptr);
        // The value is stored in both passes, but the key may appear only for version 0004.
        EXPECT_EQ(find(info, "rra[1].smoothing_window") != nullptr, std::string(version) == "0004");
        EXPECT_NE(find(info, "rra[1].cdp_prep[0].seasonal"), nullptr);
        // DEVPREDICT has neither the xff nor the prepared value that an AVERAGE archive reports.
        EXPECT_EQ(find(info, "rra[2].xff"), nullptr);
        EXPECT_EQ(find(info, "rra[2].cdp_prep[0].value"), nullptr);
        const kov_info_t *h = find(info, "rra[3].cdp_prep[1].history");
        ASSERT_NE(h, nullptr);
        // The window length of 5 sets the number of digits: bytes 1, 0, 0, 1, 7 become 1, 0, 0, 1,
        // 0.
        EXPECT_STREQ(h->value.str, "10010");
        std::vector<std::string> k = keys(info);
        // Gives the index of a key in the report; an absent key gives k.size(), which is past
        // every real position.
        auto pos = [&](const std::string &s) {
            return std::find(k.begin(), k.end(), s) - k.begin();
        };
        EXPECT_LT(pos("rra[3].delta_pos"), pos("rra[3].delta_neg"));
        EXPECT_LT(pos("rra[3].delta_neg"), pos("rra[3].failure_threshold"));
        // The threshold comes before the window length, the reverse of the order in which the spec
        // sets them.
        EXPECT_LT(pos("rra[3].failure_threshold"), pos("rra[3].window_length"));
        kov_info_free(info);
    }
}

// Builds a list by hand with one node of each value type, plus a NaN, so the printed form is
// tested without a file.
TEST(InfoPrint, Formats) {
    EXPECT_EQ(printed(nullptr), "");
    // Reused for every push. The expected output still shows the earlier values, so a node must
    // not depend on v after the call.
    kov_infoval_t v;
    v.val = 1.0;
    kov_info_t *first = kov_info_push(nullptr, strdup("one"), KOV_INFO_VAL, v);
    // Each push takes the current tail and returns the new one; first keeps the head for printing
    // and freeing.
    kov_info_t *last = first;
    v.val = NAN;
    last = kov_info_push(last, strdup("nan"), KOV_INFO_VAL, v);
    // The largest 64-bit unsigned value, which a signed conversion would print as -1.
    v.cnt = 18446744073709551615UL;
    last = kov_info_push(last, strdup("cnt"), KOV_INFO_CNT, v);
    v.str = const_cast<char *>("text");
    last = kov_info_push(last, strdup("str"), KOV_INFO_STR, v);
    v.intval = -3;
    last = kov_info_push(last, strdup("int"), KOV_INFO_INT, v);
    // The data has a zero byte in the middle, so only the size tells where it ends.
    v.blob.size = 3;
    v.blob.ptr = reinterpret_cast<unsigned char *>(const_cast<char *>("a\0b"));
    last = kov_info_push(last, strdup("blob"), KOV_INFO_BLO, v);
    ASSERT_NE(last, nullptr);
    std::string expected = "one = 1.0000000000e+00\n"
                           "nan = NaN\n"
                           "cnt = 18446744073709551615\n"
                           "str = \"text\"\n"
                           "int = -3\n"
                           "blob = BLOB_SIZE:3\n";
    // The explicit length keeps the zero byte and the b after it; appending a plain C string would
    // stop after the a. No newline follows the raw bytes.
    expected.append("a\0b", 3);
    EXPECT_EQ(printed(first), expected);
    kov_info_free(first);
    // Freeing an empty list has to be accepted, as the argument test below relies on it for its
    // failed calls.
    kov_info_free(nullptr);
}

TEST(InfoCommand, ArgumentsAndDaemon) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.path("a.kov"), kovtest::simple_spec());
    std::string file = dir.path("a.kov");
    // A value inherited from the caller's environment would send the plain file case to a daemon.
    unsetenv("KOVCACHED_ADDRESS");

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string usage = "Usage: kovtool info [--daemon <addr>] <file>";
    // An empty error means the call must succeed. The rest cover a surplus file, no file, unknown
    // long and short options, an option without its value, and a socket that doesn't exist.
    const Case cases[] = {
        {{"info", file}, ""},
        {{"info", file, file}, usage},
        {{"info"}, usage},
        {{"info", "--verbose", file}, usage},
        {{"info", "-x", file}, usage},
        {{"info", "--daemon"}, usage},
        {{"info", "--daemon", "unix:" + dir.path("no.sock"), file},
         "Unable to connect to kovcached: No such file or directory"},
    };
    for (const Case &c : cases) {
        kovtest::Argv args(c.args);
        // The error text outlasts a call, so a message from the previous case would otherwise
        // spoil the comparison with an empty string.
        kov_clear_error();
        kov_info_t *info = kov_info(args.argc(), args.argv());
        EXPECT_EQ(kov_get_error(), c.error) << c.args.size();
        // A list is returned exactly when no error is expected.
        EXPECT_EQ(info != nullptr, c.error.empty());
        kov_info_free(info);
    }

    /* The environment names the daemon when no option does. */
    setenv("KOVCACHED_ADDRESS", ("unix:" + dir.path("no.sock")).c_str(), 1);
    const char *argv[] = {"info", file.c_str()};
    kov_clear_error();
    // The same arguments succeeded in the first case above, so the failure shows that the variable
    // was used and that there is no fallback to reading the file directly.
    EXPECT_EQ(kov_info(2, const_cast<char **>(argv)), nullptr);
    EXPECT_EQ(std::string(kov_get_error()),
              "Unable to connect to kovcached: No such file or directory");
    // The environment is shared by the whole process, and later tests call kov_info expecting a
    // direct read.
    unsetenv("KOVCACHED_ADDRESS");
    kov_clear_error();
}

TEST(InfoCommand, ScanningRestartsAfterAnAbortedScan) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.path("a.kov"), kovtest::simple_spec());
    std::string file = dir.path("a.kov");
    /* Leave getopt in the middle of a cluster, as another caller might. */
    const char *other[] = {"x", "-ab", "y"};
    optind = 1;
    opterr = 0;
    // One call returns a and leaves getopt's hidden position before b, with optind still 1.
    // kov_info has to reset that position itself, or its scan would carry on inside the old
    // cluster instead of its own arguments.
    getopt(3, const_cast<char **>(other), "ab");
    const char *argv[] = {"info", file.c_str()};
    kov_info_t *info = kov_info(2, const_cast<char **>(argv));
    EXPECT_NE(info, nullptr) << kov_get_error();
    kov_info_free(info);
}

TEST(InfoReport, ComputeSourceShowsItsExpression) {
    kovtest::TempDir dir;
    const std::string file = dir.path("c.kov");
    const char *defs[] = {"DS:a:GAUGE:600:U:U", "DS:b:GAUGE:600:0:100", "DS:c:COMPUTE:a,b,+,2.7,*",
                          "RRA:AVERAGE:0.5:1:10"};
    // The 4 is the number of entries in defs and must change with it.
    ASSERT_EQ(kov_create_r(file.c_str(), 300, 1000000000, 4, defs), 0) << kov_get_error();
    kov_info_t *info = kov_info_r(file.c_str());
    ASSERT_NE(info, nullptr) << kov_get_error();
    const kov_info_t *cdef = find(info, "ds[c].cdef");
    ASSERT_NE(cdef, nullptr);
    // The expression is rebuilt from its stored form, where the constant 2.7 has become the
    // integer 2.
    EXPECT_STREQ(cdef->value.str, "a,b,+,2,*");
    // A computed source reports its expression and has no heartbeat key.
    EXPECT_EQ(find(info, "ds[c].minimal_heartbeat"), nullptr);
    EXPECT_EQ(find(info, "ds[b].max")->value.val, 100.0);
    kov_info_free(info);
}
