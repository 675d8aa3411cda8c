/*
 * files.cpp: canonical names, the base-directory check, opening a file
 * beneath the base directory, and the check of readings against a file's
 * header.
 */
#include "files.h"

#include "path_parts.h"
#include "settings.h"

#include "kov.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovd {

namespace {

/* The base directory, opened once under -B; -1 otherwise. */
int base_fd = -1;

/* The path below the base directory of a canonical path that lies there. */
std::string relative_to_base(const std::string &canonical) {
    return canonical.substr(config_base_dir.size() + 1);
}

/* Walks the relative path one component at a time from the base directory,
 * refusing every symbolic link: what openat2 with RESOLVE_BENEATH and
 * RESOLVE_NO_SYMLINKS does, for kernels without it.  The relative path is
 * canonical, so it holds no "." or ".." component. */
int open_walking(const std::string &relative, int last_flags) {
    if (!plain_relative_path(relative)) {
        errno = EXDEV;
        return -1;
    }
    const std::vector<std::string> parts = path_parts(relative);
    int dir = dup(base_fd);
    if (dir < 0) return -1;
    for (size_t i = 0;; ++i) {
        const std::string &part = parts[i];
        const bool last = i + 1 == parts.size();
        const int flags = last ? last_flags | O_NOFOLLOW | O_CLOEXEC
                               : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(dir, part.c_str(), flags);
        int err = errno;
        close(dir);
        if (next < 0) {
            errno = err;
            return -1;
        }
        if (last) return next;
        dir = next;
    }
}

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/* Whether the value text is taken by a data source of the type: "U" (any
 * text starting with it, as the write reads it) or a number of the kind
 * the type needs. */
bool value_fits(const char *value, size_t len, int dst) {
    if (len > 0 && value[0] == 'U') return true;
    if (len == 0) return false;
    const std::string text(value, len);
    if (dst == DST_COUNTER || dst == DST_DERIVE) {
        size_t i = dst == DST_DERIVE && text[0] == '-' ? 1 : 0;
        if (i == text.size()) return false;
        for (; i < text.size(); ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        return true;
    }
    /* The daemon never changes its locale, so strtod reads the C form. */
    char *end = nullptr;
    errno = 0;
    strtod(text.c_str(), &end);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

const char *kind_of(int dst) {
    switch (dst) {
    case DST_COUNTER:
        return "an unsigned integer";
    case DST_DERIVE:
        return "an integer";
    default:
        return "a number";
    }
}

} // namespace

int canonical_path(const std::string &name, std::string *canonical, struct stat *st) {
    /* One walk of the path by the kernel; the name it arrived at is the
     * canonical one.  Where /proc is missing, realpath walks it again. */
    const int fd = open(name.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return errno != 0 ? errno : ENOENT;
    struct stat local;
    if (st == nullptr) st = &local;
    if (fstat(fd, st) != 0) {
        const int err = errno;
        close(fd);
        return err;
    }
    char link[64], target[PATH_MAX + 1];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(link, target, PATH_MAX);
    close(fd);
    if (len > 0 && len < PATH_MAX && target[0] == '/') {
        canonical->assign(target, static_cast<size_t>(len));
        return 0;
    }
    char *real = realpath(name.c_str(), nullptr);
    if (real == nullptr) return errno != 0 ? errno : ENOENT;
    *canonical = real;
    std::free(real);
    return 0;
}

std::string lexical_path(const std::string &name) {
    std::vector<std::string> parts;
    for (const std::string &part : path_parts(name)) {
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    }
    std::string out = name.empty() || name[0] != '/' ? "" : "/";
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i > 0 ? "/" : "") + parts[i];
    return out;
}

bool below_base(const std::string &canonical) {
    const size_t blen = config_base_dir.size();
    return canonical.size() >= blen + 2 && canonical.compare(0, blen, config_base_dir) == 0 &&
           canonical[blen] == '/';
}

bool open_base_dir() {
    if (!config_write_base_only || config_base_dir.empty() || base_fd >= 0) return true;
    base_fd = open(config_base_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return base_fd >= 0;
}

namespace {

/* Opens a canonical path with the flags: under -B beneath the base
 * directory without following any link. */
int open_checked(const std::string &canonical, int flags) {
    if (base_fd < 0) return open(canonical.c_str(), flags | O_CLOEXEC);
    if (!below_base(canonical)) {
        errno = EACCES;
        return -1;
    }
    const std::string relative = relative_to_base(canonical);
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = syscall(SYS_openat2, base_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -1;
    return open_walking(relative, flags);
}

} // namespace

int open_for_write(const std::string &canonical) {
    return open_checked(canonical, O_RDWR);
}

bool layout_stale(const struct stat &st, const file_layout_t &layout) {
    return st.st_dev != layout.dev || st.st_ino != layout.ino || st.st_size != layout.size ||
           !same_time(st.st_ctim, layout.ctime);
}

int read_layout(const std::string &canonical, file_layout_t *layout) {
    /* The header is read through a descriptor opened as the write opens
     * the file, so that a link swapped in cannot show another file's. */
    const int fd = open_checked(canonical, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        kov_set_error("%s: %s", canonical.c_str(), kov_strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const bool have_proc = access(self, F_OK) == 0;
    kov_t kov;
    kov_init(&kov);
    kov_file_t *file = kov_open(have_proc ? self : canonical.c_str(), &kov, KOV_READONLY);
    close(fd);
    if (file == nullptr) {
        /* The message names the file, not the descriptor's path. */
        std::string msg = kov_get_error();
        for (size_t p; have_proc && (p = msg.find(self)) != std::string::npos;)
            msg.replace(p, strlen(self), canonical);
        kov_set_error("%s", msg.c_str());
        return -1;
    }
    file_layout_t out;
    for (unsigned long d = 0; d < kov.stat_head->ds_count; ++d) {
        /* The keyword field need not end in a NUL. */
        const std::string type(kov.ds_def[d].ds_type,
                               strnlen(kov.ds_def[d].ds_type, sizeof kov.ds_def[d].ds_type));
        const int dst = dst_conv(type.c_str());
        if (dst != DST_COMPUTE) out.value_types.push_back(dst);
    }
    out.last_update = kov.live_head->last_update;
    kov_close(file);
    kov_free(&kov);
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.size = st.st_size;
    out.ctime = st.st_ctim;
    *layout = std::move(out);
    return 0;
}

std::string check_reading(const std::string &file, const char *reading, const file_layout_t &layout,
                          int64_t last_stamp, int64_t *stamp) {
    char buf[4096];
    const char *p = reading;
    if (*p == '+' || *p == '-') ++p;
    const char *digits = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    errno = 0;
    const long long t = strtoll(reading, nullptr, 10);
    if (p == digits || *p != ':' || errno == ERANGE) {
        snprintf(buf, sizeof buf, "Cannot find timestamp in '%s'!\n", reading);
        return buf;
    }
    if (t <= last_stamp) {
        snprintf(buf, sizeof buf,
                 "illegal attempt to update using time %lld when last update time is %lld "
                 "(minimum one second step)\n",
                 t, static_cast<long long>(last_stamp));
        return buf;
    }
    /* The values follow the time, separated by colons. */
    size_t count = 0;
    const char *value = p + 1;
    for (;;) {
        const char *colon = strchr(value, ':');
        const size_t len = colon != nullptr ? static_cast<size_t>(colon - value) : strlen(value);
        if (count < layout.value_types.size() &&
            !value_fits(value, len, layout.value_types[count])) {
            snprintf(buf, sizeof buf, "%s: value '%.*s' of '%s' is neither %s nor U\n",
                     file.c_str(), static_cast<int>(len), value, reading,
                     kind_of(layout.value_types[count]));
            return buf;
        }
        ++count;
        if (colon == nullptr) break;
        value = colon + 1;
    }
    if (count != layout.value_types.size()) {
        snprintf(buf, sizeof buf, "%s: expected %zu value(s) (got %zu) in '%s'\n", file.c_str(),
                 layout.value_types.size(), count, reading);
        return buf;
    }
    *stamp = t;
    return "";
}

} // namespace kovd
