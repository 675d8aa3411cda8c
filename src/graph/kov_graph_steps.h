/*
 * kov_graph_steps.h: the steps of the drawing half of the graph engine,
 * between a gr_image_t that the parsing and data half has filled and the
 * encoded image with its results, and the layout distances they share.
 * Internal to the library.  kov_graph.cpp runs them in this order:
 *
 *     gr_font_metrics, gr_horizontal_layout     kov_graph_layout.cpp
 *     (the data half makes the pixel columns for the graph width)
 *     gr_legend_items, gr_legend_lines          kov_graph_legend.cpp
 *     gr_vertical_layout                        kov_graph_layout.cpp
 *     gr_value_range                            kov_graph_range.cpp
 *     gr_y_grid, then gr_label_column           kov_graph_yaxis.cpp, layout
 *     gr_x_grid                                 kov_graph_xaxis.cpp
 *     gr_render                                 kov_graph_render.cpp
 *     gr_result_lines or gr_info_list           kov_graph_results.cpp
 *
 * The steps share their state in gr_draw_t (kov_graph_draw.h), in
 * unzoomed image pixels.
 */
#ifndef KOV_GRAPH_STEPS_H
#define KOV_GRAPH_STEPS_H

#include <cmath>
#include <string>
#include <vector>

#include "graph/kov_graph.h"
#include "graph/kov_graph_draw.h"

/* Fixed layout distances in unzoomed pixels. */
constexpr long GR_PAD = 6;        /* inside the border */
constexpr long GR_GAP = 4;        /* between labels and what they label */
constexpr long GR_ARROW = 6;      /* room for the arrow right of the graph */
constexpr long GR_GAP_LEGEND = 6; /* above the legend */
constexpr long GR_MAX_IMAGE = 32767;

/* The smallest whole number not below x (a hair's breadth of rounding
 * error forgiven). */
inline long gr_ceil_long(double x) {
    return static_cast<long>(std::ceil(x - 1e-9));
}

/* ---- layout (kov_graph_layout.cpp) ------------------------------------- */

/* The fonts' line heights and the default label columns. */
void gr_font_metrics(const gr_image_t &im, gr_draw_t *d);
/* The label column that the widest of the labels needs. */
long gr_label_column(GrTextMeasure &measure, const gr_font_t &font,
                     const std::vector<gr_ylabel_t> &labels);
/* graph_left, W (full-size mode) and the image width. */
void gr_horizontal_layout(const gr_image_t &im, gr_draw_t *d);
/* graph_top, H (full-size mode), the legend and watermark tops and the
 * image height. */
void gr_vertical_layout(const gr_image_t &im, gr_draw_t *d);

/* ---- value range (kov_graph_range.cpp) -------------------------------- */

/* The label and minor steps of the linear y grid for the range. */
void gr_linear_steps(const gr_image_t &im, const gr_draw_t &d, double lower, double upper,
                     double *major, double *minor);

/* ---- legend (kov_graph_legend.cpp) ------------------------------------- */

/* With -P, a text that is not valid markup fails with the given name. */
bool gr_check_markup(const gr_image_t &im, const std::string &text, const std::string &name);
/* Whether an HRULE value or a VRULE time lies in the value or time range. */
bool gr_rule_inside(const gr_image_t &im, const gr_draw_t &d, const gr_elem_t &e);
/* The legend items in element order (ranged: rules outside the range are
 * left out unless --force-rules-legend); false with the message set. */
bool gr_legend_items(const gr_image_t &im, const gr_draw_t &d, bool ranged,
                     std::vector<gr_legend_item_t> *out);
/* The side of a legend colour box. */
long gr_legend_box(const gr_image_t &im);
/* Places d->items on lines for an image of d->image_width. */
void gr_legend_lines(const gr_image_t &im, gr_draw_t *d, GrTextMeasure &measure);

/* ---- drawing (kov_graph_render.cpp) ------------------------------------ */

/* Draws the whole image and encodes it into *out.  0, or -1 with the
 * message set. */
int gr_render(const gr_image_t &im, const gr_draw_t &d, int zoomed_w, int zoomed_h,
              std::string *out);

/* ---- results (kov_graph_results.cpp) ----------------------------------- */

/* What a graph call produces besides the image destination. */
struct gr_result_t {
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

/* The result lines (image info, then PRINT texts) as a null-terminated
 * malloc'ed array; null when there are none.  *ok false when out of
 * memory. */
char **gr_result_lines(const gr_result_t &res, bool *ok);
/* Frees what gr_result_lines returned. */
void gr_free_lines(char **lines);
/* The graphv list, with the image blob when with_image; null when out of
 * memory. */
kov_info_t *gr_info_list(const gr_result_t &res, bool with_image);

#endif
