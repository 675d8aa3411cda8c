/*
 * kov_graph.cpp: kov_graph and kov_graph_v, the drawing half of the graph
 * engine.
 *
 * After the parsing and data half has filled a gr_image_t (options,
 * elements, series, pixel columns and PRINT/GPRINT texts), a pass runs the
 * steps of kov_graph_steps.h: the horizontal layout (the graph-area width
 * is needed before the data is reduced to pixel columns), the legend, the
 * vertical layout, the value range, the y and x grids, the drawing, and
 * the results.  A pass that finds a label wider than its column makes the
 * column wider; in full-size mode the graph area shrinks instead and the
 * pass starts again.  The encoded image goes to its destination (or into
 * the image blob of kov_graph_v).  With --lazy an up-to-date image file is
 * neither drawn nor written; the results are the same.  Numbers are
 * written with the C conventions; time labels use the caller's LC_TIME.
 */
#include "graph/kov_graph.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "graph/kov_graph_steps.h"
#include "kov.h"
#include "kov_internal.h"

namespace {

using LegendItem = gr_legend_item_t;
using LegendLine = gr_legend_line_t;
using Draw = gr_draw_t;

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

/* The message of an exception that reached an entry point (called in its
 * handler). */
void set_exception_error() {
    kov_clear_error();
    try {
        throw;
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in graph");
    } catch (...) {
        kov_set_error("graph failed");
    }
}

/* In full-size mode the graph area takes what the image leaves; false
 * with the message set when that is not a pixel (size: W or H). */
bool area_fits(const gr_image_t &im, long size) {
    if (!im.full_size_mode || size >= 1) return true;
    kov_set_error("image of %ldx%ld pixels is too small for the graph", im.width, im.height);
    return false;
}

/* The label columns a pass found too narrow for its labels. */
struct LabelColumns {
    long left = 0, right = 0;
    bool again = false; /* full-size mode: lay out and reduce the data again */
};

/* One pass of the graph operation up to the encoded image (skipped when
 * --lazy finds the image file current), with label columns at least as
 * wide as *cols says.  0, or -1 with the message set. */
int run_graph_pass(int argc, char **argv, gr_result_t *res, gr_image_t *im, LabelColumns *cols,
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
    if (!gr_check_markup(*im, im->title, im->title) ||
        !gr_check_markup(*im, im->vertical_label, im->vertical_label) ||
        !gr_check_markup(*im, im->right_axis_label, im->right_axis_label) ||
        !gr_check_markup(*im, im->watermark, im->watermark))
        return -1;

    gr_font_metrics(*im, &d);
    d.label_width = std::max(d.label_width, cols->left);
    d.right_label_width = std::max(d.right_label_width, cols->right);
    gr_horizontal_layout(*im, &d);
    if (!area_fits(*im, d.W)) return -1;
    im->graph_width = d.W;
    if (gr_compute_data(im) != 0 || gr_print_texts(im) != 0) return -1;

    /* The legend depends on the range only through the rules it lists and
     * the range on H, which in full-size mode depends on the legend: lay
     * out with every rule first, then again for the range found. */
    GrTextMeasure measure;
    for (bool ranged : {false, true}) {
        if (!gr_legend_items(*im, d, ranged, &d.items)) return -1;
        gr_legend_lines(*im, &d, measure);
        gr_vertical_layout(*im, &d);
        if (!area_fits(*im, d.H)) return -1;
        gr_value_range(*im, &d);
    }
    gr_y_grid(*im, &d);

    /* A label column grows to its widest label when that label would reach
     * past the free room beside the column (the padding, or the gap before
     * a side label), so that no label is cut off or drawn over other text.
     * The image grows by as much; in full-size mode the graph area shrinks
     * instead, and its pixel columns are made again for the new width. */
    if (!im->only_graph) {
        const long left_room = im->has_vertical_label ? GR_GAP : GR_PAD;
        const long right_room = im->has_right_axis_label ? GR_GAP : GR_GAP + GR_PAD;
        long left = gr_label_column(measure, im->fonts[GR_FONT_AXIS], d.y_labels);
        long right = im->has_right_axis
                         ? gr_label_column(measure, im->fonts[GR_FONT_AXIS], d.right_labels)
                         : 0;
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
                gr_horizontal_layout(*im, &d);
            }
        }
    }
    gr_x_grid(*im, &d);

    const double z = im->zoom;
    const long zw = std::max(1L, zoomed(z, static_cast<double>(d.image_width)));
    const long zh = std::max(1L, zoomed(z, static_cast<double>(d.image_height)));
    if (zw > GR_MAX_IMAGE || zh > GR_MAX_IMAGE) {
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
    const double xl = static_cast<double>(im->border + GR_PAD);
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
    if (gr_render(*im, d, static_cast<int>(zw), static_cast<int>(zh), &res->image) != 0) return -1;
    res->drawn = true;
    return 0;
}

/* The whole graph operation: passes until the label columns fit (a second
 * one in full-size mode when labels were wider than their column, a third
 * when the narrower graph area changed them again).  0, or -1 with the
 * message set. */
int run_graph(int argc, char **argv, gr_result_t *res, gr_image_t *im) {
    LabelColumns cols;
    for (int pass = 0;; ++pass) {
        cols.again = false;
        const int rc = run_graph_pass(argc, argv, res, im, &cols, pass == 2);
        if (rc != 0 || !cols.again) return rc;
        gr_image_free(im);
        *im = gr_image_t();
        *res = gr_result_t();
    }
}

} // namespace

int kov_graph(int argc, char **argv, char ***prdata, int *xsize, int *ysize, FILE *stream,
              double *ymin, double *ymax) {
    kov_clear_error();
    if (prdata != nullptr) *prdata = nullptr;
    try {
        gr_image_t im;
        gr_result_t res;
        int rc = run_graph(argc, argv, &res, &im);
        gr_image_free(&im);
        if (rc != 0) return -1;
        if (res.drawn && gr_write_image(im.image_name, res.image, stream) != 0) return -1;
        bool ok = true;
        char **lines = gr_result_lines(res, &ok);
        if (!ok) {
            kov_set_error("out of memory in graph");
            return -1;
        }
        if (prdata != nullptr)
            *prdata = lines;
        else
            gr_free_lines(lines);
        if (xsize != nullptr) *xsize = res.width;
        if (ysize != nullptr) *ysize = res.height;
        if (ymin != nullptr) *ymin = res.value_min;
        if (ymax != nullptr) *ymax = res.value_max;
        return 0;
    } catch (...) {
        set_exception_error();
    }
    return -1;
}

kov_info_t *kov_graph_v(int argc, char **argv) {
    kov_clear_error();
    try {
        gr_image_t im;
        gr_result_t res;
        int rc = run_graph(argc, argv, &res, &im);
        gr_image_free(&im);
        if (rc != 0) return nullptr;
        const bool blob = im.image_name == "-";
        if (!blob && res.drawn && gr_write_image(im.image_name, res.image, nullptr) != 0)
            return nullptr;
        kov_info_t *list = gr_info_list(res, blob);
        if (list == nullptr) kov_set_error("out of memory in graph");
        return list;
    } catch (...) {
        set_exception_error();
    }
    return nullptr;
}
