/*
 * kov_graph_render.cpp: draws a laid-out graph on a canvas of
 * kov_graph_draw and encodes it: background and border, the canvas of the
 * graph area with the LINE, AREA, TICK and rule elements clipped to it,
 * the grid, the axes with their arrows, the title, side labels, axis
 * labels, legend and watermark.  Values and times are mapped to pixels
 * here; lines are fitted to the pixel grid unless -N.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "graph/kov_graph_steps.h"

namespace {

using YLabel = gr_ylabel_t;
using XLabel = gr_xlabel_t;
using LegendItem = gr_legend_item_t;
using LegendLine = gr_legend_line_t;
using Draw = gr_draw_t;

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

/* Grid fitting: lines of odd width sit on pixel centres, even on edges. */
double snap(const gr_image_t &im, double v, double width) {
    if (im.no_gridfit || !std::isfinite(v)) return v;
    long w = std::max(1L, std::lround(width));
    return w % 2 == 1 ? std::floor(v) + 0.5 : std::round(v);
}

double snap_edge(const gr_image_t &im, double v) {
    return im.no_gridfit || !std::isfinite(v) ? v : std::round(v);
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

/* Calls draw(i, j) for every run i..j of known values; true when there
 * was one. */
template <typename Fn> bool known_runs(const std::vector<double> &tops, Fn draw) {
    const long n = static_cast<long>(tops.size());
    bool any = false;
    for (long i = 0; i < n;) {
        if (std::isnan(tops[static_cast<size_t>(i)])) {
            ++i;
            continue;
        }
        long j = i;
        while (j + 1 < n && !std::isnan(tops[static_cast<size_t>(j + 1)]))
            ++j;
        draw(i, j);
        any = true;
        i = j + 1;
    }
    return any;
}

void draw_line(GrCanvas &c, const gr_image_t &im, const Draw &d, const gr_elem_t &e) {
    if (!e.has_color || !(e.width > 0)) return;
    const std::vector<double> &tops = e.tops;
    const double gl = static_cast<double>(d.graph_left);
    const bool any = known_runs(tops, [&](long i, long j) {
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
    });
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
    const double gl = static_cast<double>(d.graph_left);
    const double bottom = static_cast<double>(d.graph_top + d.H);
    double zero = im.logarithmic ? bottom : y_of(im, d, 0.0);
    zero = std::clamp(zero, static_cast<double>(d.graph_top), bottom);
    const bool any = known_runs(tops, [&](long i, long j) {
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
    });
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
    if (!e.has_color || !gr_rule_inside(im, d, e)) return;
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
                if (std::isfinite(y)) c.fill_dotted(gl, y - 0.5, gr - gl, 1, true, gl, color);
            }
            for (time_t t : xs) {
                const double x = snap(im, x_of(im, d, static_cast<double>(t)), 1);
                if (std::isfinite(x)) c.fill_dotted(x - 0.5, gt, 1, gb - gt, false, gt, color);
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
    const double xl = static_cast<double>(im.border + GR_PAD);
    const long side = gr_legend_box(im);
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
    const double across = static_cast<double>(d.image_width - 2 * (b + GR_PAD));
    const double along = static_cast<double>(d.H + d.h_axis);
    if (im.has_title)
        c.text(d.image_width / 2.0, static_cast<double>(b + GR_PAD), static_cast<double>(d.h_title),
               im.fonts[GR_FONT_TITLE], im.title, ink, GR_TEXT_CENTER, mk, GR_TEXT_HORIZONTAL,
               across);
    if (im.has_vertical_label)
        c.text(static_cast<double>(b + GR_PAD), d.graph_top + d.H / 2.0,
               static_cast<double>(d.h_unit), im.fonts[GR_FONT_UNIT], im.vertical_label, ink,
               GR_TEXT_LEFT, mk, GR_TEXT_UP, along);
    if (im.has_right_axis_label)
        c.text(static_cast<double>(d.image_width - b - GR_PAD - d.h_unit), d.graph_top + d.H / 2.0,
               static_cast<double>(d.h_unit), im.fonts[GR_FONT_UNIT], im.right_axis_label, ink,
               GR_TEXT_LEFT, mk, GR_TEXT_DOWN, along);
    const gr_font_t &axis = im.fonts[GR_FONT_AXIS];
    const double ha = static_cast<double>(d.h_axis);
    for (const YLabel &l : d.y_labels)
        c.text(static_cast<double>(d.graph_left - GR_GAP), y_of(im, d, l.value) - ha / 2, ha, axis,
               l.text, ink, GR_TEXT_RIGHT, false);
    for (size_t i = 0; i < d.right_labels.size() && i < d.y_labels.size(); ++i)
        c.text(static_cast<double>(d.graph_left + d.W + GR_ARROW),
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

} // namespace

/* Draws the whole image and encodes it into *out.  0, or -1 with the
 * message set. */
int gr_render(const gr_image_t &im, const Draw &d, int zoomed_w, int zoomed_h, std::string *out) {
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
