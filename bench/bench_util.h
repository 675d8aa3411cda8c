/*
 * bench_util.h: what the benchmarks share: the clock their figures are
 * measured with, the end of a run that cannot go on, and the median of
 * rounds.
 */
#ifndef KOV_BENCH_UTIL_H
#define KOV_BENCH_UTIL_H

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kov.h"

namespace kovbench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

/* Ends the run with "<program>: <what>: <the library's message>". */
[[noreturn]] inline void die(const char *what) {
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, kov_get_error());
    std::exit(1);
}

/* The median of the rounds (the mean of the middle two of an even count). */
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace kovbench

#endif
