/*
 * kov_internal.h: C++ helpers shared by the library's sources; not part of
 * the public interface.
 *
 * - owners for descriptors and malloc'ed memory, and for an open database,
 * - the C numeric conventions without touching the process locale,
 * - the process-wide lock of the thread-safe variant.
 */
#ifndef KOV_INTERNAL_H
#define KOV_INTERNAL_H

#include <cassert>
#include <cstdarg>
#include <cstdlib>
#include <locale.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#include <cstring>

#include "kov.h"
#include "kov_format.h"
#include "kov_format_tables.h" /* keyword lookups, the per-CF fields */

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
/* The same with a va_list, which it leaves for the caller to end. */
std::string vformat(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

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

/* A kov_open flag for open_fd: the caller holds the update lock on fd. */
inline constexpr unsigned OPEN_LOCKED = 1u << 17;

/* Whether the file was locked by kov_lock or opened with OPEN_LOCKED. */
bool holds_lock(const kov_file_t *kov_file);

/*
 * The owner of an open database: the record, the open file and, for a
 * writer, the update lock.  Every operation opens its file through one and
 * ends with close(), which undoes the open in the one order that is safe:
 * the file is closed first (pending writes go out, the mapping goes), then
 * the update lock on a borrowed descriptor is released, then an owned
 * descriptor is closed, and last the record is freed and cleared.  A failed
 * close of any of them fails the operation, with its message unless an
 * earlier one stands.  The destructor closes what close() was not called
 * for.
 *
 *     kov::Database db;
 *     if (!db.open(filename, KOV_READONLY)) return -1;
 *     ... db->stat_head, db.file() ...
 *     return db.close() == 0 ? result : -1;
 */
class Database {
  public:
    Database() { kov_init(&kov_); }
    /* For open_locked: a descriptor the caller opened read-write; when
     * `owned` close() closes it, else it stays open and unlocked. */
    Database(int fd, bool owned) : Database() {
        fd_ = fd;
        owned_ = owned;
    }
    ~Database() { close(); }
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    /* kov_open: false with the message set. */
    bool open(const char *path, unsigned flags);
    /* Takes the update lock on the descriptor given at construction
     * ("could not lock KOV" when another writer holds it), then reads the
     * header (flags as for open_fd).  False with the message set and
     * *sys_errno as open_fd sets it (the lock's errno for a held lock). */
    bool open_locked(const char *path, unsigned flags, int *sys_errno);
    /* kov_lock on the open file: false when another writer holds it. */
    bool lock();
    /* 0, or -1 with errno and (unless an earlier one stands) the message. */
    int close();

    kov_t &kov() { return kov_; }
    kov_t *operator->() { return &kov_; }
    kov_file_t *file() const { return file_; }
    /* The descriptor of the open file. */
    int fd() const;

  private:
    kov_t kov_;
    kov_file_t *file_ = nullptr;
    int fd_ = -1;          /* the descriptor given at construction */
    bool owned_ = false;   /* fd_ is closed by close() */
    bool fd_lock_ = false; /* open_locked took the lock on fd_ */
};

/* Held around code that uses process-wide state which is not thread-safe
 * (getopt_long's scanner).  In libkov it is a lock nobody else takes. */
std::mutex &ops_lock();

} // namespace kov

#endif
