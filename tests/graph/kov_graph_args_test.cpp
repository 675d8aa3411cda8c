/*
 * Tests of the graph and export argument parser: refused options and
 * elements with their exact messages, and what accepted words turn into.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "argv.h"
#include "graph/kov_graph.h"
#include "kov_engine.h"

namespace {

// Feeds word lists to gr_parse_args and checks either the refusal message or the fields left in
// gr_image_t, then calls the format helpers directly. The parser tests go through parse, which
// puts these four words in front, so the graph range is one day, 1000000000 to 1000086400, and
// several expected values rest on it. The error message is kept outside gr_image_t, so it is
// cleared before a parse and read straight after it. Elements are checked by their index in
// im.elems, so adding or removing an element word shifts the expectations after it.
const char *const kTimes[] = {"-s", "1000000000", "-e", "1000086400"};

/* Parses words (after a label and the fixed time range) into *im. */
int parse(gr_image_t *im, std::vector<std::string> words, bool xport = false) {
    // The vector is passed by value, so the caller's list, which the failure output still uses,
    // stays as it was.
    words.insert(words.begin(), std::begin(kTimes), std::end(kTimes));
    // The Argv ends with this call while the tests read *im afterwards, so nothing they check
    // there may point into these words.
    kovtest::Argv args("graph", std::move(words));
    // Without this, a message left by an earlier case could be taken for the result of this parse.
    kov_clear_error();
    return gr_parse_args(im, args.argc(), args.argv(), xport);
}

// Defines the variable x that most element cases refer to. It is a std::string so that cases can
// append DEF options, as in D + ":step=0", and build the expected message the same way.
const std::string D = "DEF:x=f.kov:v:AVERAGE";
// Needs D before it in a list, because it reads x. It supplies vx for the elements that accept
// only a VDEF.
const std::string V = "VDEF:vx=x,AVERAGE";

// One refusal: words come after the fixed time range, and message must equal the whole error text,
// quoted word included.
struct Refused {
    std::vector<std::string> words;
    std::string message;
};

