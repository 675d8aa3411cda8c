/*
 * kov_restore_test.cpp: restore.  Restore refuses hostile and malformed
 * documents with a message that names the line, checks forecasting links
 * and the target rules, applies the range check to plain archives only,
 * and never leaves a partial or changed file.  (Its round trip with dump
 * is tested with dump.)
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

// Goes from a version 0001 file through dump and restore and then opens the result, which is
// expected to set legacy_last_up. The last update must still be readable through live_head.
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

// Changes only the first occurrence, so a pattern needs enough context to hit the intended
// element. A pattern that is not found fails the test; otherwise the unchanged document would be
// restored and the case would test nothing.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    size_t p = text.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos) text.replace(p, from.size(), to);
    return text;
}

// Each case breaks one thing in a document that restore accepts. The expected texts begin with the
// line number where it is pinned, so adding or removing lines in small_document shifts them.
TEST(Restore, RefusesBadDocumentsNamingTheLine) {
    const std::string doc = small_document;
    const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    // Many values lie right at a limit: 9223372036854775808 is one more than a signed 64-bit
    // number holds, 30 characters is one over the 29 allowed, and <cur_row> 3 is the first index
    // past 3 rows. Equal minimum and maximum are refused too. The nested entities would grow to
    // 10, 100 and 1000 characters, but the document type declaration is refused as such.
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
    // One directory serves all cases, so a file left behind by any of them is noticed by the
    // checks below.
    TempDir dir;
    for (const auto &c : cases) {
        kovtest::write_text(dir.path("bad.xml"), c.text);
        EXPECT_EQ(restore({dir.path("bad.xml"), dir.path("out.kov")}), -1) << c.message;
        const std::string prefix = dir.path("bad.xml") + ": line ";
        const std::string msg = kov_get_error();
        // rfind with position 0 matches only at the very start, so this tests that the message
        // begins with the file name and "line ".
        EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
        // The text is searched for anywhere in the message, because some cases leave out the line
        // number and one depends on wording that belongs to libxml2.
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
        // Checked after every case, so a refused document must not leave even an empty target
        // behind.
        EXPECT_EQ(access(dir.path("out.kov").c_str(), F_OK), -1) << c.message;
    }
    // Restore must also have removed its temporary files on every one of these error paths.
    EXPECT_TRUE(temporaries(dir.dir()).empty());
}

// Starts from a document dumped from a file with forecasting archives and changes one parameter at
// a time.
TEST(Restore, ForecastingDocumentChecks) {
    TempDir dir;
    kovtest::write_file(dir.path("a.kov"), rich_spec("0003"));
    const std::string doc = dump_text(dir.path("a.kov"), dir.path("a.xml"));
    // A link to another archive needs more than an existing number: pointing archive 4 at archive
    // 0 is refused because that one is AVERAGE and not SEASONAL. The history is checked for its
    // length (8 characters) and for its content (an x in the ninth place). For the bad cdef only
    // the start of the message is compared.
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
    // Puts a comment after every line break, so comments appear before, between and inside
    // elements and after the closing tag.
    for (char ch : doc) {
        decorated += ch;
        if (ch == '\n') decorated += "<!-- note -->";
    }
    // Places a comment between a value and the element that follows it, where no line break
    // occurs.
    decorated = replaced(decorated, "</v><", "</v><!-- x --><");
    // Splits one value into a CDATA section and plain text; restore has to join "21" and ".5" to
    // 21.5.
    decorated = replaced(decorated, "<last_ds>21.5", "<last_ds><![CDATA[21]]>.5");
    kovtest::write_text(dir.path("a.xml"), decorated);
    ASSERT_EQ(restore({dir.path("a.xml"), dir.path("a.kov")}), 0) << kov_get_error();
    // Dumping the restored file must give the plain document again, which shows that the additions
    // changed no value.
    EXPECT_EQ(dump_text(dir.path("a.kov"), dir.path("b.xml")), small_document);
}

TEST(Restore, ExistingTargetRules) {
    TempDir dir;
    const std::string target = dir.path("t.kov");
    // The old content is no database at all, so any change to it is easy to see and replacing it
    // cannot depend on reading it.
    kovtest::write_text(target, "old");
    kovtest::write_text(dir.path("bad.xml"), "<kov>");
    kovtest::write_text(dir.path("good.xml"), small_document);

    /* Refused before the document is read. */
    EXPECT_EQ(restore({dir.path("bad.xml"), target}), -1);
    // The message is about the target although the document is malformed too, which proves the
    // order of the two checks.
    EXPECT_EQ(kov_get_error(),
              "'" + target + "' already exists; use --force-overwrite to replace it");
    // With the option the document is read and fails. The target must survive this, so it may only
    // be replaced once the whole document has been accepted.
    EXPECT_EQ(restore({"--force-overwrite", dir.path("bad.xml"), target}), -1);
    EXPECT_NE(std::string(kov_get_error()).find("bad.xml: line "), std::string::npos);
    EXPECT_EQ(kovtest::read_file(target), "old");
    EXPECT_TRUE(temporaries(dir.dir()).empty());

    // The option stands between the two file names here, so options need not come first.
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

