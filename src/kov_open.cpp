/*
 * kov_open.cpp: the file access layer.  A database file is mapped whole; the
 * members of kov_t point into the mapping, so the update engine changes the
 * file by assigning to header records, and rows go through a file-like
 * cursor (kov_seek/kov_read/kov_write).  Also the paging hints and the
 * update lock.
 *
 * The header is checked before the sections behind it are mapped into the
 * record: cookie, float cookie, version, then each section's end against
 * the file length, then the length of the values.
 */
#include "kov.h"
#include "kov_internal.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

kov_simple_file_t *simple(kov_file_t *f) {
    return static_cast<kov_simple_file_t *>(f->priv);
}

unsigned long page_start(unsigned long off, long page) {
    return off - off % static_cast<unsigned long>(page);
}

void advise(void *addr, size_t len, int advice) {
    if (len > 0) madvise(addr, len, advice);
}

/* Will-need hints for the header sections, each section's pages advised
 * once.  The first page is left out: the static header has been read from
 * it by then, and the sections of a small header all lie on it. */
struct WillNeed {
    char *start;
    long page;
    unsigned long advised_end; /* pages below this offset are advised */

    void section(unsigned long off, unsigned long len) {
        unsigned long from = std::max(page_start(off, page), advised_end);
        unsigned long to = off + len;
        if (to <= from) return;
        advise(start + from, to - from, MADV_WILLNEED);
        advised_end = page_start(to + page - 1, page);
    }
};

unsigned long total_rows(const kov_t *kov) {
    unsigned long rows = 0;
    for (unsigned long i = 0; i < kov->stat_head->rra_count; i++)
        rows += kov->rra_def[i].rows;
    return rows;
}

/* Points the kov_t members into the mapping (or the copy of the header
 * read in, which gets no paging hints), section by section.  Returns the
 * header length, or 0 with the message set. */
unsigned long load_header(const char *path, kov_t *kov, char *start, unsigned long file_len,
                          long page, bool mapped) {
    /* Hints for pages already advised are never given: past the end. */
    WillNeed willneed{start, page, mapped ? static_cast<unsigned long>(page) : ~0UL};
    unsigned long off = 0;
    auto section = [&](unsigned long len, const char *what) -> char * {
        if (off + len > file_len) {
            kov_set_error("reached EOF while loading header %s", what);
            return nullptr;
        }
        char *p = start + off;
        off += len;
        return p;
    };

    kov->stat_head =
        reinterpret_cast<stat_head_t *>(section(sizeof(stat_head_t), "kov->stat_head"));
    if (kov->stat_head == nullptr) return 0;
    if (std::memcmp(kov->stat_head->cookie, KOV_COOKIE, 4) != 0) {
        kov_set_error("'%s' is not an KOV file", path);
        return 0;
    }
    if (kov->stat_head->float_cookie != KOV_FLOAT_COOKIE) {
        kov_set_error("This KOV was created on another architecture");
        return 0;
    }
    const int version = kov::file_version(kov->stat_head);
    if (version > KOV_MAX_VERSION) {
        char text[sizeof kov->stat_head->version + 1];
        std::memcpy(text, kov->stat_head->version, sizeof kov->stat_head->version);
        text[sizeof kov->stat_head->version] = '\0';
        kov_set_error("can't handle KOV file version %s", text);
        return 0;
    }
    /* No file is made without a data source and an archive; every
     * operation would read past its records or write an empty file. */
    if (kov->stat_head->ds_count == 0 || kov->stat_head->rra_count == 0) {
        kov_set_error("'%s' is damaged: it has no %s", path,
                      kov->stat_head->ds_count == 0 ? "data sources" : "archives");
        return 0;
    }

    const unsigned long n = kov->stat_head->ds_count;
    const unsigned long m = kov->stat_head->rra_count;
    /* Counts so large that a section length overflows cannot fit the file. */
    const unsigned long limit = file_len / 8 + 1;
    const unsigned long ds_len = n < limit ? n * sizeof(ds_def_t) : file_len + 1;
    const unsigned long rra_len = m < limit ? m * sizeof(rra_def_t) : file_len + 1;

    willneed.section(off, ds_len);
    kov->ds_def = reinterpret_cast<ds_def_t *>(section(ds_len, "kov->ds_def"));
    if (kov->ds_def == nullptr) return 0;
    willneed.section(off, rra_len);
    kov->rra_def = reinterpret_cast<rra_def_t *>(section(rra_len, "kov->rra_def"));
    if (kov->rra_def == nullptr) return 0;

    if (version < 3) {
        willneed.section(off, sizeof(time_t));
        auto *heap = static_cast<live_head_t *>(std::malloc(sizeof(live_head_t)));
        if (heap == nullptr) {
            kov_set_error("live_head_t malloc");
            return 0;
        }
        kov->live_head = heap;
        kov->legacy_last_up =
            reinterpret_cast<time_t *>(section(sizeof(time_t), "kov->legacy_last_up"));
        if (kov->legacy_last_up == nullptr) {
            std::free(heap);
            kov->live_head = nullptr;
            return 0;
        }
        heap->last_update = *kov->legacy_last_up;
        heap->last_update_usec = 0;
    } else {
        willneed.section(off, sizeof(live_head_t));
        kov->live_head =
            reinterpret_cast<live_head_t *>(section(sizeof(live_head_t), "kov->live_head"));
        if (kov->live_head == nullptr) return 0;
    }

    kov->pdp_prep =
        reinterpret_cast<pdp_prep_t *>(section(n * sizeof(pdp_prep_t), "kov->pdp_prep"));
    if (kov->pdp_prep == nullptr) return 0;
    /* n and m are below limit here, but their product may not be. */
    const unsigned long cdp_len = (n == 0 || m <= file_len / (n * sizeof(cdp_prep_t)))
                                      ? m * n * sizeof(cdp_prep_t)
                                      : file_len + 1;
    kov->cdp_prep = reinterpret_cast<cdp_prep_t *>(section(cdp_len, "kov->cdp_prep"));
    if (kov->cdp_prep == nullptr) return 0;
    kov->rra_ptr = reinterpret_cast<rra_ptr_t *>(section(m * sizeof(rra_ptr_t), "kov->rra_ptr"));
    if (kov->rra_ptr == nullptr) return 0;
    return off;
}

