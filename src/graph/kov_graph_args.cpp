/*
 * kov_graph_args.cpp: reading the argument vector of graph and xport into
 * a gr_image_t: the option tables with a handler per option (the scanner's
 * long-option table and short-option string are made from them), the value
 * parsers (integers, numbers, colours, grids, fonts), and the resolution
 * of the time range and of each DEF's own window.  The elements are read
 * by kov_graph_elements.cpp.
 *
 * Options may stand anywhere among the elements; all options are read
 * first, then the elements in word order, then the times.
 */
#include "graph/kov_graph.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <strings.h>

#include "kov_ops.h"

namespace {

/* ---- value parsers ------------------------------------------------------ */

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char *const color_tags[GR_COLOR_COUNT] = {"BACK",  "CANVAS", "SHADEA", "SHADEB", "GRID",
                                                "MGRID", "FONT",   "AXIS",   "FRAME",  "ARROW"};
const char *const default_colors[GR_COLOR_COUNT] = {"#f0f0f0",   "#ffffff",   "#e6e6e6", "#9a9a9a",
                                                    "#a0a0a080", "#e05050a0", "#000000", "#303030",
                                                    "#303030",   "#c00000"};
const char *const font_tags[GR_FONT_COUNT] = {"DEFAULT", "TITLE",  "AXIS",
                                              "UNIT",    "LEGEND", "WATERMARK"};
const double default_font_sizes[GR_FONT_COUNT] = {8, 10, 7, 8, 8, 6};

bool parse_tmt(const std::string &word, gr_tmt_t *out) {
    static const char *const units[] = {"SECOND", "MINUTE", "HOUR", "DAY", "WEEK", "MONTH", "YEAR"};
    for (int i = 0; i < 7; ++i)
        if (word == units[i]) {
            *out = static_cast<gr_tmt_t>(i);
            return true;
        }
    return false;
}

/* -x GTM:GST:MTM:MST:LTM:LST:LPR:LFM */
bool parse_xgrid(const char *text, gr_xgrid_t *out) {
    std::vector<std::string> f = gr_split(text, ':', 8);
    if (f.size() != 8 || f[7].empty()) return false;
    gr_xgrid_t g;
    long long counts[4];
    if (!parse_tmt(f[0], &g.minor_unit) || !parse_tmt(f[2], &g.major_unit) ||
        !parse_tmt(f[4], &g.label_unit))
        return false;
    if (!gr_parse_integer(f[1].c_str(), 1, INT_MAX, &counts[0]) ||
        !gr_parse_integer(f[3].c_str(), 1, INT_MAX, &counts[1]) ||
        !gr_parse_integer(f[5].c_str(), 1, INT_MAX, &counts[2]) ||
        !gr_parse_integer(f[6].c_str(), 0, INT_MAX, &counts[3]))
        return false;
    g.minor_count = static_cast<long>(counts[0]);
    g.major_count = static_cast<long>(counts[1]);
    g.label_count = static_cast<long>(counts[2]);
    g.label_precis = static_cast<long>(counts[3]);
    g.label_format = f[7];
    *out = g;
    return true;
}

/* ---- options ------------------------------------------------------------ */

/* Font settings as given by -n, before the defaults are applied. */
struct FontGiven {
    double size = 0;
    std::string name;
};

/* What an option handler stores into: the record, the -n settings (graph
 * only) and the long name of the option, for messages. */
struct OptionTarget {
    gr_image_t *im;
    FontGiven *fonts;
    const char *name;
};

bool invalid_option_value(const OptionTarget &t, const char *text) {
    kov_set_error("invalid value '%s' for --%s", text, t.name);
    return false;
}

/* Reads one integer option into *out; sets the message when it is refused. */
template <typename T>
bool integer_option(const OptionTarget &t, const char *text, long long lo, long long hi, T *out) {
    long long v = 0;
    if (!gr_parse_integer(text, lo, hi, &v)) return invalid_option_value(t, text);
    *out = static_cast<T>(v);
    return true;
}

bool number_option(const OptionTarget &t, const char *text, double *out) {
    return gr_parse_number(text, out) || invalid_option_value(t, text);
}

/* The handlers that options of one kind share, made for a field of the
 * record: a switch, a text stored as it is (and the flag that says it was
 * given), an integer within [Lo, Hi], a number (and its flag). */
template <bool gr_image_t::*Flag> bool set_flag(const OptionTarget &t, const char *) {
    t.im->*Flag = true;
    return true;
}

template <std::string gr_image_t::*Text, bool gr_image_t::*Given = nullptr>
bool set_text(const OptionTarget &t, const char *arg) {
    t.im->*Text = arg;
    if constexpr (Given != nullptr) t.im->*Given = true;
    return true;
}

template <auto Field, long long Lo, long long Hi>
bool set_integer(const OptionTarget &t, const char *arg) {
    return integer_option(t, arg, Lo, Hi, &(t.im->*Field));
}

template <double gr_image_t::*Value, bool gr_image_t::*Given>
bool set_number(const OptionTarget &t, const char *arg) {
    t.im->*Given = true;
    return number_option(t, arg, &(t.im->*Value));
}

/* A format text (--right-axis-format, --imginfo): refused unless Check
 * passes it, else stored with its flag. */
template <std::string gr_image_t::*Text, bool gr_image_t::*Given,
          bool (*Check)(const std::string &format)>
bool set_format(const OptionTarget &t, const char *arg) {
    if (!Check(arg)) {
        kov_set_error("invalid format '%s' for --%s", arg, t.name);
        return false;
    }
    return set_text<Text, Given>(t, arg);
}

/* --right-axis-format: one number conversion, no unit. */
bool axis_format_ok(const std::string &format) {
    return gr_check_value_format(format, false);
}

/* -X: a multiple of 3 in -18..18. */
bool units_exponent_option(const OptionTarget &t, const char *arg) {
    int e = 0;
    if (!integer_option(t, arg, -18, 18, &e)) return false;
    if (e % 3 != 0) return invalid_option_value(t, arg);
    t.im->units_exponent = e;
    t.im->has_units_exponent = true;
    return true;
}

/* -b: 1000 or 1024. */
bool base_option(const OptionTarget &t, const char *arg) {
    if (!integer_option(t, arg, 1000, 1024, &t.im->base)) return false;
    return t.im->base == 1000 || t.im->base == 1024 || invalid_option_value(t, arg);
}

/* -y none, or -y step:factor */
bool ygrid_option(const OptionTarget &t, const char *arg) {
    gr_image_t *im = t.im;
    if (std::strcmp(arg, "none") == 0) {
        im->ygrid_mode = GR_GRID_NONE;
        return true;
    }
    std::vector<std::string> f = gr_split(arg, ':', 3);
    double step = 0;
    long long factor = 0;
    if (f.size() != 2 || !gr_parse_number(f[0].c_str(), &step) || step <= 0 ||
        !gr_parse_integer(f[1].c_str(), 1, INT_MAX, &factor)) {
        kov_set_error("invalid y-grid argument '%s'", arg);
        return false;
    }
    im->ygrid_mode = GR_GRID_CUSTOM;
    im->ygrid_step = step;
    im->ygrid_factor = static_cast<long>(factor);
    return true;
}

/* -x none, or -x GTM:GST:MTM:MST:LTM:LST:LPR:LFM */
bool xgrid_option(const OptionTarget &t, const char *arg) {
    if (std::strcmp(arg, "none") == 0) {
        t.im->xgrid_mode = GR_GRID_NONE;
        return true;
    }
    if (!parse_xgrid(arg, &t.im->xgrid)) {
        kov_set_error("invalid x-grid argument '%s'", arg);
        return false;
    }
    t.im->xgrid_mode = GR_GRID_CUSTOM;
    return true;
}

/* --right-axis scale:shift */
bool right_axis_option(const OptionTarget &t, const char *arg) {
    std::vector<std::string> f = gr_split(arg, ':', 3);
    double scale = 0, shift = 0;
    if (f.size() != 2 || !gr_parse_number(f[0].c_str(), &scale) || scale == 0 ||
        !gr_parse_number(f[1].c_str(), &shift)) {
        kov_set_error("invalid right-axis argument '%s'", arg);
        return false;
    }
    t.im->has_right_axis = true;
    t.im->right_scale = scale;
    t.im->right_shift = shift;
    return true;
}

/* -n TAG:size:font */
bool font_option(const OptionTarget &t, const char *text) {
    std::vector<std::string> f = gr_split(text, ':', 3);
    if (f.size() < 2) {
        kov_set_error("invalid font argument '%s'", text);
        return false;
    }
    int tag = -1;
    for (int i = 0; i < GR_FONT_COUNT; ++i)
        if (f[0] == font_tags[i]) tag = i;
    if (tag < 0) {
        kov_set_error("unknown font tag '%s'", f[0].c_str());
        return false;
    }
    double size = 0;
    if (!f[1].empty() && (!gr_parse_number(f[1].c_str(), &size) || size < 0)) {
        kov_set_error("invalid font argument '%s'", text);
        return false;
    }
    if (size > 0) t.fonts[tag].size = size;
    if (f.size() == 3 && !f[2].empty()) t.fonts[tag].name = f[2];
    return true;
}

/* -R normal|light|mono */
bool font_render_option(const OptionTarget &t, const char *arg) {
    static const char *const modes[] = {"normal", "light", "mono"};
    for (int i = 0; i < 3; ++i)
        if (std::strcmp(arg, modes[i]) == 0) {
            t.im->font_render_mode = static_cast<gr_font_render_t>(i);
            return true;
        }
    kov_set_error("unknown font render mode '%s'", arg);
    return false;
}

/* -B: a size in points, not below 0. */
bool smoothing_threshold_option(const OptionTarget &t, const char *arg) {
    if (!number_option(t, arg, &t.im->font_smoothing_threshold)) return false;
    return t.im->font_smoothing_threshold >= 0 || invalid_option_value(t, arg);
}

/* -G normal|mono */
bool graph_render_option(const OptionTarget &t, const char *arg) {
    if (std::strcmp(arg, "normal") != 0 && std::strcmp(arg, "mono") != 0) {
        kov_set_error("unknown graph render mode '%s'", arg);
        return false;
    }
    t.im->graph_render_mono = std::strcmp(arg, "mono") == 0;
    return true;
}

/* -m: above 0, at most 100. */
bool zoom_option(const OptionTarget &t, const char *arg) {
    if (!number_option(t, arg, &t.im->zoom)) return false;
    return (t.im->zoom > 0 && t.im->zoom <= 100) || invalid_option_value(t, arg);
}

/* -c TAG#rrggbb[aa] */
bool color_option(const OptionTarget &t, const char *text) {
    const char *hash = std::strchr(text, '#');
    if (hash == nullptr) {
        kov_set_error("invalid color argument '%s'", text);
        return false;
    }
    std::string tag(text, static_cast<size_t>(hash - text));
    for (int i = 0; i < GR_COLOR_COUNT; ++i) {
        if (tag != color_tags[i]) continue;
        if (!gr_parse_color(hash, &t.im->colors[i])) {
            kov_set_error("invalid color argument '%s'", text);
            return false;
        }
        return true;
    }
    kov_set_error("unknown color tag '%s'", tag.c_str());
    return false;
}

/* -a PNG|SVG|PDF|EPS, in any case */
bool imgformat_option(const OptionTarget &t, const char *arg) {
    static const char *const names[] = {"PNG", "SVG", "PDF", "EPS"};
    for (int i = 0; i < 4; ++i)
        if (strcasecmp(arg, names[i]) == 0) {
            t.im->imgformat = static_cast<gr_imgformat_t>(i);
            return true;
        }
    kov_set_error("unknown image format '%s'", arg);
    return false;
}

/* --format xml|json|csv (xport) */
bool xport_format_option(const OptionTarget &t, const char *arg) {
    for (int f : {GR_XPORT_XML, GR_XPORT_JSON, GR_XPORT_CSV})
        if (std::strcmp(arg, gr_xport_format_name(static_cast<gr_xport_format_t>(f))) == 0) {
            t.im->xport_format = static_cast<gr_xport_format_t>(f);
            return true;
        }
    kov_set_error("unknown export format '%s'", arg);
    return false;
}

/*
 * The option tables of graph and xport, a row per option:
 *   name     the long name (unique abbreviations of it are accepted);
 *   letter   the short option, 0 for a long-only one;
 *   has_arg  no_argument or required_argument;
 *   handle   stores the option into the record; false with the message
 *            set when its argument is refused.
 * The long-option table and the short-option string of the scanner are
 * made from the rows when the library is compiled (option_table).
 */
struct OptionRow {
    const char *name;
    char letter;
    int has_arg;
    bool (*handle)(const OptionTarget &t, const char *arg);
};

using I = gr_image_t;
constexpr int kArg = required_argument, kSwitch = no_argument;

constexpr OptionRow graph_rows[] = {
    {"start", 's', kArg, set_text<&I::start_text>},
    {"end", 'e', kArg, set_text<&I::end_text>},
    {"step", 'S', kArg, set_integer<&I::step, 1, LONG_MAX>},
    {"width", 'w', kArg, set_integer<&I::width, 1, 32767>},
    {"height", 'h', kArg, set_integer<&I::height, 1, 32767>},
    {"full-size-mode", 0, kSwitch, set_flag<&I::full_size_mode>},
    {"only-graph", 'j', kSwitch, set_flag<&I::only_graph>},
    {"title", 't', kArg, set_text<&I::title, &I::has_title>},
    {"vertical-label", 'v', kArg, set_text<&I::vertical_label, &I::has_vertical_label>},
    {"watermark", 'W', kArg, set_text<&I::watermark, &I::has_watermark>},
    {"upper-limit", 'u', kArg, set_number<&I::upper_limit, &I::has_upper>},
    {"lower-limit", 'l', kArg, set_number<&I::lower_limit, &I::has_lower>},
    {"rigid", 'r', kSwitch, set_flag<&I::rigid>},
    {"alt-autoscale", 'A', kSwitch, set_flag<&I::alt_autoscale>},
    {"alt-autoscale-max", 'M', kSwitch, set_flag<&I::alt_autoscale_max>},
    {"logarithmic", 'o', kSwitch, set_flag<&I::logarithmic>},
    {"units-exponent", 'X', kArg, units_exponent_option},
    {"units-length", 'L', kArg, set_integer<&I::units_length, 1, 50>},
    {"base", 'b', kArg, base_option},
    {"y-grid", 'y', kArg, ygrid_option},
    {"alt-y-grid", 'Y', kSwitch, set_flag<&I::alt_ygrid>},
    {"x-grid", 'x', kArg, xgrid_option},
    {"right-axis", 0, kArg, right_axis_option},
    {"right-axis-label", 0, kArg, set_text<&I::right_axis_label, &I::has_right_axis_label>},
    {"right-axis-format", 0, kArg,
     set_format<&I::right_axis_format, &I::has_right_axis_format, axis_format_ok>},
    {"no-legend", 'g', kSwitch, set_flag<&I::no_legend>},
    {"force-rules-legend", 'F', kSwitch, set_flag<&I::force_rules_legend>},
    {"font", 'n', kArg, font_option},
    {"font-render-mode", 'R', kArg, font_render_option},
    {"font-smoothing-threshold", 'B', kArg, smoothing_threshold_option},
    {"graph-render-mode", 'G', kArg, graph_render_option},
    {"no-gridfit", 'N', kSwitch, set_flag<&I::no_gridfit>},
    {"slope-mode", 'E', kSwitch, set_flag<&I::slope_mode>},
    {"pango-markup", 'P', kSwitch, set_flag<&I::pango_markup>},
    {"tabwidth", 'T', kArg, set_integer<&I::tabwidth, 1, 1000>},
    {"zoom", 'm', kArg, zoom_option},
    {"color", 'c', kArg, color_option},
    {"border", 0, kArg, set_integer<&I::border, 0, 100>},
    {"imgformat", 'a', kArg, imgformat_option},
    {"imginfo", 'f', kArg, set_format<&I::imginfo, &I::has_imginfo, gr_check_imginfo_format>},
    {"lazy", 'z', kSwitch, set_flag<&I::lazy>},
    {"daemon", 0, kArg, set_text<&I::daemon, &I::has_daemon>},
};

constexpr OptionRow xport_rows[] = {
    {"start", 's', kArg, set_text<&I::start_text>},
    {"end", 'e', kArg, set_text<&I::end_text>},
    {"maxrows", 'm', kArg, set_integer<&I::maxrows, 1, 10000000>},
    {"step", 0, kArg, set_integer<&I::step, 1, LONG_MAX>},
    {"enumds", 0, kSwitch, set_flag<&I::enumds>},
    {"format", 0, kArg, xport_format_option},
    {"daemon", 0, kArg, set_text<&I::daemon, &I::has_daemon>},
};

/* The scanner's code of row i: its letter, or a code past the characters
 * for a long-only option. */
constexpr int kLongOnly = 256;
constexpr int option_code(const OptionRow &row, size_t i) {
    return row.letter != 0 ? row.letter : kLongOnly + static_cast<int>(i);
}

/* True when no two rows share a name or a letter. */
template <size_t n> constexpr bool rows_distinct(const OptionRow (&rows)[n]) {
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (std::string_view(rows[i].name) == rows[j].name ||
                (rows[i].letter != 0 && rows[i].letter == rows[j].letter))
                return false;
    return true;
}
static_assert(rows_distinct(graph_rows) && rows_distinct(xport_rows));

/* The long-option table (ended by a zero row) and the short-option string
 * of a set of rows. */
template <size_t n> struct OptionTable {
    std::array<struct option, n + 1> longopts{};
    std::array<char, 2 * n + 1> shortopts{};
};

template <size_t n> constexpr OptionTable<n> option_table(const OptionRow (&rows)[n]) {
    OptionTable<n> t;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        t.longopts[i] = {rows[i].name, rows[i].has_arg, nullptr, option_code(rows[i], i)};
        if (rows[i].letter == 0) continue;
        t.shortopts[k++] = rows[i].letter;
        if (rows[i].has_arg == required_argument) t.shortopts[k++] = ':';
    }
    return t;
}

