/*
 * kov_dump.cpp: the dump operation, which writes a whole database file as an
 * XML document that restore turns back into the same file.  Nothing is lost
 * on the way: every value is written as the shortest decimal text that reads
 * back as the same double, and every text field is escaped so that any byte
 * survives in a well-formed, ASCII-only document.  A named output is written
 * to a temporary file beside it and renamed over it only when complete.
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kov.h"
#include "kov_internal.h"
#include "kov_ops.h"
#include "kov_rpncalc.h"

namespace {

/* X: "&", "<", ">" as entities, "\" doubled, bytes 0x01-0x1F and 0x7F-0xFF
 * as "\x" and two upper-case hex digits; other bytes as they are. */
std::string xml_escape_text(const std::string &text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

/* V: "NaN", "Inf", "-Inf", else the shortest text that reads back exactly. */
std::string xml_value_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

/* The stored expression of a COMPUTE data source as restore reads it back.
 * Returns false with the message set when the stored form holds something
 * no expression can (a damaged file). */
bool render_cdef(const kov_t *kov, unsigned long ds, std::string *out) {
    rpn_cdefds_t stored;
    std::memcpy(&stored, kov->ds_def[ds].params, sizeof stored);
    const std::string name = kov::field_text(kov->ds_def[ds].ds_name, DS_NAM_SIZE);
    const kov::RpnProblem problem =
        kov::rpn_text(stored, kov->ds_def, kov->stat_head->ds_count, true, out);
    switch (problem.kind) {
    case kov::RpnProblem::none:
        return true;
    case kov::RpnProblem::bad_index:
        kov_set_error("DS '%s': stored expression names data source %d, which does not exist",
                      name.c_str(), problem.detail);
        break;
    case kov::RpnProblem::bad_op:
        kov_set_error("DS '%s': stored expression holds unknown operator code %d", name.c_str(),
                      problem.detail);
        break;
    case kov::RpnProblem::no_end:
        kov_set_error("DS '%s': stored expression has no end", name.c_str());
        break;
    }
    return false;
}

/* Buffered output that remembers the first write error. */
class XmlOut {
  public:
    explicit XmlOut(FILE *f) : f_(f) {}
    void put(const std::string &s) { put(s.data(), s.size()); }
    void put(const char *s) { put(s, std::strlen(s)); }
    void put(const char *s, size_t n) {
        if (err_ == 0 && n > 0 && std::fwrite(s, 1, n, f_) != n) err_ = errno ? errno : EIO;
    }
    /* <name>text</name> at the given level. */
    void element(int level, const char *name, const std::string &text) {
        line_.assign(static_cast<size_t>(level) * 2, ' ');
        line_ += '<';
        line_ += name;
        line_ += '>';
        line_ += text;
        line_ += "</";
        line_ += name;
        line_ += ">\n";
        put(line_);
    }
    void open(int level, const char *name) { tag(level, name, false); }
    void close(int level, const char *name) { tag(level, name, true); }
    /* Flushes and returns the first error number, 0 when all went out. */
    int finish() {
        if (err_ == 0 && std::fflush(f_) != 0) err_ = errno ? errno : EIO;
        if (err_ == 0 && std::ferror(f_)) err_ = EIO;
        return err_;
    }

  private:
    void tag(int level, const char *name, bool closing) {
        line_.assign(static_cast<size_t>(level) * 2, ' ');
        line_ += closing ? "</" : "<";
        line_ += name;
        line_ += ">\n";
        put(line_);
    }
    FILE *f_;
    int err_ = 0;
    std::string line_;
};

std::string count_text(unsigned long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64, static_cast<uint64_t>(v));
    return buf;
}

std::string time_text(time_t t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t));
    return buf;
}

/* The local time of t as "%Y-%m-%d %H:%M:%S %Z", empty when it has none. */
std::string local_time_text(time_t t) {
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return "";
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
    return std::string(buf, n);
}

/* The text of one per-CF field of an archive definition or CDP entry. */
std::string field_text(const kov::CfField &f, const kov_unival_t *slots, const rra_def_t &rra) {
    switch (f.type) {
    case kov::FieldType::value:
        return xml_value_text(slots[f.slot].val);
    case kov::FieldType::count:
        return count_text(slots[f.slot].cnt);
    case kov::FieldType::history:
        break;
    }
    return kov::failure_history_text(slots, rra);
}

void write_params(XmlOut &out, const rra_def_t &rra, int cf, int version) {
    out.open(2, "params");
    for (const kov::CfField &f : kov::archive_params)
        if (f.of(cf, version)) out.element(3, f.name, field_text(f, rra.params, rra));
    out.close(2, "params");
}

void write_cdp_entry(XmlOut &out, const cdp_prep_t &cdp, const rra_def_t &rra, int cf,
                     int version) {
    out.open(3, "ds");
    for (const kov::CfField &f : kov::archive_state)
        if (f.of(cf, version)) out.element(4, f.name, field_text(f, cdp.state, rra));
    out.close(3, "ds");
}

