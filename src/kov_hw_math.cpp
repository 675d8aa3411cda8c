/*
 * kov_hw_math.cpp: the Holt-Winters arithmetic of the additive and the
 * multiplicative variant, the (re)start of the level after an unknown
 * level, and the test whether an observation violates the confidence band.
 *
 * Every formula is plain IEEE arithmetic: an unknown operand gives an
 * unknown result.  The multiplicative variant divides by a level or a
 * coefficient and gives unknown where that is not positive.
 */
#include "kov_hw.h"

#include <cmath>

kov_value_t hw_additive_calculate_prediction(kov_value_t a, kov_value_t b, int n, kov_value_t c) {
    return a + b * n + c;
}

kov_value_t hw_multiplicative_calculate_prediction(kov_value_t a, kov_value_t b, int n,
                                                   kov_value_t c) {
    return (a + b * n) * c;
}

/* The new level from observation x with coefficient c; the old level, trend
 * and null count come from the forecast entry's slots. */
kov_value_t hw_additive_calculate_intercept(kov_value_t alpha, kov_value_t x, kov_value_t c,
                                            const kov_unival_t *coefs) {
    const kov_value_t a = coefs[CDP_INTERCEPT].val;
    const kov_value_t b = coefs[CDP_SLOPE].val;
    const auto n = static_cast<kov_value_t>(coefs[CDP_NULL_COUNT].cnt);
    return alpha * (x - c) + (1 - alpha) * (a + b * n);
}

kov_value_t hw_multiplicative_calculate_intercept(kov_value_t alpha, kov_value_t x, kov_value_t c,
                                                  const kov_unival_t *coefs) {
    if (c <= 0.0) return DNAN;
    const kov_value_t a = coefs[CDP_INTERCEPT].val;
    const kov_value_t b = coefs[CDP_SLOPE].val;
    const auto n = static_cast<kov_value_t>(coefs[CDP_NULL_COUNT].cnt);
    return alpha * (x / c) + (1 - alpha) * (a + b * n);
}

/* The new trend: CDP_INTERCEPT already holds this step's level, CDP_SLOPE
 * still the previous trend. */
kov_value_t hw_calculate_slope(kov_value_t beta, const kov_unival_t *coefs) {
    return beta * (coefs[CDP_INTERCEPT].val - coefs[CDP_LAST_INTERCEPT].val) +
           (1 - beta) * coefs[CDP_SLOPE].val;
}

kov_value_t hw_additive_calculate_seasonality(kov_value_t gamma, kov_value_t x, kov_value_t a,
                                              kov_value_t c) {
    return gamma * (x - a) + (1 - gamma) * c;
}

kov_value_t hw_multiplicative_calculate_seasonality(kov_value_t gamma, kov_value_t x, kov_value_t a,
                                                    kov_value_t c) {
    if (a <= 0.0) return DNAN;
    return gamma * (x / a) + (1 - gamma) * c;
}

kov_value_t hw_additive_init_seasonality(kov_value_t x, kov_value_t a) {
    return x - a;
}

kov_value_t hw_multiplicative_init_seasonality(kov_value_t x, kov_value_t a) {
    if (a <= 0.0) return DNAN;
    return x / a;
}

kov_value_t hw_calculate_seasonal_deviation(kov_value_t gamma, kov_value_t p, kov_value_t x,
                                            kov_value_t d) {
    return gamma * std::fabs(p - x) + (1 - gamma) * d;
}

kov_value_t hw_init_seasonal_deviation(kov_value_t p, kov_value_t x) {
    return std::fabs(p - x);
}

void init_slope_intercept(kov_unival_t *coefs, unsigned short CDP_scratch_idx) {
    coefs[CDP_INTERCEPT].val = coefs[CDP_scratch_idx].val;
    coefs[CDP_LAST_INTERCEPT].val = coefs[CDP_scratch_idx].val;
    coefs[CDP_SLOPE].val = 0.0;
    coefs[CDP_LAST_SLOPE].val = 0.0;
    coefs[CDP_NULL_COUNT].cnt = 1;
    coefs[CDP_LAST_NULL_COUNT].cnt = 1;
}

/* Comparisons with NaN are false, so an unknown operand is no violation. */
int hw_is_violation(kov_value_t x, kov_value_t p, kov_value_t d, kov_value_t delta_pos,
                    kov_value_t delta_neg) {
    return (x > p + delta_pos * d || x < p - delta_neg * d) ? 1 : 0;
}
