/*
 * kov_resize.cpp: the resize operation (kov_resize): writes "resize.kov" in
 * the current directory, a copy of a database in which one archive has more
 * or fewer rows.  The input is opened read-only and never changed.
 *
 * The resized archive is written oldest row first from physical row 0 and
 * its row pointer set to the last row, so the next update continues at row
 * 0.  Growing puts the new, unknown rows in front of the old ones (they are
 * the oldest of the ring and fill up as history accumulates); shrinking
 * drops the oldest rows.  Every other byte of the header sections and every
 * other archive is copied as it is.
 */
#include "kov.h"
#include "kov_dbwrite.h"
#include "kov_engine.h"
#include "kov_internal.h"
#include "kov_ops.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const kUsage = "Usage: kovtool resize filename rranum GROW|SHRINK rows";
const char *const kTarget = "resize.kov";

/* Heap copies of every header section of the input. */
struct Copy {
    stat_head_t head;
    std::vector<ds_def_t> ds;
    std::vector<rra_def_t> rra;
    live_head_t live{};
    std::vector<pdp_prep_t> pdp;
    std::vector<cdp_prep_t> cdp;
    std::vector<rra_ptr_t> ptr;
    kov_t kov{};

    explicit Copy(const kov_t &in) : head(*in.stat_head) {
        const unsigned long n = head.ds_count;
        const unsigned long m = head.rra_count;
        ds.assign(in.ds_def, in.ds_def + n);
        rra.assign(in.rra_def, in.rra_def + m);
        live = *in.live_head;
        pdp.assign(in.pdp_prep, in.pdp_prep + n);
        cdp.assign(in.cdp_prep, in.cdp_prep + n * m);
        ptr.assign(in.rra_ptr, in.rra_ptr + m);
        kov.stat_head = &head;
        kov.ds_def = ds.data();
        kov.rra_def = rra.data();
        kov.live_head = &live;
        kov.pdp_prep = pdp.data();
        kov.cdp_prep = cdp.data();
        kov.rra_ptr = ptr.data();
    }
};

/* The live header as it is on disk now: seconds and microseconds (versions
 * below 3 have only the seconds).  False with the message set when it cannot
 * be read. */
bool read_live_head(int fd, const kov_t &kov, const char *filename, live_head_t *out) {
    const unsigned long n = kov.stat_head->ds_count;
    const unsigned long m = kov.stat_head->rra_count;
    const off_t offset =
        static_cast<off_t>(sizeof(stat_head_t) + n * sizeof(ds_def_t) + m * sizeof(rra_def_t));
    const size_t size = kov::file_version(kov.stat_head) < 3 ? sizeof(time_t) : sizeof(live_head_t);
    live_head_t live{};
    ssize_t got = pread(fd, &live, size, offset);
    if (got != static_cast<ssize_t>(size)) {
        kov_set_error("reading '%s': %s", filename,
                      got < 0 ? kov_strerror(errno) : "unexpected end of file");
        return false;
    }
    *out = live;
    return true;
}

struct Request {
    const char *filename;
    unsigned long rra_idx;
    bool grow;
    unsigned long rows;
    const char *target = kTarget;
};

/* Keeps writers out while the copy is made: a read lock over the whole file
 * conflicts with the write lock that every writer takes, so resize fails at
 * once while a writer holds the file, and writers fail at once until the
 * copy is published.  Taken on a descriptor of its own, before the header
 * is read.  False with the message set. */
bool lock_out_writers(const char *filename, kov::UniqueFd *fd) {
    fd->reset(::open(filename, O_RDONLY | O_CLOEXEC));
    if (fd->get() < 0) return true; /* kov_open reports it */
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    /* A failed F_SETLK leaves the request as it was, so the classic lock of
     * a system without descriptor locks is asked with the same one. */
#ifdef F_OFD_SETLK
    if (fcntl(fd->get(), F_OFD_SETLK, &lock) == 0) return true;
    if (errno == EINVAL && fcntl(fd->get(), F_SETLK, &lock) == 0) return true;
#else
    if (fcntl(fd->get(), F_SETLK, &lock) == 0) return true;
#endif
    kov_set_error("could not lock KOV");
    return false;
}

