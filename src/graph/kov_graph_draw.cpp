/*
 * kov_graph_draw.cpp: all cairo and pango calls of the graph engine.
 *
 * - Text: UTF-8 clean-up, markup checks, font sizes and measuring.  Pango
 *   contexts come from the calling thread's default pango-cairo font map,
 *   laid out at 96 dpi with hint metrics off, so widths do not depend on
 *   the render mode or the output format.
 * - The canvas: a cairo surface of the chosen format (an ARGB32 image for
 *   PNG, stream surfaces for SVG, PDF and EPS, one point per pixel), the
 *   zoom as one cairo_scale, shapes and texts, and the encoding of the
 *   finished image into a memory buffer.  cairo draws SVG texts as glyph
 *   outlines, so the SVG also gets a transparent text layer with every
 *   text at its place: the document can be searched and its texts
 *   selected or read out.
 * - Destinations: standard output or a caller's stream, or a named file
 *   written through a temporary file beside it and a rename.
 */
#include "graph/kov_graph_draw.h"

#include <cairo-pdf.h>
#include <cairo-ps.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kov.h"
#include "kov_internal.h"

namespace {

constexpr double kDpi = 96.0;
constexpr int kNameAttempts = 100;

/* ---- text helpers ---- */

cairo_font_options_t *new_font_options(cairo_antialias_t aa, cairo_hint_style_t hint) {
    cairo_font_options_t *fo = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(fo, aa);
    cairo_font_options_set_hint_style(fo, hint);
    return fo;
}

/* A pango context of the thread's default font map, 96 dpi, hint metrics
 * off. */
PangoContext *new_context() {
    PangoFontMap *map = pango_cairo_font_map_get_default();
    PangoContext *ctx = pango_font_map_create_context(map);
    pango_cairo_context_set_resolution(ctx, kDpi);
    cairo_font_options_t *fo = new_font_options(CAIRO_ANTIALIAS_GRAY, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(ctx, fo);
    cairo_font_options_destroy(fo);
    return ctx;
}

PangoFontDescription *font_description(const gr_font_t &font) {
    PangoFontDescription *fd = pango_font_description_from_string(font.name.c_str());
    pango_font_description_set_size(fd, static_cast<gint>(std::lround(font.size * PANGO_SCALE)));
    return fd;
}

/* A layout of text in font; markup texts that do not parse are shown as
 * plain text (they were checked before layout). */
PangoLayout *new_layout(PangoContext *ctx, const gr_font_t &font, const std::string &text,
                        bool markup) {
    PangoLayout *layout = pango_layout_new(ctx);
    PangoFontDescription *fd = font_description(font);
    pango_layout_set_font_description(layout, fd);
    pango_font_description_free(fd);
    std::string clean = gr_utf8_clean(text);
    if (markup && gr_markup_ok(clean))
        pango_layout_set_markup(layout, clean.c_str(), static_cast<int>(clean.size()));
    else
        pango_layout_set_text(layout, clean.c_str(), static_cast<int>(clean.size()));
    return layout;
}

cairo_status_t append_to_string(void *closure, const unsigned char *data, unsigned int length) {
    auto *out = static_cast<std::string *>(closure);
    try {
        out->append(reinterpret_cast<const char *>(data), length);
    } catch (...) {
        return CAIRO_STATUS_NO_MEMORY;
    }
    return CAIRO_STATUS_SUCCESS;
}

/* Text for an XML character data or attribute value: the five markup
 * characters escaped, tabs as spaces, other control characters (not
 * allowed in XML) left out.  The text is valid UTF-8. */
std::string xml_escaped(const std::string &text) {
    std::string out;
    for (char ch : text) {
        switch (ch) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\t':
            out += ' ';
            break;
        default:
            if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) out += ch;
        }
    }
    return out;
}

/* A number for an SVG attribute, in the C conventions whatever the
 * caller's locale (the engine runs in the C numeric locale). */
std::string svg_number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

/* ---- PNG encoding ---- */

struct PngSink {
    std::string *out;
    bool failed = false;
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
    auto *sink = static_cast<PngSink *>(png_get_io_ptr(png));
    try {
        sink->out->append(reinterpret_cast<const char *>(data), length);
    } catch (...) {
        sink->failed = true;
        png_error(png, "out of memory");
    }
}

