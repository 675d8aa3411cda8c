/*
 * update_internal.h: the steps of the update engine, shared by its sources
 * and reached by the tests.  Internal to the library.
 *
 *   kov_update.cpp     the entry points, templates, update strings, times;
 *   kov_update/pdp.cpp readings to rates and primary data points;
 *   kov_update/cdp.cpp consolidation into the archives and row writing;
 *   kov_diff.cpp       the exact difference of two decimal integers.
 *
 * One update string runs: update_pdp_prep, calculate_elapsed_steps, then
 * simple_update when no step boundary was crossed, else process_all_pdp_st,
 * update_all_cdp_prep, update_aberrant_cdps and write_to_rras.  All of them
 * change the header records through kov_t (a private copy of the running
 * state, written back at the end of the call); rows go to the file.
 */
#ifndef KOV_UPDATE_INTERNAL_H
#define KOV_UPDATE_INTERNAL_H

#include <string>
#include <vector>

#include "kov.h"

/* a - b for integers given as decimal text (see kov_diff.cpp); NaN when the
 * texts cannot be subtracted. */
double kov_diff(const char *a, const char *b);
/* digits + addend for two texts of decimal digits only, as decimal text
 * (may have a leading zero). */
std::string kov_decimal_add(const char *digits, const char *addend);

namespace kov::update {

/* strtod with the C numeric conventions (kov::strtod_c): the same value,
 * end pointer and errno, read faster for plain decimal numbers (see
 * number.cpp). */
double read_number(const char *text, char **end);

/* Where a time lies among the steps: time = number x step + rest, with
 * 0 <= rest < step. */
struct StepPlace {
    bool known = false;
    long long time = 0;
    long long number = 0;
    long long rest = 0;
};

/* The working state of one _kov_update call on an open file with N data
 * sources and M archives. */
struct Work {
    kov_t *kov = nullptr;
    kov_file_t *file = nullptr;
    int version = 0;
    std::vector<int> dst;                    /* N type codes (-1: unknown keyword) */
    std::vector<int> cf;                     /* M CF codes (-1: unknown keyword) */
    std::vector<unsigned long> rra_start;    /* M: file offset of each archive's first value */
    std::vector<const char *> updvals;       /* N + 1: [0] time part, [d + 1] reading */
    std::vector<unsigned long> tmpl_idx;     /* N + 1: k-th value goes to ds tmpl_idx[k] - 1 */
    unsigned long tmpl_cnt = 1;              /* values per update string + 1 */
    std::vector<double> pdp_new;             /* N: amount of this reading */
    std::vector<double> pdp_temp;            /* N: primary point of the ended steps */
    std::vector<unsigned long> rra_step_cnt; /* M: rows completed now */
    std::vector<char> skip_update;           /* M: advance without writing */
    std::vector<double> row;                 /* N: the row being written */
    /* Rows of one archive kept for one write: values from file offset off. */
    struct RowRun {
        unsigned long off = 0;
        std::vector<double> values;
    };
    std::vector<RowRun> row_runs; /* M */
    /* Kept from one update string to the next, so that the next needs no
     * division where it follows closely: the place of the last update time
     * among the steps, and each archive's position in its row (the step
     * count modulo its points per row) at step count phase_cnt. */
    StepPlace last_place;
    std::vector<unsigned long> phase; /* M, valid when phase_known */
    unsigned long phase_cnt = 0;
    bool phase_known = false;
    int schedule_smooth = 0;
    /* Seasonal coefficient buffers, malloc'ed by lookup_seasonal. */
    double *seasonal_coef = nullptr;
    double *last_seasonal_coef = nullptr;
    kov_info_t *summary = nullptr; /* tail of the verbose list, or null */
    /* How the last failure came about: the update string itself was
     * refused (its time, values or the template), or else the system
     * failed with sys_errno (0 when no errno lies behind it). */
    bool refused = false;
    int sys_errno = 0;

    Work() = default;
    Work(const Work &) = delete;
    Work &operator=(const Work &) = delete;
    ~Work() { release_coefficients(); }
    void release_coefficients();
};

/* ---- primary data points (pdp.cpp) ----------------------------------- */

/* Turns updvals[1..N] into pdp_new[] by the data source types and stores
 * each reading in last_ds.  0, or -1 with the message set (data sources
 * before the failing one keep their new last_ds). */
int update_pdp_prep(Work &w, double interval);

/* The number of step boundaries between the last update and now (seconds
 * now_sec, microseconds now_usec); *pre_int: seconds of the interval before
 * the last boundary, *post_int: after it; *proc_pdp_cnt: the step number of
 * the previous update.  place, when not null, is the place of the last
 * update time if known (used when it is that time) and gets now's. */
unsigned long calculate_elapsed_steps(const kov_t *kov, long long now_sec, long now_usec,
                                      double interval, double *pre_int, double *post_int,
                                      unsigned long *proc_pdp_cnt, StepPlace *place = nullptr);

/* Adds pdp_new to the unfinished step (no boundary crossed). */
void simple_update(Work &w, double interval);

/* Closes the ended steps: pdp_temp[] gets their primary data point and the
 * part after the last boundary starts the new step.  Plain data sources
 * come first, then COMPUTE ones in definition order.  0, or -1 with the
 * expression engine's message. */
int process_all_pdp_st(Work &w, double interval, double pre_int, double post_int,
                       unsigned long elapsed_pdp_st);

/* process_all_pdp_st for data source d; diff_pdp_st = boundaries x step. */
int process_pdp_st(Work &w, unsigned long d, double interval, double pre_int, double post_int,
                   double diff_pdp_st);

/* ---- consolidation and rows (cdp.cpp) -------------------------------- */

/* Slot values of one CDP entry for the consolidation function cf (n > 1).
 * v: the primary point, rows_done: rows completed now (k), elapsed: E,
 * start_pdp_offset: s, n: pdp_per_row. */
void update_cdp(kov_unival_t *scratch, int cf, double v, unsigned long rows_done,
                unsigned long elapsed, unsigned long start_pdp_offset, unsigned long n, double xff);
double initialize_cdp_val(const kov_unival_t *scratch, int cf, double v,
                          unsigned long start_pdp_offset, unsigned long n);
double initialize_carry_over(double v, int cf, unsigned long elapsed,
                             unsigned long start_pdp_offset, unsigned long n);
double calculate_cdp_val(double cdp_val, double v, unsigned long elapsed, int cf);

/* Consolidation state of every archive for E = elapsed steps after step
 * number proc_pdp_cnt; sets rra_step_cnt, skip_update, schedule_smooth. */
int update_all_cdp_prep(Work &w, unsigned long elapsed, unsigned long proc_pdp_cnt);
/* The per-step Holt-Winters updates of archives with one point per row. */
int update_aberrant_cdps(Work &w, unsigned long elapsed);
/* Advances the row pointers and writes the completed rows; update_time
 * labels them in the summary.  Rows of archives that are not read back
 * during the update are kept in row_runs until hand_over_rows. */
int write_to_rras(Work &w, long long update_time);
/* Hands every kept row to the file layer: 0, or the errno of the first
 * failure (the message set; the rows are dropped). */
int hand_over_rows(Work &w);
/* 1 when archive a (SEASONAL or DEVSEASONAL) is due for smoothing after E
 * steps; counts the burn-in cycles. */
int do_schedule_smooth(kov_t *kov, unsigned long a, unsigned long elapsed);
/* Smooths every seasonal archive. */
int smooth_all_rras(Work &w);

} // namespace kov::update

#endif
