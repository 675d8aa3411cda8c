/*
 * kov_ops.h: what the library operations share: the option scanner that
 * every argument-vector entry point uses, the "flush the daemon first" rule,
 * and number parsing with the C conventions.  Internal to the library.
 */
#ifndef KOV_OPS_H
#define KOV_OPS_H

#include <functional>
#include <getopt.h>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "kov.h"
#include "kov_internal.h"

namespace kov {

/*
 * Scans an argument vector with getopt_long from argv[1], whatever an
 * earlier scan left behind, printing nothing.  Operands come back in order
 * as code 1 (their text in arg()), so options may stand before, between or
 * after them; words after "--" are operands.  A missing option argument
 * comes back as ':', an unknown option as '?'.  In libkov_th the scanner
 * holds the process-wide lock for its lifetime, since getopt's state is
 * shared by all threads.
 *
 *     OptionScanner scan(argc, argv, "d:", long_options);
 *     for (int opt; (opt = scan.next()) != -1;) switch (opt) { ... }
 */
class OptionScanner {
  public:
    OptionScanner(int argc, char **argv, const char *shortopts, const struct option *longopts);
    OptionScanner(const OptionScanner &) = delete;
    OptionScanner &operator=(const OptionScanner &) = delete;

    /* The next option code, 1 for an operand, ':' or '?' on an error, -1 at
     * the end. */
    int next();
    /* The argument of the option (or the operand) just returned. */
    char *arg() const { return optarg; }
    /* The long option table index of the option just returned, or -1. */
    int long_index() const { return long_index_; }

    /* Set the standard messages for the last '?' or ':'. */
    void set_unknown_option_error() const;
    void set_missing_argument_error() const;
    /* The message for an option code that no case of the caller took: ':'
     * is a missing argument, anything else an unknown option. */
    void set_option_error(int opt) const {
        if (opt == ':')
            set_missing_argument_error();
        else
            set_unknown_option_error();
    }