constexpr OptionTable graph_table = option_table(graph_rows);
constexpr OptionTable xport_table = option_table(xport_rows);

/* The row of a scanner code, or null. */
const OptionRow *find_option(std::span<const OptionRow> rows, int code) {
    if (code >= kLongOnly) {
        const size_t i = static_cast<size_t>(code - kLongOnly);
        return i < rows.size() ? &rows[i] : nullptr;
    }
    for (const OptionRow &row : rows)
        if (row.letter == code) return &row;
    return nullptr;
}

/* ---- time range --------------------------------------------------------- */

/* An absolute parsed-time record of the instant t. */
kov_parsed_time_t absolute_record(time_t t) {
    kov_parsed_time_t tv;
    std::memset(&tv, 0, sizeof tv);
    tv.type = PT_ABSOLUTE;
    localtime_r(&t, &tv.tm);
    struct tm copy = tv.tm;
    tv.offset = static_cast<long long>(t) - static_cast<long long>(mktime(&copy));
    return tv;
}

/* A DEF's own window: its :start= and :end= texts, a missing one standing
 * for the graph's start or end. */
int resolve_window(const gr_image_t *im, gr_elem_t *e) {
    e->win_start = im->start;
    e->win_end = im->end;
    if (!e->has_def_start && !e->has_def_end) return 0;
    kov_parsed_time_t start_tv = absolute_record(im->start), end_tv = absolute_record(im->end);
    std::string problem;
    if (e->has_def_start)
        if (const char *err = kov_parsetime(e->def_start.c_str(), &start_tv)) problem = err;
    if (problem.empty() && e->has_def_end)
        if (const char *err = kov_parsetime(e->def_end.c_str(), &end_tv)) problem = err;
    if (problem.empty()) {
        if (kov::resolve_start_end(start_tv, end_tv, &e->win_start, &e->win_end) == 0) return 0;
        /* Setting the new message empties the buffer the old one is in. */
        problem = kov_get_error();
    }
    kov_set_error("invalid time window in '%s': %s", e->word.c_str(), problem.c_str());
    return -1;
}

} // namespace

