/*
 * kov_nan_inf.cpp: the values that stand for "unknown" (DNAN) and for an
 * unbounded limit (DINF), computed on first use and cached.  The caches are
 * function-local statics, so concurrent first calls are safe.
 */
#include "kov.h"

#include <cmath>

static double divide(double a, double b) {
    volatile double divisor = b;
    return a / divisor;
}

/* On x86 the quotient 0/0 is the NaN with the sign bit set, which printf
 * shows as "-nan"; unknown values are stored and shown as the positive one. */
double kov_set_to_DNAN(void) {
    static const double dnan = std::copysign(divide(0.0, 0.0), 1.0);
    return dnan;
}

double kov_set_to_DINF(void) {
    static const double dinf = divide(1.0, 0.0);
    return dinf;
}