/* The length the header says the file must have, or 0 when it cannot be
 * represented (which no file can satisfy). */
unsigned long expected_length(const kov_t *kov, unsigned long header_len) {
    unsigned long rows = 0;
    for (unsigned long i = 0; i < kov->stat_head->rra_count; i++) {
        if (__builtin_add_overflow(rows, kov->rra_def[i].rows, &rows)) return 0;
    }
    unsigned long values;
    if (__builtin_mul_overflow(rows, kov->stat_head->ds_count, &values)) return 0;
    if (__builtin_mul_overflow(values, sizeof(kov_value_t), &values)) return 0;
    unsigned long total;
    if (__builtin_add_overflow(values, header_len, &total)) return 0;
    return total;
}

} // namespace

namespace {

/* What kov_open keeps behind kov_file_t::priv: the public part first. */
struct FileState {
    kov_simple_file_t simple{};
    bool borrowed = false;  /* the descriptor belongs to the caller: not closed */
    bool read_in = false;   /* file_start is a malloc'ed copy of the header;
                               rows go through pread/pwrite */
    bool locked = false;    /* the update lock is held on the descriptor */
    unsigned long held = 0; /* bytes of a reader's file from its start in the copy */
    /* Writes not yet made, oldest first: runs of adjacent rows, so that the
     * rows of one call go out in a few writes (see kov_write). */
    struct Run {
        unsigned long off;
        std::vector<char> bytes;
    };
    std::vector<Run> pending;
};

constexpr size_t kMaxRuns = 16;
constexpr size_t kMaxRunBytes = 256 * 1024;

FileState *state_of(kov_file_t *f) {
    return reinterpret_cast<FileState *>(f->priv);
}

/* pread or pwrite until len bytes are moved, the file ends (a read returns
 * fewer) or an error (-1 with errno). */
template <typename Io, typename Buf>
ssize_t transfer(Io io, int fd, Buf buf, size_t len, unsigned long off) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = io(fd, buf + done, len - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

/* The length of the header that the counts of head describe, or ULONG_MAX
 * when it does not fit 64 bits. */
unsigned long described_header_length(const stat_head_t *head) {
    const unsigned long n = head->ds_count, m = head->rra_count;
    unsigned long total = sizeof(stat_head_t) + sizeof(live_head_t), part;
    const unsigned long per_ds = sizeof(ds_def_t) + sizeof(pdp_prep_t);
    const unsigned long per_rra = sizeof(rra_def_t) + sizeof(rra_ptr_t);
    if (__builtin_mul_overflow(n, per_ds, &part) || __builtin_add_overflow(total, part, &total) ||
        __builtin_mul_overflow(m, per_rra, &part) || __builtin_add_overflow(total, part, &total) ||
        __builtin_mul_overflow(n, m, &part) ||
        __builtin_mul_overflow(part, sizeof(cdp_prep_t), &part) ||
        __builtin_add_overflow(total, part, &total))
        return ~0UL;
    return total;
}

/*
 * Reads the header of a file of file_len bytes into a malloc'ed copy,
 * with the first `first_read` bytes of the file in one read (a second one
 * for a header beyond them); *held gets how many bytes of the file the
 * copy holds.  Null when the header cannot be taken whole this way (a
 * file shorter than its counts say, a version that keeps its last-update
 * time apart), which the mapping then words; null with *err set when
 * reading failed.
 */
char *read_header_copy(int fd, unsigned long file_len, size_t first_read, int *err,
                       unsigned long *held) {
    const size_t want = std::min<unsigned long>(file_len, first_read);
    if (want < sizeof(stat_head_t)) return nullptr;
    kov::malloc_ptr<char> copy(static_cast<char *>(std::malloc(want)));
    if (!copy) {
        *err = ENOMEM;
        return nullptr;
    }
    const ssize_t got = transfer(pread, fd, copy.get(), want, 0);
    if (got < 0) *err = errno;
    if (got != static_cast<ssize_t>(want)) return nullptr;
    const auto *head = reinterpret_cast<const stat_head_t *>(copy.get());
    if (kov::file_version(head) < 3) return nullptr;
    const unsigned long need = described_header_length(head);
    if (need > file_len || need > static_cast<unsigned long>(PTRDIFF_MAX)) return nullptr;
    if (need > want) {
        char *grown = static_cast<char *>(std::realloc(copy.get(), need));
        if (grown == nullptr) {
            *err = ENOMEM;
            return nullptr;
        }
        copy.release();
        copy.reset(grown);
        const ssize_t rest = transfer(pread, fd, copy.get() + want, need - want, want);
        if (rest != static_cast<ssize_t>(need - want)) {
            if (rest < 0) *err = errno;
            return nullptr;
        }
    }
    *held = std::max<unsigned long>(need, want);
    return copy.release();
}

/* Opens the database behind fd (already opened by kov_open or by the
 * caller, read-write when rdwr asks for it).  The descriptor is closed on
 * failure and by kov_close unless borrowed.  *sys_errno, when not null,
 * gets the errno behind a failure of the system (0 for a refused header). */
kov_file_t *open_on(int raw_fd, bool borrowed, const char *file_name, kov_t *kov, unsigned rdwr,
                    unsigned long newfile_size, int *sys_errno) {
    const long page = sysconf(_SC_PAGESIZE);
    kov::UniqueFd fd(raw_fd);
    auto keep_borrowed = [&] {
        if (borrowed) fd.release();
    };
    auto fail_errno = [&](int err) {
        if (sys_errno != nullptr) *sys_errno = err;
        keep_borrowed();
    };
    if (sys_errno != nullptr) *sys_errno = 0;

    auto *file = static_cast<kov_file_t *>(std::calloc(1, sizeof(kov_file_t)));
    if (file == nullptr) {
        kov_set_error("allocating kov_file descriptor for '%s'", file_name);
        fail_errno(ENOMEM);
        return nullptr;
    }
    auto *state = new (std::nothrow) FileState;
    if (state == nullptr) {
        kov_set_error("allocating kov_simple_file for '%s'", file_name);
        std::free(file);
        fail_errno(ENOMEM);
        return nullptr;
    }
    state->borrowed = borrowed;
    kov_simple_file_t *priv = &state->simple;
    file->priv = priv;
    auto release = [&](int err) {
        delete state;
        std::free(file);
        fail_errno(err);
    };

    int prot = PROT_READ;
    int flags = 0;
    if (rdwr & KOV_READONLY) {
        flags |= MAP_PRIVATE | MAP_NORESERVE;
    } else if (rdwr & KOV_READWRITE) {
        flags |= MAP_SHARED;
        prot |= PROT_WRITE;
    }
    priv->mm_prot = prot;
    priv->mm_flags = flags;
    if (newfile_size == 0) {
        struct stat sb;
        if (fstat(fd.get(), &sb) != 0) {
            const int err = errno;
            kov_set_error("fstat '%s': %s", file_name, kov_strerror(err));
            release(err);
            return nullptr;
        }
        file->file_len = static_cast<unsigned long>(sb.st_size);
        /* A file with holes (a sparse copy) has no blocks behind some rows:
         * on a full file system the first write into such a page raises
         * SIGBUS and kills the writer.  Its blocks are reserved once, here,
         * where running out of space is an ordinary error. */
        if ((rdwr & KOV_READWRITE) && sb.st_blocks * 512 < sb.st_size) {
            int err = posix_fallocate(fd.get(), 0, sb.st_size);
            if (err != 0 && err != EINVAL && err != EOPNOTSUPP) {
                kov_set_error("allocating %lu bytes for '%s': %s", file->file_len, file_name,
                              kov_strerror(err));
                release(err);
                return nullptr;
            }
        }
    } else {
        file->file_len = newfile_size;
        /* Reserve the blocks before the mapping is filled: on a full file
         * system a write into the mapping would raise SIGBUS instead of
         * failing here with a message. */
        int err = posix_fallocate(fd.get(), 0, static_cast<off_t>(newfile_size));
        if (err != 0 && err != EINVAL && err != EOPNOTSUPP) {
            kov_set_error("allocating %lu bytes for '%s': %s", newfile_size, file_name,
                          kov_strerror(err));
            release(err);
            return nullptr;
        }
        const char zero = 0;
        if (pwrite(fd.get(), &zero, 1, static_cast<off_t>(newfile_size - 1)) != 1) {
            const int err = errno;
            kov_set_error("write '%s': %s", file_name, kov_strerror(err));
            release(err);
            return nullptr;
        }
    }

    /* An update or a fetch reads the header into a copy and moves rows
     * with pread/pwrite: for the little data they touch, a mapping costs
     * more (mmap, munmap, a page fault per page) than the copies. */
    char *start = nullptr;
    if ((rdwr & kov::OPEN_PREAD) && newfile_size == 0) {
        int err = 0;
        /* A reader takes the first rows along (a day of minutes of a
         * small file): they are often all that a fetch needs. */
        unsigned long held = 0;
        const bool reader = (rdwr & KOV_READWRITE) == 0;
        start = read_header_copy(fd.get(), file->file_len, reader ? 16384 : 4096, &err, &held);
        if (reader) state->held = held;
        if (err != 0) {
            kov_set_error("reading '%s': %s", file_name, kov_strerror(err));
            release(err);
            return nullptr;
        }
        state->read_in = start != nullptr;
    }

#ifndef __linux__
    /* On Linux this hint only governs read(2) on the descriptor, which is
     * never used for reading; the mapping gets its own hint below. */
    if (!state->read_in) posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM);
#endif

    /* An empty file cannot be mapped; it fails the header check below all
     * the same, so map nothing and let the first section report it. */
    if (!state->read_in && file->file_len > 0) {
        void *map = mmap(nullptr, file->file_len, prot, flags, fd.get(), 0);
        if (map == MAP_FAILED) {
            const int err = errno;
            kov_set_error("mmaping file '%s': %s", file_name, kov_strerror(err));
            release(err);
            return nullptr;
        }
        start = static_cast<char *>(map);
    }
    priv->file_start = start;

    if (newfile_size != 0) {
        std::memset(start, 0xFF, file->file_len - 1);
        priv->fd = fd.release();
        return file;
    }

    /* Archive pages are touched one row at a time: no read-ahead around
     * them.  The hint covers the whole mapping, so that the mapping stays
     * one region (advising a part of it splits it, which costs the open and
     * the close more than the hint saves); it keeps the kernel's
     * fault-around, which maps a small header in one fault.  The first
     * page is not advised will-need: the static header is read from it at
     * once below, which brings it in just as soon. */
    if (start != nullptr && !state->read_in) {
        if (rdwr & KOV_COPY) {
            advise(start, file->file_len, MADV_WILLNEED);
            advise(start, file->file_len, MADV_SEQUENTIAL);
        } else {
            advise(start, file->file_len, MADV_RANDOM);
        }
    }

    unsigned long header_len =
        load_header(file_name, kov, start, file->file_len, page, !state->read_in);
    if (header_len != 0) {
        const unsigned long expected = expected_length(kov, header_len);
        if (expected == 0 || expected > file->file_len) {
            kov_set_error("'%s' is too small (should be %ld bytes)", file_name,
                          static_cast<long>(expected));
            header_len = 0;
        }
    }
    if (header_len == 0) {
        /* Nothing of a failed open stays attached to the record: the
         * members would point into a mapping that is gone. */
        kov_free(kov);
        kov_init(kov);
        if (state->read_in)
            std::free(start);
        else if (start != nullptr)
            munmap(start, file->file_len);
        release(0);
        return nullptr;
    }

    file->header_len = header_len;
    file->pos = header_len;
    priv->fd = fd.release();
    return file;
}

} // namespace

