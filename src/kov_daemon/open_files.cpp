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

/* Most recently written first; `by_name` points into it.  Both guarded by
 * open_files_lock. */
std::mutex open_files_lock;
std::list<open_file_t> recent;
std::unordered_map<std::string, std::list<open_file_t>::iterator> by_name;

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
        std::unique_lock<std::mutex> lock(open_files_lock);
        auto it = by_name.find(canonical);
        if (it != by_name.end()) {
            open_file_t f = std::move(*it->second);
            recent.erase(it->second);
            by_name.erase(it);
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
        std::lock_guard<std::mutex> lock(open_files_lock);
        try {
            recent.push_front(open_file_t{canonical, fd, st.st_dev, st.st_ino});
        } catch (const std::bad_alloc &) {
            close(fd);
            return;
        }
        auto old = by_name.find(canonical);
        if (old != by_name.end()) {
            /* Not expected (one writer per file), but never leak one. */
            surplus.push_back(old->second->fd);
            recent.erase(old->second);
            old->second = recent.begin();
        } else {
            try {
                by_name.emplace(canonical, recent.begin());
            } catch (const std::bad_alloc &) {
                recent.pop_front();
                close(fd);
                return;
            }
        }
        while (recent.size() > open_files_bound()) {
            surplus.push_back(recent.back().fd);
            by_name.erase(recent.back().name);
            recent.pop_back();
        }
    }
    for (int s : surplus)
        close(s);
}

void drop_open_file(const std::string &canonical) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(open_files_lock);
        auto it = by_name.find(canonical);
        if (it == by_name.end()) return;
        fd = it->second->fd;
        recent.erase(it->second);
        by_name.erase(it);
    }
    close(fd);
}

void close_open_files() {
    std::list<open_file_t> all;
    {
        std::lock_guard<std::mutex> lock(open_files_lock);
        all.swap(recent);
        by_name.clear();
    }
    for (const open_file_t &f : all)
        close(f.fd);
}

} // namespace kovd
