/*
 * kov_ops.cpp: option scanning, number parsing and the daemon flush shared
 * by the library operations.
 *
 * Also the definition checks of create, tune and restore, and the row-time
 * arithmetic of the operations that read archives by time.
 */
#include "kov_ops.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "kov_client.h"
#include "kov_update/update_internal.h"

// The mutex is a function-local static, so it is built on first use and that construction is
// itself thread-safe. It is not recursive: a thread that already holds it must not take it again.
std::mutex &kov::ops_lock() {
    static std::mutex lock;
    return lock;
}

namespace kov {

// The leading "-" makes getopt hand back operands in place as code 1 instead of moving them to the
// end, and the ":" after it makes a missing argument come back as ':' rather than '?'. The
// caller's "d:" thus becomes "-:d:". The guard is declared first, so the lock is held before any
// getopt global is touched.
OptionScanner::OptionScanner(int argc, char **argv, const char *shortopts,
                             const struct option *longopts)
    : guard_(ops_lock()), argc_(argc), argv_(argv), shortopts_(std::string("-:") + shortopts),
      longopts_(longopts) {
    optind = 0; /* glibc reinitialises completely */
    // Silences getopt's own output to stderr; errors are reported through kov_set_error instead.
    opterr = 0;
}

int OptionScanner::next() {
    long_index_ = -1;
    if (after_dashdash_) {
        if (optind >= argc_) return -1;
        optarg = argv_[optind++];
        return 1;
    }
    // getopt_long writes idx only when it matches a long option, so a short option or an operand
    // leaves it at -1.
    int idx = -1;
    int opt = getopt_long(argc_, argv_, shortopts_.c_str(), longopts_, &idx);
    if (opt == -1) {
        /* getopt stops at "--"; what follows are operands. */
        if (optind < argc_) {
            // For the words "prog a -- -d", getopt returns "a", then -1 with optind at 3 while
            // argc is 4. The flag makes this and later calls take the branch at the top, which
            // returns "-d" as an operand, so the recursion goes one level deep.
            after_dashdash_ = true;
            return next();
        }
        return -1;
    }
    long_index_ = idx;
    return opt;
}

void OptionScanner::set_unknown_option_error() const {
    // For an unknown short option optopt holds its character. For an unknown long one it is 0, and
    // the text is taken from the word getopt has just stepped past.
    if (optopt != 0)
        kov_set_error("unknown option '-%c'", optopt);
    else
        kov_set_error("unknown option '%s'", argv_[optind - 1]);
}

void OptionScanner::set_missing_argument_error() const {
    kov_set_error("option '%s' needs an argument", argv_[optind - 1]);
}

bool parse_whole(const char *text, unsigned long *out) {
    if (text == nullptr || *text == '\0') return false;
    // The digit test comes before strtoull because strtoull skips leading blanks and accepts a
    // sign; "-1" would otherwise turn into a huge positive value.
    for (const char *p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    // strtoull sets errno only on failure, so a stale ERANGE from earlier work would refuse a good
    // number.
    errno = 0;
    unsigned long long v = std::strtoull(text, nullptr, 10);
    if (errno == ERANGE) return false;
    *out = static_cast<unsigned long>(v);
    return true;
}

bool parse_real(const char *text, double *out) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    double v = update::read_number(text, &end); /* strtod_c's value, faster */
    // Three refusals: nothing was consumed, text is left over as in "1.5x", or the value is
    // infinite or NaN. *out stays untouched on each, so a caller may keep a default in it.
    if (end == text || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

int check_start_end(time_t start, time_t end) {
    if (start < 0) {
        kov_set_error("start (%lld) lies before 1970", static_cast<long long>(start));
        return -1;
    }
    // Equal times are refused too, since the range would be empty.
    if (start >= end) {
        kov_set_error("start (%lld) must be before end (%lld)", static_cast<long long>(start),
                      static_cast<long long>(end));
        return -1;
    }
    return 0;
}

int resolve_start_end(const kov_parsed_time_t &start_tv, const kov_parsed_time_t &end_tv,
                      time_t *start, time_t *end) {
    if (kov_proc_start_end(&start_tv, &end_tv, start, end) != 0) return -1;
    // *start and *end have already been written when this check refuses the range, so callers must
    // go by the return value.
    return check_start_end(*start, *end);
}

int parse_start_end(const char *start_text, const char *end_text, time_t *start, time_t *end) {
    kov_parsed_time_t start_tv, end_tv;
    // kov_parsetime returns null on success and the text of the problem otherwise, which is
    // prefixed here to tell which of the two times was wrong.
    if (const char *err = kov_parsetime(start_text, &start_tv)) {
        kov_set_error("start time: %s", err);
        return -1;
    }
    if (const char *err = kov_parsetime(end_text, &end_tv)) {
        kov_set_error("end time: %s", err);
        return -1;
    }
    return resolve_start_end(start_tv, end_tv, start, end);
}

int scan_arguments(int argc, char **argv, const char *shortopts, const struct option *longopts,
                   std::vector<const char *> *operands, const OptionHandler &option) {
    // The scanner lives until this function returns, so the handler runs with the process-wide
    // lock held and must not start another scan. The operands stored are pointers into argv and
    // are valid only as long as it is.
    OptionScanner scan(argc, argv, shortopts, longopts);
    for (int opt; (opt = scan.next()) != -1;) {
        if (opt == 1) {
            operands->push_back(scan.arg());
        } else if (opt == ':' || opt == '?' || !option) {
            scan.set_option_error(opt);
            return -1;
        } else if (!option(opt, scan.arg())) {
            return -1;
        }
    }
    return 0;
}

int scan_with_daemon(int argc, char **argv, DaemonOption *daemon,
                     std::vector<const char *> *operands) {
    static const struct option long_options[] = {{"daemon", required_argument, nullptr, 'd'},
                                                 {nullptr, 0, nullptr, 0}};
    // The code is ignored because 'd' is the only one that can get here; ':' and '?' are dealt
    // with in scan_arguments. When the option is repeated, the last address wins.
    return scan_arguments(argc, argv, "d:", long_options, operands, [&](int, const char *arg) {
        daemon->set(arg);
        return true;
    });
}

const char *single_file_operand(int argc, char **argv, const char *usage) {
    static const struct option long_options[] = {{nullptr, 0, nullptr, 0}};
    std::vector<const char *> operands;
    if (scan_arguments(argc, argv, "", long_options, &operands) != 0) return nullptr;
    if (operands.size() != 1) {
        kov_set_error("%s", usage);
        return nullptr;
    }
    const char *filename = operands[0];
    // By now scan_arguments has returned and released the getopt lock, so a slow daemon does not
    // hold up scans in other threads.
    if (flush_daemon_first(nullptr, filename) != 0) return nullptr;
    return filename;
}

int flush_daemon_first(const char *address, const char *file) {
    if (kovc_flush_if_daemon(address, file) != 0) return -1;
    // An error message that is set counts as a failure even when the call itself returned 0.
    if (kov_test_error()) return -1;
    return 0;
}

int gateway_request(const char *command, const char *name, const std::vector<const char *> &words) {
    const char *addr = getenv("KOVCACHED_ADDRESS");
    if (addr == nullptr || *addr == '\0') {
        kov_set_error("a change of a cluster file (%s) needs a gateway in KOVCACHED_ADDRESS",
                      command);
        return -1;
    }
    if (kovc_connect(addr) != 0) return -1;
    int status = kovc_cluster_request(command, name, static_cast<int>(words.size()), words.data());
    // The generic text is used only when no message is set, so a more precise one is not
    // overwritten.
    if (status != 0 && !kov_test_error())
        kov_set_error("%s %s: %s", command, name, kov_strerror(status));
    return status == 0 ? 0 : -1;
}

} // namespace kov

/* ---- definition checks ------------------------------------------------- */

namespace kov {

namespace {

bool is_forecast(int cf) {
    return cf == CF_HWPREDICT || cf == CF_MHWPREDICT;
}

} // namespace

std::string check_ds_name(const char *name) {
    size_t len = std::strlen(name);
    // The length must stay below DS_NAM_SIZE to leave room for the terminating NUL. The letters
    // are compared by range rather than with isalnum, so the locale has no influence.
    bool ok = len >= 1 && len < DS_NAM_SIZE;
    for (const char *p = name; ok && *p; ++p)
        ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
             *p == '_';
    if (ok) return {};
    return format("invalid DS name '%s': use 1 to 19 letters, digits or underscores", name);
}

std::string parse_heartbeat(const char *ds, const char *text, unsigned long *out) {
    unsigned long v;
    if (!parse_whole(text, &v) || v < 1) return format("DS '%s': invalid heartbeat '%s'", ds, text);
    *out = v;
    return {};
}

bool parse_limit(const char *text, double *out) {
    // "U" is the only text that yields NaN, because parse_real refuses every non-finite value.
    // check_limits relies on this to read NaN as "no limit".
    if (std::strcmp(text, "U") == 0) {
        *out = kov_set_to_DNAN();
        return true;
    }
    return parse_real(text, out);
}

std::string parse_minimum(const char *ds, const char *text, double *out) {
    if (!parse_limit(text, out)) return format("DS '%s': invalid minimum '%s'", ds, text);
    return {};
}

std::string parse_maximum(const char *ds, const char *text, double *out) {
    if (!parse_limit(text, out)) return format("DS '%s': invalid maximum '%s'", ds, text);
    return {};
}

std::string check_limits(const char *ds, double min, double max) {
    // A pair is compared only when both limits are known; equal limits, such as 0 and 0, are
    // refused.
    if (!std::isnan(min) && !std::isnan(max) && !(min < max))
        return format("DS '%s': minimum must be less than maximum", ds);
    return {};
}

std::string parse_xff(const char *text, double *out) {
    double v;
    if (!parse_real(text, &v) || !(v >= 0 && v < 1))
        return format("invalid xff '%s': must be at least 0 and less than 1", text);
    *out = v;
    return {};
}

std::string parse_count(const char *what, const char *text, unsigned long *out) {
    unsigned long v;
    if (!parse_whole(text, &v) || v < 1)
        return format("invalid %s '%s': must be a whole number of at least 1", what, text);
    *out = v;
    return {};
}

std::string parse_fraction(const char *what, const char *text, double *out) {
    double v;
    if (!parse_real(text, &v) || !(v > 0 && v < 1))
        return format("invalid %s '%s': must be greater than 0 and less than 1", what, text);
    *out = v;
    return {};
}

std::string parse_smoothing_window(const char *text, double *out) {
    double v;
    if (!parse_real(text, &v) || !(v >= 0 && v <= 0.5))
        return format("invalid smoothing window '%s': must be between 0 and 0.5", text);
    *out = v;
    return {};
}

std::string parse_window_length(const char *text, unsigned long *out) {
    unsigned long v;
    if (!parse_whole(text, &v) || v < 1 || v > MAX_FAILURES_WINDOW_LEN)
        return format("invalid window length '%s': must be between 1 and %d", text,
                      MAX_FAILURES_WINDOW_LEN);
    *out = v;
    return {};
}

std::string parse_failure_threshold(const char *text, unsigned long window, unsigned long *out) {
    unsigned long v;
    // window must already have been parsed and checked, as it is the upper bound here: with a
    // window of 9, thresholds 1 to 9 pass.
    if (!parse_whole(text, &v) || v < 1 || v > window)
        return format("invalid failure threshold '%s': must be between 1 and the window length",
                      text);
    *out = v;
    return {};
}

std::string parse_archive_index(const char *text, unsigned long *out) {
    unsigned long v;
    // Only the form is checked; check_archive_links later compares the index with the number of
    // archives.
    if (!parse_whole(text, &v)) return format("invalid archive index '%s'", text);
    *out = v;
    return {};
}

std::string check_archive_links(const kov_t *kov, const unsigned long *seasonal_periods,
                                unsigned long *bad_rra) {
    const unsigned long m = kov->stat_head->rra_count;
    const rra_def_t *rra = kov->rra_def;
    auto dependent = [&](unsigned long i) { return rra[i].params[RRA_DEPENDENT].cnt; };
    for (unsigned long i = 0; i < m; ++i) {
        const int cf = archive_cf(rra[i]);
        const char *expected = nullptr;
        bool (*accepts)(int) = nullptr;
        switch (cf) {
        case CF_HWPREDICT:
        case CF_MHWPREDICT:
            expected = "SEASONAL";
            accepts = [](int c) { return c == CF_SEASONAL; };
            break;
        case CF_SEASONAL:
        case CF_DEVSEASONAL:
            expected = "HWPREDICT or MHWPREDICT";
            accepts = [](int c) { return is_forecast(c); };
            break;
        case CF_DEVPREDICT:
        case CF_FAILURES:
            expected = "DEVSEASONAL";
            accepts = [](int c) { return c == CF_DEVSEASONAL; };
            break;
        default:
            continue;
        }
        *bad_rra = i;
        const unsigned long dep = dependent(i);
        // This test must precede the read of rra[dep], as the index comes straight from the
        // definition and may point past the array.
        if (dep >= m) return format("archive index %lu does not exist", dep);
        const int dep_cf = archive_cf(rra[dep]);
        if (!accepts(dep_cf))
            return format("archive %lu is %s, expected %s", dep,
                          field_text(rra[dep].cf_name, CF_NAM_SIZE).c_str(), expected);
        if (is_forecast(cf)) {
            if (dependent(dep) != i)
                return format("archive %lu does not name this archive as its dependency", dep);
            // A zero period means there is none to compare, the same as passing no array at all.
            const unsigned long period = seasonal_periods ? seasonal_periods[i] : 0;
            if (period != 0 && period != rra[dep].rows)
                return format("seasonal period %lu differs from the %lu rows of archive %lu",
                              period, rra[dep].rows, dep);
        } else if (cf == CF_SEASONAL) {
            if (dependent(dep) != i)
                return format("archive %lu does not name this archive as its dependency", dep);
        } else if (cf == CF_DEVSEASONAL) {
            /* The forecast archive's own link is checked at its place; here
             * only a SEASONAL archive it names is compared. */
            const unsigned long seasonal = dependent(dep);
            // The bound is tested first, since the forecast archive's link may not have been
            // checked yet if it stands later in the order.
            if (seasonal < m && archive_cf(rra[seasonal]) == CF_SEASONAL &&
                rra[seasonal].rows != rra[i].rows)
                return format("seasonal period %lu differs from the %lu rows of archive %lu",
                              rra[i].rows, rra[seasonal].rows, seasonal);
        }
    }
    return {};
}

bool database_length(const kov_t *kov, unsigned long *out) {
    const unsigned long n = kov->stat_head->ds_count;
    const unsigned long m = kov->stat_head->rra_count;
    /* Header: 128 + 120 N + 120 M + 16 + 112 N + 80 M N + 8 M. */
    unsigned long total = 0, part = 0;
    // The terms are grouped by factor: 80 per archive and source, 232 (120 + 112) per source, 128
    // (120 + 8) per archive and 144 fixed. One source and one archive of 10 rows give 80 + 232 +
    // 128 + 144 = 584, plus 10 x 8 = 664 bytes. Every step is checked for overflow.
    if (__builtin_mul_overflow(m, n, &part) || __builtin_mul_overflow(part, 80UL, &part))
        return false;
    total = part;
    if (__builtin_mul_overflow(n, 232UL, &part) || __builtin_add_overflow(total, part, &total))
        return false;
    if (__builtin_mul_overflow(m, 128UL, &part) || __builtin_add_overflow(total, part, &total))
        return false;
    if (__builtin_add_overflow(total, 128UL + 16UL, &total)) return false;
    unsigned long rows = 0;
    for (unsigned long i = 0; i < m; ++i)
        if (__builtin_add_overflow(rows, kov->rra_def[i].rows, &rows)) return false;
    if (__builtin_mul_overflow(rows, n, &part) || __builtin_mul_overflow(part, 8UL, &part) ||
        __builtin_add_overflow(total, part, &total))
        return false;
    if (total > static_cast<unsigned long>(std::numeric_limits<off_t>::max())) return false;
    *out = total;
    return true;
}

/* ---- row times ----------------------------------------------------------- */

unsigned long ArchiveClock::row_of(time_t t) const {
    /* O <= t <= T, so T - t fits an unsigned long even when it does not fit time_t */
    const unsigned long back =
        (static_cast<unsigned long>(newest) - static_cast<unsigned long>(t)) / interval;
    assert(cur_row < rows);
    // Adding rows before subtracting keeps the unsigned value from wrapping below zero. With 5
    // rows, cur_row 1 and a time 3 intervals back, (1 + 5 - 3) % 5 gives row 3.
    return (cur_row + rows - back % rows) % rows;
}

ArchiveClock archive_clock(unsigned long step, time_t last_update, const rra_def_t &rra,
                           unsigned long cur_row) {
    ArchiveClock c;
    // At least one row is needed for the modulo below and for rows - 1, which would wrap at 0.
    c.rows = rra.rows == 0 ? 1 : rra.rows;
    c.cur_row = cur_row % c.rows;
    unsigned long s = 0;
    // An interval that overflows or exceeds time_t is held at its maximum, so the cast below stays
    // positive and the modulo is defined.
    if (__builtin_mul_overflow(step == 0 ? 1 : step, rra.pdp_per_row == 0 ? 1 : rra.pdp_per_row,
                               &s) ||
        s > static_cast<unsigned long>(std::numeric_limits<time_t>::max()))
        s = static_cast<unsigned long>(std::numeric_limits<time_t>::max());
    c.interval = s;
    const time_t si = static_cast<time_t>(s);
    time_t rem = last_update % si;
    // The % operator rounds toward zero: with S = 3600, a last update of -100 leaves -100, which
    // becomes 3500 and puts the newest row at -3600. For 7300 the remainder is 100 and the newest
    // row is at 7200.
    if (rem < 0) rem += si; /* floor, also before 1970 */
    /* T = L - (L mod S), held at the lower end of time_t: far before 1970
     * with a long interval the multiple of S below L may lie beyond it. */
    const time_t lowest = std::numeric_limits<time_t>::min();
    const __int128 newest = static_cast<__int128>(last_update) - rem;
    c.newest = newest < lowest ? lowest : static_cast<time_t>(newest);
    /* O = T - (R - 1) S, held at the lower end of time_t. */
    __int128 oldest = static_cast<__int128>(c.newest) -
                      static_cast<__int128>(c.rows - 1) * static_cast<__int128>(s);
    c.oldest = oldest < lowest ? lowest : static_cast<time_t>(oldest);
    return c;
}

// rra_idx is used unchecked on both arrays and must be below rra_count.
ArchiveClock archive_clock(const kov_t *kov, unsigned long rra_idx) {
    return archive_clock(kov->stat_head->step, kov->live_head->last_update, kov->rra_def[rra_idx],
                         kov->rra_ptr[rra_idx].cur_row);
}

} // namespace kov
