/*
 * kov_update.cpp: the update front end.  It exports kov_update (options,
 * then the caching daemon or the file itself), kov_update_v (the same with
 * a list of the row values written), kov_update_r and _kov_update (one file,
 * a template and a list of update strings).  Here the template is mapped to
 * data sources, each update string is split into its time and values, and
 * the time is read ("N", a number of seconds, a negative offset from now, or
 * a time in the time language after "@").  The arithmetic of each update string is
 * in kov_update/pdp.cpp and kov_update/cdp.cpp.
 */
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "kov.h"
#include "kov_client.h"
#include "kov_engine.h"
#include "kov_internal.h"
#include "kov_ops.h"
#include "kov_update/update_internal.h"

using kov::update::Work;

namespace {

/* ---- the open file ---------------------------------------------------- */

/*
 * Refuses a header whose numbers would make the arithmetic divide by zero
 * or write outside an archive: a step of 0, an archive without rows or
 * with 0 points per row, a row pointer outside its ring.  Also caches the
 * type and CF codes (-1 for a keyword the engine does not know; that is
 * reported when an update string needs it).
 */
int check_header(Work &w, const char *filename) {
    kov_t *kov = w.kov;
    const unsigned long n = kov->stat_head->ds_count;
    const unsigned long m = kov->stat_head->rra_count;
    const unsigned long step = kov->stat_head->step;
    const unsigned long time_max = static_cast<unsigned long>(LLONG_MAX);
    if (step == 0) {
        kov_set_error("'%s' is damaged: its step is 0", filename);
        return -1;
    }
    if (step > time_max) {
        kov_set_error("'%s' is damaged: its step of %lu seconds is beyond any time", filename,
                      step);
        return -1;
    }
    for (unsigned long a = 0; a < m; a++) {
        const rra_def_t &rra = kov->rra_def[a];
        if (rra.rows == 0 || rra.pdp_per_row == 0) {
            kov_set_error("'%s' is damaged: archive %lu has %lu rows of %lu points", filename, a,
                          rra.rows, rra.pdp_per_row);
            return -1;
        }
        unsigned long span;
        if (__builtin_mul_overflow(rra.pdp_per_row, step, &span) || span > time_max) {
            kov_set_error("'%s' is damaged: archive %lu has rows of %lu steps of %lu seconds, "
                          "beyond any time",
                          filename, a, rra.pdp_per_row, step);
            return -1;
        }
        if (kov->rra_ptr[a].cur_row >= rra.rows) {
            kov_set_error(
                "'%s' is damaged: archive %lu has its current row %lu outside its %lu rows",
                filename, a, kov->rra_ptr[a].cur_row, rra.rows);
            return -1;
        }
    }
    /* The keyword fields are read through bounded copies (made with
     * strnlen and memcpy: snprintf cost more than the rest of an update's
     * arithmetic). */
    char text[32];
    static_assert(DST_SIZE < sizeof text && CF_NAM_SIZE < sizeof text);
    auto bounded = [&text](const char *field, size_t size) {
        const size_t len = strnlen(field, size);
        std::memcpy(text, field, len);
        text[len] = '\0';
        return text;
    };
    w.dst.resize(n);
    for (unsigned long d = 0; d < n; d++)
        w.dst[d] = dst_conv(bounded(kov->ds_def[d].ds_type, DST_SIZE));
    w.cf.resize(m);
    for (unsigned long a = 0; a < m; a++)
        w.cf[a] = cf_conv(bounded(kov->rra_def[a].cf_name, CF_NAM_SIZE));
    /* The archives' offsets, which every update string needs. */
    w.rra_start.resize(m);
    unsigned long start = w.file->header_len;
    for (unsigned long a = 0; a < m; a++) {
        w.rra_start[a] = start;
        start += kov->rra_def[a].rows * n * sizeof(kov_value_t);
    }
    /* The conversions' own messages are not failures of this call. */
    kov_clear_error();
    return 0;
}

/* Sizes one working array; false with msg as the message when memory is
 * short. */
template <typename V> bool allocate(V &v, size_t count, const char *msg) {
    try {
        v.assign(count, typename V::value_type{});
        return true;
    } catch (const std::bad_alloc &) {
        kov_set_error("%s", msg);
        return false;
    }
}

/*
 * Maps the names of tmplt ("a:b:c") to data sources: the k-th value of an
 * update string then goes to the k-th named data source.  Any data source
 * may be named, also twice (the later value wins).  0, or -1 with the
 * message set.
 */
int parse_template(Work &w, const char *tmplt) {
    const unsigned long n = w.kov->stat_head->ds_count;
    std::string names;
    try {
        names = tmplt;
    } catch (const std::bad_alloc &) {
        kov_set_error("error copying tmplt '%s'", tmplt);
        return -1;
    }
    w.tmpl_cnt = 1;
    size_t begin = 0;
    while (true) {
        const size_t end = names.find(':', begin);
        const std::string name =
            names.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (w.tmpl_cnt > n) {
            kov_set_error("tmplt contains more DS definitions than KOV");
            return -1;
        }
        const long idx = name.empty() ? -1 : ds_match(w.kov, name.c_str());
        if (idx < 0) {
            kov_set_error("unknown DS name '%s'", name.c_str());
            return -1;
        }
        w.tmpl_idx[w.tmpl_cnt++] = static_cast<unsigned long>(idx) + 1;
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return 0;
}

/* ---- one update string ------------------------------------------------ */

/* The current time of day, seconds and microseconds (0 .. 999999). */
void time_now(long long *sec, long *usec) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = tv.tv_sec;
    *usec = tv.tv_usec;
    if (*usec < 0) {
        *usec += 1000000;
        *sec -= 1;
    }
}

/*
 * Reads the time part of an update string:
 *   after "@"  a time in the time language ("now-5min", "12:00", "end-1h" refused);
 *   "N"        now, with microseconds;
 *   a number   seconds since 1970 (fractions allowed, anything after the
 *              number ignored), or, when negative, an offset from now.
 * Files before version 3 keep no microseconds.  The time must be later than
 * the last update.  0 with *sec and *usec, or -1 with the message set.
 */
int get_time_from_reading(const Work &w, char separator, const char *time_part, long long *sec,
                          long *usec) {
    if (separator == '@') {
        kov_parsed_time_t parsed;
        if (const char *msg = kov_parsetime(time_part, &parsed); msg != nullptr) {
            const std::string text = msg;
            kov_set_error("ds time: %s: %s", time_part, text.c_str());
            return -1;
        }
        if (parsed.type == PT_FROM_START || parsed.type == PT_FROM_END) {
            kov_set_error(
                "specifying time relative to the 'start' or 'end' makes no sense here: %s",
                time_part);
            return -1;
        }
        *sec = static_cast<long long>(mktime(&parsed.tm)) + parsed.offset;
        *usec = 0;
    } else if (std::strcmp(time_part, "N") == 0) {
        time_now(sec, usec);
    } else {
        errno = 0;
        double t = kov::update::read_number(time_part, nullptr);
        if (errno != 0) {
            kov_set_error("converting '%s' to float: %s", time_part, kov_strerror(errno));
            return -1;
        }
        /* Beyond this no time fits the file's seconds. */
        if (!std::isfinite(t) || std::fabs(t) >= 9.2e18) {
            kov_set_error("converting '%s' to float: %s", time_part, kov_strerror(ERANGE));
            return -1;
        }
        if (t < 0) {
            long long now_sec;
            long now_usec;
            time_now(&now_sec, &now_usec);
            t += static_cast<double>(now_sec) + now_usec / 1e6;
        }
        const double whole = std::floor(t);
        *sec = static_cast<long long>(whole);
        *usec = static_cast<long>((t - whole) * 1e6);
    }
    if (w.version < 3) *usec = 0;

    const live_head_t *live = w.kov->live_head;
    if (*sec < live->last_update ||
        (*sec == live->last_update && *usec <= live->last_update_usec)) {
        kov_set_error("illegal attempt to update using time %ld when last update time is %ld "
                      "(minimum one second step)",
                      static_cast<long>(*sec), static_cast<long>(live->last_update));
        return -1;
    }
    return 0;
}

/*
 * Splits input (changed in place) into the time part and the values: the
 * separator is the first "@" if there is one, else the first ":"; the
 * values follow, separated by ":", and go to the data sources of the
 * template in order.  Then reads the time.  0, or -1 with the message.
 */
int parse_ds(Work &w, char *input, long long *sec, long *usec) {
    const unsigned long n = w.kov->stat_head->ds_count;
    w.updvals[0] = input;
    for (unsigned long d = 1; d <= n; d++)
        w.updvals[d] = "U";

    char *sep = std::strchr(input, '@');
    if (sep == nullptr) sep = std::strchr(input, ':');
    if (sep == nullptr) {
        kov_set_error("expected timestamp not found in data source from %s", input);
        return -1;
    }
    const char separator = *sep;
    *sep = '\0';

    /* The text after the separator is always the first value; only a value
     * after a further ":" can be extra.  A file that takes no values thus
     * counts the first one as a wrong number of readings. */
    unsigned long found = 0;
    char *value = sep + 1;
    while (true) {
        if (found > 0 && found + 1 >= w.tmpl_cnt) {
            kov_set_error("found extra data on update argument: %s", value);
            return -1;
        }
        if (++found < w.tmpl_cnt) w.updvals[w.tmpl_idx[found]] = value;
        char *colon = std::strchr(value, ':');
        if (colon == nullptr) break;
        *colon = '\0';
        value = colon + 1;
    }
    if (found != w.tmpl_cnt - 1) {
        kov_set_error("expected %lu data source readings (got %lu) from %s", w.tmpl_cnt - 1, found,
                      input);
        return -1;
    }
    return get_time_from_reading(w, separator, input, sec, usec);
}

/* Applies one update string (changed in place) to the file.  0, or -1 with
 * the message set. */
int process_arg(Work &w, char *arg) {
    using namespace kov::update;
    kov_t *kov = w.kov;
    long long sec;
    long usec;
    if (parse_ds(w, arg, &sec, &usec) != 0) {
        w.refused = true;
        return -1;
    }

    /* Wide: a damaged last-update time may lie anywhere in time_t.  Both
     * shortcuts give the same double: a difference that fits 64 bits
     * converts the same from 64 bits, and equal microseconds add 0. */
    long long whole;
    const double seconds =
        __builtin_sub_overflow(sec, kov->live_head->last_update, &whole)
            ? static_cast<double>(static_cast<__int128>(sec) - kov->live_head->last_update)
            : static_cast<double>(whole);
    const long last_usec = kov->live_head->last_update_usec;
    const double interval =
        usec == last_usec
            ? seconds
            : seconds + (static_cast<double>(usec) - static_cast<double>(last_usec)) / 1e6;
    if (update_pdp_prep(w, interval) != 0) return -1;

    double pre_int, post_int;
    unsigned long proc_pdp_cnt;
    const unsigned long elapsed = calculate_elapsed_steps(kov, sec, usec, interval, &pre_int,
                                                          &post_int, &proc_pdp_cnt, &w.last_place);
    if (elapsed == 0) {
        simple_update(w, interval);
    } else {
        if (process_all_pdp_st(w, interval, pre_int, post_int, elapsed) != 0) return -1;
        if (update_all_cdp_prep(w, elapsed, proc_pdp_cnt) != 0) return -1;
        if (update_aberrant_cdps(w, elapsed) != 0) return -1;
        if (write_to_rras(w, sec) != 0) return -1;
    }

    kov->live_head->last_update = static_cast<time_t>(sec);
    kov->live_head->last_update_usec = usec;
    if (w.version < 3) *kov->legacy_last_up = static_cast<time_t>(sec);
    w.release_coefficients();
    return 0;
}

/* Runs the update strings on the open, locked file.  Leaves the message of
 * the first failure in the context and returns how many strings were
 * applied before it (argc when none failed). */
int update_file(Work &w, const char *filename, const char *tmplt, int argc, const char **argv) {
    const unsigned long n = w.kov->stat_head->ds_count;
    const unsigned long m = w.kov->stat_head->rra_count;
    if (check_header(w, filename) != 0) return 0;

    if (!allocate(w.updvals, n + 1, "allocating updvals pointer array.") ||
        !allocate(w.pdp_temp, n, "allocating pdp_temp.") ||
        !allocate(w.skip_update, m, "allocating skip_update.") ||
        !allocate(w.tmpl_idx, n + 1, "allocating tmpl_idx.") ||
        !allocate(w.rra_step_cnt, m, "allocating rra_step_cnt.") ||
        !allocate(w.phase, m, "allocating phase.") ||
        !allocate(w.row_runs, m, "allocating row_runs.")) {
        w.sys_errno = ENOMEM;
        return 0;
    }
    /* Without a template the values go to the data sources that are not
     * computed, in definition order. */
    w.tmpl_cnt = 1;
    for (unsigned long d = 0; d < n; d++)
        if (w.dst[d] != DST_COMPUTE) w.tmpl_idx[w.tmpl_cnt++] = d + 1;
    if (tmplt != nullptr && parse_template(w, tmplt) != 0) {
        w.refused = true;
        return 0;
    }
    if (!allocate(w.pdp_new, n, "allocating pdp_new.")) {
        w.sys_errno = ENOMEM;
        return 0;
    }

    std::string copy;
    for (int i = 0; i < argc; i++) {
        try {
            if (argv[i] == nullptr) {
                w.refused = true;
                throw std::bad_alloc();
            }
            copy.assign(argv[i]);
        } catch (const std::bad_alloc &) {
            if (!w.refused) w.sys_errno = ENOMEM;
            kov_set_error("failed duplication argv entry");
            return i;
        }
        if (process_arg(w, copy.data()) != 0) {
            const std::string old = kov_get_error();
            kov_set_error("%s: %s", filename, old.c_str());
            return i;
        }
    }
    if (w.schedule_smooth) kov::update::smooth_all_rras(w);
    return argc;
}

/* Collects the operands of an update argument vector and its options
 * ("t": --template, "d": --daemon when daemon_opt).  0, or -1 with the
 * message set. */
int scan_update_args(int argc, char **argv, bool daemon_opt, std::vector<const char *> &operands,
                     const char **tmplt, const char **daemon) {
    static const struct option with_daemon[] = {{"template", required_argument, nullptr, 't'},
                                                {"daemon", required_argument, nullptr, 'd'},
                                                {nullptr, 0, nullptr, 0}};
    static const struct option without_daemon[] = {{"template", required_argument, nullptr, 't'},
                                                   {nullptr, 0, nullptr, 0}};
    return kov::scan_arguments(
        argc, argv, daemon_opt ? "t:d:" : "t:", daemon_opt ? with_daemon : without_daemon,
        &operands, [&](int opt, const char *arg) {
            *(opt == 't' ? tmplt : daemon) = arg;
            return true;
        });
}

/*
 * The running state of a file (live header, PDP and CDP records, row
 * pointers: one contiguous stretch of the header) is changed in a private
 * copy while the update strings are processed and written back at the end
 * with one write.  Changed in place through the mapping, a writer killed
 * in the middle of an update left a half-applied state behind (a reading
 * added to its primary point while the last-update time still named the
 * old one); the next update of the same reading, as a daemon's journal
 * replay sends it, then counted it twice.  Rows written before the kill
 * are harmless: the row pointer in the file has not moved, so the repeated
 * update rewrites the same row with the same value.
 */
class StagedState {
  public:
    StagedState(kov_t &kov, kov_file_t *file) : kov_(kov), file_(file) {
        auto *priv = static_cast<kov_simple_file_t *>(file->priv);
        char *start = kov.legacy_last_up != nullptr ? reinterpret_cast<char *>(kov.legacy_last_up)
                                                    : reinterpret_cast<char *>(kov.live_head);
        offset_ = static_cast<unsigned long>(start - priv->file_start);
        length_ = file->header_len - offset_;
        copy_.resize((length_ + 7) / 8);
        char *buf = reinterpret_cast<char *>(copy_.data());
        std::memcpy(buf, start, length_);
        auto moved = [&](auto *p) {
            return reinterpret_cast<decltype(p)>(buf + (reinterpret_cast<char *>(p) - start));
        };
        saved_ = kov;
        if (kov.legacy_last_up != nullptr)
            kov.legacy_last_up = moved(kov.legacy_last_up);
        else
            kov.live_head = moved(kov.live_head);
        kov.pdp_prep = moved(kov.pdp_prep);
        kov.cdp_prep = moved(kov.cdp_prep);
        kov.rra_ptr = moved(kov.rra_ptr);
    }
    StagedState(const StagedState &) = delete;
    StagedState &operator=(const StagedState &) = delete;

