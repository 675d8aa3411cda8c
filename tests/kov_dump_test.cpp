/*
 * kov_dump_test.cpp: dump and restore.  The two are exact inverses: a file
 * with every DS type and CF, forecasting state, failure histories and
 * awkward texts survives dump and restore byte for byte, in versions 1, 3
 * and 4.  Restore refuses hostile and malformed documents with a message
 * that names the line, and never leaves a partial or changed file.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "kov.h"
#include "kov_rpncalc.h"
#include "test_dir.h"

namespace {

using kovtest::DsSpec;
using kovtest::FileSpec;
using kovtest::RraSpec;
using kovtest::TempDir;

class UtcEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        unsetenv("KOVCACHED_ADDRESS");
    }
};
const auto *const utc_env = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

kov_unival_t val(double v) {
    kov_unival_t u;
    u.val = v;
    return u;
}
kov_unival_t cnt(unsigned long c) {
    kov_unival_t u;
    u.cnt = c;
    return u;
}

/* The stored form of an expression, element by element. */
std::vector<kov_unival_t> compact(std::initializer_list<rpn_compact_t> els) {
    std::vector<kov_unival_t> params(MAX_DS_PAR_EN);
    std::memset(params.data(), 0, params.size() * sizeof(kov_unival_t));
    std::memcpy(params.data(), std::data(els), els.size() * sizeof(rpn_compact_t));
    return params;
}

/* Values that a lossy format would change. */
const double awkward[] = {1.0 / 3, 1e-300, DBL_MAX, -0.0, 4.9e-324, -1e22,
                          0.1,     21.5,   150,     -2.5, 1e300,    DNAN};

/* Every DS type and every CF with consistent forecasting links, every
 * meaningful slot holding a distinct value and all others 0, so that the
 * file is what restore writes. */
