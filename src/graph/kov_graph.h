/*
 * kov_graph.h: the records shared by the two halves of the graph and export
 * engine, and the entry points between them.  Internal to the library.
 *
 * The parsing and data half (kov_graph_args, kov_graph_data,
 * kov_graph_format, kov_xport) fills a gr_image_t from an argument vector,
 * fetches and computes every series and value, and formats the PRINT and
 * GPRINT texts.  The drawing half (kov_graph and the steps of
 * kov_graph_steps.h, drawing through kov_graph_draw) takes the filled
 * record, works out the value range, grids, layout and legend, draws the
 * image and hands out the results.  The drawing half keeps its own
 * state in the marked block of gr_image_t.
 *
 * A call sequence for graph:
 *     gr_image_t im;
 *     gr_parse_args(&im, argc, argv, false);   options and elements
 *     (drawing half sets im.graph_width in full-size mode)
 *     gr_compute_data(&im);                    series, values, columns
 *     gr_print_texts(&im);                     PRINT and GPRINT texts
 *     ... range, grids, layout, drawing ...
 *     gr_imginfo_text(&im, width, height, &line);
 * and for xport: gr_parse_args(.., true), gr_compute_data; the export
 * table is then in im.xport_*.
 */
#ifndef KOV_GRAPH_H
#define KOV_GRAPH_H

#include <ctime>
#include <string>
#include <vector>

#include "kov.h"
#include "kov_internal.h"
#include "kov_rpncalc.h"

/* ---- element kinds and their parts ------------------------------------- */

enum gr_type_t {
    GF_DEF,
    GF_CDEF,
    GF_VDEF,
    GF_SHIFT,
    GF_LINE, /* also STACK elements that follow a LINE */
    GF_AREA, /* also STACK elements that follow an AREA */
    GF_TICK,
    GF_HRULE,
    GF_VRULE,
    GF_PRINT,
    GF_GPRINT,
    GF_COMMENT,
    GF_TEXTALIGN,
    GF_XPORT
};

/* VDEF functions. */
enum gr_vdef_fn_t {
    VDEF_MAXIMUM,
    VDEF_MINIMUM,
    VDEF_AVERAGE,
    VDEF_STDEV,
    VDEF_LAST,
    VDEF_FIRST,
    VDEF_TOTAL,
    VDEF_PERCENT,
    VDEF_PERCENTNAN,
    VDEF_LSLSLOPE,
    VDEF_LSLINT,
    VDEF_LSLCORREL
};

/* Legend line alignment (TEXTALIGN and the line-ending escapes). */
enum gr_align_t { GR_ALIGN_LEFT, GR_ALIGN_RIGHT, GR_ALIGN_CENTER, GR_ALIGN_JUSTIFIED };

/* A colour, each part 0..1. */
struct gr_color_t {
    double red = 0, green = 0, blue = 0, alpha = 1;
};

/* Colour tags of -c, in this order. */
enum gr_color_tag_t {
    GR_COLOR_BACK,
    GR_COLOR_CANVAS,
    GR_COLOR_SHADEA,
    GR_COLOR_SHADEB,
    GR_COLOR_GRID,
    GR_COLOR_MGRID,
    GR_COLOR_FONT,
    GR_COLOR_AXIS,
    GR_COLOR_FRAME,
    GR_COLOR_ARROW,
    GR_COLOR_COUNT
};

/* Font tags of -n, in this order. */
enum gr_font_tag_t {
    GR_FONT_DEFAULT,
    GR_FONT_TITLE,
    GR_FONT_AXIS,
    GR_FONT_UNIT,
    GR_FONT_LEGEND,
    GR_FONT_WATERMARK,
    GR_FONT_COUNT
};

/* A resolved font: size in points and a pango font description. */
struct gr_font_t {
    double size = 8;
    std::string name = "DejaVu Sans Mono";
};

/* The export document forms of --format. */
enum gr_xport_format_t { GR_XPORT_XML, GR_XPORT_JSON, GR_XPORT_CSV };
/* "xml", "json", "csv". */
const char *gr_xport_format_name(gr_xport_format_t f);

