/*
 * kov_graph_elements.cpp: the element words of graph and xport (DEF, CDEF,
 * VDEF, SHIFT, LINE, AREA, STACK, TICK, HRULE, VRULE, PRINT, GPRINT,
 * COMMENT, TEXTALIGN, XPORT): the split of a word into its fields, the
 * table of element keywords with the parser of each, and the checks of
 * variable names and of references to earlier elements.  The table also
 * answers kovcgi, which asks which words are elements.
 *
 * Each element is checked against the elements before it, so every
 * reference points backwards and the data engine can evaluate in word
 * order.
 */
#include "graph/kov_graph.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "kov_engine.h"
#include "kov_internal.h"

namespace {

/* Splits an element word at every ":" not preceded by a backslash; "\:"
 * becomes ":" inside a field, other backslashes stay. */
std::vector<std::string> split_fields(const char *word) {
    std::vector<std::string> fields(1);
    for (const char *p = word; *p; ++p) {
        if (*p == '\\' && p[1] == ':') {
            fields.back() += ':';
            ++p;
        } else if (*p == ':') {
            fields.emplace_back();
        } else {
            fields.back() += *p;
        }
    }
    return fields;
}

bool valid_vname(const std::string &name) {
    if (name.empty() || name.size() > 255) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(name[0]) && name[0] != '_') return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
    /* nor after an RPN keyword */
    if (rpn_keyword_op(name.c_str()) >= 0) return false;
    if (strcasecmp(name.c_str(), "nan") == 0 || strcasecmp(name.c_str(), "inf") == 0 ||
        strcasecmp(name.c_str(), "infinity") == 0)
        return false;
    return true;
}

int consolidation_cf(const std::string &text) {
    /* only the four that consolidate values; the forecasting ones do not */
    const int cf = kov::cf_code(text.c_str());
    return cf == CF_AVERAGE || cf == CF_MINIMUM || cf == CF_MAXIMUM || cf == CF_LAST ? cf : -1;
}

struct ElementParser;

/* Name resolution for CDEF expressions: the earlier DEF, CDEF and VDEF
 * elements; the first name that fails is remembered. */
struct CdefLookup {
    const ElementParser *parser;
    std::string missing;
};
long cdef_lookup(void *key, const char *name);

/* The element parser's view of one word: the checks of names and
 * references that the parsers share, and a parser per kind of element (the
 * element table below names them). */
struct ElementParser {
    gr_image_t *im;
    std::string word;
    std::vector<std::string> f;

    int syntax_error() const {
        kov_set_error("syntax error in '%s'", word.c_str());
        return -1;
    }
    int invalid_value(const std::string &field) const {
        kov_set_error("invalid value '%s' in '%s'", field.c_str(), word.c_str());
        return -1;
    }