int resize_file(const Request &req) {
    kov::UniqueFd lock_fd;
    if (!lock_out_writers(req.filename, &lock_fd)) return -1;
    kov::Database db;
    if (!db.open(req.filename, KOV_READONLY | KOV_COPY)) return -1;
    kov_t &kov = db.kov();
    kov_file_t *file = db.file();
    const int fd = db.fd();

    auto run = [&]() -> int {
        const unsigned long n = kov.stat_head->ds_count;
        const unsigned long m = kov.stat_head->rra_count;
        const unsigned long a = req.rra_idx;
        if (a >= m) {
            kov_set_error("archive number %lu out of range: '%s' has %lu archives", a, req.filename,
                          m);
            return -1;
        }
        const std::string cf = kov::field_text(kov.rra_def[a].cf_name, CF_NAM_SIZE);
        const int cf_code = kov::cf_code(cf.c_str());
        /* Their rows are one cycle: other counts would move every coefficient
         * to another position of the season. */
        if (cf_code == CF_SEASONAL || cf_code == CF_DEVSEASONAL) {
            kov_set_error("cannot resize archive %lu: the rows of a %s archive are one seasonal "
                          "cycle",
                          a, cf.c_str());
            return -1;
        }
        const unsigned long old_rows = kov.rra_def[a].rows;
        unsigned long new_rows = 0;
        if (req.grow) {
            if (__builtin_add_overflow(old_rows, req.rows, &new_rows)) {
                kov_set_error("database '%s' would be too large", req.target);
                return -1;
            }
        } else {
            if (req.rows >= old_rows) {
                kov_set_error("cannot shrink archive %lu by %lu rows: it has only %lu", a, req.rows,
                              old_rows);
                return -1;
            }
            new_rows = old_rows - req.rows;
        }

        if (kov::same_file(req.filename, req.target)) {
            kov_set_error("'%s' is resize.kov itself; rename it first", req.filename);
            return -1;
        }

        live_head_t before;
        if (!read_live_head(fd, kov, req.filename, &before)) return -1;

        Copy out(kov);
        out.live = before;
        out.rra[a].rows = new_rows;
        out.ptr[a].cur_row = new_rows - 1;
        unsigned long length;
        if (!kov::database_length(&out.kov, &length)) {
            kov_set_error("database '%s' would be too large", req.target);
            return -1;
        }

        /* The first value of each input archive, counted in rows of N. */
        std::vector<unsigned long> first_row(m, 0);
        for (unsigned long i = 1; i < m; ++i)
            first_row[i] = first_row[i - 1] + kov.rra_def[i - 1].rows;
        const unsigned long cur = old_rows == 0 ? 0 : kov.rra_ptr[a].cur_row % old_rows;
        const kov_value_t unknown = kov_set_to_DNAN();
        const size_t row_bytes = n * sizeof(kov_value_t);

        kov::NewFileOptions options;
        options.mode = kov::PublishMode::replace;
        options.rows = [&](unsigned long r, unsigned long row, kov_value_t *values) -> int {
            unsigned long source = row;
            if (r == a) {
                /* Physical row j of the new archive holds its j-th oldest row. */
                unsigned long oldest_index;
                if (req.grow) {
                    if (row < req.rows) {
                        for (unsigned long d = 0; d < n; ++d)
                            values[d] = unknown;
                        return 0;
                    }
                    oldest_index = row - req.rows;
                } else {
                    oldest_index = row + req.rows;
                }
                source = (cur + 1 + oldest_index) % old_rows;
            }
            const unsigned long offset = file->header_len + (first_row[r] + source) * row_bytes;
            if (kov_seek(file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
                kov_read(file, values, row_bytes) != static_cast<ssize_t>(row_bytes)) {
                if (!kov_test_error())
                    kov_set_error("reading '%s': unexpected end of file", req.filename);
                return -1;
            }
            return 0;
        };
        options.before_publish = [&]() -> int {
            live_head_t after;
            if (!read_live_head(fd, kov, req.filename, &after)) return -1;
            if (after.last_update != before.last_update ||
                after.last_update_usec != before.last_update_usec) {
                kov_set_error("'%s' was updated while it was being copied; run resize again",
                              req.filename);
                return -1;
            }
            return 0;
        };
        return kov_write_new(req.target, &out.kov, options);
    };

    int result;
    try {
        result = run();
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in resize");
        result = -1;
    }
    if (db.close() != 0) result = -1;
    return result;
}

} // namespace

int kov_resize_into(const char *filename, unsigned long rra_idx, int grow, unsigned long rows,
                    const char *target) {
    kov_clear_error();
    Request req{filename, rra_idx, grow != 0, rows, target};
    return resize_file(req);
}

int kov_resize(int argc, char **argv) {
    static const struct option long_options[] = {{nullptr, 0, nullptr, 0}};
    kov_clear_error();
    std::vector<const char *> operands;
    try {
        if (kov::scan_arguments(argc, argv, "", long_options, &operands) != 0) return -1;
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in resize");
        return -1;
    }
    if (operands.size() != 4) {
        kov_set_error("%s", kUsage);
        return -1;
    }
    Request req{operands[0], 0, false, 0};
    if (!kov::parse_whole(operands[1], &req.rra_idx)) {
        kov_set_error("invalid archive number '%s'", operands[1]);
        return -1;
    }
    const std::string mode = operands[2];
    if (mode != "GROW" && mode != "SHRINK") {
        kov_set_error("invalid resize mode '%s': use GROW or SHRINK", operands[2]);
        return -1;
    }
    req.grow = mode == "GROW";
    if (!kov::parse_whole(operands[3], &req.rows) || req.rows < 1) {
        kov_set_error("invalid number of rows '%s'", operands[3]);
        return -1;
    }
    if (strncmp(req.filename, "cluster:", 8) == 0)
        /* A cluster file is resized on every replica, through the log. */
        return kov::gateway_request("resize", req.filename + 8,
                                    {operands[1], operands[2], operands[3]});
    if (kov::flush_daemon_first(nullptr, req.filename) != 0) return -1;
    return resize_file(req);
}