FileSpec rich_spec(const std::string &version) {
    const double nan = DNAN;
    FileSpec spec;
    spec.version = version;
    spec.step = 300;
    spec.last_update = 1104537917;
    spec.last_update_usec = version >= "0003" ? 123456 : 0;
    spec.ds = {
        DsSpec{"g", "GAUGE", 600, 0, 100, {}, "<&>\\\x01 \x7f\xff\t\"'", 1.0 / 3, 17},
        DsSpec{"c", "COUNTER", 1, nan, nan, {}, "12345678901234567890123456789", 0.0, 0},
        DsSpec{"d", "DERIVE", 86400, -5, nan, {}, "U", nan, 299},
        DsSpec{"a", "ABSOLUTE", 7, nan, 1e300, {}, "  spaced  ", -0.0, 3},
        DsSpec{"x_1", "COMPUTE", 0, 0, 0,
               compact({{RPN_VARIABLE, 0, 0},
                        {RPN_PREV_OF, 0, 1},
                        {RPN_ADD, 0, 0},
                        {RPN_NUMBER, 0, -7},
                        {RPN_MUL, 0, 0},
                        {RPN_END, 0, 0}}),
               "", 2.5, 1},
    };
    for (DsSpec &d : spec.ds)
        if (d.type != "COMPUTE") d.params = {cnt(d.heartbeat), val(d.min), val(d.max)};
    auto sw = [&](double w) { return val(version == "0004" ? w : 0.0); };
    spec.rra = {
        RraSpec{"AVERAGE", 4, 1, 0.5, {}, 0},
        RraSpec{"MIN", 3, 2, 0, {val(0.0)}, 2},
        RraSpec{"MAX", 3, 6, 0, {val(0.99)}, 1},
        RraSpec{"LAST", 2, 1, 0, {val(0.25)}, 1},
        RraSpec{"HWPREDICT", 5, 1, 0, {cnt(0), val(0.1), val(0.0035), cnt(5)}, 4},
        RraSpec{"SEASONAL", 4, 1, 0, {cnt(0), val(0.1), sw(0.05), cnt(4), cnt(2)}, 3},
        RraSpec{"DEVSEASONAL", 4, 1, 0, {cnt(0), val(0.2), sw(0.5), cnt(4), cnt(3)}, 0},
        RraSpec{"DEVPREDICT", 5, 1, 0, {cnt(0), cnt(0), cnt(0), cnt(6)}, 2},
        RraSpec{"FAILURES", 5, 1, 0, {cnt(0), val(2.0), val(2.5), cnt(6), cnt(9), cnt(7)}, 1},
        RraSpec{"MHWPREDICT", 3, 1, 0, {cnt(0), val(0.5), val(0.25), cnt(10)}, 0},
        RraSpec{"SEASONAL", 4, 1, 0, {cnt(0), val(0.3), sw(0.0), cnt(9), cnt(0)}, 1},
    };
    const size_t N = spec.ds.size();
    size_t k = 0;
    auto next = [&] { return awkward[k++ % std::size(awkward)]; };
    for (size_t a = 0; a < spec.rra.size(); ++a) {
        for (size_t d = 0; d < N; ++d) {
            cdp_prep_t cdp;
            std::memset(&cdp, 0, sizeof cdp);
            kov_unival_t *s = cdp.state;
            const std::string &cf = spec.rra[a].cf;
            if (cf == "AVERAGE" || cf == "MIN" || cf == "MAX" || cf == "LAST") {
                s[CDP_VALUE].val = cf == "MIN" ? DINF : cf == "MAX" ? -DINF : next();
                s[CDP_UNKNOWN_PDPS].cnt = d;
            } else if (cf == "HWPREDICT" || cf == "MHWPREDICT") {
                for (int slot = CDP_INTERCEPT; slot <= CDP_LAST_SLOPE; ++slot)
                    s[slot].val = next();
                s[CDP_NULL_COUNT].cnt = d + 1;
                s[CDP_LAST_NULL_COUNT].cnt = d + 2;
            } else if (cf == "SEASONAL" || cf == "DEVSEASONAL") {
                s[CDP_SEASONAL].val = next();
                s[CDP_LAST_SEASONAL].val = next();
                s[CDP_INIT_SEASONAL].cnt = d % 2;
            } else if (cf == "FAILURES") {
                auto *history = reinterpret_cast<unsigned char *>(s);
                for (int b = 0; b < 9; ++b)
                    history[b] = (b + d) % 3 == 0;
            }
            s[CDP_PRIMARY].val = next();
            s[CDP_SECONDARY].val = next();
            spec.cdp.push_back(cdp);
        }
    }
    unsigned long rows = 0;
    for (const RraSpec &r : spec.rra)
        rows += r.rows;
    for (unsigned long v = 0; v < rows * N; ++v)
        spec.values.push_back(next());
    return spec;
}

std::string dump_text(const std::string &file, const std::string &out) {
    EXPECT_EQ(kov_dump_r(file.c_str(), out.c_str()), 0) << kov_get_error();
    EXPECT_FALSE(kov_test_error());
    return kovtest::read_file(out);
}

int restore(std::vector<std::string> words) {
    std::vector<char *> argv;
    words.insert(words.begin(), "restore");
    for (std::string &w : words)
        argv.push_back(w.data());
    return kov_restore(static_cast<int>(argv.size()), argv.data());
}

std::string bytes_of(const FileSpec &spec) {
    std::vector<unsigned char> b = kovtest::build_file(spec);
    return std::string(b.begin(), b.end());
}

std::vector<std::string> temporaries(const std::string &dir) {
    std::vector<std::string> found;
    DIR *d = opendir(dir.c_str());
    for (dirent *e; d && (e = readdir(d));)
        if (std::strncmp(e->d_name, ".kovtmp.", 8) == 0) found.push_back(e->d_name);
    if (d) closedir(d);
    return found;
}