kov_file_t *kov_open(const char *file_name, kov_t *kov, unsigned rdwr) {
    unsigned long newfile_size = 0;
    if ((rdwr & KOV_CREAT) && kov->stat_head != nullptr)
        newfile_size = kov_get_header_size(kov) +
                       sizeof(kov_value_t) * kov->stat_head->ds_count * total_rows(kov);

    if ((rdwr & KOV_READONLY) && (rdwr & KOV_READWRITE)) {
        kov_set_error("in read/write request mask");
        std::exit(-1);
    }
    int mode = O_RDONLY;
    if (rdwr & KOV_READWRITE) {
        mode = O_RDWR;
        if (rdwr & KOV_CREAT) mode |= O_CREAT | O_TRUNC;
        if (rdwr & KOV_EXCL) mode |= O_EXCL;
    }
    const int fd = open(file_name, mode | O_CLOEXEC, 0666);
    if (fd < 0) {
        kov_set_error("opening '%s': %s", file_name, kov_strerror(errno));
        return nullptr;
    }
    return open_on(fd, false, file_name, kov, rdwr, newfile_size, nullptr);
}

kov_file_t *kov::open_fd(int fd, const char *file_name, kov_t *kov, unsigned rdwr, int *sys_errno) {
    kov_file_t *file = open_on(fd, true, file_name, kov,
                               rdwr & (KOV_READONLY | KOV_READWRITE | OPEN_PREAD), 0, sys_errno);
    if (file != nullptr) state_of(file)->locked = (rdwr & OPEN_LOCKED) != 0;
    return file;
}

