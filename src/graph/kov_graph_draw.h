/*
 * kov_graph_draw.h: the drawing primitives of the graph engine.  Every
 * cairo and pango call of the library lives behind this interface, in
 * kov_graph_draw.cpp: text measuring, the canvas that a graph is drawn on
 * and encoded from (PNG, SVG, PDF, EPS), text clean-up before layout, and
 * the image destinations with the safe writing of named files.  Internal
 * to the library.
 *
 * Coordinates are unzoomed image pixels; the canvas applies the zoom
 * factor to everything drawn on it.
 */
#ifndef KOV_GRAPH_DRAW_H
#define KOV_GRAPH_DRAW_H

#include <clocale>
#include <cstdio>
#include <locale.h>
#include <memory>
#include <string>
#include <vector>

#include "graph/kov_graph.h"

/* ---- the drawing state ------------------------------------------------ */

/* What the steps of kov_graph_steps.h work out between the data and the
 * drawing: layout, value range, grid lines, labels and legend placement,
 * in unzoomed image pixels. */

struct gr_ylabel_t {
    double value = 0;
    std::string text;
};

struct gr_xlabel_t {
    time_t anchor = 0;
    std::string text;
};

/* One legend item: a colour box and/or a text. */
struct gr_legend_item_t {
    std::string text; /* escapes removed, tabs as tab characters */
    bool box = false;
    gr_color_t color;
    char escape = 0;                       /* the trailing escape letter, 0 for none */
    gr_align_t align = GR_ALIGN_JUSTIFIED; /* the TEXTALIGN in force here */
    long elem = -1;
    std::vector<std::string> pieces; /* the text split at its tabs */
    std::vector<double> piece_width;
    /* Placement, relative to the legend's left edge and top. */
    double x = 0, width = 0;
    long line = 0;
};

struct gr_legend_line_t {
    size_t first = 0, last = 0; /* items [first, last) */
    long top = 0;               /* from the legend top */
    long height = 0;
};

struct gr_draw_t {
    /* Fonts' line heights and the label column width. */
    long h_title = 0, h_axis = 0, h_unit = 0, h_legend = 0, h_watermark = 0;
    long label_width = 0;       /* the left label column: Y_L, or wider for wider labels */
    long right_label_width = 0; /* the same for the right axis */

    /* Layout, unzoomed. */
    long W = 0, H = 0;
    long graph_left = 0, graph_top = 0;
    long image_width = 0, image_height = 0;
    long legend_top = 0, legend_height = 0, watermark_top = 0;

    /* Value range. */
    double lower = 0, upper = 1;

    /* Y grid: values of the minor and major lines, labels. */
    std::vector<double> y_minor, y_major;
    std::vector<gr_ylabel_t> y_labels, right_labels;

    /* X grid. */
    std::vector<time_t> x_minor, x_major;
    std::vector<gr_xlabel_t> x_labels;

    /* Legend. */
    std::vector<gr_legend_item_t> items;
    std::vector<gr_legend_line_t> lines;

    /* The caller's locale (for time labels). */
    locale_t caller_locale = LC_GLOBAL_LOCALE;
};

/*
 * The scaling steps (kov_graph_range.cpp, kov_graph_yaxis.cpp,
 * kov_graph_xaxis.cpp), for a record whose elements carry their columns
 * and tops:
 *   gr_value_range: lower and upper from the tops of the coloured LINE and
 *       AREA elements, the limits and the autoscaling options (needs H and
 *       h_axis);
 *   gr_y_grid: the y lines and labels, and the right axis labels, for the
 *       range (needs H and h_axis);
 *   gr_x_grid: the x lines and labels for the time range (needs W).
 */
void gr_value_range(const gr_image_t &im, gr_draw_t *d);
void gr_y_grid(const gr_image_t &im, gr_draw_t *d);
void gr_x_grid(const gr_image_t &im, gr_draw_t *d);

/* ---- text -------------------------------------------------------------- */

/* The text with every invalid UTF-8 sequence replaced by U+FFFD. */
std::string gr_utf8_clean(const std::string &text);

/* True when text parses as pango markup. */
bool gr_markup_ok(const std::string &text);

/* Pixel size of a font (points laid out at 96 dpi). */
double gr_font_pixels(const gr_font_t &font);
/* Line height ceil(1.25 s) and character width 0.6 s of a font, with s its
 * pixel size. */
