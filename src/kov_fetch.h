/*
 * kov_fetch.h: reading a time range of one archive out of an open database
 * file.  The fetch operation and the graph and export engine both go through
 * kov_fetch_r, so they pick the same archive for the same range and
 * resolution and label the rows the same way.  Internal to the library.
 */
#ifndef KOV_FETCH_H
#define KOV_FETCH_H

#include <ctime>

#include "kov.h"
#include "kov_internal.h"

namespace kov {

/* Rows read from one archive: rows × ds_count doubles, row after row; row i
 * belongs to the time start + (i + 1) × step, unknown values are DNAN. */
struct FetchedRows {
    time_t start = 0;        /* range start, a multiple of step */
    time_t end = 0;          /* range end, a multiple of step */
    unsigned long step = 0;  /* the archive's row interval */
    unsigned long rows = 0;  /* (end - start) / step */
    malloc_ptr<double> data; /* null when rows is 0 */
};

/*
 * The archive with consolidation function `cf` that best serves a range
 * starting at `start` for the wanted row interval `resolution` (seconds).
 * Among the archives that reach back to `start` the one whose row interval
 * is closest to `resolution` wins; when none reaches that far, the one that
 * reaches back furthest.  Ties go to the smaller interval, then to the lower
 * index.  Returns the archive index, or -1 (no message) when no archive has
 * that function.
 */
long choose_archive(const kov_t *kov, int cf, time_t start, unsigned long resolution);

/*
 * Copies the rows of archive `rra_idx` for the range [start, end] (start
 * before end) into *out, the range widened to whole row intervals.  Rows
 * outside what the archive holds are unknown.  `file` is the open handle
 * of `kov`, `filename` its name for messages.  Returns 0, or -1 with the
 * message set ("out of memory in fetch", a read failure).
 */
int copy_archive_rows(kov_file_t *file, const kov_t *kov, const char *filename,
                      unsigned long rra_idx, time_t start, time_t end, FetchedRows *out);

} // namespace kov

/* kov_fetch_r returns this (no message set) when no archive has the CF. */
constexpr long KOV_FETCH_NO_ARCHIVE = -2;

/*
 * Chooses the archive for `cf`, `resolution` and the range [start, end] of an
 * open file and copies its rows (choose_archive, then copy_archive_rows).
 * Returns the archive index, KOV_FETCH_NO_ARCHIVE when no archive has the
 * CF (the caller words that message), or -1 with the message set.
 */
long kov_fetch_r(kov_file_t *file, const kov_t *kov, const char *filename, int cf,
                 unsigned long resolution, time_t start, time_t end, kov::FetchedRows *out);

#endif