    /* The index of the element named name, or -1. */
    long find(const std::string &name) const {
        for (size_t i = 0; i < im->elems.size(); ++i) {
            const gr_elem_t &e = im->elems[i];
            if ((e.type == GF_DEF || e.type == GF_CDEF || e.type == GF_VDEF) && !e.vname.empty() &&
                e.vname == name)
                return static_cast<long>(i);
        }
        return -1;
    }
    bool is_series(long i) const {
        return im->elems[static_cast<size_t>(i)].type == GF_DEF ||
               im->elems[static_cast<size_t>(i)].type == GF_CDEF;
    }
    /* A reference to a DEF or CDEF; -1 with the message set. */
    long series_ref(const std::string &name) const {
        long i = find(name);
        if (i < 0) {
            kov_set_error("unknown variable '%s' in '%s'", name.c_str(), word.c_str());
            return -1;
        }
        if (!is_series(i)) {
            kov_set_error("'%s' in '%s' must be a DEF or CDEF", name.c_str(), word.c_str());
            return -1;
        }
        return i;
    }
    long vdef_ref(const std::string &name) const {
        long i = find(name);
        if (i < 0) {
            kov_set_error("unknown variable '%s' in '%s'", name.c_str(), word.c_str());
            return -1;
        }
        if (im->elems[static_cast<size_t>(i)].type != GF_VDEF) {
            kov_set_error("'%s' in '%s' must be a VDEF", name.c_str(), word.c_str());
            return -1;
        }
        return i;
    }
    /* Checks a new variable name. */
    bool new_vname(const std::string &name) const {
        if (!valid_vname(name)) {
            kov_set_error("invalid variable name '%s' in '%s'", name.c_str(), word.c_str());
            return false;
        }
        if (find(name) >= 0) {
            kov_set_error("duplicate variable name '%s' in '%s'", name.c_str(), word.c_str());
            return false;
        }
        return true;
    }
    /* Splits "name#colour" at the first "#"; the colour is optional unless
     * required.  -1 with the message set. */
    int name_and_color(const std::string &field, bool required, std::string *name,
                       gr_elem_t *e) const {
        size_t hash = field.find('#');
        if (hash == std::string::npos) {
            if (required) return syntax_error();
            *name = field;
            return 0;
        }
        *name = field.substr(0, hash);
        if (!gr_parse_color(field.c_str() + hash, &e->color)) {
            kov_set_error("invalid color in '%s'", word.c_str());
            return -1;
        }
        e->has_color = true;
        return 0;
    }
    /* dashes, dashes=on[,off...], dash-offset=n.  1 when the flag was one
     * of these, 0 when it was none, -1 with the message set. */
    int dash_flag(const std::string &flag, gr_elem_t *e) const {
        if (flag == "dashes") {
            e->dashes = {5, 5};
            return 1;
        }
        if (flag.rfind("dashes=", 0) == 0) {
            std::vector<std::string> parts = gr_split(flag.substr(7), ',', SIZE_MAX);
            std::vector<double> d;
            for (const std::string &p : parts) {
                double v = 0;
                if (!gr_parse_number(p.c_str(), &v) || v <= 0) return invalid_value(flag);
                d.push_back(v);
            }
            if (d.size() == 1) d.push_back(d[0]);
            e->dashes = d;
            return 1;
        }
        if (flag.rfind("dash-offset=", 0) == 0) {
            double v = 0;
            if (!gr_parse_number(flag.c_str() + 12, &v) || v < 0) return invalid_value(flag);
            e->dash_offset = v;
            return 1;
        }
        return 0;
    }
    /* The nearest earlier LINE or AREA element (STACKs are stored as
     * those), or -1. */
    long previous_stackable() const {
        for (size_t i = im->elems.size(); i-- > 0;)
            if (im->elems[i].type == GF_LINE || im->elems[i].type == GF_AREA)
                return static_cast<long>(i);
        return -1;
    }

    int parse_def(gr_elem_t *e) {
        if (f.size() < 4) return syntax_error();
        size_t eq = f[1].find('=');
        if (eq == std::string::npos || eq + 1 == f[1].size() || f[2].empty()) return syntax_error();
        if (!new_vname(f[1].substr(0, eq))) return -1;
        e->vname = f[1].substr(0, eq);
        e->file = f[1].substr(eq + 1);
        e->ds_name = f[2];
        e->cf = kov::cf_code(f[3].c_str());
        if (e->cf < 0) {
            kov_set_error("unknown consolidation function '%s' in '%s'", f[3].c_str(),
                          word.c_str());
            return -1;
        }
        for (size_t i = 4; i < f.size(); ++i) {
            const std::string &opt = f[i];
            size_t at = opt.find('=');
            std::string key = at == std::string::npos ? opt : opt.substr(0, at);
            std::string val = at == std::string::npos ? "" : opt.substr(at + 1);
            if (at == std::string::npos) {
                kov_set_error("unknown DEF option '%s' in '%s'", opt.c_str(), word.c_str());
                return -1;
            }
            if (key == "step") {
                long long v = 0;
                if (!gr_parse_integer(val.c_str(), 1, LONG_MAX, &v)) return invalid_value(opt);
                e->def_step = static_cast<unsigned long>(v);
            } else if (key == "start") {
                e->def_start = val;
                e->has_def_start = true;
            } else if (key == "end") {
                e->def_end = val;
                e->has_def_end = true;
            } else if (key == "reduce") {
                e->reduce_cf = consolidation_cf(val);
                if (e->reduce_cf < 0) {
                    kov_set_error("unknown consolidation function '%s' in '%s'", val.c_str(),
                                  word.c_str());
                    return -1;
                }
            } else if (key == "daemon") {
                e->def_daemon = val;
                e->has_def_daemon = true;
            } else {
                kov_set_error("unknown DEF option '%s' in '%s'", opt.c_str(), word.c_str());
                return -1;
            }
        }
        return 0;
    }

    /* CDEF and VDEF: the one field name=text, a new name.  -1 with the
     * message set. */
    int definition(gr_elem_t *e, std::string *text) const {
        if (f.size() != 2) return syntax_error();
        size_t eq = f[1].find('=');
        if (eq == std::string::npos) return syntax_error();
        if (!new_vname(f[1].substr(0, eq))) return -1;
        e->vname = f[1].substr(0, eq);
        *text = f[1].substr(eq + 1);
        return 0;
    }