// Values lie row after row with one column per data source, so column c of row r in archive 0 is
// at index r * N + c.
TEST(Restore, RangeCheckTouchesOnlyPlainArchives) {
    TempDir dir;
    FileSpec spec = rich_spec("0003");
    const size_t N = spec.ds.size();
    /* g (column 0) has the limits 0 and 100; row 0 of archive 0 (AVERAGE)
     * and of archive 4 (HWPREDICT) get 150 and -1 for it. */
    size_t hw_first = 0;
    // Adds up the values of archives 0 to 3, which gives the index of the first value of archive
    // 4.
    for (size_t a = 0; a < 4; ++a)
        hw_first += spec.rra[a].rows * N;
    // Column 0 gets 150 in row 0, -1 in row 1 and exactly 100 in row 2, to test above, below and
    // on the limit.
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
    // The values are the last part of the file, so their start is found by counting back from the
    // end without knowing the header's size.
    const size_t values_at = orig.size() - spec.values.size() * sizeof(double);
    auto value = [&](size_t k) {
        double v;
        // Copied with memcpy because bytes in a string need not be aligned for a double.
        std::memcpy(&v, bytes.data() + values_at + k * sizeof(double), sizeof v);
        return v;
    };
    EXPECT_TRUE(std::isnan(value(0)));
    EXPECT_TRUE(std::isnan(value(N)));
    // The limits themselves are allowed, so 100 stays.
    EXPECT_EQ(value(2 * N), 100);
    // The same 150 that became unknown in archive 0 is kept in the forecasting archive.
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
    // Only a has limits, 0 and 1e6, so the range check can change nothing in the other two
    // columns.
    spec.ds = {DsSpec{"a", "GAUGE", 120, 0, 1e6}, DsSpec{"b"}, DsSpec{"c"}};
    // In a ring the row after cur_row is the oldest: row 3457 in the first archive and row 1 in
    // the second. The rows must come back at the places they had, or the byte comparison fails.
    spec.rra = {RraSpec{"AVERAGE", 7001, 1, 0.5, {}, 3456}, RraSpec{"MAX", 3000, 5, 0.5, {}, 0}};
    // 10001 rows of 3 values make 30003 values, or 240024 bytes.
    const size_t N = 3, total = (7001 + 3000) * N;
    // The largest of these is about 11101, far below the limit of 1e6, so only the value planted
    // below is out of range. The fractions also test that numbers keep their full precision in the
    // text.
    for (size_t k = 0; k < total; ++k)
        spec.values.push_back(static_cast<double>(k) * 0.37 + 1e-3);
    // Index 9991 * 3 = 29973, close to the end of the 30003 values.
    const size_t late = (7001 + 2990) * N; /* column a of a late row of the MAX archive */
    spec.values[late] = 2e6;
    kovtest::write_file(dir.path("a.kov"), spec);
    const std::string xml = dump_text(dir.path("a.kov"), dir.path("a.xml"));

    ASSERT_EQ(restore({dir.path("a.xml"), dir.path("b.kov")}), 0) << kov_get_error();
    // Without the range check the 2e6 is kept, although it exceeds the limit of a.
    EXPECT_EQ(kovtest::read_file(dir.path("b.kov")), bytes_of(spec));

    ASSERT_EQ(restore({"-r", dir.path("a.xml"), dir.path("c.kov")}), 0) << kov_get_error();
    FileSpec checked = spec;
    // It has to be DNAN and not just some NaN, because the files are compared byte for byte and
    // NaNs can differ in their bits.
    checked.values[late] = DNAN;
    EXPECT_EQ(kovtest::read_file(dir.path("c.kov")), bytes_of(checked));

    /* The last row of the document loses a value. */
    std::string bad = xml;
    const size_t last_row = bad.rfind("<row>");
    // Erases the first value of that row with its tags; the 4 is the length of "</v>". Two of the
    // three values remain.
    bad.erase(bad.find("<v>", last_row),
              bad.find("</v>", last_row) + 4 - bad.find("<v>", last_row));
    kovtest::write_text(dir.path("bad.xml"), bad);
    // b.kov exists from the first restore, so -f is needed to get as far as the bad row.
    EXPECT_EQ(restore({"-f", dir.path("bad.xml"), dir.path("b.kov")}), -1);
    EXPECT_NE(std::string(kov_get_error()).find("<row> holds 2 values, expected 3"),
              std::string::npos)
        << kov_get_error();
    // The failure comes after nearly all values have been read, and the existing target must still
    // be unchanged.
    EXPECT_EQ(kovtest::read_file(dir.path("b.kov")), bytes_of(spec));
    EXPECT_TRUE(temporaries(dir.dir()).empty());
}

} // namespace