long gr_line_height(const gr_font_t &font);
double gr_char_width(const gr_font_t &font);

/*
 * Measures the logical width of texts in fractional pixels, with the
 * calling thread's default font map, 96 dpi and hint metrics off.
 */
class GrTextMeasure {
  public:
    GrTextMeasure();
    ~GrTextMeasure();
    GrTextMeasure(const GrTextMeasure &) = delete;
    GrTextMeasure &operator=(const GrTextMeasure &) = delete;

    /* Width of text (cleaned UTF-8; markup when markup is true). */
    double width(const gr_font_t &font, const std::string &text, bool markup);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/* ---- the canvas -------------------------------------------------------- */

enum gr_halign_t { GR_TEXT_LEFT, GR_TEXT_CENTER, GR_TEXT_RIGHT };
/* Text direction: along x, rotated a quarter turn anticlockwise (read bottom
 * to top), or clockwise (read top to bottom). */
enum gr_rotate_t { GR_TEXT_HORIZONTAL, GR_TEXT_UP, GR_TEXT_DOWN };

/*
 * One image being drawn.  open() makes the surface for the zoomed size;
 * every drawing call takes unzoomed coordinates; finish() encodes the image
 * into a byte buffer.  The canvas builds paths itself: begin a path with
 * move_to and line_to, then stroke or fill it.
 */
class GrCanvas {
  public:
    GrCanvas();
    ~GrCanvas();
    GrCanvas(const GrCanvas &) = delete;
    GrCanvas &operator=(const GrCanvas &) = delete;

    /* Makes the surface of width x height pixels (already zoomed) in the
     * given format and scales by zoom.  False with "cairo: %s" set. */
    bool open(gr_imgformat_t format, int width, int height, double zoom);

    /* Shape antialiasing on or off (-G mono); text rendering (-R) and the
     * size in points below which text is drawn without antialiasing. */
    void set_shape_mono(bool mono);
    void set_text_mode(gr_font_render_t mode, double smoothing_threshold);

    void fill_rect(double x, double y, double w, double h, const gr_color_t &c);

    void move_to(double x, double y);
    void line_to(double x, double y);
    void close_path();
    /* Strokes the current path: width, butt caps, round joins (square ones
     * with square_joins, for paths made of horizontal and vertical
     * segments only), dashes (on, off, ...; empty for solid). */
    void stroke(double width, const gr_color_t &c, const std::vector<double> &dashes = {},
                double dash_offset = 0, bool square_joins = false);
    void fill(const gr_color_t &c);

    /* True when the canvas is a raster image at zoom 1: whole-pixel
     * rectangles then cover exactly their pixels. */
    bool pixel_exact() const;
    /* Fills the whole-pixel rectangle with a dotted pattern of single
     * pixels, on, off, on, ... along x (horizontal) or y, the first pixel
     * on at origin (a pixel-exact canvas only; the raster form of a 1-pixel
     * line dashed 1 on, 1 off that starts at origin). */
    void fill_dotted(double x, double y, double w, double h, bool horizontal, double origin,
                     const gr_color_t &c);

    /* Restricts drawing to a rectangle until unclip(). */
    void clip(double x, double y, double w, double h);
    void unclip();

    /*
     * Draws text in a line box of height line_h.  Horizontal text: x is the
     * anchor (left edge, centre or right edge by align), the text is
     * vertically centred in the box whose top is y.  Rotated text: the box
     * (line_h wide) turns with it; x is then its left edge and y the centre
     * of the text along its length; align is not used.  A text longer than
     * max_width (when above 0) is shortened at its end with an ellipsis.
     */
    void text(double x, double y, double line_h, const gr_font_t &font, const std::string &text,
              const gr_color_t &c, gr_halign_t align, bool markup,
              gr_rotate_t rotate = GR_TEXT_HORIZONTAL, double max_width = 0);

    /* Ends drawing and encodes the image into *out.  False with "cairo: %s"
     * set. */
    bool finish(std::string *out);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/* ---- destinations ------------------------------------------------------ */

/*
 * Writes an encoded image: name "-" goes to stream, or to standard output
 * when stream is null (flushed, not closed); any other name is a file
 * written safely (a temporary file beside it, then renamed over it, so a
 * symbolic link at the name is replaced, never followed).  0, or -1 with
 * the message set; on failure a named target stays as it was.
 */
int gr_write_image(const std::string &name, const std::string &data, FILE *stream);

#endif