// Graph mode takes the first plain word as the image file, hence the leading "o.png"; the empty
// list shows that the time options alone do not stand in for it.
TEST(GraphArgs, RefusedOptionsAndElementsGiveTheirMessage) {
    // Rows put D, and V where needed, ahead of the faulty word so that its references resolve and
    // the intended check is the one that answers: "HRULE:x" fails for x being a DEF, while
    // "VRULE:soon" fails for an unknown name. The row with start=1000086400 gives only a start;
    // its end comes from kTimes and is the same second, so the window is empty and refused.
    // Changing kTimes means changing that row too.
    const Refused cases[] = {
        {{}, "missing image file name"},
        {{"o.png", "--width", "0"}, "invalid value '0' for --width"},
        {{"o.png", "-h", "32768"}, "invalid value '32768' for --height"},
        {{"o.png", "-u", "nan"}, "invalid value 'nan' for --upper-limit"},
        {{"o.png", "-u", "0x10"}, "invalid value '0x10' for --upper-limit"},
        {{"o.png", "-X", "4"}, "invalid value '4' for --units-exponent"},
        {{"o.png", "-m", "0"}, "invalid value '0' for --zoom"},
        {{"o.png", "--bogus"}, "unknown option '--bogus'"},
        {{"o.png", "-q"}, "unknown option '-q'"},
        {{"o.png", "--title"}, "option '--title' needs an argument"},
        {{"o.png", "-y", "5"}, "invalid y-grid argument '5'"},
        {{"o.png", "-x", "HOUR:1:DAY:1:DAY:1:0:"},
         "invalid x-grid argument 'HOUR:1:DAY:1:DAY:1:0:'"},
        {{"o.png", "--right-axis", "0:1"}, "invalid right-axis argument '0:1'"},
        {{"o.png", "--right-axis-format", "%lf %s"},
         "invalid format '%lf %s' for --right-axis-format"},
        {{"o.png", "-f", "%lu %s"}, "invalid format '%lu %s' for --imginfo"},
        {{"o.png", "-n", "TITLE"}, "invalid font argument 'TITLE'"},
        {{"o.png", "-n", "HEAD:8:"}, "unknown font tag 'HEAD'"},
        {{"o.png", "-c", "BACK#12345"}, "invalid color argument 'BACK#12345'"},
        {{"o.png", "-c", "BODY#123456"}, "unknown color tag 'BODY'"},
        {{"o.png", "-a", "GIF"}, "unknown image format 'GIF'"},
        {{"o.png", "-G", "fast"}, "unknown graph render mode 'fast'"},
        {{"o.png", "-R", "x"}, "unknown font render mode 'x'"},
        {{"o.png", "-o", "-l", "0"}, "limits must be above 0 with --logarithmic"},
        {{"o.png", "-r", "-u", "1", "-l", "1"}, "the upper limit must be above the lower limit"},
        {{"o.png", "FOO:x"}, "unknown element 'FOO:x'"},
        {{"o.png", "LINEx:x"}, "unknown element 'LINEx:x'"},
        {{"o.png", "XPORT:x"}, "unknown element 'XPORT:x'"},
        {{"o.png", "DEF:x=f.kov:v"}, "syntax error in 'DEF:x=f.kov:v'"},
        {{"o.png", "DEF:1x=f.kov:v:AVERAGE"},
         "invalid variable name '1x' in 'DEF:1x=f.kov:v:AVERAGE'"},
        {{"o.png", "DEF:TREND=f.kov:v:AVERAGE"},
         "invalid variable name 'TREND' in 'DEF:TREND=f.kov:v:AVERAGE'"},
        {{"o.png", "DEF:Inf=f.kov:v:AVERAGE"},
         "invalid variable name 'Inf' in 'DEF:Inf=f.kov:v:AVERAGE'"},
        {{"o.png", D, "CDEF:x=x,2,*"}, "duplicate variable name 'x' in 'CDEF:x=x,2,*'"},
        {{"o.png", "DEF:x=f.kov:v:AVG"},
         "unknown consolidation function 'AVG' in 'DEF:x=f.kov:v:AVG'"},
        {{"o.png", D + ":step=0"}, "invalid value 'step=0' in '" + D + ":step=0'"},
        {{"o.png", D + ":reduce=HWPREDICT"},
         "unknown consolidation function 'HWPREDICT' in '" + D + ":reduce=HWPREDICT'"},
        {{"o.png", D + ":size=3"}, "unknown DEF option 'size=3' in '" + D + ":size=3'"},
        {{"o.png", D + ":start=end-1h:end=start+1h"},
         "invalid time window in '" + D +
             ":start=end-1h:end=start+1h': the start and end times cannot be specified relative "
             "to each other"},
        {{"o.png", D + ":start=1000086400"},
         "invalid time window in '" + D +
             ":start=1000086400': start (1000086400) must be before end (1000086400)"},
        {{"o.png", D, "CDEF:y=x,z,+"}, "unknown variable 'z' in 'CDEF:y=x,z,+'"},
        {{"o.png", D, "CDEF:y=x,,2"}, "invalid RPN expression in 'CDEF:y=x,,2'"},
        {{"o.png", D, "VDEF:m=x,MEDIAN"}, "unknown VDEF function 'MEDIAN' in 'VDEF:m=x,MEDIAN'"},
        {{"o.png", D, "VDEF:m=x,101,PERCENT"},
         "percentile must lie between 0 and 100 in 'VDEF:m=x,101,PERCENT'"},
        {{"o.png", D, "VDEF:m=x,PERCENT"}, "syntax error in 'VDEF:m=x,PERCENT'"},
        {{"o.png", D, "VDEF:m=x,5,AVERAGE"}, "syntax error in 'VDEF:m=x,5,AVERAGE'"},
        {{"o.png", D, V, "VDEF:m=vx,MAXIMUM"}, "'vx' in 'VDEF:m=vx,MAXIMUM' must be a DEF or CDEF"},
        {{"o.png", D, "CDEF:c=x", "SHIFT:c:60"}, "SHIFT needs a DEF in 'SHIFT:c:60'"},
        {{"o.png", D, "SHIFT:x:1h"}, "invalid value '1h' in 'SHIFT:x:1h'"},
        {{"o.png", D, "LINE:x#ff00zz"}, "invalid color in 'LINE:x#ff00zz'"},
        {{"o.png", D, "LINE:x:legend"}, "syntax error in 'LINE:x:legend'"},
        {{"o.png", D, "LINE:x#ff0000::STACK"}, "nothing to stack on in 'LINE:x#ff0000::STACK'"},
        {{"o.png", D, "STACK:x#ff0000"}, "nothing to stack on in 'STACK:x#ff0000'"},
        {{"o.png", D, "LINE:x#ff0000::dashes=5,0"},
         "invalid value 'dashes=5,0' in 'LINE:x#ff0000::dashes=5,0'"},
        {{"o.png", D, "AREA:x#ff0000::dashes"}, "syntax error in 'AREA:x#ff0000::dashes'"},
        {{"o.png", D, "TICK:x"}, "syntax error in 'TICK:x'"},
        {{"o.png", D, "TICK:x#ff0000:1.5"}, "invalid value '1.5' in 'TICK:x#ff0000:1.5'"},
        {{"o.png", D, "HRULE:x#ff0000"}, "'x' in 'HRULE:x#ff0000' must be a VDEF"},
        {{"o.png", D, "VRULE:soon#ff0000"}, "unknown variable 'soon' in 'VRULE:soon#ff0000'"},
        {{"o.png", D, "PRINT:x:%lf"}, "'x' in 'PRINT:x:%lf' must be a VDEF"},
        {{"o.png", D, "PRINT:x:AVG:%lf"},
         "unknown consolidation function 'AVG' in 'PRINT:x:AVG:%lf'"},
        {{"o.png", D, V, "PRINT:vx:%lf:local"}, "syntax error in 'PRINT:vx:%lf:local'"},
        {{"o.png", D, V, "GPRINT:vx:%d"}, "invalid format in 'GPRINT:vx:%d'"},
        {{"o.png", "TEXTALIGN:middle"}, "unknown alignment in 'TEXTALIGN:middle'"},
    };
    for (const Refused &c : cases) {
        // A new image for each row keeps elements and options of one refused parse from reaching
        // the next, where x would then count as a duplicate name.
        gr_image_t im;
        // Serves only to name the failing row in the test output.
        std::string joined;
        for (const std::string &w : c.words)
            joined += w + " ";
        // EXPECT rather than ASSERT, so one wrong row does not hide the results of those after it.
        EXPECT_EQ(parse(&im, c.words), -1) << joined;
        EXPECT_EQ(kov_get_error(), c.message) << joined;
    }
}

