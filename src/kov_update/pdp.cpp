/*
 * pdp.cpp: from readings to primary data points.  Each reading becomes an
 * amount (rate x seconds) by its data source type, subject to the heartbeat
 * and the rate limits; the amount is spread over the base steps between the
 * previous update and this one, and every step that ended gets one primary
 * data point per data source.  COMPUTE data sources evaluate their stored
 * expression over the primary data points of the others.
 */
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "kov_internal.h"
#include "kov_rpncalc.h"
#include "update_internal.h"

namespace kov::update {

namespace {

/* A number of a GAUGE or ABSOLUTE reading: the whole text must be one
 * number in the C conventions.  0 with *out, or -1 with the message. */
int read_real(const char *reading, double *out) {
    char *end = nullptr;
    errno = 0;
    const double v = read_number(reading, &end);
    if (errno != 0) {
        kov_set_error("converting '%s' to float: %s", reading, kov_strerror(errno));
        return -1;
    }
    if (*end != '\0') {
        kov_set_error("conversion of '%s' to float not complete: tail '%s'", reading, end);
        return -1;
    }
    *out = v;
    return 0;
}

/* COUNTER readings are digits only; DERIVE ones may start with "-". */
bool simple_integer(const char *reading, bool is_signed) {
    const char *p = reading;
    if (is_signed && *p == '-') ++p;
    for (; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

/* The amount of one known reading of a data source of type dst. */
int reading_amount(const pdp_prep_t &prep, int dst, const char *reading, double interval,
                   double *amount, double *rate) {
    switch (dst) {
    case DST_COUNTER:
    case DST_DERIVE: {
        if (!simple_integer(reading, dst == DST_DERIVE)) {
            kov_set_error("not a simple %s integer: '%s'",
                          dst == DST_DERIVE ? "signed" : "unsigned", reading);
            return -1;
        }
        /* last_ds is copied so that a damaged field cannot run past it. */
        char last[LAST_DS_LEN];
        std::memcpy(last, prep.last_ds, LAST_DS_LEN - 1);
        last[LAST_DS_LEN - 1] = '\0';
        if (last[0] == 'U') {
            *amount = NAN;
        } else {
            *amount = kov_diff(reading, last);
            if (dst == DST_COUNTER) {
                /* A wrap of a 32-bit, else of a 64-bit counter: the increase
                 * since the wrap, computed on the digits so that a 64-bit
                 * counter loses nothing to rounding. */
                if (*amount < 0)
                    *amount = kov_diff(kov_decimal_add(reading, "4294967296").c_str(), last);
                if (*amount < 0)
                    *amount =
                        kov_diff(kov_decimal_add(reading, "18446744073709551616").c_str(), last);
            }
        }
        *rate = *amount / interval;
        return 0;
    }
    case DST_ABSOLUTE:
        if (read_real(reading, amount) != 0) return -1;
        *rate = *amount / interval;
        return 0;
    case DST_GAUGE: {
        double v;
        if (read_real(reading, &v) != 0) return -1;
        *amount = v * interval;
        *rate = *amount / interval;
        return 0;
    }
    default:
        return -1;
    }
}

} // namespace

int update_pdp_prep(Work &w, double interval) {
    kov_t *kov = w.kov;
    const unsigned long n = kov->stat_head->ds_count;
    for (unsigned long d = 0; d < n; d++) {
        const char *reading = w.updvals[d + 1];
        const ds_def_t &def = kov->ds_def[d];
        pdp_prep_t &prep = kov->pdp_prep[d];
        const int dst = w.dst[d];
        if (dst < 0) {
            kov_set_error("kov contains unknown DS type : '%.*s'", DST_SIZE, def.ds_type);
            return -1;
        }
        w.pdp_new[d] = NAN;
        if (reading[0] != 'U' && dst != DST_COMPUTE &&
            static_cast<double>(def.params[DS_HEARTBEAT].cnt) >= interval) {
            double amount = NAN, rate = NAN;
            if (reading_amount(prep, dst, reading, interval, &amount, &rate) != 0 ||
                kov_test_error()) {
                w.refused = true;
                return -1;
            }
            const double max = def.params[DS_MAX].val;
            const double min = def.params[DS_MIN].val;
            if (!std::isnan(rate) &&
                ((!std::isnan(max) && rate > max) || (!std::isnan(min) && rate < min)))
                amount = NAN;
            w.pdp_new[d] = amount;
        }
        std::strncpy(prep.last_ds, reading, LAST_DS_LEN - 1);
        prep.last_ds[LAST_DS_LEN - 1] = '\0';
    }
    return 0;
}

namespace {

/* The place of v among the steps (one division). */
StepPlace step_of(long long v, unsigned long step) {
    const long long s = static_cast<long long>(step);
    StepPlace out{true, v, v / s, v % s};
    if (out.rest < 0) {
        out.rest += s;
        --out.number;
    }
    return out;
}

/* The place of v, reckoned from the place of an earlier time when v lies
 * less than a step after it (no division then). */
StepPlace step_after(const StepPlace &earlier, long long v, unsigned long step) {
    const long long s = static_cast<long long>(step);
    long long ahead, rest;
    if (!earlier.known || __builtin_sub_overflow(v, earlier.time, &ahead) || ahead < 0 ||
        ahead >= s || __builtin_add_overflow(earlier.rest, ahead, &rest))
        return step_of(v, step);
    StepPlace out{true, v, earlier.number, rest};
    if (out.rest >= s) {
        out.rest -= s;
        ++out.number;
    }
    return out;
}

/* x as a double, converted in 64 bits when it fits them (every time a
 * sound file holds): the same value, without the wide conversion. */
double wide_to_double(__int128 x) {
    if (x >= std::numeric_limits<long long>::min() && x <= std::numeric_limits<long long>::max())
        return static_cast<double>(static_cast<long long>(x));
    return static_cast<double>(x);
}

} // namespace

unsigned long calculate_elapsed_steps(const kov_t *kov, long long now_sec, long now_usec,
                                      double interval, double *pre_int, double *post_int,
                                      unsigned long *proc_pdp_cnt, StepPlace *place) {
    /* step is below 2^63 (the header check): the differences of two
     * times and their step starts fit 128 bits, the step counts 64.  The
     * step starts are reckoned wide: for a time near the lower end of
     * time_t they lie below it. */
    const unsigned long step = kov->stat_head->step;
    const long long last_sec = kov->live_head->last_update;
    const long last_usec = kov->live_head->last_update_usec;
    const StepPlace last = place != nullptr && place->known && place->time == last_sec
                               ? *place
                               : step_of(last_sec, step);
    const StepPlace now = step_after(last, now_sec, step);
    if (place != nullptr) *place = now;

    if (now.number > last.number) {
        const __int128 occu_pdp_st = static_cast<__int128>(now_sec) - now.rest;
        *pre_int = wide_to_double(occu_pdp_st - last_sec) - last_usec / 1e6;
        *post_int = static_cast<double>(now.rest) + now_usec / 1e6;
    } else {
        *pre_int = interval;
        *post_int = 0;
    }
    *proc_pdp_cnt = static_cast<unsigned long>(last.number);
    return static_cast<unsigned long>(static_cast<__int128>(now.number) - last.number);
}

void simple_update(Work &w, double interval) {
    kov_t *kov = w.kov;
    const unsigned long n = kov->stat_head->ds_count;
    for (unsigned long d = 0; d < n; d++) {
        kov_unival_t *scratch = kov->pdp_prep[d].state;
        if (std::isnan(w.pdp_new[d])) {
            /* Intervals shorter than a second add nothing. */
            scratch[PDP_UNKNOWN_SEC].cnt += static_cast<unsigned long>(std::floor(interval));
        } else if (std::isnan(scratch[PDP_VALUE].val)) {
            scratch[PDP_VALUE].val = w.pdp_new[d];
        } else {
            scratch[PDP_VALUE].val += w.pdp_new[d];
        }
    }
}

namespace {

/*
 * The primary data point of COMPUTE data source d: its stored expression
 * evaluated with every variable replaced by that data source's primary data
 * point of the steps just ended.  The plain data sources are all known by
 * now; a reference to a COMPUTE data source that comes at or after d (whose
 * value of these steps is not computed yet) reads as unknown.  A reference
 * to a data source the file does not have fails.
 */
int compute_pdp(Work &w, unsigned long d) {
    kov_t *kov = w.kov;
    const unsigned long n = kov->stat_head->ds_count;
    const auto *stored = reinterpret_cast<const rpn_cdefds_t *>(&kov->ds_def[d].params[DS_CDEF]);
    malloc_ptr<rpn_node_t> nodes(rpn_expand(stored->el));
    if (nodes == nullptr) return -1;
    for (rpn_node_t *node = nodes.get(); node->op != RPN_END; ++node) {
        if (node->op != RPN_VARIABLE) continue;
        const long k = node->var_index;
        if (k < 0 || static_cast<unsigned long>(k) >= n) {
            kov_set_error(
                "COMPUTE data source '%.*s' refers to data source %ld, which does not exist",
                DS_NAM_SIZE, kov->ds_def[d].ds_name, k);
            return -1;
        }
        const bool pending = w.dst[k] == DST_COMPUTE && static_cast<unsigned long>(k) >= d;
        node->op = RPN_NUMBER;
        node->val = pending ? NAN : w.pdp_temp[k];
    }
    rpn_stack_t stack;
    rpnstack_init(&stack);
    const int rc = rpn_calc(nodes.get(), &stack, 0, w.pdp_temp.data(), static_cast<int>(d));
    rpnstack_free(&stack);
    return rc;
}

} // namespace

int process_pdp_st(Work &w, unsigned long d, double interval, double pre_int, double post_int,
                   double diff_pdp_st) {
    kov_t *kov = w.kov;
    assert(d < kov->stat_head->ds_count);
    kov_unival_t *scratch = kov->pdp_prep[d].state;
    const double step = static_cast<double>(kov->stat_head->step);
    const double pdp_new = w.pdp_new[d];

    double pre_unknown = 0;
    if (std::isnan(pdp_new)) {
        pre_unknown = pre_int;
    } else {
        const double acc = std::isnan(scratch[PDP_VALUE].val) ? 0 : scratch[PDP_VALUE].val;
        scratch[PDP_VALUE].val = acc + pdp_new / interval * pre_int;
    }

    const double unknown_sec = static_cast<double>(scratch[PDP_UNKNOWN_SEC].cnt);
    if (interval > static_cast<double>(kov->ds_def[d].params[DS_HEARTBEAT].cnt) ||
        step / 2.0 < unknown_sec) {
        w.pdp_temp[d] = NAN;
    } else {
        /* The average rate over the known seconds; with none known there is
         * no rate. */
        const double known = (diff_pdp_st - unknown_sec) - pre_unknown;
        w.pdp_temp[d] = known > 0 ? scratch[PDP_VALUE].val / known : NAN;
    }

    if (w.dst[d] == DST_COMPUTE && compute_pdp(w, d) != 0) return -1;

    if (std::isnan(pdp_new)) {
        scratch[PDP_UNKNOWN_SEC].cnt = static_cast<unsigned long>(std::floor(post_int));
        scratch[PDP_VALUE].val = NAN;
    } else {
        scratch[PDP_UNKNOWN_SEC].cnt = 0;
        scratch[PDP_VALUE].val = pdp_new / interval * post_int;
    }
    return 0;
}

int process_all_pdp_st(Work &w, double interval, double pre_int, double post_int,
                       unsigned long elapsed_pdp_st) {
    const unsigned long n = w.kov->stat_head->ds_count;
    const double diff_pdp_st =
        static_cast<double>(elapsed_pdp_st) * static_cast<double>(w.kov->stat_head->step);
    for (int pass = 0; pass < 2; pass++) {
        for (unsigned long d = 0; d < n; d++) {
            if ((w.dst[d] == DST_COMPUTE) != (pass == 1)) continue;
            if (process_pdp_st(w, d, interval, pre_int, post_int, diff_pdp_st) != 0) return -1;
        }
    }
    return 0;
}

} // namespace kov::update