class RoundTrip : public ::testing::TestWithParam<const char *> {};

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
    EXPECT_EQ(xml.find("<last_update_usec>") != std::string::npos,
              std::string(GetParam()) >= "0003");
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

TEST(Restore, Version1DocumentGivesTheShortLiveHeader) {
    TempDir dir;
    kovtest::write_file(dir.path("a.kov"), rich_spec("0001"));
    dump_text(dir.path("a.kov"), dir.path("a.xml"));
    ASSERT_EQ(restore({dir.path("a.xml"), dir.path("b.kov")}), 0) << kov_get_error();
    kov_t kov;
    kov_init(&kov);
    kov_file_t *f = kov_open(dir.path("b.kov").c_str(), &kov, KOV_READONLY);
    ASSERT_NE(f, nullptr) << kov_get_error();
    EXPECT_NE(kov.legacy_last_up, nullptr);
    EXPECT_EQ(kov.live_head->last_update, 1104537917);
    kov_close(f);
    kov_free(&kov);
}

/* One GAUGE data source, one AVERAGE archive of three rows, step 300, last
 * update 900. */
FileSpec small_spec(unsigned long cur_row) {
    FileSpec spec;
    spec.step = 300;
    spec.last_update = 900;
    spec.ds = {DsSpec{"temp", "GAUGE", 600, DNAN, DNAN, {}, "21.5", 0.0, 0}};
    spec.rra = {RraSpec{"AVERAGE", 3, 1, 0.5, {}, cur_row}};
    cdp_prep_t cdp;
    std::memset(&cdp, 0, sizeof cdp);
    cdp.state[CDP_PRIMARY].val = 21.5;
    cdp.state[CDP_SECONDARY].val = 21.5;
    cdp.state[CDP_VALUE].val = DNAN;
    spec.cdp = {cdp};
    /* physical rows 0, 1, 2 */
    spec.values = {DNAN, 21, 21.5};
    return spec;
}

const char *const small_document = R"(<?xml version="1.0" encoding="utf-8"?>
<kov>
  <version>0003</version>
  <step>300</step>
  <last_update>900</last_update> <!-- 1970-01-01 00:15:00 UTC -->
  <last_update_usec>0</last_update_usec>
  <ds>
    <name>temp</name>
    <type>GAUGE</type>
    <minimal_heartbeat>600</minimal_heartbeat>
    <min>NaN</min>
    <max>NaN</max>
    <last_ds>21.5</last_ds>
    <value>0</value>
    <unknown_sec>0</unknown_sec>
  </ds>
  <rra>
    <cf>AVERAGE</cf>
    <pdp_per_row>1</pdp_per_row>
    <cur_row>2</cur_row>
    <params>
      <xff>0.5</xff>
    </params>
    <cdp_prep>
      <ds>
        <primary_value>21.5</primary_value>
        <secondary_value>21.5</secondary_value>
        <value>NaN</value>
        <unknown_datapoints>0</unknown_datapoints>
      </ds>
    </cdp_prep>
    <database>
      <!-- 1970-01-01 00:05:00 UTC / 300 --> <row><v>NaN</v></row>
      <!-- 1970-01-01 00:10:00 UTC / 600 --> <row><v>21</v></row>
      <!-- 1970-01-01 00:15:00 UTC / 900 --> <row><v>21.5</v></row>
    </database>
  </rra>
</kov>
)";

