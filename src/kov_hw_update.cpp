/*
 * kov_hw_update.cpp: the forecasting operations that work on the rows of
 * the seasonal archives in the file rather than on the state of one step:
 * reading one position of a cycle (lookup_seasonal), smoothing a whole
 * cycle (apply_smoother), restarting one data source's forecast
 * (reset_aberrant_coefficients) and clearing a failure history
 * (erase_violations); with the smoother's helpers MyMod and the fifo queue.
 *
 * Row i of an archive with N data sources starts 8 x N x i bytes after the
 * archive's first value; the value of data source d lies 8 x d bytes into
 * the row.
 */
#include "kov_hw.h"
#include "kov_internal.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

/* File offset of the consolidation state area: the header sections in
 * front of it, as the file's version lays them out. */
unsigned long cdp_area_offset(const kov_t *kov) {
    const unsigned long n = kov->stat_head->ds_count;
    const unsigned long m = kov->stat_head->rra_count;
    return static_cast<unsigned long>(kov_get_header_size(kov)) - sizeof(cdp_prep_t) * m * n -
           sizeof(rra_ptr_t) * m;
}

/* Writes the whole state area back to its place in the file.  The record
 * usually points into the file's mapping, so the bytes go through a copy. */
bool write_cdp_area(const kov_t *kov, kov_file_t *kov_file, const char *seek_msg,
                    const char *write_msg) {
    const size_t size = sizeof(cdp_prep_t) * kov->stat_head->rra_count * kov->stat_head->ds_count;
    std::vector<unsigned char> copy(size);
    std::memcpy(copy.data(), kov->cdp_prep, size);
    if (kov_seek(kov_file, static_cast<off_t>(cdp_area_offset(kov)), SEEK_SET) != 0) {
        kov_set_error("%s", seek_msg);
        return false;
    }
    if (kov_write(kov_file, copy.data(), size) != static_cast<ssize_t>(size)) {
        kov_set_error("%s", write_msg);
        return false;
    }
    return true;
}

/* The archive's CF keyword for messages, whatever its field holds. */
std::string cf_keyword(const kov_t *kov, unsigned long idx) {
    if (idx >= kov->stat_head->rra_count) return "none";
    const char *name = kov->rra_def[idx].cf_name;
    return std::string(name, strnlen(name, CF_NAM_SIZE));
}

struct QueueDeleter {
    void operator()(fifo_queue_t *q) const noexcept { queue_dealloc(q); }
};
using QueuePtr = std::unique_ptr<fifo_queue_t, QueueDeleter>;

} // namespace

unsigned long MyMod(signed long val, unsigned long mod) {
    if (val >= 0) return static_cast<unsigned long>(val) % mod;
    /* |val| without overflow, also for the most negative value. */
    const unsigned long magnitude = 0UL - static_cast<unsigned long>(val);
    const unsigned long rest = magnitude % mod;
    return rest == 0 ? 0 : mod - rest;
}

int queue_alloc(fifo_queue_t **q, int capacity) {
    *q = static_cast<fifo_queue_t *>(std::malloc(sizeof(fifo_queue_t)));
    if (*q == nullptr) return -1;
    (*q)->items = static_cast<kov_value_t *>(
        std::malloc(sizeof(kov_value_t) * static_cast<size_t>(capacity)));
    if ((*q)->items == nullptr) {
        std::free(*q);
        *q = nullptr;
        return -1;
    }
    (*q)->capacity = capacity;
    (*q)->head = capacity;
    (*q)->tail = 0;
    return 0;
}

int queue_isempty(const fifo_queue_t *q) {
    return q->head % q->capacity == q->tail;
}

void queue_push(fifo_queue_t *q, kov_value_t value) {
    q->items[q->tail] = value;
    q->tail = (q->tail + 1) % q->capacity;
}

kov_value_t queue_pop(fifo_queue_t *q) {
    q->head = q->head % q->capacity;
    const kov_value_t item = q->items[q->head];
    q->head = (q->head + 1) % q->capacity;
    return item;
}

void queue_dealloc(fifo_queue_t *q) {
    if (q == nullptr) return;
    std::free(q->items);
    std::free(q);
}