enum gr_imgformat_t { GR_IMG_PNG, GR_IMG_SVG, GR_IMG_PDF, GR_IMG_EPS };
enum gr_font_render_t { GR_FONT_RENDER_NORMAL, GR_FONT_RENDER_LIGHT, GR_FONT_RENDER_MONO };
enum gr_grid_mode_t { GR_GRID_AUTO, GR_GRID_CUSTOM, GR_GRID_NONE };

/* Time units of the x grid. */
enum gr_tmt_t { TMT_SECOND, TMT_MINUTE, TMT_HOUR, TMT_DAY, TMT_WEEK, TMT_MONTH, TMT_YEAR };

/* A custom x grid (-x), counts >= 1, label_precis >= 0. */
struct gr_xgrid_t {
    gr_tmt_t minor_unit = TMT_HOUR;
    long minor_count = 1;
    gr_tmt_t major_unit = TMT_HOUR;
    long major_count = 1;
    gr_tmt_t label_unit = TMT_HOUR;
    long label_count = 1;
    long label_precis = 0;
    std::string label_format;
};

/* ---- series ------------------------------------------------------------ */

/*
 * A series: value i covers (start + i*step, start + (i+1)*step] and carries
 * the time label start + (i+1)*step.  cf is the consolidation used when the
 * series is reduced into columns or export rows (CF_AVERAGE, CF_MINIMUM,
 * CF_MAXIMUM or CF_LAST).
 */
struct gr_series_t {
    time_t start = 0;
    unsigned long step = 1;
    std::vector<double> values;
    int cf = CF_AVERAGE;
};

/* The value of a series at time t (unknown outside it). */
double gr_series_at(const gr_series_t &s, time_t t);

/* ---- elements ---------------------------------------------------------- */

struct gr_elem_t {
    gr_type_t type = GF_COMMENT;
    std::string word;  /* the whole element word, for messages */
    std::string vname; /* DEF, CDEF, VDEF; "" for an implicit VDEF */

    /* DEF */
    std::string file;
    std::string ds_name;
    int cf = CF_AVERAGE;
    unsigned long def_step = 0; /* :step=, 0 when absent */
    std::string def_start, def_end;
    bool has_def_start = false, has_def_end = false;
    int reduce_cf = -1; /* :reduce=, -1 when absent */
    std::string def_daemon;
    bool has_def_daemon = false;
    time_t win_start = 0, win_end = 0; /* the resolved window, before SHIFT */
    long long shift = 0;               /* sum of the SHIFTs of this DEF */
    time_t last_update = 0;

    /* CDEF: the expression text and its parsed nodes (ended by RPN_END). */
    std::string rpn;
    kov::malloc_ptr<rpn_node_t> nodes;

    /* VDEF: the source series element, the function, the percentile. */
    long vdef_source = -1;
    gr_vdef_fn_t vdef_fn = VDEF_AVERAGE;
    double percentile = 0;

    /* DEF and CDEF: index into gr_image_t::series after gr_compute_data. */
    long series = -1;
    /* VDEF results (also the HRULE value / VRULE time after evaluation). */
    double value = 0;
    time_t time = 0;
    bool time_known = false;

    /* SHIFT, LINE, AREA, TICK, PRINT, GPRINT, XPORT: the element referred
     * to (series or VDEF); HRULE, VRULE: the VDEF, or -1 for a number. */
    long ref = -1;

    /* Drawing */
    bool has_color = false;
    gr_color_t color;
    std::string legend; /* LINE, AREA, TICK, rules, COMMENT, XPORT */
    bool stack = false;
    double width = 1;           /* LINE */
    std::vector<double> dashes; /* on, off, ...; empty: solid */
    double dash_offset = 0;
    double fraction = 0.1;                 /* TICK */
    gr_align_t align = GR_ALIGN_JUSTIFIED; /* TEXTALIGN */

    /* PRINT, GPRINT: the format and, after gr_print_texts, the text. */
    std::string format;
    bool strftime_format = false;
    std::string text;

