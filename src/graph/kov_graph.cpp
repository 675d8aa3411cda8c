/*
 * kov_graph.cpp: kov_graph and kov_graph_v, the drawing half of the graph
 * engine.
 *
 * After the parsing and data half has filled a gr_image_t (options,
 * elements, series, pixel columns and PRINT/GPRINT texts), this file
 *   - works out the horizontal layout (the graph-area width is needed
 *     before the data is reduced to pixel columns),
 *   - builds the legend items and breaks them into aligned lines,
 *   - works out the vertical layout, the value range with its autoscaling,
 *     the linear or logarithmic y grid with SI-prefixed labels, the right
 *     axis and the x grid (presets by seconds per pixel, or custom),
 *   - draws everything on a canvas of kov_graph_draw and sends the encoded
 *     image to its destination (or into the image blob of kov_graph_v),
 *   - hands out the result lines or the info list.
 * With --lazy an up-to-date image file is neither drawn nor written; the
 * results are the same.  Numbers are written with the C conventions; time
 * labels use the caller's LC_TIME.
 */
#include "graph/kov_graph.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "graph/kov_graph_draw.h"
#include "kov.h"
#include "kov_internal.h"

namespace {

/* Fixed layout distances in unzoomed pixels. */
constexpr long kPad = 6;       /* inside the border */
constexpr long kGap = 4;       /* between labels and what they label */
constexpr long kArrow = 6;     /* room for the arrow right of the graph */
constexpr long kGapLegend = 6; /* above the legend */
constexpr long kMaxImage = 32767;

/* The drawing state lives in gr_draw_t (kov_graph_draw.h). */
using YLabel = gr_ylabel_t;
using XLabel = gr_xlabel_t;
using LegendItem = gr_legend_item_t;
using LegendLine = gr_legend_line_t;
using Draw = gr_draw_t;

long ceil_long(double x) {
    return static_cast<long>(std::ceil(x - 1e-9));
}

bool is_finite(double v) {
    return std::isfinite(v);
}

/* ---- markup ----------------------------------------------------------- */

/* With -P, a text that is not valid markup fails with the given name. */
bool check_markup(const gr_image_t &im, const std::string &text, const std::string &name) {
    if (!im.pango_markup || text.empty() || gr_markup_ok(text)) return true;
    kov_set_error("invalid markup in '%s'", name.c_str());
    return false;
}

/* ---- horizontal layout ---------------------------------------------- */

void font_metrics(const gr_image_t &im, Draw *d) {
    d->h_title = gr_line_height(im.fonts[GR_FONT_TITLE]);
    d->h_axis = gr_line_height(im.fonts[GR_FONT_AXIS]);
    d->h_unit = gr_line_height(im.fonts[GR_FONT_UNIT]);
    d->h_legend = gr_line_height(im.fonts[GR_FONT_LEGEND]);
    d->h_watermark = gr_line_height(im.fonts[GR_FONT_WATERMARK]);
    d->label_width = ceil_long(im.units_length * gr_char_width(im.fonts[GR_FONT_AXIS]));
    d->right_label_width = d->label_width;
}

/* The label column that the widest of the labels needs. */
long label_column(GrTextMeasure &measure, const gr_font_t &font,
                  const std::vector<YLabel> &labels) {
    double widest = 0;
    for (const YLabel &l : labels)
        widest = std::max(widest, measure.width(font, l.text, false));
    return ceil_long(widest);
}

/* The part right of the graph area, before the padding and border. */
long right_part(const gr_image_t &im, const Draw &d) {
    long r = kArrow;
    if (im.has_right_axis) r += d.right_label_width + kGap;
    if (im.has_right_axis_label) r += d.h_unit + kGap;
    return r;
}

void horizontal_layout(const gr_image_t &im, Draw *d) {
    if (im.only_graph) {
        d->graph_left = 0;
        d->W = im.width;
        d->image_width = d->W;
        return;
    }
    const long b = im.border;
    const long v = im.has_vertical_label ? d->h_unit + kGap : 0;
    d->graph_left = b + kPad + v + d->label_width + kGap;
    const long right = right_part(im, *d);
    if (im.full_size_mode) {
        d->image_width = im.width;
        d->W = d->image_width - d->graph_left - right - kPad - b;
    } else {
        d->W = im.width;
        d->image_width = d->graph_left + d->W + right + kPad + b;
    }
}

/* ---- value range ------------------------------------------------------ */

/* The smallest m * 10^k (m in 1, 2, 5) not below x > 0; *mant gets m. */
double nice_step(double x, int *mant) {
    if (!(x > 0) || !std::isfinite(x)) { /* no step for a range beyond the doubles */
        *mant = 1;
        return 0;
    }
    int k = static_cast<int>(std::floor(std::log10(x))) - 1;
    for (;; ++k) {
        for (int m : {1, 2, 5}) {
            double c = m * std::pow(10.0, k);
            if (c >= x * (1 - 1e-9)) {
                *mant = m;
                return c;
            }
        }
    }
}

/* The label step d and minor step of the automatic linear grid for a
 * range R on H pixels (alt: the denser -Y grid). */
void auto_steps(double R, long H, long h_axis, bool alt, double *major, double *minor) {
    *major = *minor = 0; /* no grid for a range beyond the doubles */
    if (!(R > 0) || !std::isfinite(R) || H < 1) return;
    int m = 1;
    double d = nice_step(R * (alt ? 1.0 : 1.5) * h_axis / H, &m);
    if (d == 0) return;
    double need = 5 * R / H;
    std::vector<int> qs = m == 1   ? std::vector<int>{5, 2}
                          : m == 2 ? std::vector<int>{4, 2}
                                   : std::vector<int>{5};
    *minor = d;
    for (int q : qs)
        if (d / q >= need * (1 - 1e-9)) {
            *minor = d / q;
            break;
        }
    *major = d;
}

/* The label and minor steps of the linear y grid for the range. */
void linear_steps(const gr_image_t &im, const Draw &d, double lower, double upper, double *major,
                  double *minor) {
    if (im.ygrid_mode == GR_GRID_CUSTOM) {
        *minor = im.ygrid_step;
        *major = im.ygrid_step * static_cast<double>(im.ygrid_factor);
        return;
    }
    /* With base 1024 the steps are round in the binary unit of the range
     * (2 Gi, not 2.15 G), so the labels come out as short numbers. */
    const double unit =
        im.base == 1024 ? gr_exponent_scale(gr_value_exponent(upper - lower, 1024), 1024) : 1;
    auto_steps((upper - lower) / unit, d.H, d.h_axis, im.alt_ygrid, major, minor);
    *major *= unit;
    *minor *= unit;
}

/*
 * value_min and value_max from the data bounds of the coloured LINE and
 * AREA tops, the limits, -r, -A, -M and the grid steps.
 */
void value_range(const gr_image_t &im, Draw *d) {
    const bool log = im.logarithmic;
    double m = INFINITY, M = -INFINITY;
    for (const gr_elem_t &e : im.elems) {
        if ((e.type != GF_LINE && e.type != GF_AREA) || !e.has_color) continue;
        for (double v : e.tops) {
            if (!is_finite(v) || (log && v <= 0)) continue;
            m = std::min(m, v);
            M = std::max(M, v);
        }
    }
    double lower, upper;
    bool rigid_lower = false, rigid_upper = false;
    if (m > M) {
        lower = log ? 1 : 0;
        upper = log ? 10 : 1;
        if (im.has_lower) {
            lower = im.lower_limit;
            rigid_lower = im.rigid;
        }
        if (im.has_upper) {
            upper = im.upper_limit;
            rigid_upper = im.rigid;
        }
    } else {
        lower = m;
        upper = M;
        if (im.has_lower) {
            lower = im.rigid ? im.lower_limit : std::min(m, im.lower_limit);
            rigid_lower = im.rigid;
        }
        if (im.has_upper) {
            upper = im.rigid ? im.upper_limit : std::max(M, im.upper_limit);
            rigid_upper = im.rigid;
        }
    }
    if (lower > upper) {
        std::swap(lower, upper);
        std::swap(rigid_lower, rigid_upper);
    }
    if (lower == upper) {
        /* Move the bounds that are not rigid away from the value. */
        const double v = lower;
        const bool move_lower = !rigid_lower;
        const bool move_upper = !rigid_upper || rigid_lower;
        const double delta = v == 0 ? 1 : std::fabs(v) / 10;
        if (move_lower) lower = log ? v / 10 : v - delta;
        if (move_upper) upper = log ? v * 10 : v + delta;
    }
    const bool round_lower = !rigid_lower && !im.alt_autoscale;
    const bool round_upper = !rigid_upper && !im.alt_autoscale && !im.alt_autoscale_max;
    if (log) {
        if (round_lower) lower = std::pow(10.0, std::floor(std::log10(lower) + 1e-9));
        if (round_upper) upper = std::pow(10.0, std::ceil(std::log10(upper) - 1e-9));
    } else if (round_lower || round_upper) {
        double major = 0, minor = 0;
        if (im.ygrid_mode == GR_GRID_NONE)
            auto_steps(upper - lower, d->H, d->h_axis, im.alt_ygrid, &major, &minor);
        else
            linear_steps(im, *d, lower, upper, &major, &minor);
        const double step = im.alt_ygrid ? major : minor;
        if (step > 0 && is_finite(step)) {
            if (round_lower) lower = std::floor(lower / step + 1e-9) * step;
            if (round_upper) upper = std::ceil(upper / step - 1e-9) * step;
        }
    }
    if (!(upper > lower)) upper = lower + (log ? lower * 9 : 1); /* never an empty range */
    d->lower = lower;
    d->upper = upper;
}

/* ---- y mapping -------------------------------------------------------- */

/* The y pixel of value v (clamped to 10 graph heights around the area);
 * NaN for an unknown value. */
double y_of(const gr_image_t &im, const Draw &d, double v) {
    if (std::isnan(v)) return v;
    const double top = d.graph_top - 10.0 * d.H, bottom = d.graph_top + 11.0 * d.H;
    double y;
    if (im.logarithmic) {
        if (v <= 0) return bottom;
        const double lo = std::log10(d.lower), hi = std::log10(d.upper);
        y = d.graph_top + d.H - (std::log10(v) - lo) * d.H / (hi - lo);
    } else {
        y = d.graph_top + d.H - (v - d.lower) * d.H / (d.upper - d.lower);
    }
    if (std::isnan(y)) return v > 0 ? top : bottom;
    return std::clamp(y, top, bottom);
}

double x_of(const gr_image_t &im, const Draw &d, double t) {
    return d.graph_left +
           (t - static_cast<double>(im.start)) * d.W / static_cast<double>(im.end - im.start);
}

/* ---- y labels ------------------------------------------------------- */

/* The decimals that show multiples of step (already scaled) exactly. */
int label_decimals(double step) {
    for (int k = 0; k <= 10; ++k) {
        double s = std::fabs(step) * std::pow(10.0, k);
        if (std::fabs(s - std::round(s)) < 1e-6) return k;
    }
    return 10;
}

std::string label_text(double v, int exponent, int decimals, double zero_tolerance, int base) {
    if (std::fabs(v) <= zero_tolerance) return "0";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v / gr_exponent_scale(exponent, base));
    std::string s = buf;
    if (exponent != 0) {
        s += ' ';
        s += gr_si_prefix(exponent, base);
    }
    return s;
}

