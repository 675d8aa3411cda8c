/*
 * kov_dbwrite.cpp: kov_write_new, the writer of new database files.
 *
 * Steps: a temporary file beside the target is created exclusively (a name
 * planted there, symbolic links included, is never followed); its whole
 * length is reserved with posix_fallocate so that a full file system shows
 * up as an error here; the records and the values are written in file
 * order through a buffer with plain writes (no mapping, so no page of a
 * file that cannot grow is ever touched); the file is synced and closed;
 * then it is published by link (exclusive) or rename (replace), and the
 * directory is synced.  Any failure removes the temporary file and leaves
 * the target as it was; the first message stands.
 */
#include "kov_dbwrite.h"

#include "kov_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kNameAttempts = 100;
constexpr size_t kBufferSize = 1 << 16;

/* Buffered sequential writes to a descriptor. */
class Writer {
  public:
    Writer(int fd, const char *target) : fd_(fd), target_(target) { buf_.reserve(kBufferSize); }

    bool put(const void *data, size_t size) {
        const char *p = static_cast<const char *>(data);
        while (size > 0) {
            size_t room = kBufferSize - buf_.size();
            size_t n = size < room ? size : room;
            buf_.insert(buf_.end(), p, p + n);
            p += n;
            size -= n;
            if (buf_.size() == kBufferSize && !drain()) return false;
        }
        return true;
    }

    bool drain() {
        if (!kov::write_all(fd_, buf_.data(), buf_.size())) {
            kov_set_error("writing '%s': %s", target_, kov_strerror(errno));
            return false;
        }
        buf_.clear();
        return true;
    }

  private:
    int fd_;
    const char *target_;
    std::vector<char> buf_;
};

/* The file's length, false when it cannot be represented. */
bool file_length(const kov_t *kov, unsigned long *out) {
    const unsigned long n = kov->stat_head->ds_count;
    unsigned long rows = 0, bytes = 0;
    for (unsigned long i = 0; i < kov->stat_head->rra_count; ++i)
        if (__builtin_add_overflow(rows, kov->rra_def[i].rows, &rows)) return false;
    if (__builtin_mul_overflow(rows, n, &bytes) ||
        __builtin_mul_overflow(bytes, sizeof(kov_value_t), &bytes) ||
        __builtin_add_overflow(bytes, static_cast<unsigned long>(kov_get_header_size(kov)), &bytes))
        return false;
    if (bytes > static_cast<unsigned long>(std::numeric_limits<off_t>::max())) return false;
    *out = bytes;
    return true;
}

/* Everything from offset 0, in file order. */
bool write_content(Writer &w, const kov_t *kov, const kov::NewFileOptions &options) {
    const unsigned long n = kov->stat_head->ds_count;
    const unsigned long m = kov->stat_head->rra_count;
    if (!w.put(kov->stat_head, sizeof(stat_head_t)) || !w.put(kov->ds_def, n * sizeof(ds_def_t)) ||
        !w.put(kov->rra_def, m * sizeof(rra_def_t)))
        return false;
    if (kov::file_version(kov->stat_head) < 3) {
        if (!w.put(&kov->live_head->last_update, sizeof(time_t))) return false;
    } else if (!w.put(kov->live_head, sizeof(live_head_t))) {
        return false;
    }
    if (!w.put(kov->pdp_prep, n * sizeof(pdp_prep_t)) ||
        !w.put(kov->cdp_prep, m * n * sizeof(cdp_prep_t)) ||
        !w.put(kov->rra_ptr, m * sizeof(rra_ptr_t)))
        return false;

    const kov_value_t unknown = kov_set_to_DNAN();
    std::vector<kov_value_t> row(n, unknown);
    for (unsigned long a = 0; a < m; ++a) {
        for (unsigned long r = 0; r < kov->rra_def[a].rows; ++r) {
            if (options.rows && options.rows(a, r, row.data()) != 0) return false;
            if (!w.put(row.data(), n * sizeof(kov_value_t))) return false;
        }
    }
    return w.drain();
}

/* Gives the finished temporary file the target name. */
bool publish(const std::string &tmp, const char *target, kov::PublishMode mode) {
    if (mode == kov::PublishMode::replace) {
        if (rename(tmp.c_str(), target) != 0) {
            kov_set_error("renaming '%s' to '%s': %s", tmp.c_str(), target, kov_strerror(errno));
            return false;
        }
        return true;
    }
    if (link(tmp.c_str(), target) == 0) {
        unlink(tmp.c_str());
        return true;
    }
    const int err = errno;
    if (err == EEXIST) {
        kov_set_error("'%s' already exists", target);
        return false;
    }
    if (err != EPERM && err != EOPNOTSUPP) {
        kov_set_error("creating '%s': %s", target, kov_strerror(err));
        return false;
    }
    /* No hard links here: the best that remains is a check and a rename. */
    struct stat sb;
    if (lstat(target, &sb) == 0) {
        kov_set_error("'%s' already exists", target);
        return false;
    }
    if (rename(tmp.c_str(), target) != 0) {
        kov_set_error("renaming '%s' to '%s': %s", tmp.c_str(), target, kov_strerror(errno));
        return false;
    }
    return true;
}

/* Syncs the directory that holds `target`, so that its new name is on disk. */
void sync_directory(const std::string &target) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    kov::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) fsync(fd.get()); /* a failure here changes nothing that is on disk */
}

} // namespace

int kov_write_new(const char *target, kov_t *kov, const kov::NewFileOptions &options) {
    unsigned long length = 0;
    if (!file_length(kov, &length)) {
        kov_set_error("database '%s' would be too large", target);
        return -1;
    }
    if (options.select_initial_rows) {
        for (unsigned long a = 0; a < kov->stat_head->rra_count; ++a)
            kov->rra_ptr[a].cur_row =
                kov_select_initial_row(nullptr, static_cast<int>(a), &kov->rra_def[a]);
    }

    std::string tmp;
    kov::UniqueFd fd;
    for (int attempt = 0; attempt < kNameAttempts && !fd; ++attempt) {
        tmp = kov::temporary_name_beside(target);
        fd.reset(open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) {
        /* The temporary name is ours: the user knows the target. */
        kov_set_error("creating '%s': %s", target, kov_strerror(errno));
        return -1;
    }

    auto abandon = [&] {
        fd.reset();
        unlink(tmp.c_str());
        return -1;
    };

    int err = posix_fallocate(fd.get(), 0, static_cast<off_t>(length));
    if (err != 0 && err != EINVAL && err != EOPNOTSUPP) {
        kov_set_error("allocating %llu bytes for '%s': %s", static_cast<unsigned long long>(length),
                      target, kov_strerror(err));
        return abandon();
    }
    Writer writer(fd.get(), target);
    if (!write_content(writer, kov, options)) return abandon();
    if (fsync(fd.get()) != 0) {
        kov_set_error("syncing '%s': %s", target, kov_strerror(errno));
        return abandon();
    }
    if (close(fd.release()) != 0) {
        kov_set_error("closing '%s': %s", target, kov_strerror(errno));
        return abandon();
    }
    if (options.before_publish && options.before_publish() != 0) return abandon();
    if (!publish(tmp, target, options.mode)) return abandon();
    sync_directory(target);
    return 0;
}