// Passes xport as true, where no image file name is expected, so the lists start directly with
// options or elements. The modes mirror each other: XPORT is an unknown element for a graph, and
// LINE is not allowed here.
TEST(GraphArgs, ExportRefusesGraphOptionsAndElements) {
    // The first two rows carry a valid D and XPORT:x, so only the option can be at fault. The row
    // with D alone shows that a valid DEF is not enough without something to export.
    const Refused cases[] = {
        {{"-w", "100", D, "XPORT:x"}, "unknown option '-w'"},
        {{"--maxrows", "0", D, "XPORT:x"}, "invalid value '0' for --maxrows"},
        {{D, "LINE:x#ff0000"}, "element 'LINE:x#ff0000' is not allowed in xport"},
        {{D}, "xport needs at least one XPORT element"},
        {{D, "XPORT:x:a<b"},
         "XPORT legend in 'XPORT:x:a<b' must not contain '<', '&' or control characters"},
    };
    for (const Refused &c : cases) {
        gr_image_t im;
        EXPECT_EQ(parse(&im, c.words, true), -1) << c.message;
        EXPECT_EQ(kov_get_error(), c.message);
    }
}

/* kovcgi asks the engine which words are elements before it checks their
 * fields, so the answer must follow the parser's own keywords. */
TEST(GraphArgs, ElementWordsAreKnownByTheirFirstField) {
    // Only the text before the first colon decides, so "STACK:x" and a bare "TEXTALIGN" count
    // although their fields are incomplete. A LINE width needs digits on both sides of its point:
    // "LINE2.5" is a keyword, "LINE2." and "LINE.5" are not. Case matters, and an empty first
    // field is no element.
    const struct {
        const char *word;
        int element;
    } cases[] = {
        {"DEF:x=f.kov:v:AVERAGE", 1},
        {"LINE:x#ff0000", 1},
        {"LINE2.5:x#ff0000", 1},
        {"STACK:x", 1},
        {"XPORT:x", 1},
        {"TEXTALIGN", 1},
        {"LINE.5:x", 0},
        {"LINE2.:x", 0},
        {"LINEx:x", 0},
        {"DEFS:x", 0},
        {"def:x", 0},
        {":DEF", 0},
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kov_graph_is_element(c.word), c.element) << c.word;
}