/* Labels sharing one exponent (forced when use_forced, else that of the
 * largest absolute value) for values that are multiples of step. */
std::vector<YLabel> shared_labels(const std::vector<double> &values, double step, bool use_forced,
                                  int forced, int base) {
    std::vector<YLabel> out;
    double largest = 0;
    for (double v : values)
        largest = std::max(largest, std::fabs(v));
    const int e = use_forced ? forced : gr_value_exponent(largest, base);
    const int decimals = label_decimals(step / gr_exponent_scale(e, base));
    for (double v : values)
        out.push_back({v, label_text(v, e, decimals, step * 1e-9, base)});
    return out;
}

/* Labels with an exponent each (logarithmic decades). */
std::vector<YLabel> own_labels(const gr_image_t &im, const std::vector<double> &values) {
    std::vector<YLabel> out;
    for (double v : values) {
        const int e = im.has_units_exponent ? im.units_exponent : gr_value_exponent(v, im.base);
        out.push_back(
            {v, label_text(v, e, label_decimals(v / gr_exponent_scale(e, im.base)), 0, im.base)});
    }
    return out;
}

/* The multiples of step within [lower, upper]. */
std::vector<double> multiples(double step, double lower, double upper) {
    std::vector<double> out;
    if (!(step > 0) || !is_finite(step)) return out;
    const double first = std::ceil(lower / step - 1e-9), last = std::floor(upper / step + 1e-9);
    if (last - first > 100000) return out;
    for (double k = first; k <= last; ++k)
        out.push_back(k == 0 ? 0.0 : k * step);
    return out;
}

bool is_multiple(double v, double step) {
    double q = v / step;
    return std::fabs(q - std::round(q)) < 1e-6;
}

/* Linear grid lines and labels for the final range. */
void linear_grid(const gr_image_t &im, Draw *d) {
    double major = 0, minor = 0;
    linear_steps(im, *d, d->lower, d->upper, &major, &minor);
    const double R = d->upper - d->lower;
    const double px_per_unit = d->H / R;
    if (minor * px_per_unit >= 2)
        for (double v : multiples(minor, d->lower, d->upper))
            if (!is_multiple(v, major)) d->y_minor.push_back(v);
    if (major * px_per_unit >= 2) {
        d->y_major = multiples(major, d->lower, d->upper);
        d->y_labels =
            shared_labels(d->y_major, major, im.has_units_exponent, im.units_exponent, im.base);
    }
    if (!im.has_right_axis || im.has_right_axis_format) return;
    /* The right axis takes its exponent from its own values. */
    std::vector<double> right;
    for (double v : d->y_major)
        right.push_back(v * im.right_scale + im.right_shift);
    d->right_labels = shared_labels(right, major * std::fabs(im.right_scale), false, 0, im.base);
}

void log_grid(const gr_image_t &im, Draw *d) {
    const double D = std::log10(d->upper) - std::log10(d->lower);
    if (D < 1) {
        linear_grid(im, d);
        return;
    }
    const double ppd = d->H / D;
    const long q = std::max(1L, ceil_long(1.5 * d->h_axis / ppd));
    const long k0 = static_cast<long>(std::floor(std::log10(d->lower) + 1e-9));
    const long k1 = static_cast<long>(std::ceil(std::log10(d->upper) - 1e-9));
    auto inside = [&](double v) {
        return v >= d->lower * (1 - 1e-9) && v <= d->upper * (1 + 1e-9);
    };
    for (long k = k0; k <= k1; ++k) {
        const double v = std::pow(10.0, static_cast<double>(k));
        if (inside(v)) {
            if (((k % q) + q) % q == 0)
                d->y_major.push_back(v);
            else
                d->y_minor.push_back(v);
        }
        if (ppd >= 40)
            for (int j = 2; j <= 9; ++j)
                if (inside(j * v)) d->y_minor.push_back(j * v);
    }
    d->y_labels = own_labels(im, d->y_major);
    if (im.has_right_axis && !im.has_right_axis_format) {
        std::vector<double> right;
        for (double v : d->y_major)
            right.push_back(v * im.right_scale + im.right_shift);
        for (double v : right) {
            const int e = gr_value_exponent(v, im.base);
            d->right_labels.push_back(
                {v,
                 label_text(v, e, label_decimals(v / gr_exponent_scale(e, im.base)), 0, im.base)});
        }
    }
}

/* Right labels through --right-axis-format. */
void formatted_right_labels(const gr_image_t &im, Draw *d) {
    if (!im.has_right_axis || !im.has_right_axis_format) return;
    int exponent = GR_NO_EXPONENT;
    for (const YLabel &l : d->y_labels) {
        const double v = l.value * im.right_scale + im.right_shift;
        std::string text;
        if (!gr_format_value(im.right_axis_format, v, &exponent, &text, im.base)) text.clear();
        d->right_labels.push_back({v, text});
    }
}

void y_grid(const gr_image_t &im, Draw *d) {
    if (im.ygrid_mode == GR_GRID_NONE) return;
    if (im.logarithmic)
        log_grid(im, d);
    else
        linear_grid(im, d);
    formatted_right_labels(im, d);
}