/* Every step is taken whatever an earlier one gave; the first failure is
 * the one reported, and the call fails (writes kept back that cannot be
 * made are data lost). */
int kov_close(kov_file_t *kov_file) {
    kov_simple_file_t *priv = simple(kov_file);
    int ret = 0, err = 0;
    auto failed = [&](const char *what) {
        if (ret == 0) {
            err = errno;
            kov_set_error("%s: %s", what, kov_strerror(err));
        }
        ret = -1;
    };
    if (state_of(kov_file)->read_in) {
        if (kov::flush_writes(kov_file) != 0) failed("writing kov");
        std::free(priv->file_start);
    } else if (priv->file_start != nullptr) {
#ifndef __linux__
        /* Linux writes back the dirty pages of a shared mapping by itself;
         * there MS_ASYNC does nothing and cannot fail for a mapping held. */
        if (msync(priv->file_start, kov_file->file_len, MS_ASYNC) != 0) failed("msync kov_file");
#endif
        if (munmap(priv->file_start, kov_file->file_len) != 0) failed("munmap kov_file");
    }
    if (!state_of(kov_file)->borrowed && close(priv->fd) != 0) failed("closing file");
    delete state_of(kov_file);
    std::free(kov_file);
    if (ret != 0) errno = err;
    return ret;
}