TEST(Dump, WritesTheDocumentToStandardOutput) {
    TempDir dir;
    kovtest::write_file(dir.path("a.kov"), small_spec(2));
    testing::internal::CaptureStdout();
    int rc = kov_dump_r(dir.path("a.kov").c_str(), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << kov_get_error();
    EXPECT_EQ(out, small_document);
}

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
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {8192, 8192};
        setrlimit(RLIMIT_FSIZE, &lim);
        int rc = kov_dump_r(dir.path("big.kov").c_str(), dir.path("out.xml").c_str());
        bool named = std::strstr(kov_get_error(), "writing XML to '") != nullptr;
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
    EXPECT_EQ(kov_dump(1, none), -1);
    EXPECT_EQ(kov_get_error(), usage);
    char *three[] = {label, f.data(), o.data(), extra};
    EXPECT_EQ(kov_dump(4, three), -1);
    EXPECT_EQ(kov_get_error(), usage);
    char *unknown[] = {label, f.data(), opt};
    EXPECT_EQ(kov_dump(3, unknown), -1);
    EXPECT_STREQ(kov_get_error(), "unknown option '-q'");
    char *two[] = {label, f.data(), o.data()};
    EXPECT_EQ(kov_dump(3, two), 0) << kov_get_error();
    EXPECT_EQ(kovtest::read_file(o), small_document);
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    size_t p = text.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos) text.replace(p, from.size(), to);
    return text;
}

TEST(Restore, RefusesBadDocumentsNamingTheLine) {
    const std::string doc = small_document;
    const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    const struct {
        std::string text;
        const char *message; /* after "<file>: line " */
    } cases[] = {
        {replaced(doc, decl, decl + "<!DOCTYPE kov [<!ENTITY x \"y\">]>\n"),
         "document type declarations are not allowed"},
        {replaced(doc, decl,
                  decl + "<!DOCTYPE kov [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
                         "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
                         "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>\n"),
         "document type declarations are not allowed"},
        {replaced(doc, decl, decl + "<!DOCTYPE kov SYSTEM \"file:///etc/passwd\">\n"),
         "document type declarations are not allowed"},
        {replaced(doc, "<last_ds>21.5", "<last_ds>&x;"), "13: Entity 'x' not defined"},
        {replaced(doc, "<row><v>21</v></row>", "<row></row>"),
         "34: <row> holds 0 values, expected 1"},
        {replaced(doc, "<row><v>21</v></row>", "<row><v>21</v><v>1</v></row>"),
         "34: <row> holds 2 values, expected 1"},
        {replaced(doc, "  <version>0003</version>\n  <step>300</step>",
                  "  <step>300</step>\n  <version>0003</version>"),
         "3: expected <version>, found <step>"},
        {replaced(doc, "0003", "0005"), "3: unsupported version '0005'"},
        {replaced(doc, "<step>300", "<step>0"), "4: step size should be no less than one second"},
        {replaced(doc, "<last_update>900", "<last_update>9223372036854775808"),
         "5: invalid number '9223372036854775808' in <last_update>"},
        {replaced(doc, "<step>300", "<step>3e2"), "4: invalid number '3e2' in <step>"},
        {replaced(doc, "<last_update_usec>0", "<last_update_usec>1000000"),
         "6: <last_update_usec> must be below 1000000"},
        {replaced(doc, "<type>GAUGE", "<type>gauge"),
         "9: DS 'temp': unknown data acquisition function 'gauge'"},
        {replaced(doc, "<name>temp", "<name>te-mp"),
         "invalid DS name 'te-mp': use 1 to 19 letters, digits or underscores"},
        {replaced(doc, "<minimal_heartbeat>600", "<minimal_heartbeat>0"),
         "DS 'temp': invalid heartbeat '0'"},
        {replaced(replaced(doc, "<min>NaN", "<min>5"), "<max>NaN", "<max>5"),
         "DS 'temp': minimum must be less than maximum"},
        {replaced(doc, "<max>NaN", "<max>Inf"), "DS 'temp': invalid maximum 'Inf'"},
        {replaced(doc, "<last_ds>21.5", "<last_ds>\\q"), "13: invalid escape in <last_ds>"},
        {replaced(doc, "<last_ds>21.5", "<last_ds>\\x00"), "13: invalid escape in <last_ds>"},
        {replaced(doc, "<last_ds>21.5", "<last_ds>" + std::string(30, 'a')),
         "<last_ds> is longer than 29 characters"},
        {replaced(doc, "<value>0<", "<value>1,5<"), "14: invalid number '1,5' in <value>"},
        {replaced(doc, "<cf>AVERAGE", "<cf>AVG"),
         "18: archive 0: unknown consolidation function 'AVG'"},
        {replaced(doc, "<pdp_per_row>1", "<pdp_per_row>0"),
         "archive 0: invalid steps '0': must be a whole number of at least 1"},
        {replaced(doc, "<cur_row>2", "<cur_row>3"),
         "archive 0: <cur_row> 3 is not below the row count 3"},
        {replaced(doc, "<xff>0.5", "<xff>1"),
         "archive 0: invalid xff '1': must be at least 0 and less than 1"},
        {replaced(doc, "<xff>0.5", "<xff>NaN"),
         "archive 0: invalid xff 'NaN': must be at least 0 and less than 1"},
        {replaced(doc, "<v>21</v>", "<v>twenty</v>"), "34: invalid number 'twenty' in <v>"},
        {replaced(doc,
                  "      <ds>\n        <primary_value>21.5</primary_value>\n        "
                  "<secondary_value>21.5</secondary_value>\n        <value>NaN</value>\n    "
                  "    <unknown_datapoints>0</unknown_datapoints>\n      </ds>\n",
                  ""),
         "<cdp_prep> has 0 entries, expected 1"},
        {replaced(doc,
                  "      <!-- 1970-01-01 00:05:00 UTC / 300 --> <row><v>NaN</v></row>\n      <!-- "
                  "1970-01-01 00:10:00 UTC / 600 --> <row><v>21</v></row>\n      <!-- "
                  "1970-01-01 00:15:00 UTC / 900 --> <row><v>21.5</v></row>\n",
                  ""),
         "<database> holds no rows"},
        {replaced(doc, "</kov>\n", "</kov>\n<kov/>\n"), "Extra content at the end of the document"},
        {doc.substr(0, doc.find("  <rra>")), "16: "}, /* libxml2's own message */
        {replaced(doc, "<params>", "surprise<params>"), "expected <params>, found text"},
    };
    TempDir dir;
    for (const auto &c : cases) {
        kovtest::write_text(dir.path("bad.xml"), c.text);
        EXPECT_EQ(restore({dir.path("bad.xml"), dir.path("out.kov")}), -1) << c.message;
        const std::string prefix = dir.path("bad.xml") + ": line ";
        const std::string msg = kov_get_error();
        EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
        EXPECT_EQ(access(dir.path("out.kov").c_str(), F_OK), -1) << c.message;
    }
    EXPECT_TRUE(temporaries(dir.dir()).empty());
}

