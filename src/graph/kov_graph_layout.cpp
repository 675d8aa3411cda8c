/*
 * kov_graph_layout.cpp: where the parts of a graph image stand: the line
 * heights of the fonts, the label columns, the horizontal layout (needed
 * before the data is reduced to pixel columns, since it fixes the width of
 * the graph area) and the vertical layout (title, graph area, time labels,
 * legend, watermark).  In full-size mode the image size is given and the
 * graph area takes what is left.
 */
#include <algorithm>
#include <vector>

#include "graph/kov_graph_steps.h"

namespace {

using YLabel = gr_ylabel_t;
using Draw = gr_draw_t;

/* The part right of the graph area, before the padding and border. */
long right_part(const gr_image_t &im, const Draw &d) {
    long r = GR_ARROW;
    if (im.has_right_axis) r += d.right_label_width + GR_GAP;
    if (im.has_right_axis_label) r += d.h_unit + GR_GAP;
    return r;
}

/* One direction of the layout: the graph area starts `before` pixels into
 * the image and `after` pixels follow it.  In full-size mode `given` is the
 * image's size and the area takes what is left, else it is the area's. */
void place(bool full_size_mode, long given, long before, long after, long *start, long *size,
           long *image) {
    *start = before;
    if (full_size_mode) {
        *image = given;
        *size = given - before - after;
    } else {
        *size = given;
        *image = before + given + after;
    }
}

} // namespace

void gr_font_metrics(const gr_image_t &im, Draw *d) {
    d->h_title = gr_line_height(im.fonts[GR_FONT_TITLE]);
    d->h_axis = gr_line_height(im.fonts[GR_FONT_AXIS]);
    d->h_unit = gr_line_height(im.fonts[GR_FONT_UNIT]);
    d->h_legend = gr_line_height(im.fonts[GR_FONT_LEGEND]);
    d->h_watermark = gr_line_height(im.fonts[GR_FONT_WATERMARK]);
    d->label_width = gr_ceil_long(im.units_length * gr_char_width(im.fonts[GR_FONT_AXIS]));
    d->right_label_width = d->label_width;
}

/* The label column that the widest of the labels needs. */
long gr_label_column(GrTextMeasure &measure, const gr_font_t &font,
                     const std::vector<YLabel> &labels) {
    double widest = 0;
    for (const YLabel &l : labels)
        widest = std::max(widest, measure.width(font, l.text, false));
    return gr_ceil_long(widest);
}

void gr_horizontal_layout(const gr_image_t &im, Draw *d) {
    long before = 0, after = 0; /* -j: the graph area is the image */
    if (!im.only_graph) {
        const long b = im.border;
        const long v = im.has_vertical_label ? d->h_unit + GR_GAP : 0;
        before = b + GR_PAD + v + d->label_width + GR_GAP;
        after = right_part(im, *d) + GR_PAD + b;
    }
    place(im.full_size_mode, im.width, before, after, &d->graph_left, &d->W, &d->image_width);
}

/* Sets graph_top, H (full-size mode), the legend and watermark tops and the
 * image height. */
void gr_vertical_layout(const gr_image_t &im, Draw *d) {
    if (im.only_graph) {
        place(im.full_size_mode, im.height, 0, 0, &d->graph_top, &d->H, &d->image_height);
        return;
    }
    const long b = im.border;
    const long title = im.has_title ? d->h_title + GR_GAP : 0;
    const long top = b + GR_PAD + title + gr_ceil_long(d->h_axis / 2.0);
    /* Everything below the graph area, measured from its bottom. */
    long below = 3 + d->h_axis;
    long legend_offset = below + GR_GAP_LEGEND;
    if (!d->items.empty()) below = legend_offset + d->legend_height;
    long watermark_offset = below + 2;
    if (im.has_watermark) below = watermark_offset + d->h_watermark;
    below += GR_PAD + b;
    place(im.full_size_mode, im.height, top, below, &d->graph_top, &d->H, &d->image_height);
    d->legend_top = d->graph_top + d->H + legend_offset;
    d->watermark_top = d->graph_top + d->H + watermark_offset;
}
