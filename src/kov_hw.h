/*
 * kov_hw.h: aberrant-behaviour forecasting, as the update engine and the
 * create and tune operations reach it.  Internal to the library.
 *
 * Holt-Winters exponential smoothing with a trend and a seasonal component
 * runs in the consolidation state of six archive kinds: HWPREDICT
 * (additive) or MHWPREDICT (multiplicative) holds the level and trend and
 * writes the one-step forecast, SEASONAL the seasonal coefficients (one row
 * per position of the cycle), DEVSEASONAL the smoothed absolute forecast
 * errors, DEVPREDICT the deviation of each step and FAILURES a 0/1 flag over
 * a window of band violations.  The archives are linked by RRA_DEPENDENT.
 *
 * Sources:
 *  - kov_hw_math.cpp: the arithmetic of both variants, the violation test,
 *    the level (re)start;
 *  - kov_hw.cpp: the method tables and the per-step update functions;
 *  - kov_hw_update.cpp: reading seasonal rows, smoothing a seasonal cycle,
 *    restarting a data source, clearing a failure history.
 *
 * Within one step the archives are updated in index order: an archive with
 * a lower index than the one being updated keeps this step's value in its
 * "last" slot, an archive with a higher index still in the plain slot.
 *
 * Nothing here sets a message except lookup_seasonal, apply_smoother and
 * reset_aberrant_coefficients.
 */
#ifndef KOV_HW_H
#define KOV_HW_H

#include "kov.h"

/* ---- arithmetic (kov_hw_math.cpp) ----------------------------------- */

/*
 * One variant's formulas.  a: intercept (level), b: slope (trend per step),
 * n: null count, c: seasonal coefficient, x: observation, p: prediction,
 * d: deviation, coefs: the state slots of a HWPREDICT/MHWPREDICT entry.
 * An unknown operand gives an unknown result.
 */
struct hw_methods_t {
    kov_value_t (*predict)(kov_value_t a, kov_value_t b, int n, kov_value_t c);
    kov_value_t (*intercept)(kov_value_t alpha, kov_value_t x, kov_value_t c,
                             const kov_unival_t *coefs);
    kov_value_t (*slope)(kov_value_t beta, const kov_unival_t *coefs);
    kov_value_t (*seasonality)(kov_value_t gamma, kov_value_t x, kov_value_t a, kov_value_t c);
    kov_value_t (*init_seasonality)(kov_value_t x, kov_value_t a);
    kov_value_t (*seasonal_deviation)(kov_value_t gamma, kov_value_t p, kov_value_t x,
                                      kov_value_t d);
    kov_value_t (*init_seasonal_deviation)(kov_value_t p, kov_value_t x);
    kov_value_t identity; /* the neutral seasonal coefficient */
};

extern const hw_methods_t hw_additive_methods;
extern const hw_methods_t hw_multiplicative_methods;

kov_value_t hw_additive_calculate_prediction(kov_value_t a, kov_value_t b, int n, kov_value_t c);
kov_value_t hw_multiplicative_calculate_prediction(kov_value_t a, kov_value_t b, int n,
                                                   kov_value_t c);
kov_value_t hw_additive_calculate_intercept(kov_value_t alpha, kov_value_t x, kov_value_t c,
                                            const kov_unival_t *coefs);
kov_value_t hw_multiplicative_calculate_intercept(kov_value_t alpha, kov_value_t x, kov_value_t c,
                                                  const kov_unival_t *coefs);
kov_value_t hw_calculate_slope(kov_value_t beta, const kov_unival_t *coefs);
kov_value_t hw_additive_calculate_seasonality(kov_value_t gamma, kov_value_t x, kov_value_t a,
                                              kov_value_t c);
kov_value_t hw_multiplicative_calculate_seasonality(kov_value_t gamma, kov_value_t x, kov_value_t a,
                                                    kov_value_t c);
kov_value_t hw_additive_init_seasonality(kov_value_t x, kov_value_t a);
kov_value_t hw_multiplicative_init_seasonality(kov_value_t x, kov_value_t a);
kov_value_t hw_calculate_seasonal_deviation(kov_value_t gamma, kov_value_t p, kov_value_t x,
                                            kov_value_t d);
kov_value_t hw_init_seasonal_deviation(kov_value_t p, kov_value_t x);

/* Starts the level at the observation in coefs[CDP_scratch_idx]
 * (CDP_PRIMARY or CDP_SECONDARY): both intercepts become it, both slopes 0,
 * both null counts 1. */
void init_slope_intercept(kov_unival_t *coefs, unsigned short CDP_scratch_idx);

/* 1 when x lies above p + delta_pos * d or below p - delta_neg * d, else 0
 * (also when x, p or d is unknown). */
int hw_is_violation(kov_value_t x, kov_value_t p, kov_value_t d, kov_value_t delta_pos,
                    kov_value_t delta_neg);

/* ---- per-step updates (kov_hw.cpp) ---------------------------------- */

/* The CF code of archive idx, or -1 when idx is not an archive of the file
 * or its keyword is unknown.  Sets no message. */
int hw_archive_cf(const kov_t *kov, unsigned long idx);
/* The method table of forecast archive idx (HWPREDICT: additive,
 * MHWPREDICT: multiplicative), or null for any other archive. */
const hw_methods_t *hw_methods_of(const kov_t *kov, unsigned long idx);
/* The failure window of a FAILURES archive, RRA_WINDOW_LENGTH taken as an
 * unsigned 16-bit number and kept to the room of the history. */
