/*
 * cdp.cpp: consolidation of primary data points into the archives and the
 * writing of completed rows.  Every archive keeps its unfinished row in the
 * CDP entries of the file; when an update completes rows, the first one
 * takes CDP_PRIMARY and every further one CDP_SECONDARY.  Archives with one
 * point per row go through the Holt-Winters code step by step; SEASONAL and
 * DEVSEASONAL archives also decide here when their cycle is smoothed.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "kov_hw.h"
#include "kov_internal.h"
#include "update_internal.h"

namespace kov::update {

void Work::release_coefficients() {
    if (seasonal_coef == nullptr && last_seasonal_coef == nullptr) return;
    std::free(seasonal_coef);
    std::free(last_seasonal_coef);
    seasonal_coef = nullptr;
    last_seasonal_coef = nullptr;
}

namespace {

bool is_seasonal(int cf) {
    return cf == CF_SEASONAL || cf == CF_DEVSEASONAL;
}

/* a % n and a / n without the division where the answer is plain: every
 * update meets archives of one point per row, and counts below n. */
unsigned long remainder_of(unsigned long a, unsigned long n) {
    return n == 1 ? 0 : a % n;
}
unsigned long quotient_of(unsigned long a, unsigned long n) {
    if (n == 1) return a;
    return a < n ? 0 : a / n;
}

/* (phase + elapsed) % n for phase < n. */
unsigned long advance_phase(unsigned long phase, unsigned long elapsed, unsigned long n) {
    if (elapsed >= n) elapsed %= n;
    const unsigned long next = phase + elapsed;
    return next >= n ? next - n : next;
}

} // namespace

double initialize_cdp_val(const kov_unival_t *scratch, int cf, double v,
                          unsigned long start_pdp_offset, unsigned long n) {
    const double cum = scratch[CDP_VALUE].val;
    switch (cf) {
    case CF_AVERAGE: {
        const double a = std::isnan(cum) ? 0 : cum;
        const double b = std::isnan(v) ? 0 : v * static_cast<double>(start_pdp_offset);
        return (a + b) /
               (static_cast<double>(n) - static_cast<double>(scratch[CDP_UNKNOWN_PDPS].cnt));
    }
    case CF_MINIMUM: {
        const double a = std::isnan(cum) ? INFINITY : cum;
        const double b = std::isnan(v) ? INFINITY : v;
        return a < b ? a : b;
    }
    case CF_MAXIMUM: {
        const double a = std::isnan(cum) ? -INFINITY : cum;
        const double b = std::isnan(v) ? -INFINITY : v;
        return a > b ? a : b;
    }
    default:
        return v;
    }
}

double initialize_carry_over(double v, int cf, unsigned long elapsed,
                             unsigned long start_pdp_offset, unsigned long n) {
    const unsigned long passed = (elapsed - start_pdp_offset) % n;
    if (passed == 0 || std::isnan(v)) {
        switch (cf) {
        case CF_AVERAGE:
            return 0;
        case CF_MINIMUM:
            return INFINITY;
        case CF_MAXIMUM:
            return -INFINITY;
        default:
            return NAN;
        }
    }
    return cf == CF_AVERAGE ? v * static_cast<double>(passed) : v;
}

double calculate_cdp_val(double cdp_val, double v, unsigned long elapsed, int cf) {
    if (std::isnan(cdp_val)) return cf == CF_AVERAGE ? v * static_cast<double>(elapsed) : v;
    switch (cf) {
    case CF_AVERAGE:
        return cdp_val + v * static_cast<double>(elapsed);
    case CF_MINIMUM:
        return v < cdp_val ? v : cdp_val;
    case CF_MAXIMUM:
        return v > cdp_val ? v : cdp_val;
    default:
        return v;
    }
}

