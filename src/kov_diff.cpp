/*
 * kov_diff.cpp: the exact difference of two integers given as decimal text,
 * which the update engine uses for COUNTER and DERIVE readings so that
 * counters of up to 30 digits are subtracted before any rounding to a
 * double.
 */
#include <cmath>
#include <cstring>
#include <string>

#include "kov_internal.h"
#include "kov_update/update_internal.h"

namespace {

/* The digits of a reading: what lies before the first digit is skipped (a
 * "-" there makes the number negative), the digits end at the first
 * non-digit ("12.5" reads as 12). */
struct Digits {
    const char *begin = nullptr;
    size_t len = 0;
    bool negative = false;
};

Digits scan_digits(const char *text) {
    Digits d;
    const char *p = text;
    while (*p != '\0' && (*p < '0' || *p > '9')) {
        if (*p == '-') d.negative = true;
        ++p;
    }
    d.begin = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    d.len = static_cast<size_t>(p - d.begin);
    return d;
}

/* Compares two digit strings as numbers (leading zeros allowed). */
int compare_magnitude(const Digits &a, const Digits &b) {
    const char *pa = a.begin, *pb = b.begin;
    size_t la = a.len, lb = b.len;
    while (la > 1 && *pa == '0')
        ++pa, --la;
    while (lb > 1 && *pb == '0')
        ++pb, --lb;
    if (la != lb) return la < lb ? -1 : 1;
    int c = std::memcmp(pa, pb, la);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

/* big - small, digit by digit from the right, as decimal text. */
std::string subtract(const Digits &big, const Digits &small) {
    std::string out(big.len, '0');
    int borrow = 0;
    for (size_t i = 0; i < big.len; i++) {
        int x = big.begin[big.len - 1 - i] - '0' - borrow;
        if (i < small.len) x -= small.begin[small.len - 1 - i] - '0';
        borrow = x < 0;
        if (borrow) x += 10;
        out[big.len - 1 - i] = static_cast<char>('0' + x);
    }
    return out;
}

} // namespace

std::string kov_decimal_add(const char *digits, const char *addend) {
    const size_t la = std::strlen(digits), lb = std::strlen(addend);
    const size_t len = (la > lb ? la : lb) + 1;
    std::string out(len, '0');
    int carry = 0;
    for (size_t i = 0; i < len; i++) {
        int x = carry;
        if (i < la) x += digits[la - 1 - i] - '0';
        if (i < lb) x += addend[lb - 1 - i] - '0';
        carry = x / 10;
        out[len - 1 - i] = static_cast<char>('0' + x % 10);
    }
    return out;
}

/* a - b, exactly on the digits and then rounded once to a double.  NaN
 * when either text has no digits, when exactly one of them is negative, or
 * when the longer digit string has more than 30 digits. */
double kov_diff(const char *a, const char *b) {
    const Digits da = scan_digits(a);
    const Digits db = scan_digits(b);
    if (da.len == 0 || db.len == 0) return NAN;
    if (da.negative != db.negative) return NAN;
    if (da.len > 30 || db.len > 30) return NAN;

    const int order = compare_magnitude(da, db);
    if (order == 0) return 0.0;
    const std::string magnitude = order > 0 ? subtract(da, db) : subtract(db, da);
    double result = kov::update::read_number(magnitude.c_str(), nullptr);
    if (order < 0) result = -result;
    /* Both negative: |a| - |b| is the negated difference. */
    return da.negative ? -result : result;
}
