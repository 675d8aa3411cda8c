/*
 * kov_graph_format.cpp: the format texts that users hand to the graph
 * engine (PRINT and GPRINT value formats, --imginfo, --right-axis-format)
 * and the SI prefixes of values.
 *
 * A user format is never given to printf whole.  It is split into pieces
 * (literal text and single conversions) and checked when the element or
 * option is parsed; filling it copies the literal text and formats each
 * conversion alone, from a conversion text rebuilt out of the checked
 * parts, with an argument of the type that conversion takes.  Widths and
 * precisions are bounded so that no conversion can ask for a huge buffer.
 */
#include "graph/kov_graph.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

enum PieceKind { P_LITERAL, P_NUMBER, P_UNIT, P_STRING, P_INTEGER };

/* One piece of a format: literal text, or one conversion given by its
 * flags, width (-1 none), precision (-1 none) and conversion letter. */
struct Piece {
    PieceKind kind = P_LITERAL;
    std::string text; /* P_LITERAL */
    std::string flags;
    int width = -1;
    int precision = -1;
    char conv = 0;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

/* Reads up to max_digits digits at p into *out (-1 when there are none);
 * false when more digits follow. */
bool read_digits(const char *&p, int max_digits, int *out) {
    int n = 0, v = 0;
    while (is_digit(*p)) {
        if (++n > max_digits) return false;
        v = v * 10 + (*p - '0');
        ++p;
    }
    *out = n > 0 ? v : -1;
    return true;
}

/*
 * Splits fmt into pieces.  After each "%" the conversion is read as
 * flags (letters of `flag_set`), a width of at most max_digits digits, an
 * optional "." with at most max_digits digits, an optional "l" (when
 * allow_l), and one letter; "%%" is literal "%".  The letter decides the
 * kind: f F e E g G a number, s S a unit (or a string), d i u an integer.
 * Returns false for anything else, a lone "%" at the end included.
 */
bool split_format(const std::string &fmt, const char *flag_set, int max_digits,
                  std::vector<Piece> *out, bool string_is_unit) {
    const char *p = fmt.c_str();
    const char *end = p + fmt.size();
    std::string literal;
    while (p < end) {
        if (*p != '%') {
            literal += *p++;
            continue;
        }
        ++p;
        if (*p == '%') {
            literal += '%';
            ++p;
            continue;
        }
        if (!literal.empty()) {
            out->push_back(Piece{P_LITERAL, literal, "", -1, -1, 0});
            literal.clear();
        }
        Piece piece;
        while (*p != '\0' && std::strchr(flag_set, *p) != nullptr) {
            if (piece.flags.size() >= 5) return false;
            piece.flags += *p++;
        }
        if (!read_digits(p, max_digits, &piece.width)) return false;
        if (*p == '.') {
            ++p;
            if (!read_digits(p, max_digits, &piece.precision)) return false;
            if (piece.precision < 0) piece.precision = 0;
        }
        bool long_mod = false;
        if (*p == 'l') {
            long_mod = true;
            ++p;
        }
        char c = *p;
        if (c == '\0' || p >= end) return false;
        ++p;
        piece.conv = c;
        if (std::strchr("fFeEgG", c) != nullptr) {
            piece.kind = P_NUMBER;
        } else if (c == 's' || c == 'S') {
            piece.kind = string_is_unit ? P_UNIT : P_STRING;
            if (long_mod) return false;
        } else if (c == 'd' || c == 'i' || c == 'u') {
            piece.kind = P_INTEGER;
        } else {
            return false;
        }
        out->push_back(piece);
    }
    if (!literal.empty()) out->push_back(Piece{P_LITERAL, literal, "", -1, -1, 0});
    return true;
}

/* The pieces of a value format, or false: exactly one number conversion,
 * at most one unit conversion (none unless allow_unit), and no unit
 * conversion that carries flags, width or precision. */
bool value_pieces(const std::string &fmt, bool allow_unit, std::vector<Piece> *pieces) {
    if (fmt.find('\0') != std::string::npos) return false;
    if (!split_format(fmt, "-+ #0", 2, pieces, true)) return false;
    int numbers = 0, units = 0;
    for (const Piece &p : *pieces) {
        if (p.kind == P_NUMBER) ++numbers;
        if (p.kind == P_UNIT) {
            ++units;
            if (!p.flags.empty() || p.width >= 0 || p.precision >= 0) return false;
        }
        if (p.kind == P_INTEGER || p.kind == P_STRING) return false;
    }
    return numbers == 1 && units <= (allow_unit ? 1 : 0);
}

/* The pieces of an image-info format, or false: conversions in the order
 * string, integer, integer (each optional from the end). */
bool imginfo_pieces(const std::string &fmt, std::vector<Piece> *pieces) {
    if (fmt.find('\0') != std::string::npos) return false;
    if (!split_format(fmt, "-+ #0", 3, pieces, false)) return false;
    int n = 0;
    for (const Piece &p : *pieces) {
        if (p.kind == P_LITERAL) continue;
        if (n == 0) {
            if (p.kind != P_STRING || p.conv != 's') return false;
            /* a string conversion takes "-" as its only flag */
            if (p.flags.find_first_not_of('-') != std::string::npos) return false;
        } else if (p.kind != P_INTEGER || n > 2) {
            return false;
        }
        ++n;
    }
    return true;
}

/* The printf conversion text of a checked piece with the given length
 * modifier and letter. */
std::string conversion_text(const Piece &p, const char *modifier, char letter) {
    std::string c = "%" + p.flags;
    if (p.width >= 0) c += std::to_string(p.width);
    if (p.precision >= 0) c += "." + std::to_string(p.precision);
    c += modifier;
    c += letter;
    return c;
}

/* Pads text to the piece's width (left-justified with the "-" flag). */
std::string pad(const Piece &p, std::string text) {
    if (p.width > 0 && text.size() < static_cast<size_t>(p.width)) {
        std::string fill(static_cast<size_t>(p.width) - text.size(), ' ');
        text = p.flags.find('-') != std::string::npos ? text + fill : fill + text;
    }
    return text;
}

/* One number conversion of v: non-finite values as "nan", "inf", "-inf"
 * padded to the width; others through snprintf with this piece alone. */
std::string format_number(const Piece &p, double v) {
    if (std::isnan(v)) return pad(p, "nan");
    if (std::isinf(v)) return pad(p, v < 0 ? "-inf" : "inf");
    std::string conv = conversion_text(p, "", p.conv);
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, conv.c_str(), v);
    if (n < 0) return "";
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    /* A value near DBL_MAX with "%f" needs more than the buffer. */
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), conv.c_str(), v);
    big.resize(static_cast<size_t>(n));
    return big;
}