    int parse_cdef(gr_elem_t *e) {
        if (definition(e, &e->rpn) != 0) return -1;
        CdefLookup lookup{this, ""};
        e->nodes.reset(rpn_parse(&lookup, e->rpn.c_str(), cdef_lookup));
        if (!e->nodes) {
            if (!lookup.missing.empty())
                kov_set_error("unknown variable '%s' in '%s'", lookup.missing.c_str(),
                              word.c_str());
            else
                kov_set_error("invalid RPN expression in '%s'", word.c_str());
            return -1;
        }
        return 0;
    }

    int parse_vdef(gr_elem_t *e) {
        std::string text;
        if (definition(e, &text) != 0) return -1;
        std::vector<std::string> parts = gr_split(text, ',', SIZE_MAX);
        if (parts.size() != 2 && parts.size() != 3) return syntax_error();
        e->vdef_source = series_ref(parts[0]);
        if (e->vdef_source < 0) return -1;
        e->ref = e->vdef_source;
        static const struct {
            const char *name;
            gr_vdef_fn_t fn;
        } fns[] = {{"MAXIMUM", VDEF_MAXIMUM}, {"MINIMUM", VDEF_MINIMUM},
                   {"AVERAGE", VDEF_AVERAGE}, {"STDEV", VDEF_STDEV},
                   {"LAST", VDEF_LAST},       {"FIRST", VDEF_FIRST},
                   {"TOTAL", VDEF_TOTAL},     {"LSLSLOPE", VDEF_LSLSLOPE},
                   {"LSLINT", VDEF_LSLINT},   {"LSLCORREL", VDEF_LSLCORREL},
                   {"PERCENT", VDEF_PERCENT}, {"PERCENTNAN", VDEF_PERCENTNAN}};
        const std::string &name = parts.back();
        int found = -1;
        for (int i = 0; i < 12; ++i)
            if (name == fns[i].name) found = i;
        if (found < 0) {
            kov_set_error("unknown VDEF function '%s' in '%s'", name.c_str(), word.c_str());
            return -1;
        }
        e->vdef_fn = fns[found].fn;
        const bool percent = e->vdef_fn == VDEF_PERCENT || e->vdef_fn == VDEF_PERCENTNAN;
        if (percent != (parts.size() == 3)) return syntax_error();
        if (percent) {
            if (!gr_parse_number(parts[1].c_str(), &e->percentile)) return invalid_value(parts[1]);
            if (e->percentile < 0 || e->percentile > 100) {
                kov_set_error("percentile must lie between 0 and 100 in '%s'", word.c_str());
                return -1;
            }
        }
        return 0;
    }

    int parse_shift(gr_elem_t *e) {
        if (f.size() != 3) return syntax_error();
        long i = find(f[1]);
        if (i < 0) {
            kov_set_error("unknown variable '%s' in '%s'", f[1].c_str(), word.c_str());
            return -1;
        }
        if (im->elems[static_cast<size_t>(i)].type != GF_DEF) {
            kov_set_error("SHIFT needs a DEF in '%s'", word.c_str());
            return -1;
        }
        long long offset = 0;
        if (!gr_parse_integer(f[2].c_str(), -(1LL << 40), 1LL << 40, &offset))
            return invalid_value(f[2]);
        e->ref = i;
        im->elems[static_cast<size_t>(i)].shift += offset;
        return 0;
    }

    /* LINE, AREA, STACK: series[#colour] and the legend (which needs the
     * colour).  -1 with the message set. */
    int series_and_legend(gr_elem_t *e) {
        std::string name;
        if (name_and_color(f[1], false, &name, e) != 0) return -1;
        if (!e->has_color && f.size() > 2) return syntax_error();
        e->ref = series_ref(name);
        if (e->ref < 0) return -1;
        if (f.size() > 2) e->legend = f[2];
        return 0;
    }

    int parse_line_area(gr_elem_t *e) {
        if (f.size() < 2) return syntax_error();
        if (series_and_legend(e) != 0) return -1;
        for (size_t i = 3; i < f.size(); ++i) {
            if (f[i] == "STACK") {
                if (previous_stackable() < 0) {
                    kov_set_error("nothing to stack on in '%s'", word.c_str());
                    return -1;
                }
                e->stack = true;
                continue;
            }
            if (e->type == GF_LINE) {
                int r = dash_flag(f[i], e);
                if (r < 0) return -1;
                if (r > 0) continue;
            }
            return syntax_error();
        }
        return 0;
    }

