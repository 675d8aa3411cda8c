/*
 * kov_graph_legend.cpp: the legend of a graph: one item per legend text of
 * a LINE, AREA, TICK, rule, GPRINT or COMMENT (in element order, with the
 * TEXTALIGN in force), the trailing escapes (\l \r \c \j \n \s \g) and tabs
 * of each text, and the breaking of the items into lines that are aligned
 * or justified across the image width.  The markup check of -P lives here
 * too, since legend texts are most of what it checks.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "graph/kov_graph_steps.h"

namespace {

using LegendItem = gr_legend_item_t;
using LegendLine = gr_legend_line_t;
using Draw = gr_draw_t;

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

/* The right end of an item that starts at x (legend coordinates): the box,
 * then the text pieces, each after a tab continuing at the next stop. */
double item_end(const gr_image_t &im, const LegendItem &item, double x) {
    if (item.box) x += static_cast<double>(gr_legend_box(im)) + 4;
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

} // namespace

/* With -P, a text that is not valid markup fails with the given name. */
bool gr_check_markup(const gr_image_t &im, const std::string &text, const std::string &name) {
    if (!im.pango_markup || text.empty() || gr_markup_ok(text)) return true;
    kov_set_error("invalid markup in '%s'", name.c_str());
    return false;
}

bool gr_rule_inside(const gr_image_t &im, const Draw &d, const gr_elem_t &e) {
    if (e.type == GF_HRULE) return !std::isnan(e.value) && e.value >= d.lower && e.value <= d.upper;
    return e.time_known && e.time >= im.start && e.time <= im.end;
}

/* The legend items in element order; false with the message set. */
bool gr_legend_items(const gr_image_t &im, const Draw &d, bool ranged,
                     std::vector<LegendItem> *out) {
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
                !gr_rule_inside(im, d, e))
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
        if (!gr_check_markup(im, item.text, e.word)) return false;
        item.align = align;
        item.elem = static_cast<long>(i);
        out->push_back(std::move(item));
    }
    return true;
}

long gr_legend_box(const gr_image_t &im) {
    return std::lround(0.75 * gr_font_pixels(im.fonts[GR_FONT_LEGEND]));
}

/* Places the items on lines for an image of d->image_width. */
void gr_legend_lines(const gr_image_t &im, Draw *d, GrTextMeasure &measure) {
    d->lines.clear();
    std::vector<LegendItem> &items = d->items;
    for (LegendItem &item : items) {
        item.piece_width.clear();
        for (const std::string &p : item.pieces)
            item.piece_width.push_back(measure.width(im.fonts[GR_FONT_LEGEND], p, im.pango_markup));
    }
    const double avail = static_cast<double>(d->image_width - 2 * (im.border + GR_PAD));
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
        line.height = h + (how == 's' ? gr_ceil_long(h / 2.0) : 0);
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
