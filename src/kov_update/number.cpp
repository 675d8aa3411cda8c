/*
 * number.cpp: reading the numbers of update strings (times and GAUGE or
 * ABSOLUTE readings) with the C numeric conventions.
 *
 * Nearly every number an update brings is short and plain ("1104537600",
 * "12.5", "-3"), and strtod spends several hundred instructions on each,
 * which made it the largest single cost of a batch of update strings.  Such
 * numbers are read here directly; everything else (exponents, hexadecimal,
 * "inf", "nan", leading blanks or "+", long digit strings) goes to strtod
 * with the C locale.  Both paths give the same value bit for bit, the same
 * end pointer and the same errno.
 */
#include <cstdint>

#include "kov_internal.h"
#include "update_internal.h"

namespace kov::update {

namespace {

/* Powers of ten up to 10^19; each one is a double exactly. */
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                             1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

double read_number(const char *text, char **end) {
    /* The plain form: an optional "-", digits, optionally "." and digits;
     * at least one digit and at most 19, so that they fit 64 bits (longer
     * runs wrap the mantissa, which is then not used). */
    const char *p = text;
    const bool negative = *p == '-';
    if (negative) ++p;
    const char *const first = p;
    std::uint64_t mantissa = 0;
    for (; is_digit(*p); ++p)
        mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    long digits = p - first, fraction = 0;
    if (*p == '.') {
        const char *const after_point = ++p;
        for (; is_digit(*p); ++p)
            mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
        fraction = p - after_point;
        digits += fraction;
    }
    /* An exponent or a hexadecimal "0x" would continue the number. */
    const bool continues = *p == 'e' || *p == 'E' || *p == 'x' || *p == 'X';
    /* A mantissa up to 2^53 is a double exactly, and so is the power of
     * ten; one division of the two is then rounded once, correctly, in the
     * current rounding mode, which is what strtod returns as well.  An
     * integer needs no division at all (x / 1 is x). */
    if (digits == 0 || digits > 19 || continues || mantissa > (std::uint64_t{1} << 53))
        return strtod_c(text, end);
    if (end != nullptr) *end = const_cast<char *>(p);
    const double m = negative ? -static_cast<double>(mantissa) : static_cast<double>(mantissa);
    return fraction == 0 ? m : m / kPow10[fraction];
}

} // namespace kov::update