  private:
    std::lock_guard<std::mutex> guard_;
    int argc_;
    char **argv_;
    std::string shortopts_;
    const struct option *longopts_;
    int long_index_ = -1;
    bool after_dashdash_ = false;
};

/*
 * A whole scan with an OptionScanner: the operands are appended to
 * *operands in order and each option is handed to `option` with its code
 * and argument (null when it takes none); `option` returns false, with the
 * message set, to end the scan.  An unknown option or a missing argument
 * ends it with the scanner's message.  0, or -1 with the message set.
 *
 *     std::vector<const char *> operands;
 *     if (kov::scan_arguments(argc, argv, "d:", long_options, &operands,
 *                             [&](int opt, const char *arg) { ...; return true; }) != 0)
 *         return -1;
 */
using OptionHandler = std::function<bool(int opt, const char *arg)>;
int scan_arguments(int argc, char **argv, const char *shortopts, const struct option *longopts,
                   std::vector<const char *> *operands, const OptionHandler &option = {});

/* The value of a --daemon option as the flush wants it: null when none was
 * given (KOVCACHED_ADDRESS decides). */
struct DaemonOption {
    std::string address;
    bool given = false;
    void set(const char *arg) {
        address = arg;
        given = true;
    }
    const char *get() const { return given ? address.c_str() : nullptr; }
};

/* scan_arguments for the operations whose one option is --daemon (-d). */
int scan_with_daemon(int argc, char **argv, DaemonOption *daemon,
                     std::vector<const char *> *operands);

/* Parses a whole decimal number: digits only, no sign or blank, in range. */
bool parse_whole(const char *text, unsigned long *out);
/* Parses a real number: strtod consumes all of it and the value is finite. */
bool parse_real(const char *text, double *out);

/*
 * Asks the caching daemon to write `file` out before it is read.  `address`
 * is the operation's --daemon argument or null (KOVCACHED_ADDRESS decides).
 * Returns 0 to go on, -1 with the message in place.
 */
int flush_daemon_first(const char *address, const char *file);

/*
 * Sends a change of a cluster file ("create", "tune", "resize") with its
 * words to the gateway named by KOVCACHED_ADDRESS.  Returns 0 when it was
 * applied, -1 with the message in place.
 */
int gateway_request(const char *command, const char *name, const std::vector<const char *> &words);

/*
 * The file name of an operation that takes exactly one operand and no
 * options, after flushing the daemon (KOVCACHED_ADDRESS decides) for it.
 * Null with the message set on any other vector (`usage` for a wrong
 * count) or when the flush fails.
 */
const char *single_file_operand(int argc, char **argv, const char *usage);

/* ---- the time range of fetch, graph and xport ------------------------ */

/* Checks a resolved range: the start not before 1970 and before the end.
 * 0, or -1 with the message set. */
int check_start_end(time_t start, time_t end);
/* Resolves parsed start and end times (kov_proc_start_end) and checks the
 * range.  0, or -1 with the message set. */
int resolve_start_end(const kov_parsed_time_t &start_tv, const kov_parsed_time_t &end_tv,
                      time_t *start, time_t *end);
/* Parses the start and end texts (a refused one gives "start time: ..." or
 * "end time: ..."), then resolves and checks them. */
int parse_start_end(const char *start_text, const char *end_text, time_t *start, time_t *end);

/* ---- definition checks shared by create, tune and restore ------------ */

/*
 * Each check returns "" when its input is acceptable (storing the parsed
 * value), else the text of the problem.  The data source checks return the
 * whole message; the archive checks return the problem text alone, which
 * create prefixes with "RRA '<word>': " and restore with "archive <n>: ".
 */

/* 1 to 19 letters, digits or underscores. */
std::string check_ds_name(const char *name);
/* A whole number >= 1. */
std::string parse_heartbeat(const char *ds, const char *text, unsigned long *out);
/* A real number or exactly "U" (no limit, stored as DNAN). */
bool parse_limit(const char *text, double *out);
std::string parse_minimum(const char *ds, const char *text, double *out);
std::string parse_maximum(const char *ds, const char *text, double *out);
/* min < max when both are known. */
std::string check_limits(const char *ds, double min, double max);

/* A real number, 0 <= xff < 1. */
std::string parse_xff(const char *text, double *out);
/* A whole number >= 1; what is "steps", "rows" or "seasonal period". */
std::string parse_count(const char *what, const char *text, unsigned long *out);
/* A real number strictly between 0 and 1; what is "alpha", "beta", "gamma". */
std::string parse_fraction(const char *what, const char *text, double *out);
/* A real number, 0 <= f <= 0.5 (the text after "smoothing-window="). */
std::string parse_smoothing_window(const char *text, double *out);
/* A whole number, 1 to MAX_FAILURES_WINDOW_LEN. */
std::string parse_window_length(const char *text, unsigned long *out);
/* A whole number, 1 to window. */
std::string parse_failure_threshold(const char *text, unsigned long window, unsigned long *out);
/* A whole number. */
std::string parse_archive_index(const char *text, unsigned long *out);

/*
 * The dependency links of the forecasting archives, checked in archive
 * order over the rra_count archives of kov:
 *   HWPREDICT, MHWPREDICT -> a SEASONAL archive that names it back and, when
 *       seasonal_periods is given and its entry is not 0, has that many rows;
 *   SEASONAL -> an HWPREDICT or MHWPREDICT archive that names it back;
 *   DEVSEASONAL -> an HWPREDICT or MHWPREDICT archive whose SEASONAL archive
 *       has as many rows as this one;
 *   DEVPREDICT, FAILURES -> a DEVSEASONAL archive.
 * Returns "" or the problem text, with the failing archive in *bad_rra.
 */
std::string check_archive_links(const kov_t *kov, const unsigned long *seasonal_periods,
                                unsigned long *bad_rra);

/* The length of a file with kov's header and rows, false when it does not
 * fit into off_t. */
bool database_length(const kov_t *kov, unsigned long *out);

/* ---- row times --------------------------------------------------------- */

/*
 * The times of an archive's rows.  A row's time is the end of the interval
 * it consolidates: the row of time t covers (t - interval, t].  The newest
 * row is cur_row; physical rows follow each other in time, wrapping.
 */
struct ArchiveClock {
    unsigned long rows = 0;     /* R */
    unsigned long cur_row = 0;  /* c, reduced modulo R */
    unsigned long interval = 0; /* S = step x pdp_per_row */
    time_t newest = 0;          /* T = L - (L mod S) */
    time_t oldest = 0;          /* O = T - (R - 1) x S */

    /* The physical row of time t, for t a multiple of S with O <= t <= T. */
    unsigned long row_of(time_t t) const;
    /* The physical row of the i-th oldest row, i = 0 .. R - 1. */
    unsigned long ith_oldest(unsigned long i) const { return (cur_row + 1 + i) % rows; }
    /* The time of the i-th oldest row, T - (R - 1 - i) x S: counted back from
     * the newest row, so that the newer rows keep their times when O is held
     * at the lower end of time_t; held there too. */
    time_t time_of_ith_oldest(unsigned long i) const {
        const __int128 t = static_cast<__int128>(newest) -
                           static_cast<__int128>(rows - 1 - i) * static_cast<__int128>(interval);
        const time_t lowest = std::numeric_limits<time_t>::min();
        return t < lowest ? lowest : static_cast<time_t>(t);
    }
};

/* The clock of an archive with the given shape, base interval step and
 * last-update seconds.  A zero step, pdp_per_row or row count (only in a
 * damaged file) is taken as 1; times beyond the range of time_t are held
 * at its ends. */
ArchiveClock archive_clock(unsigned long step, time_t last_update, const rra_def_t &rra,
                           unsigned long cur_row);
/* The clock of archive rra_idx of an open file. */
ArchiveClock archive_clock(const kov_t *kov, unsigned long rra_idx);

} // namespace kov

#endif
