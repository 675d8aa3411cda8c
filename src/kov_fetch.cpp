/*
 * kov_fetch.cpp: the fetch operation.  It reads the rows of one archive for a
 * time range: the archive is chosen by consolidation function, by how far
 * back it reaches and by how close its row interval is to the wanted
 * resolution; the range is widened to whole row intervals of that archive.
 * The choice and the copying are shared with the graph and export engine
 * through kov_fetch.h.
 */
#include "kov_fetch.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "kov_ops.h"

namespace kov {

namespace {

/* Time arithmetic that holds at the ends of time_t instead of wrapping. */
time_t sat_sub(time_t a, __int128 b) {
    __int128 r = static_cast<__int128>(a) - b;
    if (r < std::numeric_limits<time_t>::min()) return std::numeric_limits<time_t>::min();
    if (r > std::numeric_limits<time_t>::max()) return std::numeric_limits<time_t>::max();
    return static_cast<time_t>(r);
}

/* a rounded down (up) to a multiple of m (m >= 1); false when the result
 * does not fit into time_t. */
bool floor_to(time_t a, unsigned long m, time_t *out) {
    __int128 q = static_cast<__int128>(a) / m;
    if (static_cast<__int128>(a) % m < 0) --q;
    __int128 r = q * m;
    if (r < std::numeric_limits<time_t>::min() || r > std::numeric_limits<time_t>::max())
        return false;
    *out = static_cast<time_t>(r);
    return true;
}

bool ceil_to(time_t a, unsigned long m, time_t *out) {
    __int128 q = static_cast<__int128>(a) / m;
    if (static_cast<__int128>(a) % m > 0) ++q;
    __int128 r = q * m;
    if (r < std::numeric_limits<time_t>::min() || r > std::numeric_limits<time_t>::max())
        return false;
    *out = static_cast<time_t>(r);
    return true;
}

/* Offset in the file of the first value of archive rra_idx. */
unsigned long archive_offset(const kov_file_t *file, const kov_t *kov, unsigned long rra_idx) {
    unsigned long off = file->header_len;
    for (unsigned long a = 0; a < rra_idx; ++a)
        off += kov->rra_def[a].rows * kov->stat_head->ds_count * sizeof(kov_value_t);
    return off;
}

/* Whatever bit pattern a NaN has in the file, the caller gets DNAN: every
 * NaN among the n values at d becomes `unknown`.  Blocks of a fixed size
 * let the compiler do the selection a vector at a time. */
void unknowns_as_dnan(double *d, size_t n, double unknown) {
    constexpr size_t block = 8;
    size_t k = 0;
    for (; k + block <= n; k += block)
        for (size_t j = 0; j < block; ++j)
            d[k + j] = d[k + j] != d[k + j] ? unknown : d[k + j];
    for (; k < n; ++k)
        if (std::isnan(d[k])) d[k] = unknown;
}

} // namespace

long choose_archive(const kov_t *kov, int cf, time_t start, unsigned long resolution) {
    long best = -1;
    bool best_covers = false;
    unsigned long best_step = 0;
    unsigned long best_distance = 0;
    time_t best_reach = 0;
    for (unsigned long a = 0; a < kov->stat_head->rra_count; ++a) {
        const rra_def_t &rra = kov->rra_def[a];
        if (cf < 0 || kov::archive_cf(rra) != cf) continue;
        ArchiveClock clock = archive_clock(kov, a);
        /* The archive holds (T - R x S, T]. */
        time_t reach = sat_sub(clock.newest, static_cast<__int128>(clock.rows) * clock.interval);
        bool covers = reach <= start;
        unsigned long distance =
            clock.interval > resolution ? clock.interval - resolution : resolution - clock.interval;
        bool better;
        if (best < 0)
            better = true;
        else if (covers != best_covers)
            better = covers;
        else if (covers)
            better = distance < best_distance ||
                     (distance == best_distance && clock.interval < best_step);
        else
            better = reach < best_reach || (reach == best_reach && clock.interval < best_step);
        if (better) {
            best = static_cast<long>(a);
            best_covers = covers;
            best_step = clock.interval;
            best_distance = distance;
            best_reach = reach;
        }
    }
    return best;
}

int copy_archive_rows(kov_file_t *file, const kov_t *kov, const char *filename,
                      unsigned long rra_idx, time_t start, time_t end, FetchedRows *out) {
    const ArchiveClock clock = archive_clock(kov, rra_idx);
    const unsigned long S = clock.interval;
    const unsigned long N = kov->stat_head->ds_count;
    time_t first = 0, last = 0;
    if (!floor_to(start, S, &first) || !ceil_to(end, S, &last)) {
        kov_set_error("out of memory in fetch");
        return -1;
    }
    const unsigned long rows =
        static_cast<unsigned long>((static_cast<__int128>(last) - first) / S);
    size_t count = 0, bytes = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(rows), static_cast<size_t>(N), &count) ||
        __builtin_mul_overflow(count, sizeof(double), &bytes)) {
        kov_set_error("out of memory in fetch");
        return -1;
    }
    malloc_ptr<double> data(static_cast<double *>(std::malloc(bytes ? bytes : 1)));
    if (!data) {
        kov_set_error("out of memory in fetch");
        return -1;
    }
    double *d = data.get();
    const double unknown = DNAN;

    /* Row i has the time first + (i + 1) x S; the archive holds the times
     * O .. T.  Those rows are consecutive in the ring, wrapping at most once;
     * rows before and after them are unknown. */
    __int128 lo = (static_cast<__int128>(clock.oldest) - first) / S - 1; /* O = first + (lo+1) S */
    __int128 hi = (static_cast<__int128>(clock.newest) - first) / S - 1;
    if (lo < 0) lo = 0;
    if (hi > static_cast<__int128>(rows) - 1) hi = static_cast<__int128>(rows) - 1;
    size_t held_from = count, held_to = count; /* value indexes [held_from, held_to) */
    if (lo <= hi && N > 0) {
        unsigned long i0 = static_cast<unsigned long>(lo);
        unsigned long n = static_cast<unsigned long>(hi - lo + 1);
        held_from = i0 * N;
        held_to = (i0 + n) * N;
        time_t t0 = static_cast<time_t>(first + static_cast<__int128>(i0 + 1) * S);
        unsigned long r0 = clock.row_of(t0);
        const unsigned long base = archive_offset(file, kov, rra_idx);
        const size_t row_bytes = N * sizeof(kov_value_t);
        unsigned long done = 0;
        while (done < n) {
            unsigned long row = (r0 + done) % clock.rows;
            unsigned long run = std::min(n - done, clock.rows - row);
            assert(row < clock.rows && run <= clock.rows - row);
            kov_seek(file, static_cast<off_t>(base + row * row_bytes), SEEK_SET);
            size_t want = run * row_bytes;
            ssize_t got = kov_read(file, d + (i0 + done) * N, want);
            if (got < 0 || static_cast<size_t>(got) != want) {
                kov_set_error("reading '%s': unexpected end of file", filename);
                return -1;
            }
            done += run;
        }
        unknowns_as_dnan(d + held_from, held_to - held_from, unknown);
    }
    std::fill(d, d + std::min(held_from, count), unknown);
    std::fill(d + std::min(held_to, count), d + count, unknown);
    out->start = first;
    out->end = last;
    out->step = S;
    out->rows = rows;
    out->data = std::move(data);
    return 0;
}

} // namespace kov