/* ---- x grid ------------------------------------------------------------ */

struct XPreset {
    double limit; /* seconds per pixel */
    gr_tmt_t minor_unit;
    long minor_count;
    gr_tmt_t major_unit;
    long major_count;
    gr_tmt_t label_unit;
    long label_count;
    long precis;
    const char *format;
};

/* The first row whose limit is not below the seconds per pixel wins. */
const XPreset kXPresets[] = {
    {0.2, TMT_SECOND, 1, TMT_SECOND, 5, TMT_SECOND, 15, 0, "%H:%M:%S"},
    {0.5, TMT_SECOND, 5, TMT_SECOND, 30, TMT_SECOND, 30, 0, "%H:%M:%S"},
    {1.5, TMT_SECOND, 10, TMT_MINUTE, 1, TMT_MINUTE, 1, 0, "%H:%M"},
    {3, TMT_SECOND, 30, TMT_MINUTE, 2, TMT_MINUTE, 2, 0, "%H:%M"},
    {7.5, TMT_MINUTE, 1, TMT_MINUTE, 5, TMT_MINUTE, 5, 0, "%H:%M"},
    {12, TMT_MINUTE, 1, TMT_MINUTE, 10, TMT_MINUTE, 10, 0, "%H:%M"},
    {24, TMT_MINUTE, 5, TMT_MINUTE, 30, TMT_MINUTE, 30, 0, "%H:%M"},
    {45, TMT_MINUTE, 10, TMT_HOUR, 1, TMT_HOUR, 1, 0, "%H:%M"},
    {90, TMT_MINUTE, 15, TMT_HOUR, 1, TMT_HOUR, 2, 0, "%H:%M"},
    {150, TMT_MINUTE, 30, TMT_HOUR, 3, TMT_HOUR, 3, 0, "%H:%M"},
    {240, TMT_HOUR, 1, TMT_HOUR, 4, TMT_HOUR, 4, 0, "%H:%M"},
    {360, TMT_HOUR, 1, TMT_HOUR, 6, TMT_HOUR, 6, 0, "%a %H:%M"},
    {720, TMT_HOUR, 3, TMT_HOUR, 12, TMT_HOUR, 12, 0, "%a %H:%M"},
    {1900, TMT_HOUR, 6, TMT_DAY, 1, TMT_DAY, 1, 86400, "%a %d"},
    {3900, TMT_HOUR, 12, TMT_DAY, 1, TMT_DAY, 2, 0, "%d %b"},
    {10000, TMT_DAY, 1, TMT_WEEK, 1, TMT_WEEK, 1, 604800, "Week %V"},
    {33000, TMT_WEEK, 1, TMT_MONTH, 1, TMT_MONTH, 1, 2592000, "%b"},
    {95000, TMT_MONTH, 1, TMT_MONTH, 3, TMT_MONTH, 1, 2592000, "%b"},
    {300000, TMT_MONTH, 1, TMT_YEAR, 1, TMT_YEAR, 1, 31536000, "%Y"},
    {1500000, TMT_YEAR, 1, TMT_YEAR, 5, TMT_YEAR, 5, 0, "%Y"},
    {INFINITY, TMT_YEAR, 5, TMT_YEAR, 10, TMT_YEAR, 10, 0, "%Y"},
};

double unit_seconds(gr_tmt_t unit) {
    switch (unit) {
    case TMT_SECOND:
        return 1;
    case TMT_MINUTE:
        return 60;
    case TMT_HOUR:
        return 3600;
    case TMT_DAY:
        return 86400;
    case TMT_WEEK:
        return 604800;
    case TMT_MONTH:
        return 2592000;
    case TMT_YEAR:
        return 31536000;
    }
    return 1;
}

long long floor_mod(long long a, long long b) {
    return ((a % b) + b) % b;
}
long long floor_div_ll(long long a, long long b) {
    return (a - floor_mod(a, b)) / b;
}

/* Days since 1970-01-01 of a civil date (month 1..12). */
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civil_from_days(long long z, long long *y, unsigned *m, unsigned *d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<long long>(yoe) + era * 400 + (*m <= 2);
}

/* The local day number of t and its seconds since local midnight. */
bool local_day(time_t t, long long *day, long *sod) {
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return false;
    *day = days_from_civil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                           static_cast<unsigned>(tm.tm_mday));
    *sod = tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
    return true;
}

/* The instant of a local clock reading (seconds since midnight of local day
 * `day`); false when that reading does not exist (a daylight-saving gap). */
bool local_instant(long long day, long sod, time_t *out) {
    long long y;
    unsigned m, dd;
    civil_from_days(day, &y, &m, &dd);
    struct tm tm {};
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = static_cast<int>(m) - 1;
    tm.tm_mday = static_cast<int>(dd);
    tm.tm_hour = static_cast<int>(sod / 3600);
    tm.tm_min = static_cast<int>(sod / 60 % 60);
    tm.tm_sec = static_cast<int>(sod % 60);
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    long long check_day;
    long check_sod;
    if (t == static_cast<time_t>(-1) || !local_day(t, &check_day, &check_sod) || check_day != day ||
        check_sod != sod)
        return false;
    *out = t;
    return true;
}

/* The first multiple of c that is not below a. */
long long ceil_multiple(long long a, long long c) {
    return -floor_div_ll(-a, c) * c;
}

/*
 * The grid times of count units in [from, to], in local time, into *out.
 * False (out empty) when there would be more than limit of them, so that a
 * level too dense to draw costs no more than limit steps.
 */
bool grid_times(gr_tmt_t unit, long count, time_t from, time_t to, size_t limit,
                std::vector<time_t> *out) {
    out->clear();
    if (count < 1 || from > to) return true;
    long long day0, day1;
    long sod0, sod1;
    if (!local_day(from, &day0, &sod0) || !local_day(to, &day1, &sod1)) return true;
    const long long c = count;
    bool full = false;
    auto push = [&](long long day, long sod) {
        time_t t;
        if (!local_instant(day, sod, &t) || t < from || t > to) return;
        if (out->size() >= limit)
            full = true;
        else
            out->push_back(t);
    };
    switch (unit) {
    case TMT_SECOND:
    case TMT_MINUTE:
    case TMT_HOUR: {
        /* Every local midnight is a multiple, so each day adds a line. */
        const long long cu = c * static_cast<long long>(unit_seconds(unit));
        for (long long day = day0; day <= day1 && !full; ++day) {
            long long s = day == day0 ? sod0 / cu * cu : 0;
            const long long s_end = day == day1 ? sod1 : 86399;
            for (; s <= s_end && !full; s += cu)
                push(day, static_cast<long>(s));
            if (day != day1 && out->size() >= limit) full = true;
        }
        break;
    }
    case TMT_DAY:
        for (long long day = ceil_multiple(day0, c); day <= day1 && !full; day += c)
            push(day, 0);
        break;
    case TMT_WEEK: {
        /* Weeks are counted from Monday 1969-12-29, day -3. */
        const long long w1 = floor_div_ll(day1 + 3, 7);
        for (long long w = ceil_multiple(floor_div_ll(day0 + 3 + 6, 7), c); w <= w1 && !full;
             w += c)
            push(w * 7 - 3, 0);
        break;
    }
    case TMT_MONTH:
    case TMT_YEAR: {
        long long y0, y1;
        unsigned m0, m1, d0, d1;
        civil_from_days(day0, &y0, &m0, &d0);
        civil_from_days(day1, &y1, &m1, &d1);
        if (unit == TMT_MONTH) {
            for (long long ym = ceil_multiple(y0 * 12 + m0 - 1, c); ym <= y1 * 12 + m1 - 1 && !full;
                 ym += c) {
                const long long y = floor_div_ll(ym, 12);
                push(days_from_civil(y, static_cast<unsigned>(ym - y * 12) + 1, 1), 0);
            }
        } else {
            for (long long y = ceil_multiple(y0, c); y <= y1 && !full; y += c)
                push(days_from_civil(y, 1, 1), 0);
        }
        break;
    }
    }
    if (full) out->clear();
    return !full;
}