TEST(GraphArgs, OptionsMayFollowElementsAndColonsAreEscaped) {
    gr_image_t im;
    // In C++ source "\\:" is a backslash and a colon, which the parser must turn into a plain
    // colon within the field instead of splitting there. The options after LINE come in both
    // forms, the value as the next word and the value after "=".
    ASSERT_EQ(parse(&im, {"out.png", "DEF:a=my\\:file.kov:x:AVERAGE", "LINE:a#ff0000", "--imginfo",
                          "%s", "--width=200"}),
              0)
        << kov_get_error();
    EXPECT_EQ(im.image_name, "out.png");
    // Two elements from these words means that neither "--imginfo", its value "%s" nor
    // "--width=200" was taken for an element.
    ASSERT_EQ(im.elems.size(), 2u);
    EXPECT_EQ(im.elems[0].file, "my:file.kov");
    EXPECT_EQ(im.elems[0].ds_name, "x");
    EXPECT_EQ(im.width, 200);
    std::string line;
    // The format given with --imginfo asks only for the name, so the two sizes passed here do not
    // show up in the line.
    ASSERT_EQ(gr_imginfo_text(&im, 460, 157, &line), 0);
    EXPECT_EQ(line, "out.png");
}

TEST(GraphArgs, ElementsCarryTheirParts) {
    gr_image_t im;
    // The words give 14 elements from 13 element words: DEF is 0, the two SHIFTs are 1 and 2, LINE
    // is 3, and so on to VRULE at 9; PRINT with MAX then takes 10 and 11, GPRINT 12 and the last
    // VDEF 13.
    ASSERT_EQ(
        parse(&im,
              {"o.png", D + ":step=60:reduce=MAX:start=end-2h:daemon=unix\\:/s", "SHIFT:x:3600",
               "SHIFT:x:-600", "LINE2.5:x#00ff0080:Load:dashes=3", "STACK:x#0000ff:more", "AREA:x",
               "TICK:x#010203:-0.5:t", "HRULE:2.5#000000", V, "VRULE:vx#000000:r:dash-offset=2",
               "PRINT:x:MAX:%6.2lf %s", "GPRINT:vx:%H\\:%M:strftime", "VDEF:p=x,95,PERCENTNAN"}),
        0)
        << kov_get_error();
    const gr_elem_t &def = im.elems[0];
    EXPECT_EQ(def.def_step, 60u);
    EXPECT_EQ(def.reduce_cf, CF_MAXIMUM);
    EXPECT_EQ(def.def_daemon, "unix:/s");
    // The DEF sets no end of its own, so it takes the graph's end, and "end-2h" counts back from
    // there: 1000086400 - 7200 = 1000079200.
    EXPECT_EQ(def.win_end, 1000086400);
    EXPECT_EQ(def.win_start, 1000086400 - 7200);
    // Shifts of the same DEF add up instead of replacing each other: 3600 - 600 = 3000.
    EXPECT_EQ(def.shift, 3000);

    const gr_elem_t &line = im.elems[3];
    EXPECT_EQ(line.type, GF_LINE);
    EXPECT_DOUBLE_EQ(line.width, 2.5);
    EXPECT_NEAR(line.color.green, 1.0, 1e-12);
    // The fourth byte of the colour is its opacity: hex 80 is 128, so 128 / 255, about 0.502.
    EXPECT_NEAR(line.color.alpha, 128 / 255.0, 1e-12);
    // A single dash length serves for both the dash and the gap, so "dashes=3" becomes 3 on, 3
    // off.
    EXPECT_EQ(line.dashes, (std::vector<double>{3, 3}));
    EXPECT_EQ(line.legend, "Load");

    const gr_elem_t &stack = im.elems[4]; /* the old STACK form copies the LINE */
    EXPECT_EQ(stack.type, GF_LINE);
    EXPECT_TRUE(stack.stack);
    EXPECT_DOUBLE_EQ(stack.width, 2.5);

    // AREA:x without a colour is accepted, and has_color is how later code can tell that from a
    // given colour.
    EXPECT_FALSE(im.elems[5].has_color);
    // A negative fraction is valid for TICK, while 1.5 is refused in the table of refusals above.
    EXPECT_DOUBLE_EQ(im.elems[6].fraction, -0.5);
    // A number in place of a variable leaves ref at -1 and goes to value; index 0 is a real
    // element, so it could not mark "no reference".
    EXPECT_EQ(im.elems[7].ref, -1);
    EXPECT_DOUBLE_EQ(im.elems[7].value, 2.5);
    // ref is an index into im.elems: V stands at 8 in this list.
    EXPECT_EQ(im.elems[9].ref, 8);
    EXPECT_DOUBLE_EQ(im.elems[9].dash_offset, 2);

    /* PRINT with a CF stands on an unnamed VDEF put before it */
    EXPECT_EQ(im.elems[10].type, GF_VDEF);
    EXPECT_EQ(im.elems[10].vname, "");
    EXPECT_EQ(im.elems[10].vdef_fn, VDEF_MAXIMUM);
    EXPECT_EQ(im.elems[11].type, GF_PRINT);
    // The PRINT refers to the VDEF inserted just before it, not to x itself.
    EXPECT_EQ(im.elems[11].ref, 10);
    // The escaped colon belongs to the format, and the trailing "strftime" field is removed from
    // it and kept as a flag.
    EXPECT_EQ(im.elems[12].format, "%H:%M");
    EXPECT_TRUE(im.elems[12].strftime_format);
    EXPECT_DOUBLE_EQ(im.elems[13].percentile, 95);
}