TEST(Restore, ForecastingDocumentChecks) {
    TempDir dir;
    kovtest::write_file(dir.path("a.kov"), rich_spec("0003"));
    const std::string doc = dump_text(dir.path("a.kov"), dir.path("a.xml"));
    const struct {
        std::string text;
        const char *message;
    } cases[] = {
        {replaced(doc, "<gamma>0.1</gamma>\n",
                  "<gamma>0.1</gamma>\n      <smoothing_window>0.05</smoothing_window>\n"),
         "expected <dependent>, found <smoothing_window>"},
        {replaced(doc, "<history>100100100</history>", "<history>10010010</history>"),
         "archive 8: <history> must be 9 characters of 0 and 1"},
        {replaced(doc, "<history>100100100</history>", "<history>10010010x</history>"),
         "archive 8: <history> must be 9 characters of 0 and 1"},
        {replaced(doc, "<failure_threshold>7", "<failure_threshold>10"),
         "archive 8: invalid failure threshold '10': must be between 1 and the window length"},
        {replaced(doc, "<delta_neg>2.5", "<delta_neg>0"),
         "archive 8: invalid delta_neg '0': must be a number greater than 0"},
        {replaced(doc, "<smooth_row>2", "<smooth_row>4"),
         "archive 5: <smooth_row> 4 is not below the row count 4"},
        {replaced(doc, "<alpha>0.1", "<alpha>1"),
         "archive 4: invalid alpha '1': must be greater than 0 and less than 1"},
        {replaced(doc, "<dependent>5</dependent>", "<dependent>0</dependent>"),
         "archive 4: archive 0 is AVERAGE, expected SEASONAL"},
        {replaced(doc, "<cf>HWPREDICT</cf>\n    <pdp_per_row>1",
                  "<cf>HWPREDICT</cf>\n    <pdp_per_row>2"),
         "archive 4: a HWPREDICT archive needs pdp_per_row 1"},
        {replaced(doc, "<cdef>g,PREV(c),+,-7,*", "<cdef>g,nosuch,+"), "DS 'x_1': "},
    };
    for (const auto &c : cases) {
        kovtest::write_text(dir.path("bad.xml"), c.text);
        EXPECT_EQ(restore({dir.path("bad.xml"), dir.path("out.kov")}), -1) << c.message;
        const std::string msg = kov_get_error();
        EXPECT_EQ(msg.rfind(dir.path("bad.xml") + ": line ", 0), 0u) << msg;
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
        EXPECT_EQ(access(dir.path("out.kov").c_str(), F_OK), -1) << c.message;
    }
}

