/*
 * kov_nan_inf.cpp: the values that stand for "unknown" (DNAN) and for an
 * unbounded limit (DINF), computed on first use and cached.  The caches are
 * function-local statics, so concurrent first calls are safe.
 */
#include "kov.h"

static double divide(double a, double b) {
    volatile double divisor = b;
    return a / divisor;
}

double kov_set_to_DNAN(void) {
    static const double dnan = divide(0.0, 0.0);
    return dnan;
}

double kov_set_to_DINF(void) {
    static const double dinf = divide(1.0, 0.0);
    return dinf;
}