TEST(GraphArgs, FontsFallBackToDefaultWhateverTheOrder) {
    gr_image_t im;
    // TITLE comes before DEFAULT and leaves its name empty, AXIS comes after it and leaves its
    // size empty. Both must take the missing part from DEFAULT, so a fallback cannot be settled
    // when TITLE is read.
    ASSERT_EQ(parse(&im, {"o.png", "-n", "TITLE:14:", "-n", "DEFAULT:9:Serif", "-n", "AXIS::Sans"}),
              0)
        << kov_get_error();
    EXPECT_DOUBLE_EQ(im.fonts[GR_FONT_TITLE].size, 14);
    EXPECT_EQ(im.fonts[GR_FONT_TITLE].name, "Serif");
    EXPECT_DOUBLE_EQ(im.fonts[GR_FONT_AXIS].size, 9);
    EXPECT_EQ(im.fonts[GR_FONT_AXIS].name, "Sans");
    // WATERMARK is not named at all, yet it takes DEFAULT's 9 in place of the 6 it has when no
    // font option is given.
    EXPECT_DOUBLE_EQ(im.fonts[GR_FONT_WATERMARK].size, 9);

    gr_image_t plain;
    ASSERT_EQ(parse(&plain, {"o.png"}), 0);
    EXPECT_DOUBLE_EQ(plain.fonts[GR_FONT_TITLE].size, 10);
    EXPECT_DOUBLE_EQ(plain.fonts[GR_FONT_WATERMARK].size, 6);
    EXPECT_EQ(plain.fonts[GR_FONT_LEGEND].name, "DejaVu Sans Mono");
}

/* ---- format texts ---- */

