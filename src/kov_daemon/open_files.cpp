/*
 * open_files.cpp: the bounded cache of descriptors the queue threads write
 * through (see open_files.h).
 */
#include "open_files.h"

#include "files.h"

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace kovd {

namespace {

struct open_file_t {
    std::string name;
    int fd;
    dev_t dev;
    ino_t ino;
};

/* The kept descriptors. */
struct open_files_t {
    std::mutex lock; /* guards both below */
    /* Most recently written first; `by_name` points into it. */
    std::list<open_file_t> recent;
    std::unordered_map<std::string, std::list<open_file_t>::iterator> by_name;
};
open_files_t kept;

constexpr size_t OPEN_FILES_MAX = 1024;

} // namespace

size_t open_files_bound() {
    static const size_t bound = [] {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
            return OPEN_FILES_MAX;
        return std::min<size_t>(OPEN_FILES_MAX, static_cast<size_t>(rl.rlim_cur) / 4);
    }();
    return bound;
}

namespace {

/* Whether the name still leads to the file the descriptor is open on.  A
 * link at the name never does, so that it is opened anew and refused. */
bool still_at_name(const open_file_t &f) {
    struct stat st;
    return lstat(f.name.c_str(), &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino;
}

} // namespace

int take_open_file(const std::string &canonical) {
    {
        std::unique_lock<std::mutex> lock(kept.lock);
        auto it = kept.by_name.find(canonical);
        if (it != kept.by_name.end()) {
            open_file_t f = std::move(*it->second);
            kept.recent.erase(it->second);
            kept.by_name.erase(it);
            lock.unlock();
            if (still_at_name(f)) return f.fd;
            close(f.fd);
        }
    }
    int fd = open_for_write(canonical);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        /* The cached descriptors are handed back before the write fails. */
        close_open_files();
        fd = open_for_write(canonical);
    }
    return fd;
}

void keep_open_file(const std::string &canonical, int fd) {
    struct stat st;
    if (open_files_bound() == 0 || fstat(fd, &st) != 0) {
        close(fd);
        return;
    }
    std::vector<int> surplus;
    {
        std::lock_guard<std::mutex> lock(kept.lock);
        try {
            kept.recent.push_front(open_file_t{canonical, fd, st.st_dev, st.st_ino});
        } catch (const std::bad_alloc &) {
            close(fd);
            return;
        }
        auto old = kept.by_name.find(canonical);
        if (old != kept.by_name.end()) {
            /* Not expected (one writer per file), but never leak one. */
            surplus.push_back(old->second->fd);
            kept.recent.erase(old->second);
            old->second = kept.recent.begin();
        } else {
            try {
                kept.by_name.emplace(canonical, kept.recent.begin());
            } catch (const std::bad_alloc &) {
                kept.recent.pop_front();
                close(fd);
                return;
            }
        }
        while (kept.recent.size() > open_files_bound()) {
            surplus.push_back(kept.recent.back().fd);
            kept.by_name.erase(kept.recent.back().name);
            kept.recent.pop_back();
        }
    }
    for (int s : surplus)
        close(s);
}

void drop_open_file(const std::string &canonical) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(kept.lock);
        auto it = kept.by_name.find(canonical);
        if (it == kept.by_name.end()) return;
        fd = it->second->fd;
        kept.recent.erase(it->second);
        kept.by_name.erase(it);
    }
    close(fd);
}

void close_open_files() {
    std::list<open_file_t> all;
    {
        std::lock_guard<std::mutex> lock(kept.lock);
        all.swap(kept.recent);
        kept.by_name.clear();
    }
    for (const open_file_t &f : all)
        close(f.fd);
}

} // namespace kovd