/* A strftime label in the caller's LC_TIME; "" when it exceeds 255 bytes. */
std::string time_label(const std::string &format, time_t t, locale_t caller) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[256];
    locale_t previous = uselocale(caller);
    size_t n = strftime(buf, sizeof buf, format.c_str(), &tm);
    uselocale(previous);
    return std::string(buf, n);
}

void x_grid(const gr_image_t &im, Draw *d) {
    if (im.xgrid_mode == GR_GRID_NONE) return;
    const double range = static_cast<double>(im.end - im.start);
    gr_xgrid_t g = im.xgrid;
    if (im.xgrid_mode == GR_GRID_AUTO) {
        const double P = range / d->W;
        for (const XPreset &p : kXPresets)
            if (P <= p.limit) {
                g = {p.minor_unit, p.minor_count, p.major_unit, p.major_count,
                     p.label_unit, p.label_count, p.precis,     p.format};
                break;
            }
    }
    /* A level whose lines would stand closer than 2 pixels is left out:
     * by the nominal length of its unit, and by the number of its times
     * (a local clock multiple longer than a day still falls on every
     * midnight). */
    const size_t limit = static_cast<size_t>(d->W / 2 + 2);
    auto times = [&](gr_tmt_t unit, long count, time_t from, time_t to) {
        std::vector<time_t> out;
        if (unit_seconds(unit) * static_cast<double>(count) * d->W / range >= 2)
            grid_times(unit, count, from, to, limit, &out);
        return out;
    };
    d->x_major = times(g.major_unit, g.major_count, im.start, im.end);
    for (time_t t : times(g.minor_unit, g.minor_count, im.start, im.end))
        if (!std::binary_search(d->x_major.begin(), d->x_major.end(), t)) d->x_minor.push_back(t);
    /* Labels stand at t + LPR/2, which must lie in the range. */
    const time_t half = static_cast<time_t>(g.label_precis / 2);
    for (time_t t : times(g.label_unit, g.label_count, im.start - half, im.end - half)) {
        const time_t anchor = t + half;
        if (anchor < im.start || anchor > im.end) continue;
        std::string text = time_label(g.label_format, t, d->caller_locale);
        if (!text.empty()) d->x_labels.push_back({anchor, text});
    }
}

/* ---- legend ------------------------------------------------------------ */

bool rule_inside(const gr_image_t &im, const Draw &d, const gr_elem_t &e) {
    if (e.type == GF_HRULE) return !std::isnan(e.value) && e.value >= d.lower && e.value <= d.upper;
    return e.time_known && e.time >= im.start && e.time <= im.end;
}