TEST(GraphFormat, ValueFormatsAreCheckedPieceByPiece) {
    // A value format needs exactly one floating-point conversion and at most one prefix
    // conversion, %s or %S, which may stand on either side of it but takes no width. Literal text
    // and "%%" are free, but a lone "%" at the end is refused, as are "*" and a width or precision
    // of 100.
    const struct {
        const char *fmt;
        bool ok;
    } cases[] = {
        {"%6.2lf%%", true}, {"%6.2lf %s", true}, {"%S%-+8.3e", true}, {"%lg", true},
        {"%d", false},      {"%s%s%lf", false},  {"%n", false},       {"%lf %lf", false},
        {"%*lf", false},    {"%Lf", false},      {"%hf", false},      {"%lf %", false},
        {"%100lf", false},  {"%.100lf", false},  {"text", false},     {"%5s%lf", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gr_check_value_format(c.fmt, true), c.ok) << c.fmt;
    // The second argument says whether a prefix conversion is allowed; with false, the "%lf %s"
    // that passes above is refused.
    EXPECT_FALSE(gr_check_value_format("%lf %s", false));
    EXPECT_TRUE(gr_check_value_format("%.1lf", false));

    // Conversions must follow the order name, width, height. Leaving out the later ones, or all of
    // them, is fine; a size before the name, a second name or a third size is not.
    EXPECT_TRUE(gr_check_imginfo_format("%s %lu %lu"));
    EXPECT_TRUE(gr_check_imginfo_format("<IMG SRC=\"./%s\" WIDTH=\"%lu\" HEIGHT=\"%lu\">"));
    EXPECT_TRUE(gr_check_imginfo_format("no conversions"));
    EXPECT_FALSE(gr_check_imginfo_format("%lu %s"));
    EXPECT_FALSE(gr_check_imginfo_format("%s %lu %lu %lu"));
    EXPECT_FALSE(gr_check_imginfo_format("%s %n"));
    EXPECT_FALSE(gr_check_imginfo_format("%s %s"));
}

TEST(GraphFormat, ValuesGetSiPrefixesAndUnknownsPrintAsNan) {
    // The prefix scale has ends: 5e21 stays at E and prints 5000.0, and 2e-20 stays at a, where
    // 0.02 rounds to 0. Zero gets an empty prefix, but the space before %s remains. For NAN the
    // width and left alignment still apply, while the "+" flag and the sign of the value are
    // dropped.
    const struct {
        const char *fmt;
        double v;
        const char *text;
    } cases[] = {
        {"%6.2lf %s", 1234567, "  1.23 M"}, {"%6.2lf %s", 0.001, "  1.00 m"},
        {"%6.2lf %s", 0, "  0.00 "},        {"%6.2lf %s", 1234.5, "  1.23 k"},
        {"%6.2lf", NAN, "   nan"},          {"%+-6.1lf|", -NAN, "nan   |"},
        {"%5.1lf", -INFINITY, " -inf"},     {"%6.2lf%%", 12.5, " 12.50%"},
        {"%.0lf%s", 2e-20, "0a"},           {"%.1lf %s", 5e21, "5000.0 E"},
    };
    for (const auto &c : cases) {
        std::string out;
        // gr_format_value can store an exponent here, so it starts afresh for each row.
        int e = GR_NO_EXPONENT;
        ASSERT_TRUE(gr_format_value(c.fmt, c.v, &e, &out)) << c.fmt;
        EXPECT_EQ(out, c.text) << c.fmt << " " << c.v;
    }
    /* %S keeps the exponent of the first known non-zero value */
    int e = GR_NO_EXPONENT;
    // The three calls share e, and their order is the test. Zero must leave it unset; 2500 then
    // fixes it at k, so 2500000 prints as 2500.0k and not as 2.5M.
    std::string a, b, z;
    ASSERT_TRUE(gr_format_value("%.1lf%S", 0, &e, &z));
    ASSERT_TRUE(gr_format_value("%.1lf%S", 2500, &e, &a));
    ASSERT_TRUE(gr_format_value("%.1lf%S", 2500000, &e, &b));
    EXPECT_EQ(z, "0.0");
    EXPECT_EQ(a, "2.5k");
    EXPECT_EQ(b, "2500.0k");
    /* a refused format yields nothing */
    std::string out = "keep";
    // The output string must keep its old content when the format is refused, so a caller never
    // sees half a text.
    EXPECT_FALSE(gr_format_value("%n%lf", 1, &e, &out));
    EXPECT_EQ(out, "keep");
}

TEST(GraphFormat, ImageInfoTakesTheLastPathComponentAndTheSize) {
    // No parse here: gr_imginfo_text needs only image_name and imginfo from the image, and the
    // sizes come as arguments.
    gr_image_t im;
    im.image_name = "/var/www/g/load.png";
    im.imginfo = "<IMG SRC=\"./%s\" WIDTH=\"%lu\" HEIGHT=\"%lu\">";
    std::string line;
    ASSERT_EQ(gr_imginfo_text(&im, 460, 157, &line), 0);
    EXPECT_EQ(line, "<IMG SRC=\"./load.png\" WIDTH=\"460\" HEIGHT=\"157\">");
    // Flags, width and precision apply to the name after its directory is cut off: "load.png" is
    // cut to 4 characters and padded to 10, and 42 is filled with zeros to 5 digits. The height 7
    // has no conversion and is left out.
    im.imginfo = "%-10.4s|%05d%%";
    ASSERT_EQ(gr_imginfo_text(&im, 42, 7, &line), 0);
    EXPECT_EQ(line, "load      |00042%");
}

} // namespace
