/*
 * kov_hw.cpp: the two Holt-Winters method tables and the per-step update of
 * the forecasting archives (HWPREDICT, MHWPREDICT, SEASONAL, DEVSEASONAL,
 * DEVPREDICT, FAILURES) that the update engine runs for every completed
 * step, archive and data source.
 *
 * Each update reads the observation from the value slot the caller names
 * (CDP_PRIMARY or CDP_SECONDARY) and leaves there the value to be written to
 * the row.  Reading another archive's state follows the index order of the
 * step: an archive with a lower index has already been updated, so this
 * step's value is in its "last" slot; one with a higher index still holds
 * it in the plain slot.
 */
#include "kov_hw.h"
#include "kov_format_tables.h"

#include <cmath>
#include <cstring>

const hw_methods_t hw_additive_methods = {
    .predict = hw_additive_calculate_prediction,
    .intercept = hw_additive_calculate_intercept,
    .slope = hw_calculate_slope,
    .seasonality = hw_additive_calculate_seasonality,
    .init_seasonality = hw_additive_init_seasonality,
    .seasonal_deviation = hw_calculate_seasonal_deviation,
    .init_seasonal_deviation = hw_init_seasonal_deviation,
    .identity = 0.0,
};

const hw_methods_t hw_multiplicative_methods = {
    .predict = hw_multiplicative_calculate_prediction,
    .intercept = hw_multiplicative_calculate_intercept,
    .slope = hw_calculate_slope,
    .seasonality = hw_multiplicative_calculate_seasonality,
    .init_seasonality = hw_multiplicative_init_seasonality,
    .seasonal_deviation = hw_calculate_seasonal_deviation,
    .init_seasonal_deviation = hw_init_seasonal_deviation,
    .identity = 1.0,
};

namespace {

kov_unival_t *entry(kov_t *kov, unsigned long rra_idx, unsigned long ds_idx) {
    return kov->cdp_prep[rra_idx * kov->stat_head->ds_count + ds_idx].state;
}

unsigned long dependent(const kov_t *kov, unsigned long rra_idx) {
    return kov->rra_def[rra_idx].params[RRA_DEPENDENT].cnt;
}

/* The dependent of archive idx when it is an archive of CF cf, else -1. */
long linked(const kov_t *kov, unsigned long idx, int cf) {
    const unsigned long dep = dependent(kov, idx);
    return hw_archive_cf(kov, dep) == cf ? static_cast<long>(dep) : -1;
}

/* The current position's seasonal coefficient of SEASONAL archive s for
 * data source d, as seen from archive r. */
kov_value_t current_seasonal(kov_t *kov, unsigned long s, unsigned long r, unsigned long d) {
    return entry(kov, s, d)[s < r ? CDP_LAST_SEASONAL : CDP_SEASONAL].val;
}

/* The current position's deviation of DEVSEASONAL archive v, seen from r. */
kov_value_t current_deviation(kov_t *kov, unsigned long v, unsigned long r, unsigned long d) {
    return entry(kov, v, d)[v < r ? CDP_LAST_DEVIATION : CDP_DEVIATION].val;
}

/* The forecast for this step from forecast archive h with coefficient c,
 * seen from archive r; sets *known to whether level and trend are known. */
kov_value_t current_forecast(kov_t *kov, unsigned long h, unsigned long r, unsigned long d,
                             kov_value_t c, const hw_methods_t *functions, bool *known) {
    const kov_unival_t *hw = entry(kov, h, d);
    const bool done = h < r;
    const kov_value_t a = hw[done ? CDP_LAST_INTERCEPT : CDP_INTERCEPT].val;
    const kov_value_t b = hw[done ? CDP_LAST_SLOPE : CDP_SLOPE].val;
    const unsigned long n = hw[done ? CDP_LAST_NULL_COUNT : CDP_NULL_COUNT].cnt;
    *known = !std::isnan(a) && !std::isnan(b);
    return functions->predict(a, b, static_cast<int>(n), c);
}

} // namespace

int hw_archive_cf(const kov_t *kov, unsigned long idx) {
    if (idx >= kov->stat_head->rra_count) return -1;
    return kov::archive_cf(kov->rra_def[idx]);
}