/* ---- value parsers shared with the element parser ------------------------ */

/* An integer: optional sign and decimal digits, the whole word, within
 * [lo, hi]. */
bool gr_parse_integer(const char *text, long long lo, long long hi, long long *out) {
    const char *p = text;
    if (*p == '+' || *p == '-') ++p;
    if (*p == '\0') return false;
    for (const char *q = p; *q; ++q)
        if (*q < '0' || *q > '9') return false;
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || v < lo || v > hi) return false;
    *out = v;
    return true;
}

/* A finite decimal or exponent number, the whole word, read with the C
 * conventions; hexadecimal forms and spellings of infinity and NaN are
 * refused. */
bool gr_parse_number(const char *text, double *out) {
    if (text[0] == '\0') return false;
    for (const char *p = text; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' ||
              *p == '-'))
            return false;
    return kov::parse_real(text, out);
}

/* "#" and 6 or 8 hexadecimal digits: red, green, blue, optional alpha. */
bool gr_parse_color(const char *text, gr_color_t *out) {
    if (text[0] != '#') return false;
    size_t n = std::strlen(text + 1);
    if (n != 6 && n != 8) return false;
    int bytes[4] = {0, 0, 0, 255};
    for (size_t i = 0; i < n; i += 2) {
        int hi = hex_digit(text[1 + i]), lo = hex_digit(text[2 + i]);
        if (hi < 0 || lo < 0) return false;
        bytes[i / 2] = hi * 16 + lo;
    }
    out->red = bytes[0] / 255.0;
    out->green = bytes[1] / 255.0;
    out->blue = bytes[2] / 255.0;
    out->alpha = bytes[3] / 255.0;
    return true;
}