void png_flush_nothing(png_structp) {}

/* Called by libpng on an error: back to the setjmp of encode_rows. */
void png_failed(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

/* libpng part of encode_png: rows are ready-made RGB or RGBA bytes.  No
 * C++ object lives between the setjmp and the calls that may jump. */
bool encode_rows(std::string *out, png_bytepp rows, int width, int height, bool alpha,
                 bool *no_memory) {
    PngSink sink{out};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, nullptr);
    if (png == nullptr) {
        *no_memory = true;
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        *no_memory = sink.failed || info == nullptr;
        png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, &sink, png_append, png_flush_nothing);
    /* Graphs are large flat areas and thin lines: unfiltered rows and the
     * fastest deflate level give files as small as the adaptive filters
     * do at level 1, at a quarter of the cost of the default settings. */
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

/* Encodes an ARGB32 image surface as an 8-bit PNG into *out: RGB when every
 * pixel is opaque, else RGBA with the premultiplied colours undone.  False
 * with "cairo: %s" set (the error that cairo's own encoder would give). */
bool encode_png(cairo_surface_t *surface, std::string *out) {
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char *data = cairo_image_surface_get_data(surface);
    if (data == nullptr) {
        kov_set_error("cairo: %s", cairo_status_to_string(CAIRO_STATUS_NULL_POINTER));
        return false;
    }
    /* One pass assuming an opaque image (the usual case), a second one
     * with alpha when a pixel is not. */
    std::vector<unsigned char> bytes;
    std::vector<png_bytep> rows;
    bool alpha = false;
    for (int pass = 0; pass < 2; ++pass) {
        const size_t channels = alpha ? 4 : 3;
        try {
            bytes.resize(static_cast<size_t>(width) * channels * static_cast<size_t>(height));
            rows.resize(static_cast<size_t>(height));
        } catch (...) {
            kov_set_error("cairo: %s", cairo_status_to_string(CAIRO_STATUS_NO_MEMORY));
            return false;
        }
        bool translucent = false;
        for (int y = 0; y < height && !translucent; ++y) {
            const unsigned char *src = data + static_cast<size_t>(y) * static_cast<size_t>(stride);
            unsigned char *row = bytes.data() + static_cast<size_t>(y) * width * channels;
            rows[static_cast<size_t>(y)] = row;
            for (int x = 0; x < width; ++x, row += channels) {
                uint32_t v;
                std::memcpy(&v, src + static_cast<size_t>(x) * 4, 4);
                const unsigned a = v >> 24;
                unsigned r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
                if (a != 0xff) {
                    if (!alpha) {
                        translucent = true;
                        break;
                    }
                    if (a != 0) {
                        r = (r * 255 + a / 2) / a;
                        g = (g * 255 + a / 2) / a;
                        b = (b * 255 + a / 2) / a;
                    }
                }
                row[0] = static_cast<unsigned char>(r);
                row[1] = static_cast<unsigned char>(g);
                row[2] = static_cast<unsigned char>(b);
                if (alpha) row[3] = static_cast<unsigned char>(a);
            }
        }
        if (!translucent) break;
        alpha = true;
    }
    out->clear();
    bool no_memory = false;
    if (!encode_rows(out, rows.data(), width, height, alpha, &no_memory)) {
        kov_set_error("cairo: %s", cairo_status_to_string(no_memory ? CAIRO_STATUS_NO_MEMORY
                                                                    : CAIRO_STATUS_WRITE_ERROR));
        return false;
    }
    return true;
}

bool cairo_ok(cairo_status_t status) {
    if (status == CAIRO_STATUS_SUCCESS) return true;
    kov_set_error("cairo: %s", cairo_status_to_string(status));
    return false;
}

/* ---- file helpers ---- */

/* Writes data to a temporary file beside name and renames it over name. */
int write_named(const std::string &name, const std::string &data) {
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        tmp = kov::temporary_name_beside(name);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        kov_set_error("cannot create '%s': %s", name.c_str(), kov_strerror(errno));
        return -1;
    }
    if (!kov::write_all(fd, data.data(), data.size())) {
        int err = errno;
        close(fd);
        unlink(tmp.c_str());
        kov_set_error("cannot write '%s': %s", name.c_str(), kov_strerror(err));
        return -1;
    }
    if (close(fd) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        kov_set_error("cannot write '%s': %s", name.c_str(), kov_strerror(err));
        return -1;
    }
    if (rename(tmp.c_str(), name.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        kov_set_error("cannot replace '%s': %s", name.c_str(), kov_strerror(err));
        return -1;
    }
    return 0;
}

} // namespace