const hw_methods_t *hw_methods_of(const kov_t *kov, unsigned long idx) {
    switch (hw_archive_cf(kov, idx)) {
    case CF_HWPREDICT:
        return &hw_additive_methods;
    case CF_MHWPREDICT:
        return &hw_multiplicative_methods;
    default:
        return nullptr;
    }
}

/* A window beyond the 64 bytes of history would run into the value slots
 * and the next entry; a damaged file is kept to the room there is. */
unsigned hw_window_length(const rra_def_t *rra) {
    const auto w = static_cast<unsigned short>(rra->params[RRA_WINDOW_LENGTH].cnt);
    return w > MAX_FAILURES_WINDOW_LEN ? MAX_FAILURES_WINDOW_LEN : w;
}

void init_hwpredict_cdp(cdp_prep_t *cdp) {
    cdp->state[CDP_INTERCEPT].val = DNAN;
    cdp->state[CDP_LAST_INTERCEPT].val = DNAN;
    cdp->state[CDP_SLOPE].val = DNAN;
    cdp->state[CDP_LAST_SLOPE].val = DNAN;
    cdp->state[CDP_NULL_COUNT].cnt = 1;
    cdp->state[CDP_LAST_NULL_COUNT].cnt = 1;
}

void init_seasonal_cdp(cdp_prep_t *cdp) {
    cdp->state[CDP_SEASONAL].val = DNAN;
    cdp->state[CDP_LAST_SEASONAL].val = DNAN;
    cdp->state[CDP_INIT_SEASONAL].cnt = 1;
}

/*
 * The links each function reads through are checked before it runs, so
 * that a damaged RRA_DEPENDENT can never reach outside the state area:
 *   HWPREDICT, MHWPREDICT -> SEASONAL
 *   SEASONAL              -> HWPREDICT or MHWPREDICT
 *   DEVSEASONAL           -> HWPREDICT or MHWPREDICT -> SEASONAL
 *   DEVPREDICT            -> DEVSEASONAL
 *   FAILURES              -> DEVSEASONAL -> HWPREDICT or MHWPREDICT -> SEASONAL
 * A broken link leaves the observation in the slot and gives -1.
 */
int update_aberrant_CF(kov_t *kov, kov_value_t pdp_val, enum cf_en current_cf,
                       unsigned long cdp_idx, unsigned long rra_idx, unsigned long ds_idx,
                       unsigned short CDP_scratch_idx, const kov_value_t *seasonal_coef) {
    kov->cdp_prep[cdp_idx].state[CDP_scratch_idx].val = pdp_val;
    switch (current_cf) {
    case CF_HWPREDICT:
    case CF_MHWPREDICT: {
        if (linked(kov, rra_idx, CF_SEASONAL) < 0) return -1;
        const hw_methods_t *functions =
            current_cf == CF_HWPREDICT ? &hw_additive_methods : &hw_multiplicative_methods;
        return update_hwpredict(kov, cdp_idx, rra_idx, ds_idx, CDP_scratch_idx, functions);
    }
    case CF_SEASONAL: {
        const hw_methods_t *functions = hw_methods_of(kov, dependent(kov, rra_idx));
        if (functions == nullptr) return -1;
        return update_seasonal(kov, cdp_idx, rra_idx, ds_idx, CDP_scratch_idx, seasonal_coef,
                               functions);
    }
    case CF_DEVSEASONAL: {
        const unsigned long h = dependent(kov, rra_idx);
        const hw_methods_t *functions = hw_methods_of(kov, h);
        if (functions == nullptr || linked(kov, h, CF_SEASONAL) < 0) return -1;
        return update_devseasonal(kov, cdp_idx, rra_idx, ds_idx, CDP_scratch_idx, seasonal_coef,
                                  functions);
    }
    case CF_DEVPREDICT:
        if (linked(kov, rra_idx, CF_DEVSEASONAL) < 0) return -1;
        return update_devpredict(kov, cdp_idx, rra_idx, ds_idx, CDP_scratch_idx);
    case CF_FAILURES: {
        const long v = linked(kov, rra_idx, CF_DEVSEASONAL);
        if (v < 0) return -1;
        const unsigned long h = dependent(kov, static_cast<unsigned long>(v));
        const hw_methods_t *functions = hw_methods_of(kov, h);
        if (functions == nullptr || linked(kov, h, CF_SEASONAL) < 0) return -1;
        return update_failures(kov, cdp_idx, rra_idx, ds_idx, CDP_scratch_idx, functions);
    }
    default:
        return 0;
    }
}