TEST(Restore, CommentsAndCdataAreAccepted) {
    TempDir dir;
    std::string doc = small_document, decorated;
    for (char ch : doc) {
        decorated += ch;
        if (ch == '\n') decorated += "<!-- note -->";
    }
    decorated = replaced(decorated, "</v><", "</v><!-- x --><");
    decorated = replaced(decorated, "<last_ds>21.5", "<last_ds><![CDATA[21]]>.5");
    kovtest::write_text(dir.path("a.xml"), decorated);
    ASSERT_EQ(restore({dir.path("a.xml"), dir.path("a.kov")}), 0) << kov_get_error();
    EXPECT_EQ(dump_text(dir.path("a.kov"), dir.path("b.xml")), small_document);
}

TEST(Restore, ExistingTargetRules) {
    TempDir dir;
    const std::string target = dir.path("t.kov");
    kovtest::write_text(target, "old");
    kovtest::write_text(dir.path("bad.xml"), "<kov>");
    kovtest::write_text(dir.path("good.xml"), small_document);

    /* Refused before the document is read. */
    EXPECT_EQ(restore({dir.path("bad.xml"), target}), -1);
    EXPECT_EQ(kov_get_error(),
              "'" + target + "' already exists; use --force-overwrite to replace it");
    EXPECT_EQ(restore({"--force-overwrite", dir.path("bad.xml"), target}), -1);
    EXPECT_NE(std::string(kov_get_error()).find("bad.xml: line "), std::string::npos);
    EXPECT_EQ(kovtest::read_file(target), "old");
    EXPECT_TRUE(temporaries(dir.dir()).empty());

    EXPECT_EQ(restore({dir.path("good.xml"), "-f", target}), 0) << kov_get_error();
    EXPECT_EQ(kovtest::read_file(target), bytes_of(small_spec(2)));

    EXPECT_EQ(restore({dir.path("missing.xml"), dir.path("n.kov")}), -1);
    EXPECT_EQ(kov_get_error(),
              "opening '" + dir.path("missing.xml") + "': No such file or directory");
    EXPECT_EQ(restore({dir.path("good.xml")}), -1);
    EXPECT_STREQ(kov_get_error(),
                 "Usage: kovtool restore [--range-check|-r] [--force-overwrite|-f] "
                 "filename.xml filename.kov");
}