/* ---- text -------------------------------------------------------------- */

std::string gr_utf8_clean(const std::string &text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    gchar *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

bool gr_markup_ok(const std::string &text) {
    std::string clean = gr_utf8_clean(text);
    return pango_parse_markup(clean.c_str(), static_cast<int>(clean.size()), 0, nullptr, nullptr,
                              nullptr, nullptr) != FALSE;
}

double gr_font_pixels(const gr_font_t &font) {
    return font.size * kDpi / 72.0;
}

long gr_line_height(const gr_font_t &font) {
    return static_cast<long>(std::ceil(1.25 * gr_font_pixels(font) - 1e-9));
}

double gr_char_width(const gr_font_t &font) {
    return 0.6 * gr_font_pixels(font);
}

struct GrTextMeasure::Impl {
    PangoContext *ctx = nullptr;
};

GrTextMeasure::GrTextMeasure() : impl_(new Impl) {
    impl_->ctx = new_context();
}

GrTextMeasure::~GrTextMeasure() {
    if (impl_->ctx != nullptr) g_object_unref(impl_->ctx);
}

double GrTextMeasure::width(const gr_font_t &font, const std::string &text, bool markup) {
    if (text.empty()) return 0;
    PangoLayout *layout = new_layout(impl_->ctx, font, text, markup);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

/* ---- the canvas -------------------------------------------------------- */

struct GrCanvas::Impl {
    gr_imgformat_t format = GR_IMG_PNG;
    std::string buffer; /* vector formats stream into it while drawing */
    cairo_surface_t *surface = nullptr;
    cairo_t *cr = nullptr;
    PangoContext *ctx = nullptr;
    gr_font_render_t text_mode = GR_FONT_RENDER_NORMAL;
    double smoothing_threshold = 0;
    double zoom = 1;
    std::string svg_texts; /* the SVG text layer, <text> elements */

    ~Impl() {
        if (ctx != nullptr) g_object_unref(ctx);
        if (cr != nullptr) cairo_destroy(cr);
        if (surface != nullptr) cairo_surface_destroy(surface);
    }

    void set_color(const gr_color_t &c) {
        cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
    }

    /* Font options for a text of the given size in points. */
    void apply_text_options(double points) {
        cairo_antialias_t aa = CAIRO_ANTIALIAS_GRAY;
        cairo_hint_style_t hint = CAIRO_HINT_STYLE_FULL;
        if (text_mode == GR_FONT_RENDER_LIGHT) hint = CAIRO_HINT_STYLE_SLIGHT;
        if (text_mode == GR_FONT_RENDER_MONO || points < smoothing_threshold)
            aa = CAIRO_ANTIALIAS_NONE;
        cairo_font_options_t *fo = new_font_options(aa, hint);
        pango_cairo_context_set_font_options(ctx, fo);
        cairo_font_options_destroy(fo);
    }
};

GrCanvas::GrCanvas() : impl_(new Impl) {}
GrCanvas::~GrCanvas() = default;

bool GrCanvas::open(gr_imgformat_t format, int width, int height, double zoom) {
    Impl &d = *impl_;
    d.format = format;
    switch (format) {
    case GR_IMG_PNG:
        d.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        break;
    case GR_IMG_SVG:
        d.surface = cairo_svg_surface_create_for_stream(append_to_string, &d.buffer, width, height);
        break;
    case GR_IMG_PDF:
        d.surface = cairo_pdf_surface_create_for_stream(append_to_string, &d.buffer, width, height);
        break;
    case GR_IMG_EPS:
        d.surface = cairo_ps_surface_create_for_stream(append_to_string, &d.buffer, width, height);
        if (cairo_surface_status(d.surface) == CAIRO_STATUS_SUCCESS)
            cairo_ps_surface_set_eps(d.surface, 1);
        break;
    }
    if (!cairo_ok(cairo_surface_status(d.surface))) return false;
    d.cr = cairo_create(d.surface);
    if (!cairo_ok(cairo_status(d.cr))) return false;
    cairo_scale(d.cr, zoom, zoom);
    d.zoom = zoom;
    cairo_set_line_cap(d.cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(d.cr, CAIRO_LINE_JOIN_ROUND);
    d.ctx = new_context();
    return true;
}

void GrCanvas::set_shape_mono(bool mono) {
    cairo_set_antialias(impl_->cr, mono ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_DEFAULT);
}

void GrCanvas::set_text_mode(gr_font_render_t mode, double smoothing_threshold) {
    impl_->text_mode = mode;
    impl_->smoothing_threshold = smoothing_threshold;
}

void GrCanvas::fill_rect(double x, double y, double w, double h, const gr_color_t &c) {
    cairo_t *cr = impl_->cr;
    cairo_new_path(cr);
    cairo_rectangle(cr, x, y, w, h);
    impl_->set_color(c);
    cairo_fill(cr);
}

void GrCanvas::move_to(double x, double y) {
    cairo_move_to(impl_->cr, x, y);
}
void GrCanvas::line_to(double x, double y) {
    cairo_line_to(impl_->cr, x, y);
}
void GrCanvas::close_path() {
    cairo_close_path(impl_->cr);
}

void GrCanvas::stroke(double width, const gr_color_t &c, const std::vector<double> &dashes,
                      double dash_offset, bool square_joins) {
    cairo_t *cr = impl_->cr;
    cairo_set_line_width(cr, width);
    if (square_joins) cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_dash(cr, dashes.empty() ? nullptr : dashes.data(), static_cast<int>(dashes.size()),
                   dash_offset);
    impl_->set_color(c);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
    if (square_joins) cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
}

void GrCanvas::fill(const gr_color_t &c) {
    impl_->set_color(c);
    cairo_fill(impl_->cr);
}

bool GrCanvas::pixel_exact() const {
    return impl_->format == GR_IMG_PNG && impl_->zoom == 1;
}

void GrCanvas::fill_dotted(double x, double y, double w, double h, bool horizontal, double origin,
                           const gr_color_t &c) {
    cairo_t *cr = impl_->cr;
    /* a 2x1 or 1x2 tile: one pixel of the colour, one clear */
    cairo_surface_t *tile =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, horizontal ? 2 : 1, horizontal ? 1 : 2);
    cairo_t *tc = cairo_create(tile);
    cairo_set_operator(tc, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(tc, c.red, c.green, c.blue, c.alpha);
    cairo_rectangle(tc, 0, 0, 1, 1);
    cairo_fill(tc);
    cairo_destroy(tc);
    cairo_pattern_t *pattern = cairo_pattern_create_for_surface(tile);
    cairo_surface_destroy(tile);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
    cairo_matrix_t m;
    cairo_matrix_init_translate(&m, horizontal ? -origin : 0, horizontal ? 0 : -origin);
    cairo_pattern_set_matrix(pattern, &m);
    cairo_new_path(cr);
    cairo_rectangle(cr, x, y, w, h);
    cairo_set_source(cr, pattern);
    cairo_fill(cr);
    cairo_pattern_destroy(pattern);
}

void GrCanvas::clip(double x, double y, double w, double h) {
    cairo_t *cr = impl_->cr;
    cairo_save(cr);
    cairo_new_path(cr);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    cairo_new_path(cr);
}

void GrCanvas::unclip() {
    cairo_restore(impl_->cr);
}

void GrCanvas::text(double x, double y, double line_h, const gr_font_t &font,
                    const std::string &text, const gr_color_t &c, gr_halign_t align, bool markup,
                    gr_rotate_t rotate, double max_width) {
    if (text.empty()) return;
    Impl &d = *impl_;
    cairo_t *cr = d.cr;
    d.apply_text_options(font.size);
    cairo_save(cr);
    cairo_new_path(cr);
    pango_cairo_update_context(cr, d.ctx);
    PangoLayout *layout = new_layout(d.ctx, font, text, markup);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    if (max_width > 0 && static_cast<double>(logical.width) / PANGO_SCALE > max_width) {
        pango_layout_set_width(layout, static_cast<int>(max_width * PANGO_SCALE));
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        pango_layout_get_extents(layout, nullptr, &logical);
    }
    const double w = static_cast<double>(logical.width) / PANGO_SCALE;
    const double h = static_cast<double>(logical.height) / PANGO_SCALE;
    const double lx = static_cast<double>(logical.x) / PANGO_SCALE;
    const double ly = static_cast<double>(logical.y) / PANGO_SCALE;
    const double down = (line_h - h) / 2 - ly; /* from the box top to the layout top */
    if (rotate == GR_TEXT_HORIZONTAL) {
        double left = x;
        if (align == GR_TEXT_CENTER) left = x - w / 2;
        if (align == GR_TEXT_RIGHT) left = x - w;
        cairo_move_to(cr, left - lx, y + down);
    } else if (rotate == GR_TEXT_UP) {
        /* Reads bottom to top: the box's top edge faces left. */
        cairo_translate(cr, x, y + w / 2);
        cairo_rotate(cr, -M_PI / 2);
        cairo_move_to(cr, -lx, down);
    } else {
        /* Reads top to bottom: the box's top edge faces right. */
        cairo_translate(cr, x + line_h, y - w / 2);
        cairo_rotate(cr, M_PI / 2);
        cairo_move_to(cr, -lx, down);
    }
    pango_cairo_update_context(cr, d.ctx);
    pango_layout_context_changed(layout);
    d.set_color(c);
    double bx = 0, by = 0; /* the layout origin */
    cairo_get_current_point(cr, &bx, &by);
    pango_cairo_show_layout(cr, layout);
    if (d.format == GR_IMG_SVG) {
        /* the text layer entry: the start of the baseline in image units,
         * the drawn width, the turn of the text */
        bx += lx;
        by += static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
        cairo_user_to_device(cr, &bx, &by);
        PangoFontDescription *fd = font_description(font);
        const char *family = pango_font_description_get_family(fd);
        const std::string family_attr =
            family != nullptr ? " font-family=\"" + xml_escaped(gr_utf8_clean(family)) + "\"" : "";
        pango_font_description_free(fd);
        const char *plain = pango_layout_get_text(layout);
        const std::string turn =
            rotate == GR_TEXT_HORIZONTAL ? ""
            : rotate == GR_TEXT_UP
                ? " transform=\"rotate(-90 " + svg_number(bx) + " " + svg_number(by) + ")\""
                : " transform=\"rotate(90 " + svg_number(bx) + " " + svg_number(by) + ")\"";
        if (w > 0 && plain != nullptr && *plain != '\0')
            d.svg_texts += "<text x=\"" + svg_number(bx) + "\" y=\"" + svg_number(by) + "\"" +
                           family_attr + " font-size=\"" +
                           svg_number(gr_font_pixels(font) * d.zoom) + "\" textLength=\"" +
                           svg_number(w * d.zoom) + "\" lengthAdjust=\"spacingAndGlyphs\"" + turn +
                           ">" + xml_escaped(plain) + "</text>\n";
    }
    g_object_unref(layout);
    cairo_restore(cr);
}

bool GrCanvas::finish(std::string *out) {
    Impl &d = *impl_;
    if (!cairo_ok(cairo_status(d.cr))) return false;
    cairo_destroy(d.cr);
    d.cr = nullptr;
    if (d.format == GR_IMG_PNG) {
        cairo_surface_flush(d.surface);
        if (!encode_png(d.surface, &d.buffer)) return false;
    } else {
        cairo_surface_finish(d.surface);
        if (!cairo_ok(cairo_surface_status(d.surface))) return false;
        const size_t end = d.buffer.rfind("</svg>");
        if (d.format == GR_IMG_SVG && !d.svg_texts.empty() && end != std::string::npos)
            d.buffer.insert(end, "<g fill-opacity=\"0\">\n" + d.svg_texts + "</g>\n");
    }
    out->swap(d.buffer);
    return true;
}

/* ---- destinations ------------------------------------------------------ */

int gr_write_image(const std::string &name, const std::string &data, FILE *stream) {
    if (name != "-") return write_named(name, data);
    FILE *out = stream != nullptr ? stream : stdout;
    if ((!data.empty() && std::fwrite(data.data(), 1, data.size(), out) != data.size()) ||
        std::fflush(out) != 0) {
        kov_set_error("cannot write image: %s", kov_strerror(errno));
        return -1;
    }
    return 0;
}