/* Writes the forecast made for this step before its observation is used,
 * then moves level and trend on (or, for an unknown observation, lets the
 * next forecast reach one step further). */
int update_hwpredict(kov_t *kov, unsigned long cdp_idx, unsigned long rra_idx, unsigned long ds_idx,
                     unsigned short CDP_scratch_idx, const hw_methods_t *functions) {
    kov_unival_t *coefs = kov->cdp_prep[cdp_idx].state;
    const rra_def_t &rra = kov->rra_def[rra_idx];

    coefs[CDP_LAST_INTERCEPT].val = coefs[CDP_INTERCEPT].val;
    coefs[CDP_LAST_SLOPE].val = coefs[CDP_SLOPE].val;
    coefs[CDP_LAST_NULL_COUNT].cnt = coefs[CDP_NULL_COUNT].cnt;

    const kov_value_t c = current_seasonal(kov, dependent(kov, rra_idx), rra_idx, ds_idx);
    const kov_value_t x = coefs[CDP_scratch_idx].val;
    kov_value_t prediction;
    if (std::isnan(coefs[CDP_INTERCEPT].val) || std::isnan(coefs[CDP_SLOPE].val) || std::isnan(c)) {
        prediction = DNAN;
        if (std::isnan(coefs[CDP_INTERCEPT].val) && !std::isnan(x))
            init_slope_intercept(coefs, CDP_scratch_idx);
    } else {
        prediction = functions->predict(coefs[CDP_INTERCEPT].val, coefs[CDP_SLOPE].val,
                                        static_cast<int>(coefs[CDP_NULL_COUNT].cnt), c);
        if (std::isnan(x)) {
            coefs[CDP_NULL_COUNT].cnt += 1;
        } else {
            coefs[CDP_INTERCEPT].val = functions->intercept(rra.params[RRA_ALPHA].val, x, c, coefs);
            coefs[CDP_SLOPE].val = functions->slope(rra.params[RRA_BETA].val, coefs);
            coefs[CDP_NULL_COUNT].cnt = 1;
        }
    }
    coefs[CDP_scratch_idx].val = prediction;
    return 0;
}

/* Moves the coefficient ring on by one position (the next position's
 * coefficient comes from seasonal_coef) and writes the new coefficient of
 * the current position. */
int update_seasonal(kov_t *kov, unsigned long cdp_idx, unsigned long rra_idx, unsigned long ds_idx,
                    unsigned short CDP_scratch_idx, const kov_value_t *seasonal_coef,
                    const hw_methods_t *functions) {
    kov_unival_t *coefs = kov->cdp_prep[cdp_idx].state;
    const unsigned long h = dependent(kov, rra_idx);
    kov_unival_t *hw = entry(kov, h, ds_idx);
    const kov_value_t gamma = kov->rra_def[rra_idx].params[RRA_GAMMA].val;
    const kov_value_t alpha = kov->rra_def[h].params[RRA_ALPHA].val;

    const kov_value_t c = coefs[CDP_SEASONAL].val;
    coefs[CDP_LAST_SEASONAL].val = c;
    coefs[CDP_SEASONAL].val = seasonal_coef != nullptr ? seasonal_coef[ds_idx] : DNAN;

    const kov_value_t x = coefs[CDP_scratch_idx].val;
    kov_value_t result;
    if (std::isnan(x)) {
        result = c;
    } else if (h < rra_idx) {
        /* The forecast archive has already taken this step. */
        if (std::isnan(hw[CDP_LAST_INTERCEPT].val) || std::isnan(hw[CDP_LAST_SLOPE].val))
            result = DNAN;
        else if (std::isnan(c))
            result = functions->init_seasonality(x, hw[CDP_LAST_INTERCEPT].val);
        else
            result = functions->seasonality(gamma, x, hw[CDP_INTERCEPT].val, c);
    } else {
        /* The forecast archive comes later in this step: use the level it is
         * about to adopt, without changing it. */
        if (std::isnan(hw[CDP_INTERCEPT].val) || std::isnan(hw[CDP_SLOPE].val)) {
            result = functions->identity;
        } else if (std::isnan(c)) {
            result = functions->init_seasonality(x, hw[CDP_INTERCEPT].val);
        } else {
            const kov_value_t level = functions->intercept(alpha, x, c, hw);
            result = functions->seasonality(gamma, x, level, c);
        }
    }
    coefs[CDP_scratch_idx].val = result;
    return 0;
}