/* Splits text at every occurrence of sep, at most max_parts parts (the last
 * takes the rest). */
std::vector<std::string> gr_split(const std::string &text, char sep, size_t max_parts) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (parts.size() + 1 < max_parts) {
        size_t at = text.find(sep, from);
        if (at == std::string::npos) break;
        parts.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    parts.push_back(text.substr(from));
    return parts;
}

gr_image_t::gr_image_t() {
    for (int i = 0; i < GR_COLOR_COUNT; ++i)
        gr_parse_color(default_colors[i], &colors[i]);
    for (int i = 0; i < GR_FONT_COUNT; ++i)
        fonts[i].size = default_font_sizes[i];
}

double gr_series_at(const gr_series_t &s, time_t t) {
    if (s.step == 0) return DNAN;
    long long d = static_cast<long long>(t) - static_cast<long long>(s.start);
    long long st = static_cast<long long>(s.step);
    /* ceil((t - a) / s) - 1, correct for negative differences */
    long long q = d / st;
    if (d % st != 0 && d > 0) ++q;
    long long idx = q - 1;
    if (idx < 0 || idx >= static_cast<long long>(s.values.size())) return DNAN;
    return s.values[static_cast<size_t>(idx)];
}

int gr_parse_args(gr_image_t *im, int argc, char **argv, bool xport) {
    im->xport = xport;
    std::vector<const char *> operands;
    FontGiven fonts[GR_FONT_COUNT];
    {
        kov::CNumericScope numeric;
        const std::span<const OptionRow> rows =
            xport ? std::span<const OptionRow>(xport_rows) : std::span<const OptionRow>(graph_rows);
        kov::OptionScanner scan(argc, argv,
                                xport ? xport_table.shortopts.data() : graph_table.shortopts.data(),
                                xport ? xport_table.longopts.data() : graph_table.longopts.data());
        for (int opt; (opt = scan.next()) != -1;) {
            if (opt == 1) {
                operands.push_back(scan.arg());
                continue;
            }
            const OptionRow *row = find_option(rows, opt);
            if (row == nullptr) {
                scan.set_option_error(opt);
                return -1;
            }
            if (!row->handle(OptionTarget{im, fonts, row->name}, scan.arg())) return -1;
        }
    }
    /* A tag's font is its own -n, else -n DEFAULT, else the table's. */
    for (int i = 0; i < GR_FONT_COUNT; ++i) {
        if (fonts[i].size > 0)
            im->fonts[i].size = fonts[i].size;
        else if (fonts[GR_FONT_DEFAULT].size > 0)
            im->fonts[i].size = fonts[GR_FONT_DEFAULT].size;
        if (!fonts[i].name.empty())
            im->fonts[i].name = fonts[i].name;
        else if (!fonts[GR_FONT_DEFAULT].name.empty())
            im->fonts[i].name = fonts[GR_FONT_DEFAULT].name;
    }
    if (im->logarithmic &&
        ((im->has_upper && im->upper_limit <= 0) || (im->has_lower && im->lower_limit <= 0))) {
        kov_set_error("limits must be above 0 with --logarithmic");
        return -1;
    }
    if (im->rigid && im->has_upper && im->has_lower && im->upper_limit <= im->lower_limit) {
        kov_set_error("the upper limit must be above the lower limit");
        return -1;
    }
    size_t first = 0;
    if (!xport) {
        if (operands.empty()) {
            kov_set_error("missing image file name");
            return -1;
        }
        im->image_name = operands[0];
        first = 1;
    }
    {
        kov::CNumericScope numeric;
        for (size_t i = first; i < operands.size(); ++i)
            if (gr_parse_element(im, operands[i]) != 0) return -1;
    }
    if (xport) {
        bool any = false;
        for (const gr_elem_t &e : im->elems)
            any = any || e.type == GF_XPORT;
        if (!any) {
            kov_set_error("xport needs at least one XPORT element");
            return -1;
        }
    }
    if (kov::parse_start_end(im->start_text.c_str(), im->end_text.c_str(), &im->start, &im->end) !=
        0)
        return -1;
    for (gr_elem_t &e : im->elems)
        if (e.type == GF_DEF && resolve_window(im, &e) != 0) return -1;
    return 0;
}

void gr_image_free(gr_image_t *im) {
    im->elems.clear();
    im->series.clear();
    im->xport_data.clear();
    im->xport_cols.clear();
    im->prints.clear();
}
