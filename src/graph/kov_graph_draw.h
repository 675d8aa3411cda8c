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

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "graph/kov_graph.h"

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
    /* Strokes the current path: width, butt caps, round joins, dashes (on,
     * off, ...; empty for solid). */
    void stroke(double width, const gr_color_t &c, const std::vector<double> &dashes = {},
                double dash_offset = 0);
    void fill(const gr_color_t &c);

    /* Restricts drawing to a rectangle until unclip(). */
    void clip(double x, double y, double w, double h);
    void unclip();

    /*
     * Draws text in a line box of height line_h.  Horizontal text: x is the
     * anchor (left edge, centre or right edge by align), the text is
     * vertically centred in the box whose top is y.  Rotated text: the box
     * (line_h wide) turns with it; x is then its left edge and y the centre
     * of the text along its length; align is not used.
     */
    void text(double x, double y, double line_h, const gr_font_t &font, const std::string &text,
              const gr_color_t &c, gr_halign_t align, bool markup,
              gr_rotate_t rotate = GR_TEXT_HORIZONTAL);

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