bool kov::holds_lock(const kov_file_t *kov_file) {
    return reinterpret_cast<const FileState *>(kov_file->priv)->locked;
}

bool kov::Database::open(const char *path, unsigned flags) {
    file_ = kov_open(path, &kov_, flags);
    return file_ != nullptr;
}

bool kov::Database::open_locked(const char *path, unsigned flags, int *sys_errno) {
    /* The lock comes first: the header read after it is the state the
     * previous writer left. */
    if (kov::lock_fd(fd_) != 0) {
        *sys_errno = errno;
        kov_set_error("could not lock KOV");
        return false;
    }
    fd_lock_ = true;
    file_ = kov::open_fd(fd_, path, &kov_, flags | OPEN_LOCKED, sys_errno);
    return file_ != nullptr;
}

bool kov::Database::lock() {
    return kov_lock(file_) == 0;
}

int kov::Database::fd() const {
    return simple(file_)->fd;
}

int kov::Database::close() {
    /* An earlier message stands over the failures of the close. */
    const bool earlier = kov_test_error() != 0;
    const std::string message = earlier ? kov_get_error() : std::string();
    int ret = 0, err = 0;
    if (file_ != nullptr) {
        if (kov_close(file_) != 0) {
            ret = -1;
            err = errno;
        }
        file_ = nullptr;
    }
    if (fd_lock_ && !owned_) kov::unlock_fd(fd_);
    fd_lock_ = false;
    if (owned_ && fd_ >= 0 && ::close(fd_) != 0 && ret == 0) {
        ret = -1;
        err = errno;
        kov_set_error("closing file: %s", kov_strerror(err));
    }
    fd_ = -1;
    owned_ = false;
    kov_free(&kov_);
    kov_init(&kov_);
    if (ret != 0) {
        if (earlier) kov_set_error("%s", message.c_str());
        errno = err;
    }
    return ret;
}