const double powers_of_1000[] = {1e-18, 1e-15, 1e-12, 1e-9, 1e-6, 1e-3, 1e0,
                                 1e3,   1e6,   1e9,   1e12, 1e15, 1e18};

double power_of_ten(int exponent) {
    return powers_of_1000[(exponent + 18) / 3];
}

} // namespace

double gr_exponent_scale(int exponent, int base) {
    if (exponent < -18 || exponent > 18 || exponent % 3 != 0) return 1;
    if (base != 1024) return power_of_ten(exponent);
    return std::ldexp(1.0, 10 * (exponent / 3)); /* 1024^k = 2^(10k), exactly */
}

int gr_value_exponent(double x, int base) {
    if (x == 0 || !std::isfinite(x)) return 0;
    double a = std::fabs(x);
    const int lowest = base == 1024 ? 0 : -18;
    for (int e = 18; e > lowest; e -= 3)
        if (a >= gr_exponent_scale(e, base)) return e;
    return lowest;
}

const char *gr_si_prefix(int exponent, int base) {
    static const char *const prefixes[] = {"a", "f", "p", "n", "u", "m", "",
                                           "k", "M", "G", "T", "P", "E"};
    static const char *const binary[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    if (exponent < -18 || exponent > 18 || exponent % 3 != 0) return "";
    if (base == 1024) return exponent < 0 ? "" : binary[exponent / 3];
    return prefixes[(exponent + 18) / 3];
}

bool gr_check_value_format(const std::string &fmt, bool allow_unit) {
    std::vector<Piece> pieces;
    return value_pieces(fmt, allow_unit, &pieces);
}

bool gr_format_value(const std::string &fmt, double value, int *unit_exponent, std::string *out,
                     int base) {
    std::vector<Piece> pieces;
    if (!value_pieces(fmt, true, &pieces)) return false;
    /* The unit decides the scale of the number wherever it stands. */
    int exponent = 0;
    for (const Piece &p : pieces) {
        if (p.kind != P_UNIT) continue;
        if (p.conv == 's') {
            exponent = gr_value_exponent(value, base);
        } else if (*unit_exponent != GR_NO_EXPONENT) {
            exponent = *unit_exponent;
        } else {
            exponent = gr_value_exponent(value, base);
            if (std::isfinite(value) && value != 0) *unit_exponent = exponent;
        }
    }
    const double scaled = std::isfinite(value) ? value / gr_exponent_scale(exponent, base) : value;
    std::string text;
    for (const Piece &p : pieces) {
        switch (p.kind) {
        case P_LITERAL:
            text += p.text;
            break;
        case P_NUMBER:
            text += format_number(p, scaled);
            break;
        case P_UNIT:
            text += gr_si_prefix(exponent, base);
            break;
        default:
            break;
        }
    }
    *out = std::move(text);
    return true;
}

bool gr_check_imginfo_format(const std::string &fmt) {
    std::vector<Piece> pieces;
    return imginfo_pieces(fmt, &pieces);
}

int gr_imginfo_text(const gr_image_t *im, long width, long height, std::string *out) {
    std::vector<Piece> pieces;
    if (!imginfo_pieces(im->imginfo, &pieces)) {
        kov_set_error("invalid format '%s' for --imginfo", im->imginfo.c_str());
        return -1;
    }
    std::string name = im->image_name;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const long sizes[2] = {width, height};
    int integers = 0;
    std::string text;
    char buf[2048];
    for (const Piece &p : pieces) {
        int n = 0;
        if (p.kind == P_LITERAL) {
            text += p.text;
            continue;
        } else if (p.kind == P_STRING) {
            std::string conv = conversion_text(p, "", 's');
            n = std::snprintf(buf, sizeof buf, conv.c_str(), name.c_str());
        } else {
            long v = sizes[integers++];
            if (p.conv == 'u') {
                std::string conv = conversion_text(p, "l", 'u');
                n = std::snprintf(buf, sizeof buf, conv.c_str(), static_cast<unsigned long>(v));
            } else {
                std::string conv = conversion_text(p, "l", p.conv);
                n = std::snprintf(buf, sizeof buf, conv.c_str(), v);
            }
        }
        if (n < 0) continue;
        /* Widths are at most 999, but a long file name may not fit. */
        if (static_cast<size_t>(n) >= sizeof buf) {
            std::string big(static_cast<size_t>(n) + 1, '\0');
            std::snprintf(big.data(), big.size(), conversion_text(p, "", 's').c_str(),
                          name.c_str());
            big.resize(static_cast<size_t>(n));
            text += big;
        } else {
            text.append(buf, static_cast<size_t>(n));
        }
    }
    *out = std::move(text);
    return 0;
}

/* The text of a PRINT or GPRINT element from its VDEF. */
static std::string print_text(const gr_elem_t &e, const gr_elem_t &vdef, int base) {
    if (e.strftime_format) {
        if (!vdef.time_known) return "unknown";
        time_t t = vdef.time;
        struct tm tm;
        if (localtime_r(&t, &tm) == nullptr) return "unknown";
        char buf[256];
        size_t n = std::strftime(buf, sizeof buf, e.format.c_str(), &tm);
        return std::string(buf, n);
    }
    std::string text;
    int exponent = GR_NO_EXPONENT;
    gr_format_value(e.format, vdef.value, &exponent, &text, base);
    return text;
}

int gr_print_texts(gr_image_t *im) {
    kov::CNumericScope numeric;
    im->prints.clear();
    for (gr_elem_t &e : im->elems) {
        if (e.type != GF_PRINT && e.type != GF_GPRINT) continue;
        if (e.ref < 0 || static_cast<size_t>(e.ref) >= im->elems.size()) continue;
        e.text = print_text(e, im->elems[static_cast<size_t>(e.ref)], im->base);
        if (e.type == GF_PRINT) im->prints.push_back(e.text);
    }
    return 0;
}
