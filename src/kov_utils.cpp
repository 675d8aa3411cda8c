/*
 * kov_utils.cpp: small helpers shared by the engine, the daemon and the
 * front ends: the process-wide random source, growable string arrays,
 * recursive directory creation, allocate-and-format, and the C numeric
 * conventions for parsing.
 */
#include "kov.h"
#include "kov_internal.h"

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <libgen.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

/* Seeds random() once per process from the time and the process id. */
long kov_random(void) {
    // The once-flag makes concurrent first callers wait until srandom has run, so no caller draws
    // from the generator before it is seeded.
    static std::once_flag seeded;
    std::call_once(seeded, [] {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        srandom(static_cast<unsigned>((tv.tv_sec + getpid()) % 4294967296L));
    });
    return random();
}

/* Appends src to the array; on failure everything stays as it was. */
int kov_add_ptr(char ***dest, size_t *dest_size, char *src) {
    assert(dest != nullptr);
    assert(dest_size != nullptr);
    // The result goes to a separate pointer because a failed realloc leaves the old block valid,
    // and *dest must still point to it. A null *dest with size 0 starts a new array.
    auto grown = static_cast<char **>(std::realloc(*dest, sizeof(char *) * (*dest_size + 1)));
    if (grown == nullptr) return 0;
    // The pointer itself is stored, not a copy of the text, so kov_free_ptrs will later free it;
    // it must come from malloc.
    grown[*dest_size] = src;
    *dest = grown;
    ++*dest_size;
    return 1;
}

int kov_add_strdup(char ***dest, size_t *dest_size, const char *src) {
    assert(dest != nullptr);
    assert(src != nullptr);
    char *copy = strdup(src);
    if (copy == nullptr) return 0;
    // The array takes over the copy only when the append succeeds; otherwise it still belongs to
    // this function.
    if (!kov_add_ptr(dest, dest_size, copy)) {
        std::free(copy);
        return 0;
    }
    return 1;
}

void kov_free_ptrs(char ***src, size_t *cnt) {
    assert(src != nullptr);
    if (*src == nullptr) return;
    // Counting down leaves *cnt at 0 when the array is gone, so the pair can be filled again by
    // kov_add_ptr.
    while (*cnt > 0) {
        --*cnt;
        std::free((*src)[*cnt]);
    }
    std::free(*src);
    *src = nullptr;
}

/* Creates pathname and its missing parents, top down.  The recursion ends at
 * the first ancestor that exists. */
int kov_mkdir_p(const char *pathname, mode_t mode) {
    if (pathname == nullptr || pathname[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    struct stat sb;
    if (stat(pathname, &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) return 0;
        errno = ENOTDIR;
        return -1;
    }
    // Only a missing path is worth creating. Other failures, such as a denied search, go back with
    // the errno of stat.
    if (errno != ENOENT) return -1;

    // dirname may write into its argument, so it gets a copy. For "a/b/c" the calls go up through
    // "a/b" and "a", then to "." if "a" is missing too.
    kov::malloc_ptr<char> copy(strdup(pathname));
    if (!copy) return -1;
    if (kov_mkdir_p(dirname(copy.get()), mode) != 0) return -1;
    copy.reset();
    return mkdir(pathname, mode) == 0 ? 0 : -1;
}

char *sprintf_alloc(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *result = nullptr;
    // vasprintf allocates the text, which the caller must free. After a failure the pointer is not
    // to be relied on, hence the explicit null.
    int len = vasprintf(&result, fmt, ap);
    va_end(ap);
    if (len < 0) {
        kov_set_error("vasprintf failed.");
        return nullptr;
    }
    return result;
}

locale_t kov::c_locale() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

double kov::strtod_c(const char *s, char **end) {
    return strtod_l(s, end, c_locale());
}

std::string kov::vformat(const char *fmt, va_list ap) {
    va_list again;
    // The first vsnprintf uses up ap, so the second pass needs its own copy.
    va_copy(again, ap);
    char buf[512];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    // n leaves out the terminating NUL: 511 characters still fit the buffer, 512 take the second
    // pass.
    if (n < 0 || static_cast<size_t>(n) < sizeof buf) {
        va_end(again);
        return n < 0 ? std::string(fmt) : std::string(buf, static_cast<size_t>(n));
    }
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, again);
    va_end(again);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string kov::format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = vformat(fmt, ap);
    va_end(ap);
    return out;
}

std::string kov::temporary_name_beside(const std::string &target) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Keeping the directory part puts the name in the target's own directory: "/a/b.kov" gives
    // "/a/.kovtmp." and eight characters.
    const size_t slash = target.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    name += ".kovtmp.";
    for (int i = 0; i < 8; ++i)
        name += alphabet[static_cast<unsigned long>(kov_random()) % (sizeof alphabet - 1)];
    return name;
}

bool kov::write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        // An interrupted write has transferred nothing and is repeated; a short one advances data
        // and continues with the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool kov::same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    // When both exist, device and inode decide, so hard and symbolic links to one file count as
    // the same.
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    // If either cannot be examined, the paths are compared instead: the existing leading part is
    // resolved, the remainder only normalised. An error here counts as different.
    const std::filesystem::path pa = std::filesystem::weakly_canonical(a, ea);
    const std::filesystem::path pb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && pa == pb;
}
