/*
 * Reading the numbers of update strings: read_number must agree with
 * strtod under the C locale bit for bit, in the end pointer and in errno,
 * for the plain decimals it reads itself and for everything it hands on.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cfenv>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "kov_internal.h"
#include "kov_update/update_internal.h"

namespace {

/* Compares one text; the failure message names it. */
void expect_same_as_strtod(const std::string &text) {
    char *want_end = nullptr, *got_end = nullptr;
    errno = 0;
    const double want = kov::strtod_c(text.c_str(), &want_end);
    const int want_errno = errno;
    errno = 0;
    const double got = kov::update::read_number(text.c_str(), &got_end);
    const int got_errno = errno;
    std::uint64_t want_bits, got_bits;
    std::memcpy(&want_bits, &want, sizeof want);
    std::memcpy(&got_bits, &got, sizeof got);
    EXPECT_EQ(got_bits, want_bits) << "'" << text << "': " << got << " vs " << want;
    EXPECT_EQ(got_end - text.c_str(), want_end - text.c_str()) << "'" << text << "'";
    EXPECT_EQ(got_errno, want_errno) << "'" << text << "'";
}

} // namespace

TEST(ReadNumber, AgreesWithStrtodOnEveryForm) {
    // clang-format off
    const char *cases[] = {
        /* read directly */
        "0", "-0", "7", "-3", "12.5", "-12.5", "0.1", "-0.1", ".5", "-.5", "5.", "-5.", "0.000",
        "1104537600", "1104537600.25", "1104537600.999999", "9007199254740992", /* 2^53 */
        "0.0000000000000000001", "1234567890123456789", /* 19 digits, above 2^53 */
        "12abc", "12:34", "1.5.5", "3-", "12 ", "007",
        /* handed to strtod */
        "", "-", ".", "-.", "+5", " 5", "\t-2", "1e3", "1E-3", "2.5e", "0x1A", "0X10", "0x",
        "5.x", "inf", "-Infinity", "nan", "NAN(123)", "U", "abc", "1e400", "-1e400", "1e-400",
        "9007199254740993", /* 2^53 + 1: rounds */
        "12345678901234567890", "123456789012345678901234567890", "0.1234567890123456789012",
        "00000000000000000000001",
    };
    // clang-format on
    for (const char *c : cases)
        expect_same_as_strtod(c);
}

/* Plain decimals of every length and point position, with and without a
 * sign, drawn from a fixed seed. */
TEST(ReadNumber, AgreesWithStrtodOnRandomDecimals) {
    std::mt19937_64 rng(20240601);
    for (int i = 0; i < 200000; i++) {
        const int len = 1 + static_cast<int>(rng() % 21);
        std::string s;
        if (rng() % 2) s += '-';
        const int point = static_cast<int>(rng() % (len + 2)) - 1; /* -1: none */
        for (int k = 0; k < len; k++) {
            if (k == point) s += '.';
            s += static_cast<char>('0' + rng() % 10);
        }
        if (point == len) s += '.';
        expect_same_as_strtod(s);
    }
}

/* strtod rounds in the current rounding mode, and so must the direct path,
 * negative numbers included. */
TEST(ReadNumber, FollowsTheRoundingMode) {
    const int saved = std::fegetround();
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        for (const char *c : {"0.1", "-0.1", "-1104537600.3", "2.675", "-123456.789"})
            expect_same_as_strtod(c);
    }
    std::fesetround(saved);
}