/* The rows of one archive, oldest first, read from the file's descriptor
 * in blocks of whole rows.  A dump touches every row once; rows read
 * through the mapping would stay resident until the file is closed, so the
 * memory of a dump would grow with the size of the file. */
class ArchiveRows {
  public:
    /* `offset`: where the archive's values begin in the file; `N` values a
     * row. */
    ArchiveRows(int fd, unsigned long offset, unsigned long N, const kov::ArchiveClock &clock)
        : fd_(fd), offset_(offset), n_(N), clock_(clock),
          block_rows_(std::max<size_t>(1, block_bytes / std::max<size_t>(1, N * sizeof(double)))),
          buf_(block_rows_ * N) {}

    /* The N values of the i-th oldest row; null when they cannot be read
     * (error() then holds the error number, 0 for a file that ends early). */
    const double *ith_oldest(unsigned long i) {
        const unsigned long r = clock_.ith_oldest(i);
        if (r < first_ || r >= first_ + count_) {
            if (!fill(r)) return nullptr;
        }
        return buf_.data() + (r - first_) * n_;
    }
    int error() const { return error_; }

  private:
    static constexpr size_t block_bytes = 64 * 1024;

    /* Reads the rows from physical row r on, up to a block and at most to
     * the end of the ring. */
    bool fill(unsigned long r) {
        const unsigned long count = std::min<unsigned long>(block_rows_, clock_.rows - r);
        const size_t want = count * n_ * sizeof(double);
        auto *p = reinterpret_cast<char *>(buf_.data());
        size_t done = 0;
        while (done < want) {
            ssize_t got = pread(fd_, p + done, want - done,
                                static_cast<off_t>(offset_ + r * n_ * sizeof(double) + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                error_ = got < 0 ? errno : 0;
                count_ = 0;
                return false;
            }
            done += static_cast<size_t>(got);
        }
        first_ = r;
        count_ = count;
        return true;
    }

    int fd_;
    unsigned long offset_, n_;
    kov::ArchiveClock clock_;
    size_t block_rows_;
    std::vector<double> buf_;
    unsigned long first_ = 0, count_ = 0;
    int error_ = 0;
};

/* Writes the document; returns false with the message set when the file
 * holds something that cannot be written (reading errors included). */
bool write_document(XmlOut &out, kov_file_t *file, const kov_t *kov, const char *filename) {
    const stat_head_t &head = *kov->stat_head;
    const unsigned long N = head.ds_count;
    const int version = kov::file_version(kov->stat_head);
    std::vector<int> types(N), cfs(head.rra_count);
    std::vector<std::string> cdefs(N);
    for (unsigned long d = 0; d < N; ++d) {
        types[d] = dst_conv(kov::field_text(kov->ds_def[d].ds_type, DST_SIZE).c_str());
        if (types[d] < 0) return false;
        if (types[d] == DST_COMPUTE && !render_cdef(kov, d, &cdefs[d])) return false;
    }
    for (unsigned long a = 0; a < head.rra_count; ++a) {
        cfs[a] = cf_conv(kov::field_text(kov->rra_def[a].cf_name, CF_NAM_SIZE).c_str());
        if (cfs[a] < 0) return false;
    }

    out.put("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kov>\n");
    out.element(1, "version", xml_escape_text(kov::field_text(head.version, sizeof head.version)));
    out.element(1, "step", count_text(head.step));
    const time_t last_update = kov->live_head->last_update;
    out.put("  <last_update>" + time_text(last_update) + "</last_update> <!-- " +
            local_time_text(last_update) + " -->\n");
    if (version >= 3)
        out.element(1, "last_update_usec",
                    count_text(static_cast<unsigned long>(kov->live_head->last_update_usec)));

    for (unsigned long d = 0; d < N; ++d) {
        const ds_def_t &ds = kov->ds_def[d];
        const pdp_prep_t &pdp = kov->pdp_prep[d];
        out.open(1, "ds");
        out.element(2, "name", xml_escape_text(kov::field_text(ds.ds_name, DS_NAM_SIZE)));
        out.element(2, "type", xml_escape_text(kov::field_text(ds.ds_type, DST_SIZE)));
        if (types[d] == DST_COMPUTE) {
            out.element(2, "cdef", xml_escape_text(cdefs[d]));
        } else {
            out.element(2, "minimal_heartbeat", count_text(ds.params[DS_HEARTBEAT].cnt));
            out.element(2, "min", xml_value_text(ds.params[DS_MIN].val));
            out.element(2, "max", xml_value_text(ds.params[DS_MAX].val));
        }
        out.element(2, "last_ds", xml_escape_text(kov::field_text(pdp.last_ds, LAST_DS_LEN)));
        out.element(2, "value", xml_value_text(pdp.state[PDP_VALUE].val));
        out.element(2, "unknown_sec", count_text(pdp.state[PDP_UNKNOWN_SEC].cnt));
        out.close(1, "ds");
    }

    const int fd = static_cast<kov_simple_file_t *>(file->priv)->fd;
    unsigned long offset = file->header_len;
    for (unsigned long a = 0; a < head.rra_count; ++a) {
        const rra_def_t &rra = kov->rra_def[a];
        out.open(1, "rra");
        out.element(2, "cf", xml_escape_text(kov::field_text(rra.cf_name, CF_NAM_SIZE)));
        out.element(2, "pdp_per_row", count_text(rra.pdp_per_row));
        out.element(2, "cur_row", count_text(kov->rra_ptr[a].cur_row));
        write_params(out, rra, cfs[a], version);
        out.open(2, "cdp_prep");
        for (unsigned long d = 0; d < N; ++d)
            write_cdp_entry(out, kov->cdp_prep[a * N + d], rra, cfs[a], version);
        out.close(2, "cdp_prep");

        out.open(2, "database");
        const kov::ArchiveClock clock = kov::archive_clock(kov, a);
        ArchiveRows rows(fd, offset, N, clock);
        std::string line;
        for (unsigned long i = 0; i < rra.rows; ++i) {
            const double *row = rows.ith_oldest(i);
            if (row == nullptr) {
                kov_set_error("reading '%s': %s", filename,
                              rows.error() ? kov_strerror(rows.error()) : "unexpected end of file");
                return false;
            }
            const time_t t = clock.time_of_ith_oldest(i);
            line = "      <!-- " + local_time_text(t) + " / " + time_text(t) + " --> <row>";
            for (unsigned long d = 0; d < N; ++d)
                line += "<v>" + xml_value_text(row[d]) + "</v>";
            line += "</row>\n";
            out.put(line);
        }
        out.close(2, "database");
        out.close(1, "rra");
        offset += rra.rows * N * sizeof(double);
    }
    out.put("</kov>\n");
    return true;
}

/* Writes the document of an open database to `outname`, through a temporary
 * file that is renamed over it when complete.  0, or -1 with the message
 * set and no temporary file left. */
int dump_to_file(kov_file_t *file, const kov_t *kov, const char *filename, const char *outname) {
    const int db_fd = static_cast<kov_simple_file_t *>(file->priv)->fd;
    struct stat db_st, out_st;
    if (fstat(db_fd, &db_st) == 0 && stat(outname, &out_st) == 0 && db_st.st_dev == out_st.st_dev &&
        db_st.st_ino == out_st.st_ino) {
        kov_set_error("'%s' is the database being dumped", outname);
        return -1;
    }
    std::string tmp;
    kov::UniqueFd fd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = kov::temporary_name_beside(outname);
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd || errno != EEXIST) break;
    }
    if (!fd) {
        kov_set_error("opening '%s': %s", outname, kov_strerror(errno));
        return -1;
    }
    FILE *f = fdopen(fd.get(), "w");
    if (f == nullptr) {
        kov_set_error("opening '%s': %s", outname, kov_strerror(errno));
        ::unlink(tmp.c_str());
        return -1;
    }
    fd.release();
    XmlOut out(f);
    bool ok = write_document(out, file, kov, filename);
    int err = ok ? out.finish() : 0;
    if (ok && err == 0 && fsync(fileno(f)) != 0) err = errno;
    if (std::fclose(f) != 0 && ok && err == 0) err = errno;
    if (ok && err != 0) {
        kov_set_error("writing XML to '%s': %s", outname, kov_strerror(err));
        ok = false;
    }
    if (ok && std::rename(tmp.c_str(), outname) != 0) {
        kov_set_error("renaming '%s' to '%s': %s", tmp.c_str(), outname, kov_strerror(errno));
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

const char *const usage = "Usage: kovtool dump [--daemon <address>] filename.kov [filename.xml]";

} // namespace