void update_cdp(kov_unival_t *scratch, int cf, double v, unsigned long rows_done,
                unsigned long elapsed, unsigned long start_pdp_offset, unsigned long n,
                double xff) {
    if (rows_done > 0) {
        if (std::isnan(v)) {
            scratch[CDP_UNKNOWN_PDPS].cnt += start_pdp_offset;
            scratch[CDP_SECONDARY].val = NAN;
        } else {
            /* Every further row is this one point n times. */
            scratch[CDP_SECONDARY].val = v;
        }
        /* The unknown count includes this update's points before the row
         * is judged, and is reset for the next row only afterwards. */
        if (static_cast<double>(scratch[CDP_UNKNOWN_PDPS].cnt) > static_cast<double>(n) * xff)
            scratch[CDP_PRIMARY].val = NAN;
        else
            scratch[CDP_PRIMARY].val = initialize_cdp_val(scratch, cf, v, start_pdp_offset, n);
        scratch[CDP_VALUE].val = initialize_carry_over(v, cf, elapsed, start_pdp_offset, n);
        scratch[CDP_UNKNOWN_PDPS].cnt = std::isnan(v) ? (elapsed - start_pdp_offset) % n : 0;
    } else if (std::isnan(v)) {
        scratch[CDP_UNKNOWN_PDPS].cnt += elapsed;
    } else {
        scratch[CDP_VALUE].val = calculate_cdp_val(scratch[CDP_VALUE].val, v, elapsed, cf);
    }
}

namespace {

/* n = 1 and more than two steps at once: the rows take the point (or the
 * seasonal coefficients read for the bulk update) as they are. */
void reset_cdp(Work &w, unsigned long elapsed, unsigned long a, unsigned long d, int cf) {
    kov_t *kov = w.kov;
    const unsigned long idx = a * kov->stat_head->ds_count + d;
    assert(a < kov->stat_head->rra_count && d < kov->stat_head->ds_count);
    kov_unival_t *scratch = kov->cdp_prep[idx].state;
    switch (cf) {
    case CF_AVERAGE:
    case CF_MINIMUM:
    case CF_MAXIMUM:
    case CF_LAST:
    default:
        scratch[CDP_PRIMARY].val = w.pdp_temp[d];
        scratch[CDP_SECONDARY].val = w.pdp_temp[d];
        break;
    case CF_SEASONAL:
    case CF_DEVSEASONAL:
        /* For DEVSEASONAL these slots are the deviations. */
        scratch[CDP_LAST_SEASONAL].val = w.last_seasonal_coef ? w.last_seasonal_coef[d] : NAN;
        scratch[CDP_SEASONAL].val = w.seasonal_coef ? w.seasonal_coef[d] : NAN;
        break;
    case CF_HWPREDICT:
    case CF_MHWPREDICT:
        scratch[CDP_NULL_COUNT].cnt += elapsed;
        scratch[CDP_LAST_NULL_COUNT].cnt += elapsed - 1;
        scratch[CDP_PRIMARY].val = NAN;
        scratch[CDP_SECONDARY].val = NAN;
        break;
    case CF_DEVPREDICT:
        scratch[CDP_PRIMARY].val = NAN;
        scratch[CDP_SECONDARY].val = NAN;
        break;
    case CF_FAILURES:
        scratch[CDP_PRIMARY].val = 0;
        scratch[CDP_SECONDARY].val = 0;
        erase_violations(kov, idx, a);
        break;
    }
}

int update_cdp_prep(Work &w, unsigned long elapsed, unsigned long start_pdp_offset, unsigned long a,
                    int cf) {
    kov_t *kov = w.kov;
    const unsigned long n_ds = kov->stat_head->ds_count;
    const rra_def_t &rra = kov->rra_def[a];
    if (rra.pdp_per_row > 1) {
        /* Plain arithmetic on the entries: nothing here sets a message. */
        const unsigned long rows_done = w.rra_step_cnt[a];
        const double xff = rra.params[RRA_XFF].val;
        cdp_prep_t *entries = &kov->cdp_prep[a * n_ds];
        for (unsigned long d = 0; d < n_ds; d++)
            update_cdp(entries[d].state, cf, w.pdp_temp[d], rows_done, elapsed, start_pdp_offset,
                       rra.pdp_per_row, xff);
    } else if (elapsed > 2) {
        /* One or two steps are the per-step updates' business. */
        for (unsigned long d = 0; d < n_ds; d++) {
            reset_cdp(w, elapsed, a, d, cf);
            if (kov_test_error()) return -1;
        }
    }
    return 0;
}

} // namespace

