/*
 * cluster_node_test.cpp: what a cluster node decides without a NATS
 * server: the readings a gateway publishes (canonical times, refused
 * forms), the names it accepts below the base, the subject token and
 * partition of a file, the definition digest that guards tune and resize,
 * and the options the cluster mode needs or refuses.
 * The nodes themselves run against real servers in tests/cluster/run.sh.
 */
#include "cluster/cluster.h"
#include "cluster/node.h"
#include "cluster/snapshot.h"
#include "settings.h"
#include "startup.h"

#include "test_dir.h"

#include <gtest/gtest.h>
#include <kov.h>

#include <string>
#include <vector>

using namespace kovd;

namespace {

// A relative reading is resolved against the fixed `now` and written with six decimals; an
// absolute one keeps its text, so "1700000000:3" gains no fraction and "17.:5" keeps its bare dot.
// The separate stamp holds whole seconds, rounded down: 1700000099.750000 gives 1700000099.
TEST(ClusterGateway, ReadingsAreMadeCanonicalOrRefused) {
    // The fraction makes the borrow visible: "-0.5" takes 500000 from 250000 microseconds, which
    // must borrow a second and give 1700000099.750000.
    const timeval now = {1700000100, 250000};
    struct Case {
        const char *reading;
        const char *canonical; /* null: refused */
        long stamp;
        const char *problem_start;
    };
    const Case cases[] = {
        {"N:1", "1700000100.250000:1", 1700000100, nullptr},
        {"-5:2:U", "1700000095.250000:2:U", 1700000095, nullptr},
        {"-0.5:2", "1700000099.750000:2", 1700000099, nullptr},
        {"1700000000:3", "1700000000:3", 1700000000, nullptr},
        {"1700000000.125:-4.5e3", "1700000000.125:-4.5e3", 1700000000, nullptr},
        {"now-5min@1", nullptr, 0, "time form not allowed in cluster mode"},
        {"@1700000000:1", nullptr, 0, "time form not allowed in cluster mode"},
        {"abc:1", nullptr, 0, "Cannot find timestamp in 'abc:1'"},
        {"17", nullptr, 0, "Cannot find timestamp"},
        {":5", nullptr, 0, "Cannot find timestamp"},
        {"17.:5", "17.:5", 17, nullptr},
        {"1e9:5", nullptr, 0, "Cannot find timestamp"},
        {"17:x", nullptr, 0, "not a number: 'x'"},
        {"17:1:", nullptr, 0, "not a number: ''"},
        {"17:1:2x", nullptr, 0, "not a number: '2x'"},
    };
    for (const Case &c : cases) {
        std::string out, problem;
        long stamp = 0;
        const bool ok = cluster::canonical_reading(c.reading, now, &out, &stamp, &problem);
        if (c.canonical != nullptr) {
            EXPECT_TRUE(ok) << c.reading << ": " << problem;
            EXPECT_EQ(out, c.canonical) << c.reading;
            EXPECT_EQ(stamp, c.stamp) << c.reading;
        } else {
            EXPECT_FALSE(ok) << c.reading << " gave " << out;
            // rfind with position 0 is a prefix test, so the end of a message may vary. Each
            // refused row therefore needs a non-null problem_start.
            EXPECT_EQ(problem.rfind(c.problem_start, 0), 0u) << c.reading << ": " << problem;
            EXPECT_EQ(problem.back(), '\n') << c.reading;
        }
    }
}

// Accepted names come back relative to the base and tidied: "d/./e//f.kov" loses its "." and its
// doubled slash. "/srv/kovx/a.kov" shares the base's characters but not its directory, so a bare
// string prefix check would wrongly accept it. "." is refused because it names the base itself,
// not a file below it.
TEST(ClusterGateway, NamesStayBelowTheBase) {
    config_base_dir = "/srv/kov";
    const std::pair<const char *, const char *> cases[] = {
        {"a.kov", "a.kov"},
        {"d/./e//f.kov", "d/e/f.kov"},
        {"/srv/kov/x/y.kov", "x/y.kov"},
        {"../a.kov", nullptr},
        {"d/../../a.kov", nullptr},
        {"/srv/kovx/a.kov", nullptr},
        {"/etc/passwd", nullptr},
        {".", nullptr},
    };
    for (const auto &[field, want] : cases) {
        std::string rel, problem;
        const bool ok = cluster::relative_name(field, &rel, &problem);
        if (want != nullptr) {
            EXPECT_TRUE(ok) << field << ": " << problem;
            EXPECT_EQ(rel, want) << field;
        } else {
            EXPECT_FALSE(ok) << field << " gave " << rel;
        }
    }
    // This name has no slash or dot in it; its 1100 characters are what gets it refused.
    std::string rel, problem;
    EXPECT_FALSE(cluster::relative_name(std::string(1100, 'a').c_str(), &rel, &problem));
    config_base_dir.clear();
}

// Letters, digits, "_" and "-" stand for themselves in a token; the other bytes tried here become
// "=" and two uppercase hex digits. That keeps ".", "*" and ">" out, which NATS reads as separator
// and wildcards. The name "x=41.kov" checks that a literal "=" survives the way back and is not
// taken for an escape, which would yield "xA.kov".
TEST(ClusterGateway, TokensAndPartitions) {
    EXPECT_EQ(cluster::file_token("a/b c.kov"), "a=2Fb=20c=2Ekov");
    EXPECT_EQ(cluster::file_token("x_y-Z9"), "x_y-Z9");
    EXPECT_EQ(cluster::file_token("\xff*>"), "=FF=2A=3E");
    /* FNV-1a-32 of "a" is 0xe40c292c, of "foobar" 0xbf9cf968. */
    cluster::settings.partitions = 16;
    // With 16 partitions only the low four bits of the hash count, so its last byte is enough:
    // 0x2c is 44, and 44 % 16 is 12.
    EXPECT_EQ(cluster::partition_of("a"), 0x2c % 16);
    cluster::settings.partitions = 7;
    // Seven is no power of two, so the whole hash matters. The top bit of this one is set:
    // unsigned it gives partition 0, while a signed 32-bit remainder would be -4.
    EXPECT_EQ(cluster::partition_of("foobar"), static_cast<int>(0xbf9cf968u % 7));
    // The settings are shared by the whole process, so the 7 must not stay behind for later tests.
    cluster::settings.partitions = 16;
    /* A snapshot lists files by token and takes them back as names. */
    for (const char *name : {"a/b c.kov", "x=41.kov", "\xff\x01=", "plain"})
        EXPECT_EQ(cluster::token_name(cluster::file_token(name)), name) << name;
}

/* The guard of tune and resize: the definitions move the digest, readings
 * do not; a file that is not a database has none. */
TEST(ClusterStorage, DefinitionDigest) {
    kovtest::TempDir dir;
    const std::string file = dir.path("f.kov");
    const char *defs[] = {"DS:v:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"};
    ASSERT_EQ(kov_create_r(file.c_str(), 1, 1700000000, 2, defs), 0) << kov_get_error();
    std::string problem;
    const std::string d0 = cluster::definition_digest(file, &problem);
    // The length check also rules out an empty digest, which would let the comparison after the
    // update pass on two failures.
    ASSERT_EQ(d0.size(), 64u) << problem;
    const char *upd[] = {"1700000001:5", "1700000002:6"};
    ASSERT_EQ(kov_update_r(file.c_str(), nullptr, 2, upd), 0) << kov_get_error();
    EXPECT_EQ(cluster::definition_digest(file, &problem), d0);
    // The heartbeat goes from the 600 given at creation to 900, a change of definition that leaves
    // the stored readings alone.
    const char *tune[] = {"tune", file.c_str(), "--heartbeat", "v:900"};
    ASSERT_EQ(kov_tune(4, const_cast<char **>(tune)), 0) << kov_get_error();
    EXPECT_NE(cluster::definition_digest(file, &problem), d0);
    const std::string other = dir.path("other");
    FILE *f = fopen(other.c_str(), "w");
    fputs("not a database", f);
    fclose(f);
    EXPECT_EQ(cluster::definition_digest(other, &problem), "");
    EXPECT_EQ(cluster::definition_digest(dir.path("missing"), &problem), "");
    // `problem` is reused by every call above, so the text looked at here belongs to the last one,
    // for the missing path.
    EXPECT_NE(problem.find("No such file"), std::string::npos) << problem;
}

// Status 0 means the options are accepted, 2 that they are refused. Most refused rows spoil an
// otherwise good command line in one point, such as a missing -B or a dot in the node name. -j is
// refused together with -C but accepted alone in the last row.
TEST(ClusterOptions, NeededAndRefusedOptions) {
    kovtest::TempDir dir;
    const std::string base = dir.path("base");
    const std::string c = "nats://127.0.0.1:1,nats://127.0.0.1:2";
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"-C", c, "-r", "gateway", "-N", "g1", "-b", base, "-B"}, 0},
        {{"-C", c, "-r", "both", "-N", "n-1_a", "-b", base, "-B", "-I", "partitions=4,live=0.5"},
         0},
        {{"-C", c, "-r", "gateway", "-N", "g1", "-b", base}, 2},
        {{"-C", c, "-r", "gateway", "-N", "g1", "-B"}, 2},
        {{"-C", c, "-r", "gateway", "-N", "g1", "-b", base, "-B", "-j", dir.path("j")}, 2},
        {{"-C", c, "-N", "g1", "-b", base, "-B"}, 2},
        {{"-C", c, "-r", "gateway", "-b", base, "-B"}, 2},
        {{"-C", c, "-r", "router", "-N", "g1", "-b", base, "-B"}, 2},
        {{"-C", c, "-r", "storage", "-N", "bad.id", "-b", base, "-B"}, 2},
        {{"-C", c, "-r", "storage", "-N", "s1", "-b", base, "-B", "-I", "partitions=0"}, 2},
        {{"-C", c, "-r", "storage", "-N", "s1", "-b", base, "-B", "-I", "live=-1"}, 2},
        {{"-C", c, "-r", "storage", "-N", "s1", "-b", base, "-B", "-I", "nosuch=1"}, 2},
        {{"-C", c, "-r", "storage", "-N", "s1", "-b", base, "-B", "-I",
          "replicas=2,grace=30,audit=1"},
         0},
        {{"-C", c, "-r", "storage", "-N", "s1", "-b", base, "-B", "-I", "replicas=0"}, 2},
        {{"-C", c, "-r", "storage", "-N", "s1", "-b", base, "-B", "-I", "audit=yes"}, 2},
        {{"-C", ",", "-r", "storage", "-N", "s1", "-b", base, "-B"}, 2},
        {{"-r", "storage", "-N", "s1"}, 2},
        {{"-j", dir.path("j2")}, 0},
    };
    for (const Case &k : cases) {
        // Options land in process-wide settings; without this reset a row that omits -b could pass
        // on the base left by the row before.
        reset_settings();
        std::vector<std::string> args = k.args;
        // The program name goes in before any pointer is taken, since growing the vector later
        // could move the strings that argv points to.
        args.insert(args.begin(), "kovcached");
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        // The closing null is not counted in the argc passed below, which comes from args.size().
        argv.push_back(nullptr);
        std::string joined;
        for (const std::string &a : k.args)
            joined += a + " ";
        // Keeps the messages of refused rows out of the test output. Each capture must be ended by
        // GetCapturedStderr before the next row starts another.
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_options(static_cast<int>(args.size()), argv.data()), k.status) << joined;
        testing::internal::GetCapturedStderr();
    }
    reset_settings();
    cluster::reset_options();
    EXPECT_FALSE(cluster::enabled());
}

} // namespace