    /* LINE, AREA, TICK after gr_compute_data (graph only): the value of
     * each pixel column, and for LINE and AREA the stacked top. */
    std::vector<double> columns;
    std::vector<double> tops;
};

/* ---- the image record -------------------------------------------------- */

struct gr_image_t {
    bool xport = false;

    /* Time range */
    std::string start_text = "end-1d", end_text = "now";
    time_t start = 0, end = 0; /* resolved */
    unsigned long step = 0;    /* -S / --step, 0 when absent */

    /* Size and mode */
    long width = 400, height = 100;
    bool full_size_mode = false;
    bool only_graph = false;
    double zoom = 1;
    long border = 2;

    /* Texts */
    std::string title, vertical_label, watermark;
    bool has_title = false, has_vertical_label = false, has_watermark = false;

    /* Y axis */
    bool has_upper = false, has_lower = false;
    double upper_limit = 0, lower_limit = 0;
    bool rigid = false, alt_autoscale = false, alt_autoscale_max = false;
    bool logarithmic = false;
    bool has_units_exponent = false;
    int units_exponent = 0;
    int units_length = 6;
    int base = 1000; /* --base: 1000 (SI prefixes) or 1024 (binary prefixes) */
    gr_grid_mode_t ygrid_mode = GR_GRID_AUTO;
    double ygrid_step = 0;
    long ygrid_factor = 0;
    bool alt_ygrid = false;

    /* X axis */
    gr_grid_mode_t xgrid_mode = GR_GRID_AUTO;
    gr_xgrid_t xgrid;

    /* Right axis */
    bool has_right_axis = false;
    double right_scale = 1, right_shift = 0;
    bool has_right_axis_label = false;
    std::string right_axis_label;
    bool has_right_axis_format = false;
    std::string right_axis_format;

    /* Legend and text */
    bool no_legend = false, force_rules_legend = false;
    gr_font_t fonts[GR_FONT_COUNT]; /* resolved with the defaults */
    gr_font_render_t font_render_mode = GR_FONT_RENDER_NORMAL;
    double font_smoothing_threshold = 0;
    bool graph_render_mono = false;
    bool no_gridfit = false, slope_mode = false, pango_markup = false;
    long tabwidth = 40;
    gr_color_t colors[GR_COLOR_COUNT]; /* defaults filled by gr_parse_args */

    /* Output */
    gr_imgformat_t imgformat = GR_IMG_PNG;
    bool has_imginfo = false;
    std::string imginfo;
    bool lazy = false;
    std::string image_name; /* graph: the first operand */

    /* Daemon */
    bool has_daemon = false;
    std::string daemon;

    /* Export */
    unsigned long maxrows = 400;
    gr_xport_format_t xport_format = GR_XPORT_XML; /* --format */
    bool enumds = false;                           /* --enumds */

    /* Elements in word order and the series of DEF and CDEF elements. */
    std::vector<gr_elem_t> elems;
    std::vector<gr_series_t> series;

    /* ---- results of gr_compute_data ---- */
    /* Graph: the graph-area width the columns were made for (set by the
     * drawing half before gr_compute_data in full-size mode; 0 means
     * width). */
    long graph_width = 0;
    /* The latest last-update time of all DEF files (for --lazy). */
    time_t last_update_max = 0;
    /* Export: a_x, b_x, S_x, the rows and the table rows x columns. */
    time_t xport_start = 0, xport_end = 0;
    unsigned long xport_step = 0, xport_rows = 0;
    std::vector<double> xport_data;
    std::vector<long> xport_cols; /* the XPORT elements in order */

    /* ---- results of gr_print_texts ---- */
    std::vector<std::string> prints; /* PRINT texts in word order */

    /* ---- drawing state (owned by the drawing half) ---- */
    /* Fields for the value range, grids, layout and legend go here. */
    /* ---- end of drawing state ---- */

    gr_image_t();
};

/* ---- entry points ------------------------------------------------------ */

