/*
 * kov_graph_pixels_test.cpp: looks at the finished pictures.  Graphs of a
 * small file with known rows are drawn through kov_graph_v to "-", the PNG
 * blob is decoded with cairo, and pixels are checked where the layout keys
 * (graph_left, graph_top, graph_width, graph_height, value_min, value_max)
 * put them: background, border, canvas and axis colours, a LINE in the row
 * of its value, an AREA filled below it, stacked areas, the gap of an
 * unknown stretch.  SVG output is parsed as XML and must hold its texts;
 * the PRINT and GPRINT texts of every VDEF function are checked over known
 * values.
 */
#include <gtest/gtest.h>

#include <cairo.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "argv.h"
#include "graph_test_files.h"
#include "kov.h"
#include "test_dir.h"

using namespace graphtest;

namespace {

const bool utc_zone = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

/* One day of 300-second rows ending at LU: 288 columns of a 288-pixel graph,
 * column i showing row i.  Rows 0..95 hold 20, rows 96..143 are unknown,
 * rows 144..287 hold 60. */
constexpr time_t kStart = LU - 288 * 300;

double day_row(time_t t) {
    const long long k = (t - kStart) / 300 - 1;
    if (k < 96) return 20;
    if (k < 144) return NAN;
    return 60;
}

/* A drawn graph: its keys, decoded pixels and mapping helpers. */
struct Picture {
    std::map<std::string, std::string> keys;
    std::vector<std::string> legends;
    std::string blob;
    cairo_surface_t *surface = nullptr;
    ~Picture() {
        if (surface != nullptr) cairo_surface_destroy(surface);
    }

    long key(const std::string &k) const { return std::stol(keys.at(k)); }
    double value(const std::string &k) const { return std::stod(keys.at(k)); }

    /* 0xRRGGBB of an opaque pixel. */
    unsigned pixel(long x, long y) const {
        const unsigned char *data = cairo_image_surface_get_data(surface);
        uint32_t v;
        std::memcpy(&v, data + y * cairo_image_surface_get_stride(surface) + x * 4, 4);
        return v & 0xffffffu;
    }
    /* The pixel row that the value v maps to. */
    long row_of(double v) const {
        const double lo = value("value_min"), hi = value("value_max");
        const double H = static_cast<double>(key("graph_height"));
        return key("graph_top") + static_cast<long>(std::floor(H - (v - lo) * H / (hi - lo)));
    }
    /* The pixel of graph column i in the row of value v. */
    unsigned at(long i, double v) const { return pixel(key("graph_left") + i, row_of(v)); }
};

cairo_status_t read_blob(void *closure, unsigned char *data, unsigned int length) {
    auto *rest = static_cast<std::string *>(closure);
    if (rest->size() < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, rest->data(), length);
    rest->erase(0, length);
    return CAIRO_STATUS_SUCCESS;
}

class Pixels : public ::testing::Test {
  protected:
    void SetUp() override {
        file = dir.path("day.kov");
        write_series_file(file, 300, {{"AVERAGE", 400, 1}},
                          [](const kovtest::RraSpec &, time_t t) { return day_row(t); });
    }