    int parse_stack(gr_elem_t *e) {
        if (f.size() < 2 || f.size() > 3) return syntax_error();
        long prev = previous_stackable();
        if (prev < 0) {
            kov_set_error("nothing to stack on in '%s'", word.c_str());
            return -1;
        }
        const gr_elem_t &p = im->elems[static_cast<size_t>(prev)];
        e->type = p.type;
        e->width = p.width;
        if (series_and_legend(e) != 0) return -1;
        e->stack = true;
        return 0;
    }

    int parse_tick(gr_elem_t *e) {
        if (f.size() < 2 || f.size() > 4) return syntax_error();
        std::string name;
        if (name_and_color(f[1], true, &name, e) != 0) return -1;
        e->ref = series_ref(name);
        if (e->ref < 0) return -1;
        if (f.size() > 2 && !f[2].empty()) {
            if (!gr_parse_number(f[2].c_str(), &e->fraction) || e->fraction < -1 || e->fraction > 1)
                return invalid_value(f[2]);
        }
        if (f.size() > 3) e->legend = f[3];
        return 0;
    }

    int parse_rule(gr_elem_t *e) {
        if (f.size() < 2) return syntax_error();
        std::string value;
        if (name_and_color(f[1], true, &value, e) != 0) return -1;
        if (e->type == GF_HRULE) {
            double v = 0;
            if (gr_parse_number(value.c_str(), &v)) {
                e->value = v;
            } else if ((e->ref = vdef_ref(value)) < 0) {
                return -1;
            }
        } else {
            long long t = 0;
            if (gr_parse_integer(value.c_str(), LLONG_MIN, LLONG_MAX, &t)) {
                e->time = static_cast<time_t>(t);
                e->time_known = true;
            } else if ((e->ref = vdef_ref(value)) < 0) {
                return -1;
            }
        }
        if (f.size() > 2) e->legend = f[2];
        for (size_t i = 3; i < f.size(); ++i) {
            int r = dash_flag(f[i], e);
            if (r < 0) return -1;
            if (r == 0) return syntax_error();
        }
        return 0;
    }

    int parse_print(gr_elem_t *e) {
        if (f.size() != 3 && f.size() != 4) return syntax_error();
        long i = find(f[1]);
        if (i < 0) {
            kov_set_error("unknown variable '%s' in '%s'", f[1].c_str(), word.c_str());
            return -1;
        }
        if (im->elems[static_cast<size_t>(i)].type == GF_VDEF) {
            if (f.size() == 4) {
                if (f[3] != "strftime") return syntax_error();
                e->strftime_format = true;
            }
            e->format = f[2];
            e->ref = i;
        } else {
            /* The older form: a series and a CF stand for an unnamed VDEF. */
            if (f.size() != 4) {
                kov_set_error("'%s' in '%s' must be a VDEF", f[1].c_str(), word.c_str());
                return -1;
            }
            int cf = consolidation_cf(f[2]);
            if (cf < 0) {
                kov_set_error("unknown consolidation function '%s' in '%s'", f[2].c_str(),
                              word.c_str());
                return -1;
            }
            e->format = f[3];
            gr_elem_t vdef;
            vdef.type = GF_VDEF;
            vdef.word = word;
            vdef.vdef_source = vdef.ref = i;
            vdef.vdef_fn = cf == CF_AVERAGE   ? VDEF_AVERAGE
                           : cf == CF_MINIMUM ? VDEF_MINIMUM
                           : cf == CF_MAXIMUM ? VDEF_MAXIMUM
                                              : VDEF_LAST;
            if (!gr_check_value_format(e->format, true)) {
                kov_set_error("invalid format in '%s'", word.c_str());
                return -1;
            }
            im->elems.push_back(std::move(vdef));
            e->ref = static_cast<long>(im->elems.size() - 1);
            return 0;
        }
        if (!e->strftime_format && !gr_check_value_format(e->format, true)) {
            kov_set_error("invalid format in '%s'", word.c_str());
            return -1;
        }
        return 0;
    }

    int parse_comment(gr_elem_t *e) {
        if (f.size() != 2) return syntax_error();
        e->legend = f[1];
        return 0;
    }

    int parse_textalign(gr_elem_t *e) {
        if (f.size() != 2) return syntax_error();
        static const char *const names[] = {"left", "right", "center", "justified"};
        for (int i = 0; i < 4; ++i)
            if (f[1] == names[i]) {
                e->align = static_cast<gr_align_t>(i);
                return 0;
            }
        kov_set_error("unknown alignment in '%s'", word.c_str());
        return -1;
    }