int do_schedule_smooth(kov_t *kov, unsigned long a, unsigned long elapsed) {
    const unsigned long cur_row = kov->rra_ptr[a].cur_row;
    const unsigned long rows = kov->rra_def[a].rows;
    const unsigned long smooth_row = kov->rra_def[a].params[RRA_SMOOTH_ROW].cnt;
    kov_unival_t &init_seasonal =
        kov->cdp_prep[a * kov->stat_head->ds_count].state[CDP_INIT_SEASONAL];

    if (init_seasonal.cnt > 3) {
        /* Burn-in is over: due when the row pointer passes the smoothing
         * row, possibly after wrapping. */
        if (smooth_row > cur_row) return cur_row + elapsed >= smooth_row;
        return cur_row + elapsed >= rows && cur_row + elapsed >= rows + smooth_row;
    }
    /* During the first cycles every wrap of the ring smooths. */
    if (cur_row + elapsed >= rows) {
        init_seasonal.cnt++;
        return 1;
    }
    return 0;
}

int update_all_cdp_prep(Work &w, unsigned long elapsed, unsigned long proc_pdp_cnt) {
    kov_t *kov = w.kov;
    const unsigned long m = kov->stat_head->rra_count;
    /* Only the seasonal lookups below set a message on their way. */
    if (kov_test_error()) return -1;
    /* The positions in the rows follow from the previous string's when
     * it ended at this step count. */
    const bool follows = w.phase_known && w.phase_cnt == proc_pdp_cnt;
    w.phase_known = false;
    for (unsigned long a = 0; a < m; a++) {
        const unsigned long rra_start = w.rra_start[a];
        const rra_def_t &rra = kov->rra_def[a];
        const int cf = w.cf[a];
        if (cf < 0) {
            kov_set_error("unknown consolidation function '%.*s'", CF_NAM_SIZE, rra.cf_name);
            return -1;
        }
        const unsigned long n = rra.pdp_per_row;
        const unsigned long phase = follows ? w.phase[a] : remainder_of(proc_pdp_cnt, n);
        w.phase[a] = advance_phase(phase, elapsed, n);
        const unsigned long start_pdp_offset = n - phase;
        w.skip_update[a] = 0;
        w.rra_step_cnt[a] =
            start_pdp_offset <= elapsed ? quotient_of(elapsed - start_pdp_offset, n) + 1 : 0;

        if (is_seasonal(cf)) {
            if (w.rra_step_cnt[a] > 1) {
                /* A bulk update advances the ring without rewriting the
                 * cycle; the coefficients come from the rows it lands on. */
                w.skip_update[a] = 1;
                lookup_seasonal(kov, a, rra_start, w.file, elapsed, &w.last_seasonal_coef);
                lookup_seasonal(kov, a, rra_start, w.file, elapsed + 1, &w.seasonal_coef);
            }
            if (do_schedule_smooth(kov, a, elapsed)) w.schedule_smooth = 1;
            if (kov_test_error()) return -1;
        }
        if (update_cdp_prep(w, elapsed, start_pdp_offset, a, cf) != 0) return -1;
    }
    /* Past 2^64 the positions would not follow the wrapped count. */
    w.phase_known = !__builtin_add_overflow(proc_pdp_cnt, elapsed, &w.phase_cnt);
    return 0;
}