/*
 * Scans argv (argv[0] skipped) into *im: the graph options (xport false:
 * the first operand is the image file name) or the export options (xport
 * true), then every element in word order, then resolves the time range.
 * Returns 0, or -1 with the message set.
 */
int gr_parse_args(gr_image_t *im, int argc, char **argv, bool xport);

/* Parses one element word into im->elems (checks names and references
 * against the elements before it; kov_graph_elements.cpp).  0, or -1 with
 * the message set. */
int gr_parse_element(gr_image_t *im, const char *word);

/*
 * The data engine: fetches every DEF (flushing the daemon first), reduces
 * and shifts it, evaluates CDEFs and VDEFs in word order, the HRULE and
 * VRULE values, then for graph the pixel columns and stacked tops of LINE,
 * AREA and TICK elements (for im->graph_width, or im->width when that is
 * 0) and for xport the export table.  0, or -1 with the message set.
 */
int gr_compute_data(gr_image_t *im);

/* A VDEF function over a series: the value and, for MAXIMUM, MINIMUM,
 * FIRST and LAST, the time label of the position it came from. */
void gr_vdef_compute(const gr_series_t &s, gr_vdef_fn_t fn, double percentile, double *value,
                     time_t *time, bool *time_known);

/* Formats the PRINT and GPRINT texts (elem.text; PRINT texts also into
 * im->prints).  0, or -1 with the message set. */
int gr_print_texts(gr_image_t *im);

/* The --imginfo line for an image of the given size (zoomed).  0, or -1
 * with the message set. */
int gr_imginfo_text(const gr_image_t *im, long width, long height, std::string *out);

/* Releases what *im holds (the record itself belongs to the caller). */
void gr_image_free(gr_image_t *im);

/* ---- value parsers (kov_graph_args.cpp) -------------------------------- */

/* An integer: optional sign and decimal digits, the whole word, within
 * [lo, hi]. */
bool gr_parse_integer(const char *text, long long lo, long long hi, long long *out);
/* A finite decimal or exponent number, the whole word, read with the C
 * conventions; hexadecimal forms and spellings of infinity and NaN are
 * refused. */
bool gr_parse_number(const char *text, double *out);
/* "#" and 6 or 8 hexadecimal digits: red, green, blue, optional alpha. */
bool gr_parse_color(const char *text, gr_color_t *out);
/* Splits text at every occurrence of sep, at most max_parts parts (the last
 * takes the rest). */
std::vector<std::string> gr_split(const std::string &text, char sep, size_t max_parts);

/* ---- format texts (kov_graph_format.cpp) ------------------------------- */

/*
 * Checks a value format: literal text, "%%", exactly one number conversion
 * and, when allow_unit, at most one "%s" or "%S".  True when acceptable.
 */
bool gr_check_value_format(const std::string &fmt, bool allow_unit);

/*
 * Fills a checked value format with value, one conversion at a time.
 * *unit_exponent carries the "%S" exponent across the calls that share a
 * unit; start it at GR_NO_EXPONENT.  Returns false (nothing stored) when the
 * format does not pass the check.
 */
constexpr int GR_NO_EXPONENT = 1000;
bool gr_format_value(const std::string &fmt, double value, int *unit_exponent, std::string *out,
                     int base = 1000);

/* Checks an image-info format: "%s" first, then up to two integers. */
bool gr_check_imginfo_format(const std::string &fmt);

/*
 * Unit exponents are multiples of 3 in -18..18 and stand for
 * base^(exponent/3): 10^e with base 1000, 1024^(e/3) with base 1024 (which
 * has no prefixes below 1, so its exponents are never negative).
 *
 * The exponent of x: the one with 1 <= |x| / scale < base; 0 for 0,
 * unknown or infinite x (and for |x| < 1 with base 1024).
 */
int gr_value_exponent(double x, int base = 1000);
/* base^(exponent/3). */
double gr_exponent_scale(int exponent, int base = 1000);
/* The prefix of an exponent: "k", "M", "" .. or, with base 1024, "Ki",
 * "Mi", "Gi" .. */
const char *gr_si_prefix(int exponent, int base = 1000);

#endif