long kov_fetch_r(kov_file_t *file, const kov_t *kov, const char *filename, int cf,
                 unsigned long resolution, time_t start, time_t end, kov::FetchedRows *out) {
    long idx = kov::choose_archive(kov, cf, start, resolution);
    if (idx < 0) return KOV_FETCH_NO_ARCHIVE;
    if (kov::copy_archive_rows(file, kov, filename, static_cast<unsigned long>(idx), start, end,
                               out) != 0)
        return -1;
    return idx;
}

namespace {

const char *const usage =
    "Usage: kovtool fetch filename.kov CF [-r|--resolution resolution] [-s|--start start] "
    "[-e|--end end] [--daemon <address>]";

/* A time text that is nothing but seconds since the epoch: decimal digits
 * only, with a value above 315360000 (what the time language reads as
 * seconds) and below 10^12.  Returns that value, or -1 for any other text.
 * The time language gives such a text exactly this instant; taking it as
 * it is spares the parser's calendar round trips, each of which makes the
 * C library look at the system's time zone file again. */
time_t plain_epoch_seconds(const char *text) {
    long long v = 0;
    int digits = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || ++digits > 12) return -1;
        v = v * 10 + (*p - '0');
    }
    return digits > 0 && v > 315360000 && v < 1000000000000LL ? static_cast<time_t>(v) : -1;
}

/* Parses the start and end texts and resolves the pair.  0, or -1 with the
 * message set. */