    int parse_xport(gr_elem_t *e) {
        if (f.size() != 2 && f.size() != 3) return syntax_error();
        e->ref = series_ref(f[1]);
        if (e->ref < 0) return -1;
        if (f.size() == 3) {
            for (unsigned char c : f[2])
                if (c < 32 || c == '<' || c == '&') {
                    kov_set_error(
                        "XPORT legend in '%s' must not contain '<', '&' or control characters",
                        word.c_str());
                    return -1;
                }
            e->legend = f[2];
        }
        return 0;
    }
};

long cdef_lookup(void *key, const char *name) {
    CdefLookup *l = static_cast<CdefLookup *>(key);
    long i = l->parser->find(name);
    if (i < 0 && l->missing.empty()) l->missing = name;
    return i;
}

/*
 * The elements, a row per keyword:
 *   keyword  the first field of the word;
 *   width    the keyword may carry a line width right after it (LINE2,
 *            LINE1.5);
 *   type     the type the element is stored as (a STACK takes the type of
 *            the LINE or AREA it stacks on);
 *   graph, xport  whether graph and xport take the element;
 *   parse    reads the other fields into the element and checks them
 *            against the elements before it.
 */
struct ElementRow {
    const char *keyword;
    bool width;
    gr_type_t type;
    bool graph, xport;
    int (ElementParser::*parse)(gr_elem_t *e);
};

using P = ElementParser;
const ElementRow element_rows[] = {
    {"DEF", false, GF_DEF, true, true, &P::parse_def},
    {"CDEF", false, GF_CDEF, true, true, &P::parse_cdef},
    {"VDEF", false, GF_VDEF, true, true, &P::parse_vdef},
    {"SHIFT", false, GF_SHIFT, true, false, &P::parse_shift},
    {"LINE", true, GF_LINE, true, false, &P::parse_line_area},
    {"AREA", false, GF_AREA, true, false, &P::parse_line_area},
    {"STACK", false, GF_LINE, true, false, &P::parse_stack},
    {"TICK", false, GF_TICK, true, false, &P::parse_tick},
    {"HRULE", false, GF_HRULE, true, false, &P::parse_rule},
    {"VRULE", false, GF_VRULE, true, false, &P::parse_rule},
    {"PRINT", false, GF_PRINT, true, false, &P::parse_print},
    {"GPRINT", false, GF_GPRINT, true, false, &P::parse_print},
    {"COMMENT", false, GF_COMMENT, true, false, &P::parse_comment},
    {"TEXTALIGN", false, GF_TEXTALIGN, true, false, &P::parse_textalign},
    {"XPORT", false, GF_XPORT, false, true, &P::parse_xport},
};

/* A LINE width: digits with an optional decimal part, finite. */
bool line_width(std::string_view w, double *width) {
    size_t i = 0;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9')
        ++i;
    if (i == 0) return false;
    if (i < w.size()) {
        if (w[i] != '.') return false;
        size_t j = ++i;
        while (i < w.size() && w[i] >= '0' && w[i] <= '9')
            ++i;
        if (i == j || i != w.size()) return false;
    }
    /* The digits end the field, so the number ends where they do. */
    *width = kov::strtod_c(w.data(), nullptr);
    return std::isfinite(*width);
}

/* The row of an element keyword (and for LINE its width, 1 when none is
 * given), or null. */
const ElementRow *find_element(std::string_view keyword, double *width) {
    for (const ElementRow &row : element_rows) {
        if (row.width && keyword.starts_with(row.keyword)) {
            std::string_view w = keyword.substr(std::strlen(row.keyword));
            double v = 1;
            if (!w.empty() && !line_width(w, &v)) return nullptr;
            *width = v;
            return &row;
        }
        if (keyword == row.keyword) return &row;
    }
    return nullptr;
}

} // namespace

int gr_parse_element(gr_image_t *im, const char *word) {
    ElementParser p{im, word, split_fields(word)};
    gr_elem_t e;
    e.word = word;
    const ElementRow *row = find_element(p.f[0], &e.width);
    if (row == nullptr || (!im->xport && !row->graph)) {
        kov_set_error("unknown element '%s'", word);
        return -1;
    }
    if (im->xport && !row->xport) {
        kov_set_error("element '%s' is not allowed in xport", word);
        return -1;
    }
    e.type = row->type;
    if ((p.*row->parse)(&e) != 0) return -1;
    im->elems.push_back(std::move(e));
    return 0;
}

int kov_graph_is_element(const char *word) {
    /* An escaped ':' cannot end the first field early: the backslash before
     * it is no part of a keyword either. */
    const std::string_view w(word);
    double width = 0;
    return find_element(w.substr(0, w.find(':')), &width) != nullptr;
}