/* The update lock: a non-blocking write lock over the whole file, held
 * until the descriptor is closed.  Where the system has them it is an
 * open-file-description lock, which also keeps two threads of one process
 * apart (a classic record lock belongs to the process, so a second thread
 * would get it too and both would update the same header); the two kinds
 * conflict with each other, so other processes are excluded either way. */
int kov::lock_fd(int fd) {
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
#ifdef F_OFD_SETLK
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno != EINVAL) return -1;
    std::memset(&lock, 0, sizeof lock); /* the system lacks them: a classic lock */
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
#endif
    return fcntl(fd, F_SETLK, &lock) == -1 ? -1 : 0;
}

int kov_lock(kov_file_t *kov_file) {
    if (kov::lock_fd(simple(kov_file)->fd) != 0) return -1;
    state_of(kov_file)->locked = true;
    return 0;
}

int kov::unlock_fd(int fd) {
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno != EINVAL) return -1;
#endif
    return fcntl(fd, F_SETLK, &lock) == -1 ? -1 : 0;
}

int kov_seek(kov_file_t *kov_file, off_t off, int whence) {
    switch (whence) {
    case SEEK_SET:
        kov_file->pos = static_cast<unsigned long>(off);
        break;
    case SEEK_CUR:
        kov_file->pos += static_cast<unsigned long>(off);
        break;
    case SEEK_END:
        kov_file->pos = kov_file->file_len + static_cast<unsigned long>(off);
        break;
    default:
        break;
    }
    return 0;
}

off_t kov_tell(kov_file_t *kov_file) {
    return static_cast<off_t>(kov_file->pos);
}

ssize_t kov_read(kov_file_t *kov_file, void *data, size_t size) {
    if (kov_file->pos > kov_file->file_len || size == 0) return 0;
    if (data == nullptr) return -1;
    if (kov_file->pos + size > kov_file->file_len) size = kov_file->file_len - kov_file->pos;
    if (size == 0) return 0;
    if (FileState *state = state_of(kov_file); state->read_in) {
        if (kov_file->pos + size <= state->held) {
            std::memcpy(data, simple(kov_file)->file_start + kov_file->pos, size);
            kov_file->pos += size;
            return static_cast<ssize_t>(size);
        }
        if (kov::flush_writes(kov_file) != 0) return -1;
        const ssize_t got =
            transfer(pread, simple(kov_file)->fd, static_cast<char *>(data), size, kov_file->pos);
        if (got > 0) kov_file->pos += static_cast<unsigned long>(got);
        return got;
    }
    std::memcpy(data, simple(kov_file)->file_start + kov_file->pos, size);
    kov_file->pos += size;
    return static_cast<ssize_t>(size);
}