extern "C" int kov_dump_r(const char *filename, const char *outname) {
    kov_clear_error();
    kov::Database db;
    if (!db.open(filename, KOV_READONLY | KOV_COPY)) return -1;
    int rc = 0;
    {
        kov::CNumericScope numeric;
        if (outname == nullptr || std::strcmp(outname, "-") == 0) {
            XmlOut out(stdout);
            if (!write_document(out, db.file(), &db.kov(), filename)) {
                rc = -1;
            } else if (int err = out.finish(); err != 0) {
                kov_set_error("writing XML to standard output: %s", kov_strerror(err));
                rc = -1;
            }
        } else {
            rc = dump_to_file(db.file(), &db.kov(), filename, outname);
        }
    }
    if (db.close() != 0) rc = -1;
    return rc;
}

extern "C" int kov_dump(int argc, char **argv) {
    kov_clear_error();
    kov::DaemonOption daemon;
    std::vector<const char *> operands;
    if (kov::scan_with_daemon(argc, argv, &daemon, &operands) != 0) return -1;
    if (operands.empty() || operands.size() > 2) {
        kov_set_error("%s", usage);
        return -1;
    }
    if (kov::flush_daemon_first(daemon.get(), operands[0]) != 0) return -1;
    return kov_dump_r(operands[0], operands.size() == 2 ? operands[1] : nullptr);
}
