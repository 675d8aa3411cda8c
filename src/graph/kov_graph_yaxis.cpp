/*
 * kov_graph_yaxis.cpp: the y axis of a graph for its value range: the
 * minor and major grid lines, linear or logarithmic, their labels with a
 * shared SI (or binary) prefix, and the labels of the right axis, scaled
 * and shifted from the left ones or written through --right-axis-format.
 * Numbers are written with the C conventions.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "graph/kov_graph_steps.h"

namespace {

using YLabel = gr_ylabel_t;
using Draw = gr_draw_t;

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
    if (!(step > 0) || !std::isfinite(step)) return out;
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
    gr_linear_steps(im, *d, d->lower, d->upper, &major, &minor);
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
    const long q = std::max(1L, gr_ceil_long(1.5 * d->h_axis / ppd));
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

} // namespace

void gr_y_grid(const gr_image_t &im, Draw *d) {
    if (im.ygrid_mode == GR_GRID_NONE) return;
    if (im.logarithmic)
        log_grid(im, d);
    else
        linear_grid(im, d);
    formatted_right_labels(im, d);
}