int lookup_seasonal(kov_t *kov, unsigned long rra_idx, unsigned long rra_start,
                    kov_file_t *kov_file, unsigned long offset, kov_value_t **seasonal_coef) {
    const unsigned long n = kov->stat_head->ds_count;
    const unsigned long rows = kov->rra_def[rra_idx].rows;
    unsigned long row = kov->rra_ptr[rra_idx].cur_row + offset;
    if (rows > 0 && row >= rows) row %= rows;

    if (*seasonal_coef == nullptr) {
        *seasonal_coef = static_cast<kov_value_t *>(std::malloc(sizeof(kov_value_t) * n));
        if (*seasonal_coef == nullptr) {
            kov_set_error("memory allocation failure: seasonal coef");
            return -1;
        }
    }
    const unsigned long pos = rra_start + row * n * sizeof(kov_value_t);
    if (kov_seek(kov_file, static_cast<off_t>(pos), SEEK_SET) != 0) {
        kov_set_error("seek operation failed in lookup_seasonal(): %lu\n", pos);
        return -1;
    }
    const size_t size = sizeof(kov_value_t) * n;
    if (kov_read(kov_file, *seasonal_coef, size) != static_cast<ssize_t>(size)) {
        kov_set_error("read operation failed in lookup_seasonal(): %lu\n", pos);
        return -1;
    }
    return 0;
}

/*
 * A centred moving average over 2o + 1 rows of the cycle, o being half the
 * smoothing window's share of the rows, computed in place with one window
 * sum per data source: each row adds one value and drops the value pushed
 * 2o + 1 rows earlier, so a pass costs O(rows x N) whatever the window.
 * Once the pass wraps, the rows entering the window are the ones smoothed
 * at its start.  The mean of the smoothed values (the baseline) is then
 * taken out of a SEASONAL cycle and added to the forecast level.
 */
int apply_smoother(kov_t *kov, unsigned long rra_idx, unsigned long rra_start,
                   kov_file_t *kov_file) {
    const rra_def_t &rra = kov->rra_def[rra_idx];
    const unsigned long n = kov->stat_head->ds_count;
    const unsigned long rows = rra.rows;
    const double window =
        kov::file_version(kov->stat_head) >= 4 ? rra.params[RRA_SMOOTHING_WINDOW].val : 0.05;
    if (!(window > 0.0) || rows == 0 || n == 0) return 0;
    /* A window is at most half the cycle; a damaged file is kept to that,
     * so that the queue never holds more values than the cycle has rows. */
    const double half = std::floor(window / 2 * static_cast<double>(rows));
    const unsigned long most = (rows - 1) / 2;
    const unsigned long o =
        half >= static_cast<double>(most) ? most : static_cast<unsigned long>(half);
    if (o == 0) return 0;

    const size_t count = rows * n;
    kov::malloc_ptr<kov_value_t> buffer(
        static_cast<kov_value_t *>(std::malloc(sizeof(kov_value_t) * count)));
    if (!buffer) {
        kov_set_error("apply smoother: memory allocation failure");
        return -1;
    }
    kov_value_t *values = buffer.get();
    if (kov_seek(kov_file, static_cast<off_t>(rra_start), SEEK_SET) != 0) {
        kov_set_error("seek to rra %d failed", static_cast<int>(rra_start));
        return -1;
    }
    for (unsigned long i = 0; i < rows; i++) {
        kov_value_t *row = values + i * n;
        /* What a short read leaves out stays unknown, so the cycle is not
         * smoothed with values that were never read. */
        for (unsigned long j = 0; j < n; j++)
            row[j] = DNAN;
        errno = 0;
        if (kov_read(kov_file, row, sizeof(kov_value_t) * n) !=
            static_cast<ssize_t>(sizeof(kov_value_t) * n))
            kov_set_error("reading value failed: %s", kov_strerror(errno));
        for (unsigned long j = 0; j < n; j++)
            if (std::isnan(row[j])) return 0;
    }

    const long width = 2 * static_cast<long>(o) + 1;
    const long lo = static_cast<long>(o);
    std::vector<QueuePtr> queues(n);
    std::vector<kov_value_t> sums(n, 0.0);
    std::vector<kov_value_t> baseline(n, 0.0);
    for (unsigned long j = 0; j < n; j++) {
        fifo_queue_t *q = nullptr;
        if (queue_alloc(&q, static_cast<int>(width)) != 0) {
            kov_set_error("apply smoother: memory allocation failure");
            return -1;
        }
        queues[j].reset(q);
    }
    for (long i = 0; i < 2 * lo; i++) {
        const unsigned long q = MyMod(i - lo, rows);
        for (unsigned long j = 0; j < n; j++) {
            queue_push(queues[j].get(), values[q * n + j]);
            sums[j] += values[q * n + j];
        }
    }
    for (long i = lo; i < static_cast<long>(rows) + lo; i++) {
        const unsigned long entering = MyMod(i, rows);
        const unsigned long centre = MyMod(i - lo, rows);
        for (unsigned long j = 0; j < n; j++) {
            sums[j] += values[entering * n + j];
            queue_push(queues[j].get(), values[entering * n + j]);
            values[centre * n + j] = sums[j] / static_cast<kov_value_t>(width);
            baseline[j] += values[centre * n + j];
            sums[j] -= queue_pop(queues[j].get());
        }
    }
    for (unsigned long j = 0; j < n; j++)
        baseline[j] /= static_cast<kov_value_t>(rows);

    if (hw_archive_cf(kov, rra_idx) == CF_SEASONAL) {
        const unsigned long h = rra.params[RRA_DEPENDENT].cnt;
        const hw_methods_t *functions = hw_methods_of(kov, h);
        if (functions == nullptr) {
            kov_set_error("apply smoother: SEASONAL rra doesn't have valid dependency: %s",
                          cf_keyword(kov, h).c_str());
            return -1;
        }
        for (unsigned long j = 0; j < n; j++) {
            for (unsigned long i = 0; i < rows; i++)
                values[i * n + j] = functions->init_seasonality(values[i * n + j], baseline[j]);
            kov->cdp_prep[h * n + j].state[CDP_INTERCEPT].val += baseline[j];
        }
        /* The moved intercepts go out with the rest of the state in the
         * update's one state write: written here, a kill before that write
         * left them beside the old last-update time, and the update sent
         * again counted the reading twice. */
    }

    if (kov_seek(kov_file, static_cast<off_t>(rra_start), SEEK_SET) != 0) {
        kov_set_error("apply_smoother: seek to pos %d failed", static_cast<int>(rra_start));
        return -1;
    }
    if (kov_write(kov_file, values, sizeof(kov_value_t) * count) !=
        static_cast<ssize_t>(sizeof(kov_value_t) * count)) {
        kov_set_error("apply_smoother: write failed to %lu", rra_start);
        return -1;
    }
    return 0;
}

