/*
 * kov_graph_range.cpp: the value range of a graph.  The range comes from
 * the data bounds of the coloured LINE and AREA tops, the limits (-u, -l,
 * -r) and the autoscaling options (-A, -M); bounds that are not rigid are
 * rounded out to the grid steps (or to whole decades on a logarithmic
 * axis), which is why the steps of the linear y grid are worked out here.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "graph/kov_graph_steps.h"

namespace {

using Draw = gr_draw_t;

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

} // namespace

/* The label and minor steps of the linear y grid for the range. */
void gr_linear_steps(const gr_image_t &im, const Draw &d, double lower, double upper, double *major,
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
void gr_value_range(const gr_image_t &im, Draw *d) {
    const bool log = im.logarithmic;
    double m = INFINITY, M = -INFINITY;
    for (const gr_elem_t &e : im.elems) {
        if ((e.type != GF_LINE && e.type != GF_AREA) || !e.has_color) continue;
        for (double v : e.tops) {
            if (!std::isfinite(v) || (log && v <= 0)) continue;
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
            gr_linear_steps(im, *d, lower, upper, &major, &minor);
        const double step = im.alt_ygrid ? major : minor;
        if (step > 0 && std::isfinite(step)) {
            if (round_lower) lower = std::floor(lower / step + 1e-9) * step;
            if (round_upper) upper = std::ceil(upper / step - 1e-9) * step;
        }
    }
    if (!(upper > lower)) upper = lower + (log ? lower * 9 : 1); /* never an empty range */
    d->lower = lower;
    d->upper = upper;
}