int update_aberrant_cdps(Work &w, unsigned long elapsed) {
    kov_t *kov = w.kov;
    const unsigned long n_ds = kov->stat_head->ds_count;
    const unsigned long m = kov->stat_head->rra_count;
    if (elapsed > 2) return 0;
    for (unsigned long pass = 0; pass < elapsed; pass++) {
        const unsigned short slot = pass == 0 ? CDP_PRIMARY : CDP_SECONDARY;
        for (unsigned long a = 0; a < m; a++) {
            const rra_def_t &rra = kov->rra_def[a];
            const int cf = w.cf[a];
            if (rra.pdp_per_row == 1) {
                if (is_seasonal(cf)) {
                    /* The step of this pass writes row cur_row + pass + 1;
                     * its update needs the coefficients of the position
                     * after that row.  (An offset counted from E would
                     * read one row too far in the first of two steps and
                     * leave the state one position ahead.) */
                    lookup_seasonal(kov, a, w.rra_start[a], w.file, pass + 2, &w.seasonal_coef);
                }
                if (kov_test_error()) return -1;
                for (unsigned long d = 0; d < n_ds; d++) {
                    update_aberrant_CF(kov, w.pdp_temp[d], static_cast<cf_en>(cf), a * n_ds + d, a,
                                       d, slot, w.seasonal_coef);
                }
            }
        }
    }
    return 0;
}

namespace {

/* t held to the range of time_t. */
long long clamp_time(__int128 t) {
    if (t < std::numeric_limits<long long>::min()) return std::numeric_limits<long long>::min();
    if (t > std::numeric_limits<long long>::max()) return std::numeric_limits<long long>::max();
    return static_cast<long long>(t);
}

/* Hands the rows kept for one archive to the file layer in one write.
 * 0, or -1 with the message and sys_errno set. */
int hand_over(Work &w, Work::RowRun &run) {
    if (run.values.empty()) return 0;
    const size_t bytes = run.values.size() * sizeof(double);
    kov_seek(w.file, static_cast<off_t>(run.off), SEEK_SET);
    errno = 0;
    const bool written = kov_write(w.file, run.values.data(), bytes) == static_cast<ssize_t>(bytes);
    run.values.clear();
    if (!written) {
        w.sys_errno = errno != 0 ? errno : EIO;
        kov_set_error("writing kov: %s", kov_strerror(w.sys_errno));
        return -1;
    }
    return 0;
}

/*
 * Writes slot `slot` of every data source's entry of archive a as the row
 * at file offset row_off, adding one summary entry per value when a list
 * is kept.  The rows of an archive that nothing reads back during the
 * update (all but the seasonal ones) are kept and handed over in runs of
 * adjacent rows, one write per run; the others go out at once.
 */
int write_RRA_row(Work &w, unsigned long a, unsigned short slot, long long row_time,
                  unsigned long row_off) {
    kov_t *kov = w.kov;
    const unsigned long n_ds = kov->stat_head->ds_count;
    assert(a < kov->stat_head->rra_count && slot < MAX_CDP_PAR_EN);
    const rra_def_t &rra = kov->rra_def[a];
    const bool kept = !is_seasonal(w.cf[a]);
    std::vector<double> *out = &w.row;
    if (kept) {
        Work::RowRun &run = w.row_runs[a];
        if (!run.values.empty() && run.off + run.values.size() * sizeof(double) != row_off &&
            hand_over(w, run) != 0)
            return -1;
        if (run.values.empty()) run.off = row_off;
        out = &run.values;
    } else {
        if (w.file->pos != row_off) kov_seek(w.file, static_cast<off_t>(row_off), SEEK_SET);
        w.row.clear();
    }
    for (unsigned long d = 0; d < n_ds; d++) {
        const double x = kov->cdp_prep[a * n_ds + d].state[slot].val;
        out->push_back(x);
        if (w.summary != nullptr) {
            char *key =
                sprintf_alloc("[%lli]RRA[%.*s][%lu]DS[%.*s]", row_time, CF_NAM_SIZE, rra.cf_name,
                              rra.pdp_per_row, DS_NAM_SIZE, kov->ds_def[d].ds_name);
            kov_infoval_t value;
            value.val = x;
            kov_info_t *next =
                key != nullptr ? kov_info_push(w.summary, key, KOV_INFO_VAL, value) : nullptr;
            if (next == nullptr) {
                std::free(key);
                w.sys_errno = ENOMEM;
                kov_set_error("out of memory in update");
                return -1;
            }
            w.summary = next;
        }
    }
    if (kept) return 0;
    const size_t bytes = n_ds * sizeof(double);
    assert(w.file->pos >= w.rra_start[a] && w.file->pos < w.rra_start[a] + rra.rows * bytes);
    errno = 0;
    if (kov_write(w.file, w.row.data(), bytes) != static_cast<ssize_t>(bytes)) {
        w.sys_errno = errno;
        kov_set_error("writing kov: %s", kov_strerror(w.sys_errno));
        return -1;
    }
    return 0;
}

} // namespace