unsigned hw_window_length(const rra_def_t *rra);

/* Initial states of the forecasting entries, for create and reset:
 * HWPREDICT/MHWPREDICT intercepts and slopes unknown, null counts 1;
 * SEASONAL/DEVSEASONAL coefficient (deviation) slots unknown,
 * CDP_INIT_SEASONAL 1. */
void init_hwpredict_cdp(cdp_prep_t *cdp);
void init_seasonal_cdp(cdp_prep_t *cdp);

/*
 * The per-step update of entry cdp_idx (= rra_idx * N + ds_idx) of archive
 * rra_idx with CF current_cf: stores pdp_val in slot CDP_scratch_idx
 * (CDP_PRIMARY or CDP_SECONDARY) and, for the forecasting functions,
 * replaces it with the value to write to the row.  seasonal_coef holds the
 * next position's coefficients (or deviations) of a SEASONAL (DEVSEASONAL)
 * archive, N values, as lookup_seasonal read them; other functions ignore
 * it.  Returns 0; for FAILURES the flag (0 or 1); -1 without a message when
 * a SEASONAL, DEVSEASONAL or FAILURES archive does not lead to a HWPREDICT
 * or MHWPREDICT archive (the slot then keeps pdp_val).
 */
int update_aberrant_CF(kov_t *kov, kov_value_t pdp_val, enum cf_en current_cf,
                       unsigned long cdp_idx, unsigned long rra_idx, unsigned long ds_idx,
                       unsigned short CDP_scratch_idx, const kov_value_t *seasonal_coef);

/* The functions update_aberrant_CF dispatches to, with the observation
 * already in slot CDP_scratch_idx of entry cdp_idx.  They follow the
 * RRA_DEPENDENT links without checking them: update_aberrant_CF does that
 * first.  Each returns 0, update_failures the flag. */
int update_hwpredict(kov_t *kov, unsigned long cdp_idx, unsigned long rra_idx, unsigned long ds_idx,
                     unsigned short CDP_scratch_idx, const hw_methods_t *functions);
int update_seasonal(kov_t *kov, unsigned long cdp_idx, unsigned long rra_idx, unsigned long ds_idx,
                    unsigned short CDP_scratch_idx, const kov_value_t *seasonal_coef,
                    const hw_methods_t *functions);
int update_devpredict(kov_t *kov, unsigned long cdp_idx, unsigned long rra_idx,
                      unsigned long ds_idx, unsigned short CDP_scratch_idx);
int update_devseasonal(kov_t *kov, unsigned long cdp_idx, unsigned long rra_idx,
                       unsigned long ds_idx, unsigned short CDP_scratch_idx,
                       const kov_value_t *seasonal_coef, const hw_methods_t *functions);
int update_failures(kov_t *kov, unsigned long cdp_idx, unsigned long rra_idx, unsigned long ds_idx,
                    unsigned short CDP_scratch_idx, const hw_methods_t *functions);

/* ---- seasonal rows, smoothing, reset (kov_hw_update.cpp) ------------- */

/* v modulo m in 0 .. m - 1, also for negative v; m > 0. */
unsigned long MyMod(signed long val, unsigned long mod);

/* The smoother's first-in first-out queue of fixed capacity.  Nothing
 * checks for overflow: the caller never holds more than capacity items. */
struct fifo_queue_t {
    kov_value_t *items;
    int capacity;
    int head; /* initially capacity */
    int tail; /* initially 0 */
};
/* 0 with *q set, or -1 when memory is short. */
int queue_alloc(fifo_queue_t **q, int capacity);
int queue_isempty(const fifo_queue_t *q);
void queue_push(fifo_queue_t *q, kov_value_t value);
kov_value_t queue_pop(fifo_queue_t *q);
void queue_dealloc(fifo_queue_t *q);

/*
 * Reads row (cur_row + offset) mod rows of archive rra_idx, whose first
 * value lies at file offset rra_start, into *seasonal_coef (N values),
 * allocating the buffer with malloc when *seasonal_coef is null (the caller
 * frees it).  0, or -1 with a message.
 */
int lookup_seasonal(kov_t *kov, unsigned long rra_idx, unsigned long rra_start,
                    kov_file_t *kov_file, unsigned long offset, kov_value_t **seasonal_coef);

/*
 * Smooths the whole cycle of SEASONAL or DEVSEASONAL archive rra_idx (first
 * value at file offset rra_start) in the file with a centred moving average
 * over the archive's smoothing window; a SEASONAL archive is then re-centred
 * on the neutral coefficient and the removed baseline moved into its
 * forecast archive's intercept (the consolidation state area is written
 * back).  An archive holding any unknown value is left alone.  0, or -1
 * with a message.
 */
int apply_smoother(kov_t *kov, unsigned long rra_idx, unsigned long rra_start,
                   kov_file_t *kov_file);

/* Restarts the forecasting state of data source ds_idx in every archive:
 * initial HWPREDICT/MHWPREDICT state, unknown coefficients in the state
 * and in the data source's column of every SEASONAL/DEVSEASONAL row, an
 * empty failure history.  Failure is reported through the error context. */
void reset_aberrant_coefficients(kov_t *kov, kov_file_t *kov_file, unsigned long ds_idx);

/* Clears the violation history of entry cdp_idx when archive rra_idx is a
 * FAILURES archive; other archives are left alone. */
void erase_violations(kov_t *kov, unsigned long cdp_idx, unsigned long rra_idx);

#endif
