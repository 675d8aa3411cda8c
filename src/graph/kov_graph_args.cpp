/*
 * kov_graph_args.cpp: reading the argument vector of graph and xport into
 * a gr_image_t: the option scanner, the value parsers (integers, numbers,
 * colours, grids, fonts), the element parser for every element type, and
 * the resolution of the time range and of each DEF's own window.
 *
 * Options may stand anywhere among the elements; all options are read
 * first, then the elements in word order, then the times.  Each element
 * is checked against the elements before it, so every reference points
 * backwards and the data engine can evaluate in word order.
 */
#include "graph/kov_graph.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kov_ops.h"

namespace {

/* ---- value parsers ------------------------------------------------------ */

/* An integer: optional sign and decimal digits, the whole word, within
 * [lo, hi]. */
bool parse_integer(const char *text, long long lo, long long hi, long long *out) {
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
bool parse_number(const char *text, double *out) {
    if (text[0] == '\0') return false;
    for (const char *p = text; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' ||
              *p == '-'))
            return false;
    return kov::parse_real(text, out);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* "#" and 6 or 8 hexadecimal digits: red, green, blue, optional alpha. */
bool parse_color(const char *text, gr_color_t *out) {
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

/* Splits text at every occurrence of sep, at most max_parts parts (the last
 * takes the rest). */
std::vector<std::string> split(const std::string &text, char sep, size_t max_parts) {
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

/* -x GTM:GST:MTM:MST:LTM:LST:LPR:LFM */
bool parse_xgrid(const char *text, gr_xgrid_t *out) {
    std::vector<std::string> f = split(text, ':', 8);
    if (f.size() != 8 || f[7].empty()) return false;
    gr_xgrid_t g;
    long long counts[4];
    if (!parse_tmt(f[0], &g.minor_unit) || !parse_tmt(f[2], &g.major_unit) ||
        !parse_tmt(f[4], &g.label_unit))
        return false;
    if (!parse_integer(f[1].c_str(), 1, INT_MAX, &counts[0]) ||
        !parse_integer(f[3].c_str(), 1, INT_MAX, &counts[1]) ||
        !parse_integer(f[5].c_str(), 1, INT_MAX, &counts[2]) ||
        !parse_integer(f[6].c_str(), 0, INT_MAX, &counts[3]))
        return false;
    g.minor_count = static_cast<long>(counts[0]);
    g.major_count = static_cast<long>(counts[1]);
    g.label_count = static_cast<long>(counts[2]);
    g.label_precis = static_cast<long>(counts[3]);
    g.label_format = f[7];
    *out = g;
    return true;
}

/* ---- option tables ------------------------------------------------------ */

enum LongOnly {
    OPT_FULL_SIZE = 256,
    OPT_RIGHT_AXIS,
    OPT_RIGHT_AXIS_LABEL,
    OPT_RIGHT_AXIS_FORMAT,
    OPT_BORDER,
    OPT_DAEMON,
    OPT_XSTEP,
    OPT_ENUMDS,
    OPT_FORMAT
};

const struct option graph_options[] = {
    {"start", required_argument, nullptr, 's'},
    {"end", required_argument, nullptr, 'e'},
    {"step", required_argument, nullptr, 'S'},
    {"width", required_argument, nullptr, 'w'},
    {"height", required_argument, nullptr, 'h'},
    {"full-size-mode", no_argument, nullptr, OPT_FULL_SIZE},
    {"only-graph", no_argument, nullptr, 'j'},
    {"title", required_argument, nullptr, 't'},
    {"vertical-label", required_argument, nullptr, 'v'},
    {"watermark", required_argument, nullptr, 'W'},
    {"upper-limit", required_argument, nullptr, 'u'},
    {"lower-limit", required_argument, nullptr, 'l'},
    {"rigid", no_argument, nullptr, 'r'},
    {"alt-autoscale", no_argument, nullptr, 'A'},
    {"alt-autoscale-max", no_argument, nullptr, 'M'},
    {"logarithmic", no_argument, nullptr, 'o'},
    {"units-exponent", required_argument, nullptr, 'X'},
    {"units-length", required_argument, nullptr, 'L'},
    {"base", required_argument, nullptr, 'b'},
    {"y-grid", required_argument, nullptr, 'y'},
    {"alt-y-grid", no_argument, nullptr, 'Y'},
    {"x-grid", required_argument, nullptr, 'x'},
    {"right-axis", required_argument, nullptr, OPT_RIGHT_AXIS},
    {"right-axis-label", required_argument, nullptr, OPT_RIGHT_AXIS_LABEL},
    {"right-axis-format", required_argument, nullptr, OPT_RIGHT_AXIS_FORMAT},
    {"no-legend", no_argument, nullptr, 'g'},
    {"force-rules-legend", no_argument, nullptr, 'F'},
    {"font", required_argument, nullptr, 'n'},
    {"font-render-mode", required_argument, nullptr, 'R'},
    {"font-smoothing-threshold", required_argument, nullptr, 'B'},
    {"graph-render-mode", required_argument, nullptr, 'G'},
    {"no-gridfit", no_argument, nullptr, 'N'},
    {"slope-mode", no_argument, nullptr, 'E'},
    {"pango-markup", no_argument, nullptr, 'P'},
    {"tabwidth", required_argument, nullptr, 'T'},
    {"zoom", required_argument, nullptr, 'm'},
    {"color", required_argument, nullptr, 'c'},
    {"border", required_argument, nullptr, OPT_BORDER},
    {"imgformat", required_argument, nullptr, 'a'},
    {"imginfo", required_argument, nullptr, 'f'},
    {"lazy", no_argument, nullptr, 'z'},
    {"daemon", required_argument, nullptr, OPT_DAEMON},
    {nullptr, 0, nullptr, 0}};
const char graph_shortopts[] = "s:e:S:w:h:jt:v:W:u:l:rAMoX:L:b:y:Yx:gFn:R:B:G:NEPT:m:c:a:f:z";

const struct option xport_options[] = {{"start", required_argument, nullptr, 's'},
                                       {"end", required_argument, nullptr, 'e'},
                                       {"maxrows", required_argument, nullptr, 'm'},
                                       {"step", required_argument, nullptr, OPT_XSTEP},
                                       {"enumds", no_argument, nullptr, OPT_ENUMDS},
                                       {"format", required_argument, nullptr, OPT_FORMAT},
                                       {"daemon", required_argument, nullptr, OPT_DAEMON},
                                       {nullptr, 0, nullptr, 0}};
const char xport_shortopts[] = "s:e:m:";

/* The long name of option code opt in table, for messages. */
const char *long_name(const struct option *table, int opt) {
    for (const struct option *o = table; o->name != nullptr; ++o)
        if (o->val == opt) return o->name;
    return "?";
}

/* Font settings as given by -n, before the defaults are applied. */
struct FontGiven {
    double size = 0;
    std::string name;
};

/* Reads one integer option into *out; sets the message when it is refused. */
template <typename T>
bool integer_option(const struct option *table, int opt, const char *text, long long lo,
                    long long hi, T *out) {
    long long v = 0;
    if (!parse_integer(text, lo, hi, &v)) {
        kov_set_error("invalid value '%s' for --%s", text, long_name(table, opt));
        return false;
    }
    *out = static_cast<T>(v);
    return true;
}

bool number_option(const struct option *table, int opt, const char *text, double *out) {
    if (!parse_number(text, out)) {
        kov_set_error("invalid value '%s' for --%s", text, long_name(table, opt));
        return false;
    }
    return true;
}

/* -n TAG:size:font */
bool font_option(const char *text, FontGiven given[GR_FONT_COUNT]) {
    std::vector<std::string> f = split(text, ':', 3);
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
    if (!f[1].empty() && (!parse_number(f[1].c_str(), &size) || size < 0)) {
        kov_set_error("invalid font argument '%s'", text);
        return false;
    }
    if (size > 0) given[tag].size = size;
    if (f.size() == 3 && !f[2].empty()) given[tag].name = f[2];
    return true;
}

/* -c TAG#rrggbb[aa] */
bool color_option(const char *text, gr_image_t *im) {
    const char *hash = std::strchr(text, '#');
    if (hash == nullptr) {
        kov_set_error("invalid color argument '%s'", text);
        return false;
    }
    std::string tag(text, static_cast<size_t>(hash - text));
    for (int i = 0; i < GR_COLOR_COUNT; ++i) {
        if (tag != color_tags[i]) continue;
        if (!parse_color(hash, &im->colors[i])) {
            kov_set_error("invalid color argument '%s'", text);
            return false;
        }
        return true;
    }
    kov_set_error("unknown color tag '%s'", tag.c_str());
    return false;
}

/* One graph option; false with the message set when it is refused. */
bool graph_option(gr_image_t *im, int opt, const char *arg, FontGiven fonts[GR_FONT_COUNT]) {
    const struct option *t = graph_options;
    switch (opt) {
    case 's':
        im->start_text = arg;
        return true;
    case 'e':
        im->end_text = arg;
        return true;
    case 'S':
        return integer_option(t, opt, arg, 1, LONG_MAX, &im->step);
    case 'w':
        return integer_option(t, opt, arg, 1, 32767, &im->width);
    case 'h':
        return integer_option(t, opt, arg, 1, 32767, &im->height);
    case OPT_FULL_SIZE:
        im->full_size_mode = true;
        return true;
    case 'j':
        im->only_graph = true;
        return true;
    case 't':
        im->title = arg;
        im->has_title = true;
        return true;
    case 'v':
        im->vertical_label = arg;
        im->has_vertical_label = true;
        return true;
    case 'W':
        im->watermark = arg;
        im->has_watermark = true;
        return true;
    case 'u':
        im->has_upper = true;
        return number_option(t, opt, arg, &im->upper_limit);
    case 'l':
        im->has_lower = true;
        return number_option(t, opt, arg, &im->lower_limit);
    case 'r':
        im->rigid = true;
        return true;
    case 'A':
        im->alt_autoscale = true;
        return true;
    case 'M':
        im->alt_autoscale_max = true;
        return true;
    case 'o':
        im->logarithmic = true;
        return true;
    case 'X': {
        int e = 0;
        if (!integer_option(t, opt, arg, -18, 18, &e)) return false;
        if (e % 3 != 0) {
            kov_set_error("invalid value '%s' for --%s", arg, long_name(t, opt));
            return false;
        }
        im->units_exponent = e;
        im->has_units_exponent = true;
        return true;
    }
    case 'L':
        return integer_option(t, opt, arg, 1, 50, &im->units_length);
    case 'b':
        if (!integer_option(t, opt, arg, 1000, 1024, &im->base)) return false;
        if (im->base == 1000 || im->base == 1024) return true;
        kov_set_error("invalid value '%s' for --base", arg);
        return false;
    case 'y': {
        if (std::strcmp(arg, "none") == 0) {
            im->ygrid_mode = GR_GRID_NONE;
            return true;
        }
        std::vector<std::string> f = split(arg, ':', 3);
        double step = 0;
        long long factor = 0;
        if (f.size() != 2 || !parse_number(f[0].c_str(), &step) || step <= 0 ||
            !parse_integer(f[1].c_str(), 1, INT_MAX, &factor)) {
            kov_set_error("invalid y-grid argument '%s'", arg);
            return false;
        }
        im->ygrid_mode = GR_GRID_CUSTOM;
        im->ygrid_step = step;
        im->ygrid_factor = static_cast<long>(factor);
        return true;
    }
    case 'Y':
        im->alt_ygrid = true;
        return true;
    case 'x':
        if (std::strcmp(arg, "none") == 0) {
            im->xgrid_mode = GR_GRID_NONE;
            return true;
        }
        if (!parse_xgrid(arg, &im->xgrid)) {
            kov_set_error("invalid x-grid argument '%s'", arg);
            return false;
        }
        im->xgrid_mode = GR_GRID_CUSTOM;
        return true;
    case OPT_RIGHT_AXIS: {
        std::vector<std::string> f = split(arg, ':', 3);
        double scale = 0, shift = 0;
        if (f.size() != 2 || !parse_number(f[0].c_str(), &scale) || scale == 0 ||
            !parse_number(f[1].c_str(), &shift)) {
            kov_set_error("invalid right-axis argument '%s'", arg);
            return false;
        }
        im->has_right_axis = true;
        im->right_scale = scale;
        im->right_shift = shift;
        return true;
    }
    case OPT_RIGHT_AXIS_LABEL:
        im->right_axis_label = arg;
        im->has_right_axis_label = true;
        return true;
    case OPT_RIGHT_AXIS_FORMAT:
        if (!gr_check_value_format(arg, false)) {
            kov_set_error("invalid format '%s' for --right-axis-format", arg);
            return false;
        }
        im->right_axis_format = arg;
        im->has_right_axis_format = true;
        return true;
    case 'g':
        im->no_legend = true;
        return true;
    case 'F':
        im->force_rules_legend = true;
        return true;
    case 'n':
        return font_option(arg, fonts);
    case 'R':
        if (std::strcmp(arg, "normal") == 0)
            im->font_render_mode = GR_FONT_RENDER_NORMAL;
        else if (std::strcmp(arg, "light") == 0)
            im->font_render_mode = GR_FONT_RENDER_LIGHT;
        else if (std::strcmp(arg, "mono") == 0)
            im->font_render_mode = GR_FONT_RENDER_MONO;
        else {
            kov_set_error("unknown font render mode '%s'", arg);
            return false;
        }
        return true;
    case 'B':
        if (!number_option(t, opt, arg, &im->font_smoothing_threshold)) return false;
        if (im->font_smoothing_threshold < 0) {
            kov_set_error("invalid value '%s' for --%s", arg, long_name(t, opt));
            return false;
        }
        return true;
    case 'G':
        if (std::strcmp(arg, "normal") == 0)
            im->graph_render_mono = false;
        else if (std::strcmp(arg, "mono") == 0)
            im->graph_render_mono = true;
        else {
            kov_set_error("unknown graph render mode '%s'", arg);
            return false;
        }
        return true;
    case 'N':
        im->no_gridfit = true;
        return true;
    case 'E':
        im->slope_mode = true;
        return true;
    case 'P':
        im->pango_markup = true;
        return true;
    case 'T':
        return integer_option(t, opt, arg, 1, 1000, &im->tabwidth);
    case 'm':
        if (!number_option(t, opt, arg, &im->zoom)) return false;
        if (!(im->zoom > 0 && im->zoom <= 100)) {
            kov_set_error("invalid value '%s' for --%s", arg, long_name(t, opt));
            return false;
        }
        return true;
    case 'c':
        return color_option(arg, im);
    case OPT_BORDER:
        return integer_option(t, opt, arg, 0, 100, &im->border);
    case 'a': {
        static const char *const names[] = {"PNG", "SVG", "PDF", "EPS"};
        for (int i = 0; i < 4; ++i)
            if (strcasecmp(arg, names[i]) == 0) {
                im->imgformat = static_cast<gr_imgformat_t>(i);
                return true;
            }
        kov_set_error("unknown image format '%s'", arg);
        return false;
    }
    case 'f':
        if (!gr_check_imginfo_format(arg)) {
            kov_set_error("invalid format '%s' for --imginfo", arg);
            return false;
        }
        im->imginfo = arg;
        im->has_imginfo = true;
        return true;
    case 'z':
        im->lazy = true;
        return true;
    case OPT_DAEMON:
        im->daemon = arg;
        im->has_daemon = true;
        return true;
    default:
        return false;
    }
}

bool xport_option(gr_image_t *im, int opt, const char *arg) {
    const struct option *t = xport_options;
    switch (opt) {
    case 's':
        im->start_text = arg;
        return true;
    case 'e':
        im->end_text = arg;
        return true;
    case 'm':
        return integer_option(t, opt, arg, 1, 10000000, &im->maxrows);
    case OPT_XSTEP:
        return integer_option(t, opt, arg, 1, LONG_MAX, &im->step);
    case OPT_ENUMDS:
        im->enumds = true;
        return true;
    case OPT_FORMAT:
        for (int f : {GR_XPORT_XML, GR_XPORT_JSON, GR_XPORT_CSV})
            if (std::strcmp(arg, gr_xport_format_name(static_cast<gr_xport_format_t>(f))) == 0) {
                im->xport_format = static_cast<gr_xport_format_t>(f);
                return true;
            }
        kov_set_error("unknown export format '%s'", arg);
        return false;
    case OPT_DAEMON:
        im->daemon = arg;
        im->has_daemon = true;
        return true;
    default:
        return false;
    }
}

/* ---- time range --------------------------------------------------------- */

/* Parses and resolves a start/end pair and checks it as fetch does.  The
 * messages of the parser carry the given prefixes. */
int resolve_pair(const kov_parsed_time_t &start_tv, const kov_parsed_time_t &end_tv, time_t *start,
                 time_t *end) {
    if (kov_proc_start_end(&start_tv, &end_tv, start, end) != 0) return -1;
    if (*start < 0) {
        kov_set_error("start (%lld) lies before 1970", static_cast<long long>(*start));
        return -1;
    }
    if (*start >= *end) {
        kov_set_error("start (%lld) must be before end (%lld)", static_cast<long long>(*start),
                      static_cast<long long>(*end));
        return -1;
    }
    return 0;
}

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

int resolve_range(gr_image_t *im) {
    kov_parsed_time_t start_tv, end_tv;
    if (const char *err = kov_parsetime(im->start_text.c_str(), &start_tv)) {
        kov_set_error("start time: %s", err);
        return -1;
    }
    if (const char *err = kov_parsetime(im->end_text.c_str(), &end_tv)) {
        kov_set_error("end time: %s", err);
        return -1;
    }
    return resolve_pair(start_tv, end_tv, &im->start, &im->end);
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
        if (resolve_pair(start_tv, end_tv, &e->win_start, &e->win_end) == 0) return 0;
        /* Setting the new message empties the buffer the old one is in. */
        problem = kov_get_error();
    }
    kov_set_error("invalid time window in '%s': %s", e->word.c_str(), problem.c_str());
    return -1;
}

/* ---- element fields ----------------------------------------------------- */

/* Splits an element word at every ":" not preceded by a backslash; "\:"
 * becomes ":" inside a field, other backslashes stay. */
std::vector<std::string> split_fields(const char *word) {
    std::vector<std::string> fields(1);
    for (const char *p = word; *p; ++p) {
        if (*p == '\\' && p[1] == ':') {
            fields.back() += ':';
            ++p;
        } else if (*p == ':') {
            fields.emplace_back();
        } else {
            fields.back() += *p;
        }
    }
    return fields;
}

/* The RPN keywords a variable may not be named after. */
bool is_rpn_keyword(const std::string &name) {
    static const char *const words[] = {
        "SIN",  "COS",   "LOG",   "FLOOR",    "CEIL",    "EXP",          "DUP",     "EXC",
        "POP",  "LTIME", "LT",    "LE",       "GT",      "GE",           "EQ",      "IF",
        "MIN",  "MAX",   "LIMIT", "UNKN",     "UN",      "NEGINF",       "NE",      "COUNT",
        "PREV", "INF",   "ISINF", "NOW",      "TIME",    "ATAN2",        "ATAN",    "SQRT",
        "SORT", "REV",   "TREND", "TRENDNAN", "PREDICT", "PREDICTSIGMA", "RAD2DEG", "DEG2RAD",
        "AVG",  "ABS",   "ADDNAN"};
    for (const char *w : words)
        if (name == w) return true;
    return false;
}

bool valid_vname(const std::string &name) {
    if (name.empty() || name.size() > 255) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(name[0]) && name[0] != '_') return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
    if (is_rpn_keyword(name)) return false;
    if (strcasecmp(name.c_str(), "nan") == 0 || strcasecmp(name.c_str(), "inf") == 0 ||
        strcasecmp(name.c_str(), "infinity") == 0)
        return false;
    return true;
}

/* The element parser's view of one word. */
struct ElementParser {
    gr_image_t *im;
    std::string word;
    std::vector<std::string> f;

    int syntax_error() const {
        kov_set_error("syntax error in '%s'", word.c_str());
        return -1;
    }
    int invalid_value(const std::string &field) const {
        kov_set_error("invalid value '%s' in '%s'", field.c_str(), word.c_str());
        return -1;
    }

    /* The index of the element named name, or -1. */
    long find(const std::string &name) const {
        for (size_t i = 0; i < im->elems.size(); ++i) {
            const gr_elem_t &e = im->elems[i];
            if ((e.type == GF_DEF || e.type == GF_CDEF || e.type == GF_VDEF) && !e.vname.empty() &&
                e.vname == name)
                return static_cast<long>(i);
        }
        return -1;
    }
    bool is_series(long i) const {
        return im->elems[static_cast<size_t>(i)].type == GF_DEF ||
               im->elems[static_cast<size_t>(i)].type == GF_CDEF;
    }
    /* A reference to a DEF or CDEF; -1 with the message set. */
    long series_ref(const std::string &name) const {
        long i = find(name);
        if (i < 0) {
            kov_set_error("unknown variable '%s' in '%s'", name.c_str(), word.c_str());
            return -1;
        }
        if (!is_series(i)) {
            kov_set_error("'%s' in '%s' must be a DEF or CDEF", name.c_str(), word.c_str());
            return -1;
        }
        return i;
    }
    long vdef_ref(const std::string &name) const {
        long i = find(name);
        if (i < 0) {
            kov_set_error("unknown variable '%s' in '%s'", name.c_str(), word.c_str());
            return -1;
        }
        if (im->elems[static_cast<size_t>(i)].type != GF_VDEF) {
            kov_set_error("'%s' in '%s' must be a VDEF", name.c_str(), word.c_str());
            return -1;
        }
        return i;
    }
    /* Checks a new variable name. */
    bool new_vname(const std::string &name) const {
        if (!valid_vname(name)) {
            kov_set_error("invalid variable name '%s' in '%s'", name.c_str(), word.c_str());
            return false;
        }
        if (find(name) >= 0) {
            kov_set_error("duplicate variable name '%s' in '%s'", name.c_str(), word.c_str());
            return false;
        }
        return true;
    }
    /* Splits "name#colour" at the first "#"; the colour is optional unless
     * required.  -1 with the message set. */
    int name_and_color(const std::string &field, bool required, std::string *name,
                       gr_elem_t *e) const {
        size_t hash = field.find('#');
        if (hash == std::string::npos) {
            if (required) return syntax_error();
            *name = field;
            return 0;
        }
        *name = field.substr(0, hash);
        if (!parse_color(field.c_str() + hash, &e->color)) {
            kov_set_error("invalid color in '%s'", word.c_str());
            return -1;
        }
        e->has_color = true;
        return 0;
    }
    /* dashes, dashes=on[,off...], dash-offset=n.  1 when the flag was one
     * of these, 0 when it was none, -1 with the message set. */
    int dash_flag(const std::string &flag, gr_elem_t *e) const {
        if (flag == "dashes") {
            e->dashes = {5, 5};
            return 1;
        }
        if (flag.rfind("dashes=", 0) == 0) {
            std::vector<std::string> parts = split(flag.substr(7), ',', SIZE_MAX);
            std::vector<double> d;
            for (const std::string &p : parts) {
                double v = 0;
                if (!parse_number(p.c_str(), &v) || v <= 0) return invalid_value(flag);
                d.push_back(v);
            }
            if (d.size() == 1) d.push_back(d[0]);
            e->dashes = d;
            return 1;
        }
        if (flag.rfind("dash-offset=", 0) == 0) {
            double v = 0;
            if (!parse_number(flag.c_str() + 12, &v) || v < 0) return invalid_value(flag);
            e->dash_offset = v;
            return 1;
        }
        return 0;
    }
    /* The nearest earlier LINE or AREA element (STACKs are stored as
     * those), or -1. */
    long previous_stackable() const {
        for (size_t i = im->elems.size(); i-- > 0;)
            if (im->elems[i].type == GF_LINE || im->elems[i].type == GF_AREA)
                return static_cast<long>(i);
        return -1;
    }

    int parse_def(gr_elem_t *e);
    int parse_cdef(gr_elem_t *e);
    int parse_vdef(gr_elem_t *e);
    int parse_shift(gr_elem_t *e);
    int parse_line_area(gr_elem_t *e);
    int parse_stack(gr_elem_t *e);
    int parse_tick(gr_elem_t *e);
    int parse_rule(gr_elem_t *e);
    int parse_print(gr_elem_t *e);
    int parse_xport(gr_elem_t *e);
};

int consolidation_cf(const std::string &text) {
    if (text == "AVERAGE") return CF_AVERAGE;
    if (text == "MIN") return CF_MINIMUM;
    if (text == "MAX") return CF_MAXIMUM;
    if (text == "LAST") return CF_LAST;
    return -1;
}

int ElementParser::parse_def(gr_elem_t *e) {
    if (f.size() < 4) return syntax_error();
    size_t eq = f[1].find('=');
    if (eq == std::string::npos || eq + 1 == f[1].size() || f[2].empty()) return syntax_error();
    if (!new_vname(f[1].substr(0, eq))) return -1;
    e->vname = f[1].substr(0, eq);
    e->file = f[1].substr(eq + 1);
    e->ds_name = f[2];
    e->cf = kov::cf_code(f[3].c_str());
    if (e->cf < 0) {
        kov_set_error("unknown consolidation function '%s' in '%s'", f[3].c_str(), word.c_str());
        return -1;
    }
    for (size_t i = 4; i < f.size(); ++i) {
        const std::string &opt = f[i];
        size_t at = opt.find('=');
        std::string key = at == std::string::npos ? opt : opt.substr(0, at);
        std::string val = at == std::string::npos ? "" : opt.substr(at + 1);
        if (at == std::string::npos) {
            kov_set_error("unknown DEF option '%s' in '%s'", opt.c_str(), word.c_str());
            return -1;
        }
        if (key == "step") {
            long long v = 0;
            if (!parse_integer(val.c_str(), 1, LONG_MAX, &v)) return invalid_value(opt);
            e->def_step = static_cast<unsigned long>(v);
        } else if (key == "start") {
            e->def_start = val;
            e->has_def_start = true;
        } else if (key == "end") {
            e->def_end = val;
            e->has_def_end = true;
        } else if (key == "reduce") {
            e->reduce_cf = consolidation_cf(val);
            if (e->reduce_cf < 0) {
                kov_set_error("unknown consolidation function '%s' in '%s'", val.c_str(),
                              word.c_str());
                return -1;
            }
        } else if (key == "daemon") {
            e->def_daemon = val;
            e->has_def_daemon = true;
        } else {
            kov_set_error("unknown DEF option '%s' in '%s'", opt.c_str(), word.c_str());
            return -1;
        }
    }
    return 0;
}

/* Name resolution for CDEF expressions: the earlier DEF, CDEF and VDEF
 * elements; the first name that fails is remembered. */
struct CdefLookup {
    const ElementParser *parser;
    std::string missing;
};

long cdef_lookup(void *key, const char *name) {
    CdefLookup *l = static_cast<CdefLookup *>(key);
    long i = l->parser->find(name);
    if (i < 0 && l->missing.empty()) l->missing = name;
    return i;
}

int ElementParser::parse_cdef(gr_elem_t *e) {
    if (f.size() != 2) return syntax_error();
    size_t eq = f[1].find('=');
    if (eq == std::string::npos) return syntax_error();
    if (!new_vname(f[1].substr(0, eq))) return -1;
    e->vname = f[1].substr(0, eq);
    e->rpn = f[1].substr(eq + 1);
    CdefLookup lookup{this, ""};
    e->nodes.reset(rpn_parse(&lookup, e->rpn.c_str(), cdef_lookup));
    if (!e->nodes) {
        if (!lookup.missing.empty())
            kov_set_error("unknown variable '%s' in '%s'", lookup.missing.c_str(), word.c_str());
        else
            kov_set_error("invalid RPN expression in '%s'", word.c_str());
        return -1;
    }
    return 0;
}

int ElementParser::parse_vdef(gr_elem_t *e) {
    if (f.size() != 2) return syntax_error();
    size_t eq = f[1].find('=');
    if (eq == std::string::npos) return syntax_error();
    if (!new_vname(f[1].substr(0, eq))) return -1;
    e->vname = f[1].substr(0, eq);
    std::vector<std::string> parts = split(f[1].substr(eq + 1), ',', SIZE_MAX);
    if (parts.size() != 2 && parts.size() != 3) return syntax_error();
    e->vdef_source = series_ref(parts[0]);
    if (e->vdef_source < 0) return -1;
    e->ref = e->vdef_source;
    static const struct {
        const char *name;
        gr_vdef_fn_t fn;
    } fns[] = {{"MAXIMUM", VDEF_MAXIMUM}, {"MINIMUM", VDEF_MINIMUM},
               {"AVERAGE", VDEF_AVERAGE}, {"STDEV", VDEF_STDEV},
               {"LAST", VDEF_LAST},       {"FIRST", VDEF_FIRST},
               {"TOTAL", VDEF_TOTAL},     {"LSLSLOPE", VDEF_LSLSLOPE},
               {"LSLINT", VDEF_LSLINT},   {"LSLCORREL", VDEF_LSLCORREL},
               {"PERCENT", VDEF_PERCENT}, {"PERCENTNAN", VDEF_PERCENTNAN}};
    const std::string &name = parts.back();
    int found = -1;
    for (int i = 0; i < 12; ++i)
        if (name == fns[i].name) found = i;
    if (found < 0) {
        kov_set_error("unknown VDEF function '%s' in '%s'", name.c_str(), word.c_str());
        return -1;
    }
    e->vdef_fn = fns[found].fn;
    const bool percent = e->vdef_fn == VDEF_PERCENT || e->vdef_fn == VDEF_PERCENTNAN;
    if (percent != (parts.size() == 3)) return syntax_error();
    if (percent) {
        if (!parse_number(parts[1].c_str(), &e->percentile)) return invalid_value(parts[1]);
        if (e->percentile < 0 || e->percentile > 100) {
            kov_set_error("percentile must lie between 0 and 100 in '%s'", word.c_str());
            return -1;
        }
    }
    return 0;
}

int ElementParser::parse_shift(gr_elem_t *e) {
    if (f.size() != 3) return syntax_error();
    long i = find(f[1]);
    if (i < 0) {
        kov_set_error("unknown variable '%s' in '%s'", f[1].c_str(), word.c_str());
        return -1;
    }
    if (im->elems[static_cast<size_t>(i)].type != GF_DEF) {
        kov_set_error("SHIFT needs a DEF in '%s'", word.c_str());
        return -1;
    }
    long long offset = 0;
    if (!parse_integer(f[2].c_str(), -(1LL << 40), 1LL << 40, &offset)) return invalid_value(f[2]);
    e->ref = i;
    im->elems[static_cast<size_t>(i)].shift += offset;
    return 0;
}

int ElementParser::parse_line_area(gr_elem_t *e) {
    if (f.size() < 2) return syntax_error();
    std::string name;
    if (name_and_color(f[1], false, &name, e) != 0) return -1;
    if (!e->has_color && f.size() > 2) return syntax_error();
    e->ref = series_ref(name);
    if (e->ref < 0) return -1;
    if (f.size() > 2) e->legend = f[2];
    for (size_t i = 3; i < f.size(); ++i) {
        if (f[i] == "STACK") {
            if (previous_stackable() < 0) {
                kov_set_error("nothing to stack on in '%s'", word.c_str());
                return -1;
            }
            e->stack = true;
            continue;
        }
        if (e->type == GF_LINE) {
            int r = dash_flag(f[i], e);
            if (r < 0) return -1;
            if (r > 0) continue;
        }
        return syntax_error();
    }
    return 0;
}

int ElementParser::parse_stack(gr_elem_t *e) {
    if (f.size() < 2 || f.size() > 3) return syntax_error();
    long prev = previous_stackable();
    if (prev < 0) {
        kov_set_error("nothing to stack on in '%s'", word.c_str());
        return -1;
    }
    const gr_elem_t &p = im->elems[static_cast<size_t>(prev)];
    e->type = p.type;
    e->width = p.width;
    std::string name;
    if (name_and_color(f[1], false, &name, e) != 0) return -1;
    if (!e->has_color && f.size() > 2) return syntax_error();
    e->ref = series_ref(name);
    if (e->ref < 0) return -1;
    if (f.size() > 2) e->legend = f[2];
    e->stack = true;
    return 0;
}

int ElementParser::parse_tick(gr_elem_t *e) {
    if (f.size() < 2 || f.size() > 4) return syntax_error();
    std::string name;
    if (name_and_color(f[1], true, &name, e) != 0) return -1;
    e->ref = series_ref(name);
    if (e->ref < 0) return -1;
    if (f.size() > 2 && !f[2].empty()) {
        if (!parse_number(f[2].c_str(), &e->fraction) || e->fraction < -1 || e->fraction > 1)
            return invalid_value(f[2]);
    }
    if (f.size() > 3) e->legend = f[3];
    return 0;
}

int ElementParser::parse_rule(gr_elem_t *e) {
    if (f.size() < 2) return syntax_error();
    std::string value;
    if (name_and_color(f[1], true, &value, e) != 0) return -1;
    if (e->type == GF_HRULE) {
        double v = 0;
        if (parse_number(value.c_str(), &v)) {
            e->value = v;
        } else if ((e->ref = vdef_ref(value)) < 0) {
            return -1;
        }
    } else {
        long long t = 0;
        if (parse_integer(value.c_str(), LLONG_MIN, LLONG_MAX, &t)) {
            e->time = static_cast<time_t>(t);
            e->time_known = true;
        } else if ((e->ref = vdef_ref(value)) < 0) {
            return -1;
        }
    }
    if (f.size() > 2) e->legend = f[2];
    for (size_t i = 3; i < f.size(); ++i) {
        int r = dash_flag(f[i], e);
        if (r < 0) return -1;
        if (r == 0) return syntax_error();
    }
    return 0;
}

int ElementParser::parse_print(gr_elem_t *e) {
    if (f.size() != 3 && f.size() != 4) return syntax_error();
    long i = find(f[1]);
    if (i < 0) {
        kov_set_error("unknown variable '%s' in '%s'", f[1].c_str(), word.c_str());
        return -1;
    }
    if (im->elems[static_cast<size_t>(i)].type == GF_VDEF) {
        if (f.size() == 4) {
            if (f[3] != "strftime") return syntax_error();
            e->strftime_format = true;
        }
        e->format = f[2];
        e->ref = i;
    } else {
        /* The older form: a series and a CF stand for an unnamed VDEF. */
        if (f.size() != 4) {
            kov_set_error("'%s' in '%s' must be a VDEF", f[1].c_str(), word.c_str());
            return -1;
        }
        int cf = consolidation_cf(f[2]);
        if (cf < 0) {
            kov_set_error("unknown consolidation function '%s' in '%s'", f[2].c_str(),
                          word.c_str());
            return -1;
        }
        e->format = f[3];
        gr_elem_t vdef;
        vdef.type = GF_VDEF;
        vdef.word = word;
        vdef.vdef_source = vdef.ref = i;
        vdef.vdef_fn = cf == CF_AVERAGE   ? VDEF_AVERAGE
                       : cf == CF_MINIMUM ? VDEF_MINIMUM
                       : cf == CF_MAXIMUM ? VDEF_MAXIMUM
                                          : VDEF_LAST;
        if (!gr_check_value_format(e->format, true)) {
            kov_set_error("invalid format in '%s'", word.c_str());
            return -1;
        }
        im->elems.push_back(std::move(vdef));
        e->ref = static_cast<long>(im->elems.size() - 1);
        return 0;
    }
    if (!e->strftime_format && !gr_check_value_format(e->format, true)) {
        kov_set_error("invalid format in '%s'", word.c_str());
        return -1;
    }
    return 0;
}

int ElementParser::parse_xport(gr_elem_t *e) {
    if (f.size() != 2 && f.size() != 3) return syntax_error();
    e->ref = series_ref(f[1]);
    if (e->ref < 0) return -1;
    if (f.size() == 3) {
        for (unsigned char c : f[2])
            if (c < 32 || c == '<' || c == '&') {
                kov_set_error(
                    "XPORT legend in '%s' must not contain '<', '&' or control characters",
                    word.c_str());
                return -1;
            }
        e->legend = f[2];
    }
    return 0;
}

/* The element keyword of field 0, and for LINE its width. */
bool element_type(const std::string &kw, gr_type_t *type, double *width, bool *stack_kw) {
    static const struct {
        const char *name;
        gr_type_t type;
    } kws[] = {{"DEF", GF_DEF},       {"CDEF", GF_CDEF},       {"VDEF", GF_VDEF},
               {"SHIFT", GF_SHIFT},   {"AREA", GF_AREA},       {"TICK", GF_TICK},
               {"HRULE", GF_HRULE},   {"VRULE", GF_VRULE},     {"PRINT", GF_PRINT},
               {"GPRINT", GF_GPRINT}, {"COMMENT", GF_COMMENT}, {"TEXTALIGN", GF_TEXTALIGN},
               {"XPORT", GF_XPORT}};
    *stack_kw = false;
    for (const auto &k : kws)
        if (kw == k.name) {
            *type = k.type;
            return true;
        }
    if (kw == "STACK") {
        *stack_kw = true;
        *type = GF_LINE;
        return true;
    }
    if (kw.rfind("LINE", 0) != 0) return false;
    std::string w = kw.substr(4);
    *type = GF_LINE;
    *width = 1;
    if (w.empty()) return true;
    /* digits with an optional decimal part */
    size_t i = 0;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9')
        ++i;
    if (i == 0) return false;
    if (i < w.size()) {
        if (w[i] != '.') return false;
        size_t j = ++i;
        while (i < w.size() && w[i] >= '0' && w[i] <= '9')
            ++i;
        if (i == j || i != w.size()) return false;
    }
    *width = kov::strtod_c(w.c_str(), nullptr);
    return std::isfinite(*width);
}

} // namespace

gr_image_t::gr_image_t() {
    for (int i = 0; i < GR_COLOR_COUNT; ++i)
        parse_color(default_colors[i], &colors[i]);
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

int gr_parse_element(gr_image_t *im, const char *word) {
    ElementParser p{im, word, split_fields(word)};
    gr_elem_t e;
    e.word = word;
    bool stack_kw = false;
    if (!element_type(p.f[0], &e.type, &e.width, &stack_kw) || (!im->xport && e.type == GF_XPORT)) {
        kov_set_error("unknown element '%s'", word);
        return -1;
    }
    if (im->xport && e.type != GF_DEF && e.type != GF_CDEF && e.type != GF_VDEF &&
        e.type != GF_XPORT) {
        kov_set_error("element '%s' is not allowed in xport", word);
        return -1;
    }
    int rc = 0;
    if (stack_kw) {
        rc = p.parse_stack(&e);
    } else {
        switch (e.type) {
        case GF_DEF:
            rc = p.parse_def(&e);
            break;
        case GF_CDEF:
            rc = p.parse_cdef(&e);
            break;
        case GF_VDEF:
            rc = p.parse_vdef(&e);
            break;
        case GF_SHIFT:
            rc = p.parse_shift(&e);
            break;
        case GF_LINE:
        case GF_AREA:
            rc = p.parse_line_area(&e);
            break;
        case GF_TICK:
            rc = p.parse_tick(&e);
            break;
        case GF_HRULE:
        case GF_VRULE:
            rc = p.parse_rule(&e);
            break;
        case GF_PRINT:
        case GF_GPRINT:
            rc = p.parse_print(&e);
            break;
        case GF_COMMENT:
            if (p.f.size() != 2) return p.syntax_error();
            e.legend = p.f[1];
            break;
        case GF_TEXTALIGN: {
            if (p.f.size() != 2) return p.syntax_error();
            const std::string &a = p.f[1];
            if (a == "left")
                e.align = GR_ALIGN_LEFT;
            else if (a == "right")
                e.align = GR_ALIGN_RIGHT;
            else if (a == "justified")
                e.align = GR_ALIGN_JUSTIFIED;
            else if (a == "center")
                e.align = GR_ALIGN_CENTER;
            else {
                kov_set_error("unknown alignment in '%s'", word);
                return -1;
            }
            break;
        }
        case GF_XPORT:
            rc = p.parse_xport(&e);
            break;
        }
    }
    if (rc != 0) return -1;
    im->elems.push_back(std::move(e));
    return 0;
}

int gr_parse_args(gr_image_t *im, int argc, char **argv, bool xport) {
    im->xport = xport;
    std::vector<const char *> operands;
    FontGiven fonts[GR_FONT_COUNT];
    {
        kov::CNumericScope numeric;
        kov::OptionScanner scan(argc, argv, xport ? xport_shortopts : graph_shortopts,
                                xport ? xport_options : graph_options);
        for (int opt; (opt = scan.next()) != -1;) {
            if (opt == 1) {
                operands.push_back(scan.arg());
            } else if (opt == ':') {
                scan.set_missing_argument_error();
                return -1;
            } else if (opt == '?') {
                scan.set_unknown_option_error();
                return -1;
            } else {
                bool ok = xport ? xport_option(im, opt, scan.arg())
                                : graph_option(im, opt, scan.arg(), fonts);
                if (!ok) {
                    if (!kov_test_error()) scan.set_unknown_option_error();
                    return -1;
                }
            }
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
    if (resolve_range(im) != 0) return -1;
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