TEST(Restore, RangeCheckTouchesOnlyPlainArchives) {
    TempDir dir;
    FileSpec spec = rich_spec("0003");
    const size_t N = spec.ds.size();
    /* g (column 0) has the limits 0 and 100; row 0 of archive 0 (AVERAGE)
     * and of archive 4 (HWPREDICT) get 150 and -1 for it. */
    size_t hw_first = 0;
    for (size_t a = 0; a < 4; ++a)
        hw_first += spec.rra[a].rows * N;
    spec.values[0] = 150;
    spec.values[N] = -1;
    spec.values[2 * N] = 100;
    spec.values[hw_first] = 150;
    kovtest::write_file(dir.path("a.kov"), spec);
    dump_text(dir.path("a.kov"), dir.path("a.xml"));
    ASSERT_EQ(restore({"-r", dir.path("a.xml"), dir.path("b.kov")}), 0) << kov_get_error();

    std::string bytes = kovtest::read_file(dir.path("b.kov"));
    std::string orig = bytes_of(spec);
    ASSERT_EQ(bytes.size(), orig.size());
    const size_t values_at = orig.size() - spec.values.size() * sizeof(double);
    auto value = [&](size_t k) {
        double v;
        std::memcpy(&v, bytes.data() + values_at + k * sizeof(double), sizeof v);
        return v;
    };
    EXPECT_TRUE(std::isnan(value(0)));
    EXPECT_TRUE(std::isnan(value(N)));
    EXPECT_EQ(value(2 * N), 100);
    EXPECT_EQ(value(hw_first), 150);
}

/* A document with more values than restore keeps in memory: three data
 * sources, so rows straddle the blocks in which the values come back, and
 * two archives with their rings at different places.  The file comes back
 * byte for byte, the range check still reaches values far into the
 * document, a bad row late in it still fails cleanly, and nothing is left
 * behind in the target's directory. */
TEST(Restore, LargeDocumentsRoundTripThroughTheScratchFile) {
    TempDir dir;
    FileSpec spec;
    spec.step = 60;
    spec.last_update = 1200000000;
    spec.ds = {DsSpec{"a", "GAUGE", 120, 0, 1e6}, DsSpec{"b"}, DsSpec{"c"}};
    spec.rra = {RraSpec{"AVERAGE", 7001, 1, 0.5, {}, 3456}, RraSpec{"MAX", 3000, 5, 0.5, {}, 0}};
    const size_t N = 3, total = (7001 + 3000) * N;
    for (size_t k = 0; k < total; ++k)
        spec.values.push_back(static_cast<double>(k) * 0.37 + 1e-3);
    const size_t late = (7001 + 2990) * N; /* column a of a late row of the MAX archive */
    spec.values[late] = 2e6;
    kovtest::write_file(dir.path("a.kov"), spec);
    const std::string xml = dump_text(dir.path("a.kov"), dir.path("a.xml"));

    ASSERT_EQ(restore({dir.path("a.xml"), dir.path("b.kov")}), 0) << kov_get_error();
    EXPECT_EQ(kovtest::read_file(dir.path("b.kov")), bytes_of(spec));

    ASSERT_EQ(restore({"-r", dir.path("a.xml"), dir.path("c.kov")}), 0) << kov_get_error();
    FileSpec checked = spec;
    checked.values[late] = DNAN;
    EXPECT_EQ(kovtest::read_file(dir.path("c.kov")), bytes_of(checked));

    /* The last row of the document loses a value. */
    std::string bad = xml;
    const size_t last_row = bad.rfind("<row>");
    bad.erase(bad.find("<v>", last_row),
              bad.find("</v>", last_row) + 4 - bad.find("<v>", last_row));
    kovtest::write_text(dir.path("bad.xml"), bad);
    EXPECT_EQ(restore({"-f", dir.path("bad.xml"), dir.path("b.kov")}), -1);
    EXPECT_NE(std::string(kov_get_error()).find("<row> holds 2 values, expected 3"),
              std::string::npos)
        << kov_get_error();
    EXPECT_EQ(kovtest::read_file(dir.path("b.kov")), bytes_of(spec));
    EXPECT_TRUE(temporaries(dir.dir()).empty());
}

} // namespace