int resolve_range(const char *start_text, const char *end_text, time_t *start, time_t *end) {
    const time_t plain_start = plain_epoch_seconds(start_text);
    const time_t plain_end = plain_epoch_seconds(end_text);
    if (plain_start >= 0 && plain_end >= 0) {
        *start = plain_start;
        *end = plain_end;
        return kov::check_start_end(*start, *end);
    }
    return kov::parse_start_end(start_text, end_text, start, end);
}

/* Copies of the N data source names, each and the array malloc'ed; null on
 * allocation failure. */
char **copy_names(const kov_t *kov) {
    const unsigned long N = kov->stat_head->ds_count;
    auto **names = static_cast<char **>(std::calloc(N ? N : 1, sizeof(char *)));
    if (names == nullptr) return nullptr;
    for (unsigned long d = 0; d < N; ++d) {
        names[d] = strndup(kov->ds_def[d].ds_name, DS_NAM_SIZE);
        if (names[d] == nullptr) {
            for (unsigned long k = 0; k < d; ++k)
                std::free(names[k]);
            std::free(names);
            return nullptr;
        }
    }
    return names;
}

} // namespace

extern "C" int kov_fetch(int argc, char **argv, time_t *start, time_t *end, unsigned long *step,
                         unsigned long *ds_cnt, char ***ds_names, double **data) {
    kov_clear_error();
    kov::CNumericScope numeric;
    static const struct option long_options[] = {{"resolution", required_argument, nullptr, 'r'},
                                                 {"start", required_argument, nullptr, 's'},
                                                 {"end", required_argument, nullptr, 'e'},
                                                 {"daemon", required_argument, nullptr, 'd'},
                                                 {nullptr, 0, nullptr, 0}};
    std::string start_text = "end-1d", end_text = "now";
    kov::DaemonOption daemon;
    unsigned long resolution = 1;
    std::vector<const char *> operands;
    auto option = [&](int opt, const char *arg) {
        switch (opt) {
        case 'r':
            if (kov::parse_whole(arg, &resolution) && resolution >= 1) return true;
            kov_set_error("invalid resolution '%s'", arg);
            return false;
        case 's':
            start_text = arg;
            return true;
        case 'e':
            end_text = arg;
            return true;
        default:
            daemon.set(arg);
            return true;
        }
    };
    if (kov::scan_arguments(argc, argv, "r:s:e:d:", long_options, &operands, option) != 0)
        return -1;
    if (operands.size() != 2) {
        kov_set_error("%s", usage);
        return -1;
    }
    const std::string file = operands[0], cf_text = operands[1];
    int cf = cf_conv(cf_text.c_str());
    if (cf < 0) return -1;
    time_t first = 0, last = 0;
    if (resolve_range(start_text.c_str(), end_text.c_str(), &first, &last) != 0) return -1;
    if (kov::flush_daemon_first(daemon.get(), file.c_str()) != 0) return -1;

    kov::Database db;
    if (!db.open(file.c_str(), KOV_READONLY | kov::OPEN_PREAD)) return -1;
    kov_t &kov = db.kov();
    kov::FetchedRows rows;
    long idx = kov_fetch_r(db.file(), &kov, file.c_str(), cf, resolution, first, last, &rows);
    char **names = nullptr;
    if (idx == KOV_FETCH_NO_ARCHIVE) {
        kov_set_error("no archive with consolidation function '%s' in '%s'", cf_text.c_str(),
                      file.c_str());
    } else if (idx >= 0) {
        names = copy_names(&kov);
        if (names == nullptr) kov_set_error("out of memory in fetch");
    }
    const unsigned long N = kov.stat_head->ds_count;
    int closed = db.close();
    if (names != nullptr && closed != 0) {
        for (unsigned long d = 0; d < N; ++d)
            std::free(names[d]);
        std::free(names);
        names = nullptr;
    }
    if (names == nullptr) return -1;
    /* A data block of zero rows is still a block the caller can free. */
    if (!rows.data) rows.data.reset(static_cast<double *>(std::malloc(1)));
    if (!rows.data) {
        for (unsigned long d = 0; d < N; ++d)
            std::free(names[d]);
        std::free(names);
        kov_set_error("out of memory in fetch");
        return -1;
    }
    *start = rows.start;
    *end = rows.end;
    *step = rows.step;
    *ds_cnt = N;
    *ds_names = names;
    *data = rows.data.release();
    return 0;
}