    /* Draws graph words (after the day's range and width 288) to "-" and
     * decodes the PNG; the image must be as big as its keys say. */
    void draw(Picture *p, std::vector<std::string> more) {
        std::vector<std::string> w = {"graphv", "-", "-s", num(kStart), "-e", num(LU), "-w", "288"};
        w.insert(w.end(), more.begin(), more.end());
        kovtest::Argv args(std::move(w));
        kov_info_t *info = kov_graph_v(args.argc(), args.argv());
        ASSERT_NE(info, nullptr) << kov_get_error();
        for (kov_info_t *i = info; i != nullptr; i = i->next) {
            const std::string k = i->key;
            if (i->type == KOV_INFO_CNT) p->keys[k] = std::to_string(i->value.cnt);
            if (i->type == KOV_INFO_VAL) p->keys[k] = std::to_string(i->value.val);
            if (i->type == KOV_INFO_STR) p->keys[k] = i->value.str;
            if (k.rfind("legend[", 0) == 0) p->legends.push_back(i->value.str);
            if (i->type == KOV_INFO_BLO)
                p->blob.assign(reinterpret_cast<const char *>(i->value.blob.ptr),
                               i->value.blob.size);
        }
        kov_info_free(info);
        if (p->blob.compare(1, 3, "PNG") != 0) return; /* a vector format */
        std::string rest = p->blob;
        p->surface = cairo_image_surface_create_from_png_stream(read_blob, &rest);
        ASSERT_EQ(cairo_surface_status(p->surface), CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(cairo_image_surface_get_width(p->surface), p->key("image_width"));
        EXPECT_EQ(cairo_image_surface_get_height(p->surface), p->key("image_height"));
    }

    std::string def(const std::string &vname = "a") const {
        return "DEF:" + vname + "=" + file + ":v:AVERAGE";
    }

    kovtest::TempDir dir;
    std::string file;
};

/* Rigid 0..100 axis on 100 rows, no grid lines over the data. */
const std::vector<std::string> kPlain = {"-l", "0", "-u", "100", "-r", "-x", "none", "-y", "none"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Pixels, ImagePartsTakeTheirColours) {
    Picture p;
    draw(&p, with({def(), "LINE:a#0000ff", "--color", "CANVAS#102030", "--color", "BACK#405060",
                   "--color", "SHADEA#708090", "--color", "SHADEB#a0b0c0", "--color", "AXIS#d0e0f0",
                   "--color", "ARROW#112233"},
                  kPlain));
    const long gl = p.key("graph_left"), gt = p.key("graph_top");
    const long gb = gt + p.key("graph_height"), iw = p.key("image_width"),
               ih = p.key("image_height");
    const struct {
        long x, y;
        unsigned rgb;
        const char *what;
    } cases[] = {
        {gl + 5, gt + 5, 0x102030, "canvas"},
        {gl + 200, gb - 1, 0x102030, "canvas above the axis"},
        {4, ih / 2, 0x405060, "back, inside the border"},
        {iw / 2, ih - 4, 0x405060, "back below the labels"},
        {iw / 2, 0, 0x708090, "top border"},
        {0, ih / 2, 0x708090, "left border"},
        {iw / 2, ih - 1, 0xa0b0c0, "bottom border"},
        {iw - 1, ih / 2, 0xa0b0c0, "right border"},
        {gl + 100, gb, 0xd0e0f0, "x axis below the graph"},
        {gl - 1, gt + 50, 0xd0e0f0, "y axis left of the graph"},
        {gl + 288 + 2, gb, 0x112233, "x arrow past the axis end"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(p.pixel(c.x, c.y), c.rgb) << c.what << " at " << c.x << "," << c.y;
}

TEST_F(Pixels, TranslucentBackgroundKeepsItsAlpha) {
    /* a half-transparent background makes an RGBA image whose colours are
     * not premultiplied twice: the decoded (premultiplied) pixel is half red */
    Picture p;
    draw(&p, with({def(), "LINE:a#0000ff", "--color", "BACK#ff000080", "--border", "0"}, kPlain));
    const unsigned char *data = cairo_image_surface_get_data(p.surface);
    uint32_t v;
    std::memcpy(&v, data + 2 * cairo_image_surface_get_stride(p.surface) + 2 * 4, 4);
    EXPECT_EQ(v >> 24, 0x80u);
    EXPECT_NEAR(static_cast<double>((v >> 16) & 0xff), 0x80, 1);
    EXPECT_EQ(v & 0xffffu, 0u);
    EXPECT_EQ(p.at(10, 20), 0x0000ffu); /* the opaque line stays as it was */
}

TEST_F(Pixels, LinesAreasStacksAndGaps) {
    const unsigned canvas = 0xffffff, red = 0xff0000, green = 0x00ff00, blue = 0x0000ff;
    struct Check {
        long column;
        double value;
        unsigned rgb;
    };
    const struct {
        const char *what;
        std::vector<std::string> words;
        std::vector<Check> checks;
    } cases[] = {
        {"a line in the rows of its values, broken where unknown",
         {def(), "LINE1:a#ff0000"},
         {{10, 20, red},
          {90, 20, red},
          {10, 22, canvas},
          {10, 18, canvas},
          {200, 60, red},
          {200, 62, canvas},
          {120, 20, canvas},
          {120, 60, canvas}}},
        {"an area filled from zero up to its values, empty where unknown",
         {def(), "AREA:a#ff0000"},
         {{10, 19, red},
          {10, 1, red},
          {10, 21, canvas},
          {200, 59, red},
          {200, 30, red},
          {200, 61, canvas},
          {120, 10, canvas}}},
        {"a stacked area on top of the first, with the same gap",
         {def(), "CDEF:b=a,2,/", "AREA:a#ff0000", "AREA:b#00ff00::STACK"},
         {{10, 10, red},
          {10, 25, green},
          {10, 31, canvas},
          {200, 50, red},
          {200, 80, green},
          {200, 91, canvas},
          {120, 5, canvas},
          {120, 50, canvas}}},
        {"a line drawn over an area, a wide line covering its neighbour rows",
         {def(), "AREA:a#ff0000", "LINE3:a#0000ff"},
         {{10, 20, blue}, {10, 21, blue}, {10, 19, blue}, {10, 15, red}, {10, 23, canvas}}},
        {"unknown columns shaded over the whole height, the rest untouched",
         {def(), "CDEF:u=a,UN,INF,UNKN,IF", "AREA:u#00ff00", "LINE1:a#ff0000"},
         {{120, 99, green}, {120, 1, green}, {10, 99, canvas}, {10, 20, red}}},
        {"a dashed line: on and off stretches along its row",
         {def(), "LINE1:a#ff0000::dashes=4"},
         {{1, 20, red}, {2, 20, red}, {5, 20, canvas}, {6, 20, canvas}, {9, 20, red}}},
    };
    for (const auto &c : cases) {
        Picture p;
        draw(&p, with(c.words, kPlain));
        if (p.surface == nullptr) return;
        for (const Check &k : c.checks)
            EXPECT_EQ(p.at(k.column, k.value), k.rgb)
                << c.what << ": column " << k.column << " value " << k.value;
    }
}

TEST_F(Pixels, AutoscaledRangeIgnoresInfinitiesAndPlacesGridLines) {
    /* -A keeps the data bounds, so 20 and 60 are the axis ends; the INF
     * shading of the gap does not widen them */
    Picture p;
    draw(&p, {def(), "CDEF:u=a,UN,INF,UNKN,IF", "AREA:u#00ff00", "LINE1:a#ff0000", "-A", "-x",
              "none", "-y", "none"});
    EXPECT_EQ(p.value("value_min"), 20);
    EXPECT_EQ(p.value("value_max"), 60);
    EXPECT_EQ(p.at(120, 40), 0x00ff00u);
    EXPECT_EQ(p.pixel(p.key("graph_left") + 200, p.key("graph_top")), 0xff0000u);

    /* the default grid over 0..100: major lines in MGRID every 20 units */
    Picture g;
    draw(&g, {def(), "LINE1:a#ff0000", "-l", "0", "-u", "100", "-r", "-x", "none", "--color",
              "MGRID#00ff00", "--color", "GRID#0000ff"});
    long major = 0, minor = 0;
    for (double v = 0; v < 100; v += 5) {
        /* the dotted lines cover every other pixel: look at two neighbours */
        const unsigned a = g.at(30, v), b = g.at(31, v);
        if (a == 0x00ff00u || b == 0x00ff00u) ++major;
        if (a == 0x0000ffu || b == 0x0000ffu) ++minor;
    }
    EXPECT_EQ(major, 4);  /* 20, 40, 60, 80 */
    EXPECT_EQ(minor, 15); /* the other multiples of 5 above 0 */
}

TEST_F(Pixels, SvgIsWellFormedAndHoldsItsTexts) {
    Picture p;
    draw(&p, {def(), "VDEF:m=a,MAXIMUM", "LINE:a#ff0000:load <in> & out", "GPRINT:m:max %.0lf",
              "COMMENT:\\tnote", "-a", "SVG", "-t", "Title", "-v", "units"});
    xmlDocPtr doc = xmlReadMemory(p.blob.data(), static_cast<int>(p.blob.size()), "g.svg", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ASSERT_NE(doc, nullptr) << "the SVG does not parse";
    xmlNodePtr root = xmlDocGetRootElement(doc);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(root->name), "svg");
    xmlChar *all = xmlNodeGetContent(root);
    const std::string content = reinterpret_cast<const char *>(all);
    xmlFree(all);
    xmlFreeDoc(doc);
    for (const char *text : {"Title", "units", "load <in> & out", "max 60", "note", "00:00"})
        EXPECT_NE(content.find(text), std::string::npos) << text;
    EXPECT_EQ(p.legends, (std::vector<std::string>{"load <in> & out", "max 60", "\tnote"}));
}

TEST_F(Pixels, PrintTextsOfEveryVdefFunction) {
    /* five rows 1, 2, 3, 4, unknown; the graph covers exactly these */
    const std::string five = dir.path("five.kov");
    const time_t first = LU - 1200;
    write_series_file(five, 300, {{"AVERAGE", 10, 1}}, [&](const kovtest::RraSpec &, time_t t) {
        return t >= first && t < LU ? static_cast<double>((t - first) / 300 + 1) : NAN;
    });
    const std::string empty = dir.path("empty.kov");
    write_series_file(empty, 300, {{"AVERAGE", 10, 1}},
                      [](const kovtest::RraSpec &, time_t) { return NAN; });
    const struct {
        const char *vdef, *format, *expected;
    } cases[] = {
        {"AVERAGE", "%6.2lf", "  2.50"}, {"MAXIMUM", "%.0lf", "4"},
        {"MINIMUM", "%.0lf", "1"},       {"FIRST", "%.0lf", "1"},
        {"LAST", "%.0lf", "4"},          {"TOTAL", "%.1lf %s", "3.0 k"},
        {"STDEV", "%.4lf", "1.1180"},    {"50,PERCENT", "%.0lf", "2"},
        {"50,PERCENTNAN", "%.0lf", "2"}, {"100,PERCENT", "%.0lf", "4"},
        {"LSLSLOPE", "%.3lf", "1.000"},  {"LSLINT", "%.3lf", "0.000"},
        {"LSLCORREL", "%.3lf", "1.000"},
    };
    std::vector<std::string> w = {"graph",
                                  "-",
                                  "-s",
                                  num(LU - 1500),
                                  "-e",
                                  num(LU),
                                  "DEF:f=" + five + ":v:AVERAGE",
                                  "DEF:e=" + empty + ":v:AVERAGE",
                                  "LINE:f#ff0000"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string n = std::to_string(i);
        w.push_back("VDEF:f" + n + "=f," + cases[i].vdef);
        w.push_back("VDEF:e" + n + "=e," + cases[i].vdef);
        w.push_back("PRINT:f" + n + ":" + cases[i].format);
        w.push_back("PRINT:e" + n + ":%6.2lf");
        w.push_back("GPRINT:f" + n + ":" + cases[i].format);
    }
    /* the times of the extremes */
    w.push_back("PRINT:f1:%s:strftime");
    w.push_back("PRINT:f2:%s:strftime");
    w.push_back("PRINT:f0:%s:strftime");
    kovtest::Argv args(std::move(w));
    char **prdata = nullptr;
    int xs = 0, ys = 0;
    double lo = 0, hi = 0;
    FILE *sink = tmpfile();
    ASSERT_NE(sink, nullptr);
    ASSERT_EQ(kov_graph(args.argc(), args.argv(), &prdata, &xs, &ys, sink, &lo, &hi), 0)
        << kov_get_error();
    fclose(sink);
    std::vector<std::string> lines;
    for (char **l = prdata; l != nullptr && *l != nullptr; ++l) {
        lines.push_back(*l);
        kov_freemem(*l);
    }
    kov_freemem(prdata);
    ASSERT_EQ(lines.size(), 2 * std::size(cases) + 3);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(lines[2 * i], cases[i].expected) << cases[i].vdef;
        EXPECT_EQ(lines[2 * i + 1], "   nan") << cases[i].vdef << " of nothing";
    }
    const size_t t = 2 * std::size(cases);
    EXPECT_EQ(lines[t], num(LU - 300));  /* the fourth position holds the maximum */
    EXPECT_EQ(lines[t + 1], num(first)); /* the first the minimum */
    EXPECT_EQ(lines[t + 2], "unknown");  /* an average has no time */

    /* the GPRINTs are the legend items, with the same texts */
    kov_info_t *info = kov_graph_v(args.argc(), args.argv());
    ASSERT_NE(info, nullptr) << kov_get_error();
    std::vector<std::string> legends;
    for (kov_info_t *i = info; i != nullptr; i = i->next)
        if (std::strncmp(i->key, "legend[", 7) == 0) legends.push_back(i->value.str);
    kov_info_free(info);
    ASSERT_EQ(legends.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(legends[i], cases[i].expected);
}

} // namespace

/* True when the pixel is text ink (dark), not one of the light image
 * colours. */
bool ink(unsigned rgb) {
    return ((rgb >> 16) & 0xff) < 0x90 && ((rgb >> 8) & 0xff) < 0x90 && (rgb & 0xff) < 0x90;
}

/* Ink pixels inside the rectangle [x0, x1) x [y0, y1). */
int ink_in(const Picture &p, long x0, long x1, long y0, long y1) {
    int n = 0;
    for (long y = std::max(0L, y0); y < std::min(y1, p.key("image_height")); ++y)
        for (long x = std::max(0L, x0); x < std::min(x1, p.key("image_width")); ++x)
            n += ink(p.pixel(x, y));
    return n;
}

TEST_F(Pixels, WideNegativeLabelsWidenTheirColumnAndKeepTheirSigns) {
    /* -126.4 k .. -124.6 k: labels such as "-126.0 k" are wider than the
     * six characters the column holds */
    const std::vector<std::string> elems = {def(), "CDEF:n=a,20,-,45,*,-126400,+", "LINE:n#0000ff"};
    struct Case {
        std::vector<std::string> options;
        long image_width; /* 0: grows with the column */
    } cases[] = {
        {{}, 0}, {{"--full-size-mode", "-w", "300", "-h", "160"}, 300}, {{"-v", "bytes"}, 0}};
    for (const Case &c : cases) {
        Picture p;
        draw(&p, with(elems, c.options));
        const long gl = p.key("graph_left"), gw = p.key("graph_width");
        const long gt = p.key("graph_top"), gh = p.key("graph_height");
        SCOPED_TRACE(::testing::PrintToString(c.options));
        EXPECT_GT(gl, c.options.size() == 2 ? 64 : 46);
        if (c.image_width == 0)
            EXPECT_EQ(p.key("image_width"), gl + 288 + 6 + 6 + 2);
        else
            EXPECT_EQ(p.key("image_width"), c.image_width);
        EXPECT_EQ(gl + gw + 6 + 6 + 2, p.key("image_width"));
        /* no label text in the border or padding; the minus signs are drawn
         * left of the digits, inside the column */
        EXPECT_EQ(ink_in(p, 0, 8, gt - 8, gt + gh + 8), 0);
        const long lx = c.options.size() == 2 ? 8 + 18 : 8;
        EXPECT_GT(ink_in(p, lx, lx + 8, gt - 8, gt + gh + 8), 0);
    }
}

TEST_F(Pixels, LongTextsEndInAnEllipsisInsideTheImage) {
    const std::string lng(120, 'W');
    Picture p;
    draw(&p, with({def(), "LINE:a#0000ff", "-t", lng, "-W", lng, "-v", lng}, kPlain));
    const long iw = p.key("image_width"), ih = p.key("image_height");
    const long gt = p.key("graph_top"), gh = p.key("graph_height");
    /* title rows and watermark rows: nothing in the border and padding, but
     * the text reaches close to both sides */
    const long title_top = 2 + 6, title_bottom = title_top + 17;
    EXPECT_EQ(ink_in(p, 0, 8, title_top, title_bottom), 0);
    EXPECT_EQ(ink_in(p, iw - 8, iw, title_top, title_bottom), 0);
    EXPECT_GT(ink_in(p, iw - 30, iw - 8, title_top, title_bottom), 0);
    EXPECT_GT(ink_in(p, 8, 30, title_top, title_bottom), 0);
    EXPECT_EQ(ink_in(p, 0, 8, ih - 20, ih), 0);
    EXPECT_EQ(ink_in(p, iw - 8, iw, ih - 20, ih), 0);
    /* the vertical label stays beside the graph: not over the title nor
     * down into the time labels and legend */
    EXPECT_GT(ink_in(p, 8, 8 + 14, gt, gt + gh), 0);
    EXPECT_EQ(ink_in(p, 8, 8 + 14, title_bottom, gt - 6), 0);
    EXPECT_EQ(ink_in(p, 8, 8 + 14, gt + gh + 7, gt + gh + 17), 0);
}