int update_devpredict(kov_t *kov, unsigned long cdp_idx, unsigned long rra_idx,
                      unsigned long ds_idx, unsigned short CDP_scratch_idx) {
    kov->cdp_prep[cdp_idx].state[CDP_scratch_idx].val =
        current_deviation(kov, dependent(kov, rra_idx), rra_idx, ds_idx);
    return 0;
}

/* Moves the deviation ring on by one position and writes the smoothed
 * absolute error of this step's forecast. */
int update_devseasonal(kov_t *kov, unsigned long cdp_idx, unsigned long rra_idx,
                       unsigned long ds_idx, unsigned short CDP_scratch_idx,
                       const kov_value_t *seasonal_coef, const hw_methods_t *functions) {
    kov_unival_t *coefs = kov->cdp_prep[cdp_idx].state;
    const unsigned long h = dependent(kov, rra_idx);
    const unsigned long s = dependent(kov, h);
    const kov_value_t gamma = kov->rra_def[rra_idx].params[RRA_GAMMA].val;

    coefs[CDP_LAST_DEVIATION].val = coefs[CDP_DEVIATION].val;
    coefs[CDP_DEVIATION].val = seasonal_coef != nullptr ? seasonal_coef[ds_idx] : DNAN;

    const kov_value_t c = current_seasonal(kov, s, rra_idx, ds_idx);
    bool known;
    const kov_value_t p = current_forecast(kov, h, rra_idx, ds_idx, c, functions, &known);
    const kov_value_t x = coefs[CDP_scratch_idx].val;
    const kov_value_t last = coefs[CDP_LAST_DEVIATION].val;
    kov_value_t result;
    if (!known || std::isnan(c))
        result = DNAN;
    else if (std::isnan(x))
        result = last;
    else if (std::isnan(last))
        result = functions->init_seasonal_deviation(p, x);
    else
        result = functions->seasonal_deviation(gamma, p, x, last);
    coefs[CDP_scratch_idx].val = result;
    return 0;
}

/* Records whether this step violates the band, newest first in the entry's
 * history bytes, and flags a failure when the window holds at least the
 * threshold of violations.  Returns the flag. */
int update_failures(kov_t *kov, unsigned long cdp_idx, unsigned long rra_idx, unsigned long ds_idx,
                    unsigned short CDP_scratch_idx, const hw_methods_t *functions) {
    kov_unival_t *coefs = kov->cdp_prep[cdp_idx].state;
    const rra_def_t &rra = kov->rra_def[rra_idx];
    const unsigned long v = dependent(kov, rra_idx);
    const unsigned long h = dependent(kov, v);
    const unsigned long s = dependent(kov, h);
    const unsigned w = hw_window_length(&rra);

    const kov_value_t deviation = current_deviation(kov, v, rra_idx, ds_idx);
    const kov_value_t x = coefs[CDP_scratch_idx].val;
    unsigned char violation = 0;
    if (!std::isnan(deviation)) {
        const kov_value_t c = current_seasonal(kov, s, rra_idx, ds_idx);
        bool known;
        const kov_value_t p = current_forecast(kov, h, rra_idx, ds_idx, c, functions, &known);
        if (std::isnan(x))
            violation = 1;
        else
            violation = static_cast<unsigned char>(hw_is_violation(
                x, p, deviation, rra.params[RRA_DELTA_POS].val, rra.params[RRA_DELTA_NEG].val));
    }

    auto *history = reinterpret_cast<unsigned char *>(&coefs[CDP_FAILURE_HISTORY]);
    for (unsigned i = w; i >= 2; i--)
        history[i - 1] = history[i - 2];
    history[0] = violation;
    unsigned long count = 0;
    for (unsigned i = 0; i < w; i++)
        if (history[i] == 1) count++;

    const int failure = count >= rra.params[RRA_FAILURE_THRESHOLD].cnt ? 1 : 0;
    coefs[CDP_scratch_idx].val = failure ? 1.0 : 0.0;
    return failure;
}