/* A cursor move that fails is reported as the failed write it prevents, and
 * nothing is written at a position that was not reached. */
void reset_aberrant_coefficients(kov_t *kov, kov_file_t *kov_file, unsigned long ds_idx) {
    const unsigned long n = kov->stat_head->ds_count;
    const unsigned long m = kov->stat_head->rra_count;
    unsigned long rra_start = static_cast<unsigned long>(kov_get_header_size(kov));
    const kov_value_t unknown = DNAN;

    for (unsigned long a = 0; a < m; a++) {
        const unsigned long cdp_idx = a * n + ds_idx;
        const unsigned long rows = kov->rra_def[a].rows;
        switch (hw_archive_cf(kov, a)) {
        case CF_HWPREDICT:
        case CF_MHWPREDICT:
            init_hwpredict_cdp(&kov->cdp_prep[cdp_idx]);
            break;
        case CF_SEASONAL:
        case CF_DEVSEASONAL:
            kov->cdp_prep[cdp_idx].state[CDP_SEASONAL].val = DNAN;
            kov->cdp_prep[cdp_idx].state[CDP_LAST_SEASONAL].val = DNAN;
            for (unsigned long i = 0; i < rows; i++) {
                const unsigned long pos = rra_start + sizeof(kov_value_t) * (n * i + ds_idx);
                if (kov_seek(kov_file, static_cast<off_t>(pos), SEEK_SET) != 0 ||
                    kov_write(kov_file, &unknown, sizeof unknown) !=
                        static_cast<ssize_t>(sizeof unknown)) {
                    kov_set_error(
                        "reset_aberrant_coefficients: write failed data source %lu rra %s", ds_idx,
                        cf_keyword(kov, a).c_str());
                    return;
                }
            }
            break;
        case CF_FAILURES:
            erase_violations(kov, cdp_idx, a);
            break;
        default:
            break;
        }
        rra_start += sizeof(kov_value_t) * n * rows;
    }
    write_cdp_area(kov, kov_file, "reset_aberrant_coefficients: cdp_prep write failed",
                   "reset_aberrant_coefficients: cdp_prep write failed");
}

void erase_violations(kov_t *kov, unsigned long cdp_idx, unsigned long rra_idx) {
    if (hw_archive_cf(kov, rra_idx) != CF_FAILURES) return;
    const unsigned w = hw_window_length(&kov->rra_def[rra_idx]);
    std::memset(&kov->cdp_prep[cdp_idx].state[CDP_FAILURE_HISTORY], 0, w);
}