int write_to_rras(Work &w, long long update_time) {
    kov_t *kov = w.kov;
    const unsigned long n_ds = kov->stat_head->ds_count;
    const unsigned long m = kov->stat_head->rra_count;
    for (unsigned long a = 0; a < m; a++) {
        const unsigned long rra_start = w.rra_start[a];
        const rra_def_t &rra = kov->rra_def[a];
        unsigned long rows_left = w.rra_step_cnt[a];
        if (rows_left == 0) continue;
        unsigned long &cur_row = kov->rra_ptr[a].cur_row;
        /* The header check keeps the span in range; the row times are
         * reckoned wider, as a file's times may be anywhere in time_t. */
        const long long row_span = static_cast<long long>(rra.pdp_per_row * kov->stat_head->step);
        /* update_time % row_span; from its place and the archive's position
         * in its row where both are known for this time. */
        const StepPlace &place = w.last_place;
        const long long into_row =
            update_time >= 0 && place.known && place.time == update_time && w.phase_known &&
                    w.phase_cnt == static_cast<unsigned long>(place.number)
                ? static_cast<long long>(w.phase[a] * kov->stat_head->step) + place.rest
                : update_time % row_span;
        __int128 row_time = static_cast<__int128>(update_time - into_row) -
                            static_cast<__int128>(rows_left - 1) * row_span;
        unsigned short slot = CDP_PRIMARY;

        /* More rows than the ring holds: the earlier ones would only be
         * overwritten by the later ones of this update (all CDP_SECONDARY),
         * so the pointer skips ahead and each row is written once. */
        if (rows_left > rra.rows) {
            const unsigned long skipped = rows_left - rra.rows;
            cur_row = (cur_row + skipped % rra.rows) % rra.rows;
            row_time += static_cast<__int128>(skipped) * row_span;
            rows_left = rra.rows;
            slot = CDP_SECONDARY;
        }
        for (; rows_left > 0; rows_left--, row_time += row_span, slot = CDP_SECONDARY) {
            if (++cur_row >= rra.rows) cur_row = 0;
            assert(cur_row < rra.rows);
            if (w.skip_update[a]) continue;
            const unsigned long row_off = rra_start + n_ds * sizeof(kov_value_t) * cur_row;
            const long long label = clamp_time(row_time);
            if (write_RRA_row(w, a, slot, label, row_off) != 0) return -1;
            kov_notify_row(w.file, static_cast<int>(a), row_off, static_cast<time_t>(label));
        }
    }
    return 0;
}

int hand_over_rows(Work &w) {
    int err = 0;
    for (Work::RowRun &run : w.row_runs)
        if (hand_over(w, run) != 0 && err == 0) err = w.sys_errno;
    return err;
}

int smooth_all_rras(Work &w) {
    kov_t *kov = w.kov;
    const unsigned long m = kov->stat_head->rra_count;
    for (unsigned long a = 0; a < m; a++) {
        if (is_seasonal(w.cf[a])) apply_smoother(kov, a, w.rra_start[a], w.file);
        if (kov_test_error()) return -1;
    }
    return 0;
}

} // namespace kov::update