/* Removes a trailing escape and turns "\t" into tabs. */
void split_escape(const std::string &raw, LegendItem *item) {
    std::string text = raw;
    if (text.size() >= 2 && text[text.size() - 2] == '\\' &&
        std::strchr("lrcjnsg", text.back()) != nullptr) {
        item->escape = text.back();
        text.resize(text.size() - 2);
    }
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 't') {
            out += '\t';
            ++i;
        } else {
            out += text[i];
        }
    }
    item->text = out;
    item->pieces.clear();
    size_t start = 0;
    for (;;) {
        size_t tab = out.find('\t', start);
        item->pieces.push_back(out.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
}

/* The legend items in element order; false with the message set. */
bool legend_items(const gr_image_t &im, const Draw &d, bool ranged, std::vector<LegendItem> *out) {
    out->clear();
    if (im.no_legend || im.only_graph) return true;
    gr_align_t align = GR_ALIGN_JUSTIFIED;
    for (size_t i = 0; i < im.elems.size(); ++i) {
        const gr_elem_t &e = im.elems[i];
        LegendItem item;
        switch (e.type) {
        case GF_TEXTALIGN:
            align = e.align;
            continue;
        case GF_LINE:
        case GF_AREA:
        case GF_TICK:
        case GF_HRULE:
        case GF_VRULE:
            if (!e.has_color || e.legend.empty()) continue;
            if ((e.type == GF_HRULE || e.type == GF_VRULE) && ranged && !im.force_rules_legend &&
                !rule_inside(im, d, e))
                continue;
            item.box = true;
            item.color = e.color;
            split_escape(e.legend, &item);
            break;
        case GF_GPRINT:
            split_escape(e.text, &item);
            break;
        case GF_COMMENT:
            split_escape(e.legend, &item);
            break;
        default:
            continue;
        }
        if (!check_markup(im, item.text, e.word)) return false;
        item.align = align;
        item.elem = static_cast<long>(i);
        out->push_back(std::move(item));
    }
    return true;
}

long legend_box(const gr_image_t &im) {
    return std::lround(0.75 * gr_font_pixels(im.fonts[GR_FONT_LEGEND]));
}

/* The right end of an item that starts at x (legend coordinates): the box,
 * then the text pieces, each after a tab continuing at the next stop. */
double item_end(const gr_image_t &im, const LegendItem &item, double x) {
    if (item.box) x += static_cast<double>(legend_box(im)) + 4;
    for (size_t k = 0; k < item.pieces.size(); ++k) {
        if (k > 0) {
            const double tw = static_cast<double>(im.tabwidth);
            x = (std::floor(x / tw + 1e-9) + 1) * tw;
        }
        x += item.piece_width[k];
    }
    return x;
}

bool zero_width(const LegendItem &item) {
    return !item.box && item.text.empty();
}

bool has_tab(const LegendItem &item) {
    return item.pieces.size() > 1;
}

/* Places the items on lines for an image of d->image_width. */
void legend_lines(const gr_image_t &im, Draw *d, GrTextMeasure &measure) {
    d->lines.clear();
    std::vector<LegendItem> &items = d->items;
    for (LegendItem &item : items) {
        item.piece_width.clear();
        for (const std::string &p : item.pieces)
            item.piece_width.push_back(measure.width(im.fonts[GR_FONT_LEGEND], p, im.pango_markup));
    }
    const double avail = static_cast<double>(d->image_width - 2 * (im.border + kPad));
    const double g = static_cast<double>(std::lround(gr_font_pixels(im.fonts[GR_FONT_LEGEND])));
    const long h = d->h_legend;

    long top = 0;
    size_t first = 0;
    double pos = 0;
    bool any_width = false; /* a non-zero item stands on the line */
    bool glue = false;      /* the previous item ended in \g */
    auto end_line = [&](size_t last, char how) {
        LegendLine line;
        line.first = first;
        line.last = last;
        line.top = top;
        line.height = h + (how == 's' ? ceil_long(h / 2.0) : 0);
        /* Alignment: the escape's own, else the default in force. */
        gr_align_t align = how == 'l' || how == 's' ? GR_ALIGN_LEFT
                           : how == 'r'             ? GR_ALIGN_RIGHT
                           : how == 'c'             ? GR_ALIGN_CENTER
                           : how == 'j'             ? GR_ALIGN_JUSTIFIED
                                                    : items[last - 1].align;
        bool stretch = align == GR_ALIGN_JUSTIFIED && (how == 'a' || how == 'j');
        bool tabs = false;
        double used = 0;
        size_t nonzero = 0, slots = 0;
        for (size_t k = first; k < last; ++k) {
            tabs = tabs || has_tab(items[k]);
            if (zero_width(items[k])) continue;
            used = std::max(used, items[k].x + items[k].width);
            ++nonzero;
        }
        if (tabs) align = GR_ALIGN_LEFT;
        if (align == GR_ALIGN_JUSTIFIED && (!stretch || tabs || nonzero < 2)) align = GR_ALIGN_LEFT;
        double shift = 0;
        if (align == GR_ALIGN_RIGHT) shift = avail - used;
        if (align == GR_ALIGN_CENTER) shift = (avail - used) / 2;
        if (align == GR_ALIGN_JUSTIFIED) {
            /* Equal gaps between the items that are not glued together. */
            double widths = 0;
            bool prev_glue = false, seen = false;
            for (size_t k = first; k < last; ++k) {
                if (zero_width(items[k])) {
                    prev_glue = prev_glue || items[k].escape == 'g';
                    continue;
                }
                widths += items[k].width;
                if (seen && !prev_glue) ++slots;
                seen = true;
                prev_glue = items[k].escape == 'g';
            }
            const double gap = slots > 0 ? std::max(g, (avail - widths) / slots) : g;
            double x = 0;
            prev_glue = false;
            seen = false;
            for (size_t k = first; k < last; ++k) {
                LegendItem &it = items[k];
                if (zero_width(it)) {
                    it.x = x;
                    prev_glue = prev_glue || it.escape == 'g';
                    continue;
                }
                if (seen && !prev_glue) x += gap;
                it.x = x;
                x += it.width;
                seen = true;
                prev_glue = it.escape == 'g';
            }
        } else {
            for (size_t k = first; k < last; ++k)
                items[k].x += shift;
        }
        for (size_t k = first; k < last; ++k)
            items[k].line = static_cast<long>(d->lines.size());
        d->lines.push_back(line);
        top += line.height;
        first = last;
        pos = 0;
        any_width = false;
        glue = false;
    };
    for (size_t k = 0; k < items.size(); ++k) {
        LegendItem &it = items[k];
        if (zero_width(it)) {
            it.x = pos;
            it.width = 0;
        } else {
            double start = any_width && !glue ? pos + g : pos;
            double end = item_end(im, it, start);
            if (any_width && end > avail) {
                end_line(k, 'a');
                start = 0;
                end = item_end(im, it, 0);
            }
            it.x = start;
            it.width = end - start;
            pos = end;
            any_width = true;
        }
        if (it.escape == 'g')
            glue = true;
        else if (!zero_width(it))
            glue = false;
        if (it.escape != 0 && it.escape != 'g') end_line(k + 1, it.escape);
    }
    if (first < items.size()) end_line(items.size(), 'e');
    d->legend_height = top;
}

/* ---- vertical layout ---------------------------------------------------- */

/* Sets graph_top, H (full-size mode), the legend and watermark tops and the
 * image height. */
void vertical_layout(const gr_image_t &im, Draw *d) {
    if (im.only_graph) {
        d->graph_top = 0;
        d->H = im.height;
        d->image_height = d->H;
        return;
    }
    const long b = im.border;
    const long title = im.has_title ? d->h_title + kGap : 0;
    d->graph_top = b + kPad + title + ceil_long(d->h_axis / 2.0);
    /* Everything below the graph area, measured from its bottom. */
    long below = 3 + d->h_axis;
    long legend_offset = below + kGapLegend;
    if (!d->items.empty()) below = legend_offset + d->legend_height;
    long watermark_offset = below + 2;
    if (im.has_watermark) below = watermark_offset + d->h_watermark;
    below += kPad + b;
    if (im.full_size_mode) {
        d->image_height = im.height;
        d->H = d->image_height - d->graph_top - below;
    } else {
        d->H = im.height;
        d->image_height = d->graph_top + d->H + below;
    }
    d->legend_top = d->graph_top + d->H + legend_offset;
    d->watermark_top = d->graph_top + d->H + watermark_offset;
}

/* ---- drawing -------------------------------------------------------- */

/* Grid fitting: lines of odd width sit on pixel centres, even on edges. */
double snap(const gr_image_t &im, double v, double width) {
    if (im.no_gridfit || !is_finite(v)) return v;
    long w = std::max(1L, std::lround(width));
    return w % 2 == 1 ? std::floor(v) + 0.5 : std::round(v);
}

double snap_edge(const gr_image_t &im, double v) {
    return im.no_gridfit || !is_finite(v) ? v : std::round(v);
}

/* The tops of the element that e is stacked on, or null. */
const std::vector<double> *stack_base(const gr_image_t &im, size_t index) {
    if (!im.elems[index].stack) return nullptr;
    for (size_t k = index; k-- > 0;) {
        const gr_elem_t &p = im.elems[k];
        if (p.type == GF_LINE || p.type == GF_AREA) return p.tops.empty() ? nullptr : &p.tops;
    }
    return nullptr;
}

void draw_line(GrCanvas &c, const gr_image_t &im, const Draw &d, const gr_elem_t &e) {
    if (!e.has_color || !(e.width > 0)) return;
    const std::vector<double> &tops = e.tops;
    const long n = static_cast<long>(tops.size());
    const double gl = static_cast<double>(d.graph_left);
    bool any = false;
    for (long i = 0; i < n;) {
        if (std::isnan(tops[static_cast<size_t>(i)])) {
            ++i;
            continue;
        }
        long j = i;
        while (j + 1 < n && !std::isnan(tops[static_cast<size_t>(j + 1)]))
            ++j;
        auto Y = [&](long k) { return y_of(im, d, tops[static_cast<size_t>(k)]); };
        if (im.slope_mode) {
            if (i == j) {
                c.move_to(gl + i, Y(i));
                c.line_to(gl + i + 1, Y(i));
            } else {
                c.move_to(gl + i + 0.5, Y(i));
                for (long k = i + 1; k <= j; ++k)
                    c.line_to(gl + k + 0.5, Y(k));
            }
        } else {
            auto X = [&](long k) { return snap(im, gl + k, e.width); };
            auto SY = [&](long k) { return snap(im, Y(k), e.width); };
            c.move_to(X(i), SY(i));
            c.line_to(X(i + 1), SY(i));
            for (long k = i + 1; k <= j; ++k) {
                c.line_to(X(k), SY(k));
                c.line_to(X(k + 1), SY(k));
            }
        }
        any = true;
        i = j + 1;
    }
    /* A step line is made of horizontal and vertical segments only: its
     * corners are square, so a grid-fitted line keeps crisp pixel corners
     * (and cairo strokes it as boxes). */
    if (any) c.stroke(e.width, e.color, e.dashes, e.dash_offset, !im.slope_mode);
}

void draw_area(GrCanvas &c, const gr_image_t &im, const Draw &d, size_t index) {
    const gr_elem_t &e = im.elems[index];
    if (!e.has_color) return;
    const std::vector<double> &tops = e.tops;
    const std::vector<double> *base = stack_base(im, index);
    const long n = static_cast<long>(tops.size());
    const double gl = static_cast<double>(d.graph_left);
    const double bottom = static_cast<double>(d.graph_top + d.H);
    double zero = im.logarithmic ? bottom : y_of(im, d, 0.0);
    zero = std::clamp(zero, static_cast<double>(d.graph_top), bottom);
    bool any = false;
    for (long i = 0; i < n;) {
        if (std::isnan(tops[static_cast<size_t>(i)])) {
            ++i;
            continue;
        }
        long j = i;
        while (j + 1 < n && !std::isnan(tops[static_cast<size_t>(j + 1)]))
            ++j;
        auto T = [&](long k) { return snap_edge(im, y_of(im, d, tops[static_cast<size_t>(k)])); };
        auto B = [&](long k) {
            if (base == nullptr) return snap_edge(im, zero);
            double b = (*base)[static_cast<size_t>(k)];
            return std::isnan(b) ? snap_edge(im, zero) : snap_edge(im, y_of(im, d, b));
        };
        if (im.slope_mode) {
            c.move_to(gl + i, T(i));
            for (long k = i; k <= j; ++k)
                c.line_to(gl + k + 0.5, T(k));
            c.line_to(gl + j + 1, T(j));
            c.line_to(gl + j + 1, B(j));
            for (long k = j; k >= i; --k)
                c.line_to(gl + k + 0.5, B(k));
            c.line_to(gl + i, B(i));
        } else {
            c.move_to(gl + i, T(i));
            for (long k = i; k <= j; ++k) {
                c.line_to(gl + k, T(k));
                c.line_to(gl + k + 1, T(k));
            }
            for (long k = j; k >= i; --k) {
                c.line_to(gl + k + 1, B(k));
                c.line_to(gl + k, B(k));
            }
        }
        c.close_path();
        any = true;
        i = j + 1;
    }
    if (any) c.fill(e.color);
}

void draw_tick(GrCanvas &c, const gr_image_t &im, const Draw &d, const gr_elem_t &e) {
    if (!e.has_color) return;
    const double len = std::fabs(e.fraction) * d.H;
    for (size_t i = 0; i < e.columns.size(); ++i) {
        const double v = e.columns[i];
        if (std::isnan(v) || v == 0) continue;
        const double x = static_cast<double>(d.graph_left + static_cast<long>(i));
        const double y = e.fraction >= 0 ? d.graph_top + d.H - len : d.graph_top;
        c.fill_rect(x, y, 1, len, e.color);
    }
    (void)im;
}

void draw_rule(GrCanvas &c, const gr_image_t &im, const Draw &d, const gr_elem_t &e) {
    if (!e.has_color || !rule_inside(im, d, e)) return;
    if (e.type == GF_HRULE) {
        const double y = snap(im, y_of(im, d, e.value), 1);
        c.move_to(d.graph_left, y);
        c.line_to(d.graph_left + d.W, y);
    } else {
        const double x = snap(im, x_of(im, d, static_cast<double>(e.time)), 1);
        c.move_to(x, d.graph_top);
        c.line_to(x, d.graph_top + d.H);
    }
    c.stroke(1, e.color, e.dashes, e.dash_offset);
}

void draw_grid(GrCanvas &c, const gr_image_t &im, const Draw &d) {
    const std::vector<double> dots = {1, 1};
    const double gl = d.graph_left, gr = d.graph_left + d.W;
    const double gt = d.graph_top, gb = d.graph_top + d.H;
    /* On a raster canvas at zoom 1 a grid-fitted line covers one row or
     * column of whole pixels: its dots are filled as a pixel pattern, which
     * gives the pixels of the dashed stroke at a fraction of its cost. */
    const bool dots_as_pixels = c.pixel_exact() && !im.no_gridfit;
    auto level = [&](const std::vector<double> &ys, const std::vector<time_t> &xs,
                     const gr_color_t &color) {
        if (dots_as_pixels) {
            for (double v : ys) {
                const double y = snap(im, y_of(im, d, v), 1);
                if (is_finite(y)) c.fill_dotted(gl, y - 0.5, gr - gl, 1, true, gl, color);
            }
            for (time_t t : xs) {
                const double x = snap(im, x_of(im, d, static_cast<double>(t)), 1);
                if (is_finite(x)) c.fill_dotted(x - 0.5, gt, 1, gb - gt, false, gt, color);
            }
            return;
        }
        bool any = false;
        for (double v : ys) {
            const double y = snap(im, y_of(im, d, v), 1);
            c.move_to(gl, y);
            c.line_to(gr, y);
            any = true;
        }
        for (time_t t : xs) {
            const double x = snap(im, x_of(im, d, static_cast<double>(t)), 1);
            c.move_to(x, gt);
            c.line_to(x, gb);
            any = true;
        }
        if (any) c.stroke(1, color, dots);
    };
    level(d.y_minor, d.x_minor, im.colors[GR_COLOR_GRID]);
    level(d.y_major, d.x_major, im.colors[GR_COLOR_MGRID]);
}

void draw_axes(GrCanvas &c, const gr_image_t &im, const Draw &d) {
    const double gl = d.graph_left - 0.5, gr = d.graph_left + d.W + 0.5;
    const double gt = d.graph_top, gb = d.graph_top + d.H + 0.5;
    const gr_color_t &axis = im.colors[GR_COLOR_AXIS];
    const gr_color_t &arrow = im.colors[GR_COLOR_ARROW];
    c.move_to(gl - 2, gb);
    c.line_to(gr + 2, gb);
    c.move_to(gl, gb + 2);
    c.line_to(gl, gt - 2);
    if (im.has_right_axis) {
        c.move_to(gr, gb + 2);
        c.line_to(gr, gt - 2);
    }
    c.stroke(1, axis);
    /* x arrow: tip 5 pixels beyond the right end, 6 pixels wide at its base */
    c.move_to(gr + 5, gb);
    c.line_to(gr, gb - 3);
    c.line_to(gr, gb + 3);
    c.close_path();
    c.fill(arrow);
    c.move_to(gl, gt - 5);
    c.line_to(gl - 3, gt);
    c.line_to(gl + 3, gt);
    c.close_path();
    c.fill(arrow);
}

void draw_legend(GrCanvas &c, const gr_image_t &im, const Draw &d) {
    const double xl = static_cast<double>(im.border + kPad);
    const long side = legend_box(im);
    const gr_font_t &font = im.fonts[GR_FONT_LEGEND];
    const gr_color_t &ink = im.colors[GR_COLOR_FONT];
    for (const LegendItem &it : d.items) {
        const LegendLine &line = d.lines[static_cast<size_t>(it.line)];
        const double top = static_cast<double>(d.legend_top + line.top);
        double x = xl + it.x;
        if (it.box) {
            const double bx = std::round(x);
            const double by = std::round(top + (d.h_legend - side) / 2.0);
            c.fill_rect(bx, by, static_cast<double>(side), static_cast<double>(side), it.color);
            c.move_to(bx + 0.5, by + 0.5);
            c.line_to(bx + side - 0.5, by + 0.5);
            c.line_to(bx + side - 0.5, by + side - 0.5);
            c.line_to(bx + 0.5, by + side - 0.5);
            c.close_path();
            c.stroke(1, im.colors[GR_COLOR_FRAME]);
            x += static_cast<double>(side) + 4;
        }
        for (size_t k = 0; k < it.pieces.size(); ++k) {
            if (k > 0) {
                const double tw = static_cast<double>(im.tabwidth);
                x = xl + (std::floor((x - xl) / tw + 1e-9) + 1) * tw;
            }
            c.text(x, top, static_cast<double>(d.h_legend), font, it.pieces[k], ink, GR_TEXT_LEFT,
                   im.pango_markup);
            x += it.piece_width[k];
        }
    }
}

void draw_texts(GrCanvas &c, const gr_image_t &im, const Draw &d) {
    const gr_color_t &ink = im.colors[GR_COLOR_FONT];
    const long b = im.border;
    const bool mk = im.pango_markup;
    /* Texts longer than their room end in an ellipsis: the title and the
     * watermark get the width inside the padding, the side labels the
     * graph height plus the half axis-label lines above and below it (up
     * to the title and the time labels). */
    const double across = static_cast<double>(d.image_width - 2 * (b + kPad));
    const double along = static_cast<double>(d.H + d.h_axis);
    if (im.has_title)
        c.text(d.image_width / 2.0, static_cast<double>(b + kPad), static_cast<double>(d.h_title),
               im.fonts[GR_FONT_TITLE], im.title, ink, GR_TEXT_CENTER, mk, GR_TEXT_HORIZONTAL,
               across);
    if (im.has_vertical_label)
        c.text(static_cast<double>(b + kPad), d.graph_top + d.H / 2.0,
               static_cast<double>(d.h_unit), im.fonts[GR_FONT_UNIT], im.vertical_label, ink,
               GR_TEXT_LEFT, mk, GR_TEXT_UP, along);
    if (im.has_right_axis_label)
        c.text(static_cast<double>(d.image_width - b - kPad - d.h_unit), d.graph_top + d.H / 2.0,
               static_cast<double>(d.h_unit), im.fonts[GR_FONT_UNIT], im.right_axis_label, ink,
               GR_TEXT_LEFT, mk, GR_TEXT_DOWN, along);
    const gr_font_t &axis = im.fonts[GR_FONT_AXIS];
    const double ha = static_cast<double>(d.h_axis);
    for (const YLabel &l : d.y_labels)
        c.text(static_cast<double>(d.graph_left - kGap), y_of(im, d, l.value) - ha / 2, ha, axis,
               l.text, ink, GR_TEXT_RIGHT, false);
    for (size_t i = 0; i < d.right_labels.size() && i < d.y_labels.size(); ++i)
        c.text(static_cast<double>(d.graph_left + d.W + kArrow),
               y_of(im, d, d.y_labels[i].value) - ha / 2, ha, axis, d.right_labels[i].text, ink,
               GR_TEXT_LEFT, false);
    /* A time label centred near either end of the axis may stick out of
     * the image (over the arrow and the border): it is left out rather
     * than cut off or moved away from its time. */
    GrTextMeasure measure;
    const double inner_right = static_cast<double>(d.image_width - b);
    for (const XLabel &l : d.x_labels) {
        const double x = x_of(im, d, static_cast<double>(l.anchor));
        const double half = measure.width(axis, l.text, false) / 2;
        if (x - half < static_cast<double>(b) || x + half > inner_right) continue;
        c.text(x, static_cast<double>(d.graph_top + d.H + 3), ha, axis, l.text, ink, GR_TEXT_CENTER,
               false);
    }
    draw_legend(c, im, d);
    if (im.has_watermark) {
        gr_color_t faint = ink;
        faint.alpha /= 2;
        c.text(d.image_width / 2.0, static_cast<double>(d.watermark_top),
               static_cast<double>(d.h_watermark), im.fonts[GR_FONT_WATERMARK], im.watermark, faint,
               GR_TEXT_CENTER, mk, GR_TEXT_HORIZONTAL, across);
    }
}

/* Draws the whole image and encodes it into *out.  0, or -1 with the
 * message set. */
int render(const gr_image_t &im, const Draw &d, int zoomed_w, int zoomed_h, std::string *out) {
    GrCanvas c;
    if (!c.open(im.imgformat, zoomed_w, zoomed_h, im.zoom)) return -1;
    c.set_shape_mono(im.graph_render_mono);
    c.set_text_mode(im.font_render_mode, im.font_smoothing_threshold);
    const double iw = static_cast<double>(d.image_width), ih = static_cast<double>(d.image_height);
    c.fill_rect(0, 0, iw, ih, im.colors[GR_COLOR_BACK]);
    if (!im.only_graph && im.border > 0) {
        const double b = static_cast<double>(im.border);
        c.fill_rect(0, 0, iw, b, im.colors[GR_COLOR_SHADEA]);
        c.fill_rect(0, 0, b, ih, im.colors[GR_COLOR_SHADEA]);
        c.fill_rect(0, ih - b, iw, b, im.colors[GR_COLOR_SHADEB]);
        c.fill_rect(iw - b, 0, b, ih, im.colors[GR_COLOR_SHADEB]);
    }
    const double gl = d.graph_left, gt = d.graph_top, W = d.W, H = d.H;
    c.fill_rect(gl, gt, W, H, im.colors[GR_COLOR_CANVAS]);
    c.clip(gl, gt, W, H);
    for (size_t i = 0; i < im.elems.size(); ++i) {
        const gr_elem_t &e = im.elems[i];
        switch (e.type) {
        case GF_LINE:
            draw_line(c, im, d, e);
            break;
        case GF_AREA:
            draw_area(c, im, d, i);
            break;
        case GF_TICK:
            draw_tick(c, im, d, e);
            break;
        case GF_HRULE:
        case GF_VRULE:
            draw_rule(c, im, d, e);
            break;
        default:
            break;
        }
    }
    draw_grid(c, im, d);
    c.unclip();
    if (!im.only_graph) {
        draw_axes(c, im, d);
        draw_texts(c, im, d);
    }
    return c.finish(out) ? 0 : -1;
}

/* ---- the whole operation ------------------------------------------------ */

/* What a graph call produces besides the image destination. */
struct Result {
    int width = 0, height = 0; /* zoomed image size */
    bool has_imginfo = false;
    std::string imginfo;
    std::vector<std::string> prints;
    std::vector<std::string> legends;
    std::vector<std::string> coords;
    long graph_left = 0, graph_top = 0, graph_width = 0, graph_height = 0;
    time_t start = 0, end = 0;
    double value_min = 0, value_max = 0;
    bool drawn = false;
    std::string image; /* the encoded image when drawn */
};

long zoomed(double zoom, double v) {
    return std::lround(zoom * v);
}

/* True when --lazy lets an up-to-date image file stand. */
bool image_is_current(const gr_image_t &im) {
    if (!im.lazy || im.image_name == "-") return false;
    struct stat st {};
    if (stat(im.image_name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return st.st_mtime >= im.last_update_max;
}

/* The label columns a pass found too narrow for its labels. */
struct LabelColumns {
    long left = 0, right = 0;
    bool again = false; /* full-size mode: lay out and reduce the data again */
};

/* One pass of the graph operation up to the encoded image (skipped when
 * --lazy finds the image file current), with label columns at least as
 * wide as *cols says.  0, or -1 with the message set. */
int run_graph_pass(int argc, char **argv, Result *res, gr_image_t *im, LabelColumns *cols,
                   bool last_pass) {
    Draw d;
    d.caller_locale = uselocale(static_cast<locale_t>(nullptr));
    kov::CNumericScope numeric;

    if (gr_parse_args(im, argc, argv, false) != 0) return -1;
    for (const gr_elem_t &e : im->elems)
        if (e.type == GF_DEF && im->image_name != "-" && kov::same_file(e.file, im->image_name)) {
            kov_set_error("'%s' is the database '%s' of the graph", im->image_name.c_str(),
                          e.file.c_str());
            return -1;
        }
    if (!check_markup(*im, im->title, im->title) ||
        !check_markup(*im, im->vertical_label, im->vertical_label) ||
        !check_markup(*im, im->right_axis_label, im->right_axis_label) ||
        !check_markup(*im, im->watermark, im->watermark))
        return -1;

    font_metrics(*im, &d);
    d.label_width = std::max(d.label_width, cols->left);
    d.right_label_width = std::max(d.right_label_width, cols->right);
    horizontal_layout(*im, &d);
    if (im->full_size_mode && d.W < 1) {
        kov_set_error("image of %ldx%ld pixels is too small for the graph", im->width, im->height);
        return -1;
    }
    im->graph_width = d.W;
    if (gr_compute_data(im) != 0 || gr_print_texts(im) != 0) return -1;

    /* The legend depends on the range only through the rules it lists and
     * the range on H, which in full-size mode depends on the legend: lay
     * out with every rule first, then again for the range found. */
    GrTextMeasure measure;
    if (!legend_items(*im, d, false, &d.items)) return -1;
    legend_lines(*im, &d, measure);
    vertical_layout(*im, &d);
    if (im->full_size_mode && d.H < 1) {
        kov_set_error("image of %ldx%ld pixels is too small for the graph", im->width, im->height);
        return -1;
    }
    value_range(*im, &d);
    if (!legend_items(*im, d, true, &d.items)) return -1;
    legend_lines(*im, &d, measure);
    vertical_layout(*im, &d);
    if (im->full_size_mode && d.H < 1) {
        kov_set_error("image of %ldx%ld pixels is too small for the graph", im->width, im->height);
        return -1;
    }
    value_range(*im, &d);
    y_grid(*im, &d);

    /* A label column grows to its widest label when that label would reach
     * past the free room beside the column (the padding, or the gap before
     * a side label), so that no label is cut off or drawn over other text.
     * The image grows by as much; in full-size mode the graph area shrinks
     * instead, and its pixel columns are made again for the new width. */
    if (!im->only_graph) {
        const long left_room = im->has_vertical_label ? kGap : kPad;
        const long right_room = im->has_right_axis_label ? kGap : kGap + kPad;
        long left = label_column(measure, im->fonts[GR_FONT_AXIS], d.y_labels);
        long right =
            im->has_right_axis ? label_column(measure, im->fonts[GR_FONT_AXIS], d.right_labels) : 0;
        if (left - left_room <= d.label_width) left = 0;
        if (right - right_room <= d.right_label_width) right = 0;
        if (left > d.label_width || right > d.right_label_width) {
            cols->left = std::max(d.label_width, left);
            cols->right = std::max(d.right_label_width, right);
            if (im->full_size_mode && !last_pass) {
                cols->again = true;
                return 0;
            }
            if (!im->full_size_mode) {
                d.label_width = cols->left;
                d.right_label_width = cols->right;
                horizontal_layout(*im, &d);
            }
        }
    }
    x_grid(*im, &d);

    const double z = im->zoom;
    const long zw = std::max(1L, zoomed(z, static_cast<double>(d.image_width)));
    const long zh = std::max(1L, zoomed(z, static_cast<double>(d.image_height)));
    if (zw > kMaxImage || zh > kMaxImage) {
        kov_set_error("image size %ldx%ld exceeds 32767x32767", zw, zh);
        return -1;
    }
    res->width = static_cast<int>(zw);
    res->height = static_cast<int>(zh);
    if (im->has_imginfo) {
        res->has_imginfo = true;
        if (gr_imginfo_text(im, zw, zh, &res->imginfo) != 0) return -1;
    }
    res->prints = im->prints;
    res->graph_left = zoomed(z, static_cast<double>(d.graph_left));
    res->graph_top = zoomed(z, static_cast<double>(d.graph_top));
    res->graph_width = zoomed(z, static_cast<double>(d.W));
    res->graph_height = zoomed(z, static_cast<double>(d.H));
    res->start = im->start;
    res->end = im->end;
    res->value_min = d.lower;
    res->value_max = d.upper;
    const double xl = static_cast<double>(im->border + kPad);
    for (const LegendItem &it : d.items) {
        const LegendLine &line = d.lines[static_cast<size_t>(it.line)];
        const double top = static_cast<double>(d.legend_top + line.top);
        char buf[128];
        std::snprintf(buf, sizeof buf, "%ld,%ld,%ld,%ld", zoomed(z, xl + it.x), zoomed(z, top),
                      zoomed(z, xl + it.x + it.width),
                      zoomed(z, top + static_cast<double>(d.h_legend)));
        res->legends.push_back(it.text);
        res->coords.push_back(buf);
    }
    if (image_is_current(*im)) return 0;
    if (render(*im, d, static_cast<int>(zw), static_cast<int>(zh), &res->image) != 0) return -1;
    res->drawn = true;
    return 0;
}

/* The whole graph operation: passes until the label columns fit (a second
 * one in full-size mode when labels were wider than their column, a third
 * when the narrower graph area changed them again).  0, or -1 with the
 * message set. */
int run_graph(int argc, char **argv, Result *res, gr_image_t *im) {
    LabelColumns cols;
    for (int pass = 0;; ++pass) {
        cols.again = false;
        const int rc = run_graph_pass(argc, argv, res, im, &cols, pass == 2);
        if (rc != 0 || !cols.again) return rc;
        gr_image_free(im);
        *im = gr_image_t();
        *res = Result();
    }
}

/* A malloc'ed copy, or null. */
char *dup_string(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

void free_lines(char **lines) {
    if (lines == nullptr) return;
    for (char **p = lines; *p != nullptr; ++p)
        std::free(*p);
    std::free(lines);
}

/* The result lines (image info, then PRINT texts) as a null-terminated
 * malloc'ed array; null when there are none.  *ok false when out of
 * memory. */
char **result_lines(const Result &res, bool *ok) {
    *ok = true;
    std::vector<const std::string *> lines;
    if (res.has_imginfo) lines.push_back(&res.imginfo);
    for (const std::string &p : res.prints)
        lines.push_back(&p);
    if (lines.empty()) return nullptr;
    char **out = static_cast<char **>(std::calloc(lines.size() + 1, sizeof(char *)));
    if (out == nullptr) {
        *ok = false;
        return nullptr;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        out[i] = dup_string(*lines[i]);
        if (out[i] == nullptr) {
            free_lines(out);
            *ok = false;
            return nullptr;
        }
    }
    return out;
}

/* Appends one entry to the list whose last entry is *tail; false when out of
 * memory (the key is released). */
bool push(kov_info_t **head, kov_info_t **tail, char *key, kov_info_type_t type,
          kov_infoval_t value) {
    if (key == nullptr) return false;
    kov_info_t *next = kov_info_push(*tail, key, type, value);
    if (next == nullptr) {
        std::free(key);
        return false;
    }
    if (*head == nullptr) *head = next;
    *tail = next;
    return true;
}

bool push_cnt(kov_info_t **head, kov_info_t **tail, const char *key, unsigned long v) {
    kov_infoval_t val;
    val.cnt = v;
    return push(head, tail, sprintf_alloc("%s", key), KOV_INFO_CNT, val);
}

bool push_val(kov_info_t **head, kov_info_t **tail, const char *key, double v) {
    kov_infoval_t val;
    val.val = v;
    return push(head, tail, sprintf_alloc("%s", key), KOV_INFO_VAL, val);
}

bool push_str(kov_info_t **head, kov_info_t **tail, char *key, const std::string &s) {
    kov_infoval_t val;
    val.str = const_cast<char *>(s.c_str());
    return push(head, tail, key, KOV_INFO_STR, val);
}

/* The graphv list; null when out of memory. */
kov_info_t *info_list(const Result &res, bool with_image) {
    kov_info_t *head = nullptr, *tail = nullptr;
    bool ok =
        push_cnt(&head, &tail, "graph_left", static_cast<unsigned long>(res.graph_left)) &&
        push_cnt(&head, &tail, "graph_top", static_cast<unsigned long>(res.graph_top)) &&
        push_cnt(&head, &tail, "graph_width", static_cast<unsigned long>(res.graph_width)) &&
        push_cnt(&head, &tail, "graph_height", static_cast<unsigned long>(res.graph_height)) &&
        push_cnt(&head, &tail, "image_width", static_cast<unsigned long>(res.width)) &&
        push_cnt(&head, &tail, "image_height", static_cast<unsigned long>(res.height)) &&
        push_cnt(&head, &tail, "graph_start", static_cast<unsigned long>(res.start)) &&
        push_cnt(&head, &tail, "graph_end", static_cast<unsigned long>(res.end)) &&
        push_val(&head, &tail, "value_min", res.value_min) &&
        push_val(&head, &tail, "value_max", res.value_max);
    if (ok && res.has_imginfo)
        ok = push_str(&head, &tail, sprintf_alloc("image_info"), res.imginfo);
    for (size_t i = 0; ok && i < res.prints.size(); ++i)
        ok = push_str(&head, &tail, sprintf_alloc("print[%zu]", i), res.prints[i]);
    for (size_t i = 0; ok && i < res.legends.size(); ++i)
        ok = push_str(&head, &tail, sprintf_alloc("legend[%zu]", i), res.legends[i]) &&
             push_str(&head, &tail, sprintf_alloc("coords[%zu]", i), res.coords[i]);
    if (ok && with_image) {
        kov_infoval_t val;
        val.blob.size = res.image.size();
        val.blob.ptr = reinterpret_cast<unsigned char *>(const_cast<char *>(res.image.data()));
        ok = push(&head, &tail, sprintf_alloc("image"), KOV_INFO_BLO, val);
    }
    if (!ok) {
        kov_info_free(head);
        return nullptr;
    }
    return head;
}

} // namespace

void gr_value_range(const gr_image_t &im, gr_draw_t *d) {
    value_range(im, d);
}
void gr_y_grid(const gr_image_t &im, gr_draw_t *d) {
    y_grid(im, d);
}
void gr_x_grid(const gr_image_t &im, gr_draw_t *d) {
    x_grid(im, d);
}

int kov_graph(int argc, char **argv, char ***prdata, int *xsize, int *ysize, FILE *stream,
              double *ymin, double *ymax) {
    kov_clear_error();
    if (prdata != nullptr) *prdata = nullptr;
    try {
        gr_image_t im;
        Result res;
        int rc = run_graph(argc, argv, &res, &im);
        gr_image_free(&im);
        if (rc != 0) return -1;
        if (res.drawn && gr_write_image(im.image_name, res.image, stream) != 0) return -1;
        bool ok = true;
        char **lines = result_lines(res, &ok);
        if (!ok) {
            kov_set_error("out of memory in graph");
            return -1;
        }
        if (prdata != nullptr)
            *prdata = lines;
        else
            free_lines(lines);
        if (xsize != nullptr) *xsize = res.width;
        if (ysize != nullptr) *ysize = res.height;
        if (ymin != nullptr) *ymin = res.value_min;
        if (ymax != nullptr) *ymax = res.value_max;
        return 0;
    } catch (const std::bad_alloc &) {
        kov_clear_error();
        kov_set_error("out of memory in graph");
    } catch (...) {
        kov_clear_error();
        kov_set_error("graph failed");
    }
    return -1;
}

kov_info_t *kov_graph_v(int argc, char **argv) {
    kov_clear_error();
    try {
        gr_image_t im;
        Result res;
        int rc = run_graph(argc, argv, &res, &im);
        gr_image_free(&im);
        if (rc != 0) return nullptr;
        const bool blob = im.image_name == "-";
        if (!blob && res.drawn && gr_write_image(im.image_name, res.image, nullptr) != 0)
            return nullptr;
        kov_info_t *list = info_list(res, blob);
        if (list == nullptr) kov_set_error("out of memory in graph");
        return list;
    } catch (const std::bad_alloc &) {
        kov_clear_error();
        kov_set_error("out of memory in graph");
    } catch (...) {
        kov_clear_error();
        kov_set_error("graph failed");
    }
    return nullptr;
}