ssize_t kov_write(kov_file_t *kov_file, const void *data, size_t size) {
    if (size == 0) return 0;
    if (data == nullptr) return -1;
    if (kov_file->pos > kov_file->file_len || size > kov_file->file_len - kov_file->pos) {
        kov_set_error("attempting to write beyond end of file");
        return -1;
    }
    if (FileState *state = state_of(kov_file); state->read_in) {
        assert(state->locked); /* only update writes this way, under its lock */
        /* Kept for kov::flush_writes: appended to a run it continues when
         * no later run overlaps it (so writes still land in their order),
         * else a run of its own; the oldest run goes out when there are too
         * many. */
        const unsigned long pos = kov_file->pos;
        const char *bytes = static_cast<const char *>(data);
        auto &runs = state->pending;
        size_t i = runs.size();
        while (i > 0 && runs[i - 1].off + runs[i - 1].bytes.size() != pos)
            --i;
        bool extend = i > 0 && runs[i - 1].bytes.size() + size <= kMaxRunBytes;
        for (size_t j = i; extend && j < runs.size(); ++j)
            extend = runs[j].off >= pos + size || runs[j].off + runs[j].bytes.size() <= pos;
        try {
            if (extend) {
                runs[i - 1].bytes.insert(runs[i - 1].bytes.end(), bytes, bytes + size);
            } else {
                if (runs.size() >= kMaxRuns && kov::flush_writes(kov_file, 1) != 0) return -1;
                runs.push_back({pos, std::vector<char>(bytes, bytes + size)});
            }
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
            return -1;
        }
        kov_file->pos += size;
        return static_cast<ssize_t>(size);
    }
    std::memcpy(simple(kov_file)->file_start + kov_file->pos, data, size);
    kov_file->pos += size;
    return static_cast<ssize_t>(size);
}

int kov::flush_writes(kov_file_t *kov_file, size_t runs) {
    auto &pending = state_of(kov_file)->pending;
    runs = std::min(runs, pending.size());
    int rc = 0;
    size_t done = 0;
    for (; done < runs && rc == 0; ++done) {
        const FileState::Run &run = pending[done];
        const ssize_t put =
            transfer(pwrite, simple(kov_file)->fd, run.bytes.data(), run.bytes.size(), run.off);
        if (put != static_cast<ssize_t>(run.bytes.size())) {
            if (put >= 0) errno = EIO;
            rc = -1;
        }
    }
    /* A failed run is dropped with the ones written: the caller fails. */
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(done));
    return rc;
}

void kov_flush(kov_file_t *kov_file) {
    kov::flush_writes(kov_file);
}

/* Lets the kernel drop archive pages away from each archive's current row;
 * the header and the active pages stay cached. */
void kov_dontneed(kov_file_t *kov_file, kov_t *kov) {
    if (kov_file == nullptr) {
        std::fprintf(stderr, "kov_dontneed: Argument 'kov_file' is NULL.\n");
        return;
    }
    kov_simple_file_t *priv = simple(kov_file);
    const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    const unsigned long n = kov->stat_head->ds_count;
    unsigned long rra_start = kov_file->header_len;
    unsigned long dontneed_start = page_start(rra_start, static_cast<long>(page)) + page;
    auto drop = [&](unsigned long from, unsigned long len) {
        if (len == 0 || from >= kov_file->file_len) return;
        len = std::min(len, kov_file->file_len - from);
        if (!state_of(kov_file)->read_in) madvise(priv->file_start + from, len, MADV_DONTNEED);
        posix_fadvise(priv->fd, static_cast<off_t>(from), static_cast<off_t>(len),
                      POSIX_FADV_DONTNEED);
    };
    for (unsigned long i = 0; i < kov->stat_head->rra_count; ++i) {
        unsigned long active = page_start(
            rra_start + kov->rra_ptr[i].cur_row * n * sizeof(kov_value_t), static_cast<long>(page));
        if (active > dontneed_start) drop(dontneed_start, active - dontneed_start - 1);
        dontneed_start = active;
        const unsigned long row_interval = kov->stat_head->step * kov->rra_def[i].pdp_per_row;
        if (row_interval > 0 &&
            row_interval - static_cast<unsigned long>(kov->live_head->last_update) % row_interval <
                600)
            dontneed_start += page;
        rra_start += kov->rra_def[i].rows * n * sizeof(kov_value_t);
    }
    if (dontneed_start < kov_file->file_len)
        drop(dontneed_start, kov_file->file_len - dontneed_start);
}

void kov_init(kov_t *kov) {
    std::memset(kov, 0, sizeof *kov);
}

void kov_free(kov_t *kov) {
    if (kov->legacy_last_up != nullptr) {
        std::free(kov->live_head);
        kov->live_head = nullptr;
        kov->legacy_last_up = nullptr;
    }
}

void kov_freemem(void *mem) {
    std::free(mem);
}

void kov_notify_row(kov_file_t *, int, unsigned long, time_t) {}

unsigned long kov_select_initial_row(kov_file_t *, int, const rra_def_t *rra) {
    return rra->rows == 0 ? 0 : static_cast<unsigned long>(kov_random()) % rra->rows;
}
