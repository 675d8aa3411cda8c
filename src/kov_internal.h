/*
 * kov_internal.h: C++ helpers shared by the library's sources; not part of
 * the public interface.
 *
 * - owners for descriptors and malloc'ed memory,
 * - the C numeric conventions without touching the process locale,
 * - the process-wide lock of the thread-safe variant.
 */
#ifndef KOV_INTERNAL_H
#define KOV_INTERNAL_H

#include <cstdlib>
#include <locale.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#include <cstring>

#include "kov_format.h"

struct kov_file_t;

namespace kov {

/* The decimal value of the version field, read as atoi would but never
 * beyond the field, whatever a damaged file holds. */
inline int file_version(const stat_head_t *head) {
    char text[sizeof head->version + 1];
    std::memcpy(text, head->version, sizeof head->version);
    text[sizeof head->version] = '\0';
    return std::atoi(text);
}

/* Owner of a malloc'ed block. */
struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T> using malloc_ptr = std::unique_ptr<T, FreeDeleter>;

/* Owner of a file descriptor. */
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        reset(o.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

/* The code of a DS type or CF keyword, or -1; unlike dst_conv and cf_conv
 * these set no message, for callers to whom a miss is not a failure. */
int dst_code(const char *keyword);
int cf_code(const char *keyword);

/* The "C" locale object, made once and never freed. */
locale_t c_locale();

/* Switches the calling thread to the C numeric conventions for its lifetime
 * and puts the previous locale back afterwards. */
class CNumericScope {
  public:
    CNumericScope() : old_(uselocale(c_locale())) {}
    ~CNumericScope() { uselocale(old_); }
    CNumericScope(const CNumericScope &) = delete;
    CNumericScope &operator=(const CNumericScope &) = delete;

  private:
    locale_t old_;
};

/* A name for a temporary file beside `target`: its directory part (up to
 * and including the last "/"), ".kovtmp." and 8 characters from [a-z0-9]
 * drawn with kov_random.  New files are written under such a name and
 * renamed or linked over the target when complete. */
std::string temporary_name_beside(const std::string &target);

/* Writes the `size` bytes at `data` to fd, going on after EINTR and short
 * writes.  False with errno set (ENOSPC when a write takes nothing). */
bool write_all(int fd, const char *data, size_t size);

/* Whether the two names are one file: the same device and inode when both
 * exist, else the same path once links and "." and ".." are resolved. */
bool same_file(const std::string &a, const std::string &b);

/* printf into a std::string (with the caller's locale). */
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* strtod/strtol with the C numeric conventions, whatever the locale. */
double strtod_c(const char *s, char **end);

/* A kov_open flag: the header is read into a copy and rows are read and
 * written with pread/pwrite instead of a mapping (for the operations that
 * touch a few rows: update and fetch).  kov_t then points into the copy,
 * which kov_write does not change. */
inline constexpr unsigned OPEN_PREAD = 1u << 16;

/* kov_open on a descriptor the caller opened and keeps (kov_close does
 * not close it); rdwr is KOV_READONLY or KOV_READWRITE (and maybe
 * OPEN_PREAD) and must match how fd was opened.  *sys_errno, when not null, gets the errno behind a
 * failure of the system, or 0 when the file itself was refused. */
kov_file_t *open_fd(int fd, const char *file_name, kov_t *kov, unsigned rdwr, int *sys_errno);

/* Writes what kov_write kept back on a file opened with OPEN_PREAD: the
 * oldest `runs` runs, by default all.  0, or -1 with errno (what could not
 * be written is dropped). */
int flush_writes(kov_file_t *kov_file, size_t runs = ~size_t{0});

/* kov_lock on a descriptor: 0, or -1 with errno (EAGAIN or EWOULDBLOCK
 * when another writer holds it). */
int lock_fd(int fd);
/* Releases that lock, for a descriptor that stays open. */
int unlock_fd(int fd);

/* Held around code that uses process-wide state which is not thread-safe
 * (getopt_long's scanner).  In libkov it is a lock nobody else takes. */
std::mutex &ops_lock();

} // namespace kov

#endif