    /* Writes the state back to the file and points the record at the
     * mapping again; a failure to write is reported unless an earlier
     * message stands.  Returns the errno of a failed write, else 0. */
    int commit(const char *filename) {
        assert(kov::holds_lock(file_));
        const int fd = static_cast<kov_simple_file_t *>(file_->priv)->fd;
        int err = 0;
        const char *buf = reinterpret_cast<const char *>(copy_.data());
        size_t done = 0;
        while (done < length_) {
            ssize_t n = pwrite(fd, buf + done, length_ - done, static_cast<off_t>(offset_ + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = n < 0 ? errno : EIO;
                if (!kov_test_error())
                    kov_set_error("writing the state of '%s': %s", filename, kov_strerror(err));
                break;
            }
            done += static_cast<size_t>(n);
        }
        kov_ = saved_; /* a legacy file's heap live header is the same in both */
        return err;
    }

    /* Points the record at the mapping again without writing anything. */
    void discard() { kov_ = saved_; }

  private:
    kov_t &kov_;
    kov_file_t *file_;
    kov_t saved_;
    unsigned long offset_ = 0;
    unsigned long length_ = 0;
    std::vector<unsigned long> copy_;
};

} // namespace

namespace {

/* One update call on fd (owned: closed at the end, else left open and
 * unlocked).  Sets *out and returns 0 or -1 with the message. */
int update_on(int fd, bool owned, const char *filename, const char *tmplt, int argc,
              const char **argv, kov_info_t *summary, kov_update_outcome_t &out) {
    kov::Database db(fd, owned);
    out = {KOV_UPDATE_FAILED, 0, 0};
    if (argc < 1) {
        kov_set_error("Not enough arguments");
        out.sys_errno = EINVAL;
        return -1;
    }
    if (!db.open_locked(filename, KOV_READWRITE | kov::OPEN_PREAD, &out.sys_errno)) return -1;
    kov_t &kov = db.kov();
    kov_file_t *file = db.file();
    const int version = kov::file_version(kov.stat_head);
    try {
        StagedState state(kov, file);
        Work w;
        try {
            w.kov = &kov;
            w.file = file;
            w.version = version;
            w.summary = summary;
            out.applied = update_file(w, filename, tmplt, argc, argv);
        } catch (const std::bad_alloc &) {
            w.sys_errno = ENOMEM;
            kov_set_error("out of memory in update");
        }
        /* The rows go out before the state that counts them; when they
         * cannot, the state stays as it was (rows written so far lie
         * beyond the row pointers, as after a kill). */
        const int rows_err = kov::update::hand_over_rows(w);
        if (rows_err != 0 || kov::flush_writes(file) != 0) {
            const int err = rows_err != 0 ? rows_err : errno;
            kov_set_error("writing kov: %s", kov_strerror(err));
            state.discard();
            out = {KOV_UPDATE_FAILED, 0, err};
        } else if (const int err = state.commit(filename); err != 0) {
            /* Rows may be in the file, but not the state that counts them. */
            out = {KOV_UPDATE_FAILED, 0, err};
        } else if (out.applied == argc && !kov_test_error()) {
            out.status = KOV_UPDATE_DONE;
        } else {
            out.status = w.refused ? KOV_UPDATE_REFUSED : KOV_UPDATE_FAILED;
            out.sys_errno = w.refused ? 0 : w.sys_errno;
        }
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in update");
        out = {KOV_UPDATE_FAILED, 0, ENOMEM};
    }
    /* A written file that fails to close may not hold what was written. */
    if (db.close() != 0 && out.status == KOV_UPDATE_DONE) out = {KOV_UPDATE_FAILED, 0, errno};
    return kov_test_error() ? -1 : 0;
}

/*
 * Opens a file to update.  Its access time is left alone where the system
 * allows (the owner of the file, or a privileged process): the update
 * changes the modification time anyway, and on a file system mounted
 * relatime every read of the header after a write would otherwise also
 * write the access time out, which cost more than the update's row
 * arithmetic.  The first refusal turns the flag off for the process.
 */
int open_for_update(const char *filename) {
#ifdef O_NOATIME
    static std::atomic<bool> noatime{true};
    if (noatime.load(std::memory_order_relaxed)) {
        const int fd = open(filename, O_RDWR | O_CLOEXEC | O_NOATIME);
        if (fd >= 0 || errno != EPERM) return fd;
        noatime.store(false, std::memory_order_relaxed);
    }
#endif
    return open(filename, O_RDWR | O_CLOEXEC);
}

/* The update call on a file name. */
int update_path(const char *filename, const char *tmplt, int argc, const char **argv,
                kov_info_t *summary, kov_update_outcome_t &out) {
    if (argc < 1) return update_on(-1, false, filename, tmplt, argc, argv, summary, out);
    const int fd = open_for_update(filename);
    if (fd < 0) {
        out = {KOV_UPDATE_FAILED, 0, errno};
        kov_set_error("opening '%s': %s", filename, kov_strerror(out.sys_errno));
        return -1;
    }
    return update_on(fd, true, filename, tmplt, argc, argv, summary, out);
}

} // namespace

int _kov_update(const char *filename, const char *tmplt, int argc, const char **argv,
                kov_info_t *pcdp_summary) {
    kov_clear_error();
    kov_update_outcome_t out;
    return update_path(filename, tmplt, argc, argv, pcdp_summary, out);
}

int kov_update_r(const char *filename, const char *tmplt, int argc, const char **argv) {
    return _kov_update(filename, tmplt, argc, argv, nullptr);
}

int kov_update_r_outcome(const char *filename, const char *tmplt, int argc, const char **argv,
                         kov_update_outcome_t *outcome) {
    kov_clear_error();
    kov_update_outcome_t out;
    const int rc = update_path(filename, tmplt, argc, argv, nullptr, out);
    if (outcome != nullptr) *outcome = out;
    return rc;
}

int kov_update_fd(int fd, const char *filename, const char *tmplt, int argc, const char **argv,
                  kov_update_outcome_t *outcome) {
    kov_clear_error();
    kov_update_outcome_t out;
    const int rc = update_on(fd, false, filename, tmplt, argc, argv, nullptr, out);
    if (outcome != nullptr) *outcome = out;
    return rc;
}

int kov_update(int argc, char **argv) {
    kov_clear_error();
    try {
        std::vector<const char *> operands;
        const char *tmplt = nullptr;
        const char *daemon = nullptr;
        if (scan_update_args(argc, argv, true, operands, &tmplt, &daemon) != 0) return -1;
        if (operands.size() < 2) {
            kov_set_error("Not enough arguments");
            return -1;
        }
        const std::string address = daemon != nullptr ? daemon : "";
        const char *addr = daemon != nullptr ? address.c_str() : nullptr;
        const int count = static_cast<int>(operands.size() - 1);

        if (int rc = kovc_connect(addr); rc != 0) return rc;
        if (kovc_is_connected(addr)) {
            if (tmplt != nullptr) {
                kov_set_error("The caching daemon cannot be used together with templates yet.");
                return -1;
            }
            const int rc = kovc_update(operands[0], count, operands.data() + 1);
            if (rc > 0)
                kov_set_error("Failed sending the values to kovcached: %s", kov_strerror(rc));
            return rc;
        }
        return kov_update_r(operands[0], tmplt, count, operands.data() + 1);
    } catch (const std::bad_alloc &) {
        kov_set_error("strdup failed.");
        return -1;
    }
}

kov_info_t *kov_update_v(int argc, char **argv) {
    kov_clear_error();
    try {
        std::vector<const char *> operands;
        const char *tmplt = nullptr;
        const char *unused = nullptr;
        if (scan_update_args(argc, argv, false, operands, &tmplt, &unused) != 0) return nullptr;
        if (std::getenv(ENV_KOVCACHED_ADDRESS) != nullptr) {
            kov_set_error("The \"%s\" environment variable is defined, but \"%s\" cannot work with "
                          "kovcached. Either unset the environment variable or use \"update\" "
                          "instead.",
                          ENV_KOVCACHED_ADDRESS, argc > 0 && argv[0] != nullptr ? argv[0] : "");
            return nullptr;
        }
        if (operands.size() < 2) {
            kov_set_error("Not enough arguments");
            return nullptr;
        }
        kov_infoval_t rc;
        rc.intval = 0;
        char *key = strdup("return_value");
        kov_info_t *first =
            key != nullptr ? kov_info_push(nullptr, key, KOV_INFO_INT, rc) : nullptr;
        if (first == nullptr) {
            std::free(key);
            kov_set_error("out of memory in update");
            return nullptr;
        }
        first->value.intval = _kov_update(operands[0], tmplt, static_cast<int>(operands.size() - 1),
                                          operands.data() + 1, first);
        return first;
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in update");
        return nullptr;
    }
}
