/*
 * cache.cpp: the cache tree, the update queue, the flush thread and the
 * queue threads of kovcached.
 *
 * Queue threads take an item off the queue together with all of its
 * readings and write them with one kov_update_r call, without holding the
 * cache lock.  The file stays registered as being written until the call
 * has returned; meanwhile its item may be queued again, but is passed over
 * by every queue thread, so writes of one file never overlap and keep the
 * order of its readings.
 */
#include "cache.h"

#include "journal.h"
#include "settings.h"

#include "kov.h"
#include "kov_engine.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <sys/time.h>
#include <unistd.h>
#include <unordered_map>

namespace kovd {

std::mutex cache_lock;
std::condition_variable flush_cond;
std::condition_variable queue_cond;
std::condition_variable flushed_cond;
GTree *cache_tree = nullptr;
cache_item_t *cache_queue_head = nullptr;
cache_item_t *cache_queue_tail = nullptr;
std::mutex stats_lock;
stats_t stats;

namespace {

/* Files whose write runs now, with the journal generation of the readings
 * being written.  Guarded by cache_lock. */
std::unordered_map<std::string, uint64_t> files_in_write;
/* Set by clean-up once no more readings can arrive. */
bool queue_finish = false;
/* Readings written since the allocator was last asked to return free
 * memory. */
size_t written_since_trim = 0;
/* Fewer readings than this passing through are not worth a trim. */
constexpr size_t TRIM_AFTER_READINGS = 10000;
uint64_t next_item_id = 1;

gint compare_keys(gconstpointer a, gconstpointer b, gpointer) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

/* Value-destroy function of the tree. */
void free_cache_item(gpointer data) {
    auto *ci = static_cast<cache_item_t *>(data);
    if (ci == nullptr) return;
    remove_from_queue(ci);
    delete ci;
    flushed_cond.notify_all();
}

struct callback_flush_data_t {
    int64_t now;
    int64_t abs_timeout;
    std::vector<const char *> keys;
};

gboolean tree_callback_flush(gpointer, gpointer value, gpointer data) {
    auto *ci = static_cast<cache_item_t *>(value);
    auto *cfd = static_cast<callback_flush_data_t *>(data);
    if (ci->flags & CI_FLAGS_IN_QUEUE) return FALSE;
    if (!ci->values.empty()) {
        if (ci->last_flush_time <= cfd->abs_timeout || state != RUNNING)
            enqueue_cache_item(ci, QUEUE_TAIL);
    } else if (cfd->now - ci->last_flush_time >= config_flush_interval &&
               !files_in_write.count(ci->file)) {
        /* Idle; an item whose write still runs stays until that write is
         * recorded. */
        try {
            cfd->keys.push_back(ci->file.c_str());
        } catch (const std::bad_alloc &) {
            log_msg(LOG_ERR, "tree_callback_flush: kov_add_ptrs failed.");
        }
    }
    return FALSE;
}

gboolean tree_callback_oldest(gpointer, gpointer value, gpointer data) {
    auto *ci = static_cast<cache_item_t *>(value);
    auto *oldest = static_cast<uint64_t *>(data);
    if (!ci->values.empty()) *oldest = std::min(*oldest, ci->journal_gen);
    return FALSE;
}

/* The first queued item whose file is not being written and is not waiting
 * for its next try, or null; *wake gets the earliest time at which a
 * waiting item may be tried (0 when none waits).  At shutdown every item is
 * tried at once. */
cache_item_t *next_writable_item(int64_t now, int64_t *wake) {
    *wake = 0;
    for (cache_item_t *ci = cache_queue_head; ci != nullptr; ci = ci->next) {
        if (files_in_write.count(ci->file)) continue;
        if (ci->retry_at > now && state != SHUTDOWN) {
            if (*wake == 0 || ci->retry_at < *wake) *wake = ci->retry_at;
            continue;
        }
        return ci;
    }
    return nullptr;
}

bool queue_threads_go_on() {
    if (state != SHUTDOWN) return true;
    if (!flush_required_at_shutdown()) return false;
    return !queue_finish || cache_queue_head != nullptr;
}

/* After a write of `file` that disposed of all of its readings (each is in
 * the file, or was dropped with a log line), under cache_lock: records it
 * in the journal.  Replaying "wrote" drops every reading of the file
 * journaled before it, so the line is written only when no reading arrived
 * during the write.  Otherwise those readings' "update" lines, journaled
 * (and acknowledged) before this point, must stay in force with no clearing
 * line after them: a kill between a clearing line and lines that journal
 * them again would lose them.  A replay then hands the written readings to
 * the file once more, and replay skips the ones the file already holds. */
void journal_write_done(const std::string &file) {
    cache_item_t *ci = cache_lookup(file);
    if (ci == nullptr || ci->values.empty()) journal_write("wrote", file);
}

/* Failures of a write that may pass by themselves: the lock held by
 * another writer, and transient I/O errors. */
bool passing_failure(int err) {
    return err == EWOULDBLOCK || err == EAGAIN || err == EINTR || err == EIO;
}

int64_t reading_time(const std::string &reading) {
    return strtoll(reading.c_str(), nullptr, 10);
}

/* The outcome of one write of a file. */
struct write_result_t {
    size_t written = 0;            /* readings now in the file */
    std::vector<std::string> kept; /* readings to try again (a passing failure) */
    std::string error;             /* why the write failed, "" when it did not */
};

/* Writes the readings of `file` (in arrival order) through one descriptor,
 * opened beneath the base directory under -B.  A reading the file refuses
 * is dropped alone, with a log line, and the readings after it are
 * written; readings the file already holds (times not after its last
 * update: a journal replayed once more, or another writer that wrote newer
 * times) are dropped with a count.  A passing failure keeps the readings
 * not yet written; any other failure drops them with a log line. */
write_result_t write_readings(const std::string &file, std::vector<std::string> &values) {
    write_result_t res;
    const int fd = open_for_write(file);
    if (fd < 0) {
        const int err = errno;
        res.error = "cannot open " + file + ": " + kov_strerror(err);
        if (passing_failure(err)) {
            res.kept = std::move(values);
        } else {
            log_msg(LOG_NOTICE, "queue_thread_main: %s; %zu reading(s) dropped.", res.error.c_str(),
                    values.size());
            res.error.clear();
        }
        return res;
    }
    size_t first = 0;
    while (first < values.size()) {
        std::vector<const char *> argv;
        argv.reserve(values.size() - first);
        for (size_t i = first; i < values.size(); ++i)
            argv.push_back(values[i].c_str());
        kov_update_outcome_t out{};
        kov_clear_error();
        kov_update_fd(fd, file.c_str(), nullptr, static_cast<int>(argv.size()), argv.data(), &out);
        const size_t applied = out.applied > 0 ? static_cast<size_t>(out.applied) : 0;
        res.written += applied;
        first += applied;
        if (out.status == KOV_UPDATE_DONE) break;
        const std::string error = kov_get_error();
        if (out.status == KOV_UPDATE_FAILED) {
            if (passing_failure(out.sys_errno)) {
                res.error = error;
                res.kept.assign(std::make_move_iterator(values.begin() + first),
                                std::make_move_iterator(values.end()));
            } else {
                log_msg(LOG_NOTICE,
                        "queue_thread_main: kov_update_r (%s) failed with status %i. (%s); "
                        "%zu reading(s) dropped.",
                        file.c_str(), static_cast<int>(out.status), error.c_str(),
                        values.size() - first);
            }
            break;
        }
        /* Refused: the readings the file already holds go together, any
         * other refused reading alone. */
        /* The last update of the file this descriptor is open on, not of
         * whatever the name may lead to by now. */
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        time_t last = kov_last_r(self);
        if (last == -1) last = kov_last_r(file.c_str());
        size_t held = first;
        if (last != -1)
            while (held < values.size() && reading_time(values[held]) <= last)
                ++held;
        if (held > first) {
            log_msg(LOG_INFO,
                    "queue_thread_main: %zu reading(s) of %s already in the file, skipped.",
                    held - first, file.c_str());
            first = held;
        } else {
            log_msg(LOG_NOTICE, "queue_thread_main: reading '%s' of %s dropped: %s",
                    values[first].c_str(), file.c_str(), error.c_str());
            ++first;
        }
    }
    close(fd);
    return res;
}

} // namespace

bool cache_create() {
    cache_tree = g_tree_new_full(compare_keys, nullptr, nullptr, free_cache_item);
    return cache_tree != nullptr;
}

void cache_destroy() {
    if (cache_tree != nullptr) g_tree_destroy(cache_tree);
    cache_tree = nullptr;
    cache_queue_head = cache_queue_tail = nullptr;
    files_in_write.clear();
    queue_finish = false;
}

cache_item_t *cache_lookup(const std::string &file) {
    if (cache_tree == nullptr) return nullptr;
    return static_cast<cache_item_t *>(g_tree_lookup(cache_tree, file.c_str()));
}

cache_item_t *new_cache_item(const std::string &file, int64_t now) {
    auto *ci = new cache_item_t;
    ci->file = file;
    wipe_ci_values(ci, now);
    ci->flags = CI_FLAGS_IN_TREE;
    return ci;
}

void cache_insert(cache_item_t *ci) {
    ci->id = next_item_id++;
    g_tree_replace(cache_tree, const_cast<char *>(ci->file.c_str()), ci);
}

bool cache_remove(const std::string &file) {
    if (cache_tree == nullptr) return false;
    return g_tree_remove(cache_tree, file.c_str());
}

void wipe_ci_values(cache_item_t *ci, int64_t when) {
    ci->values.clear();
    ci->last_flush_time = when;
    if (config_write_jitter > 0) ci->last_flush_time += kov_random() % config_write_jitter;
}

void remove_from_queue(cache_item_t *ci) {
    if (ci == nullptr || !(ci->flags & CI_FLAGS_IN_QUEUE)) return;
    if (ci->prev == nullptr)
        cache_queue_head = ci->next;
    else
        ci->prev->next = ci->next;
    if (ci->next == nullptr)
        cache_queue_tail = ci->prev;
    else
        ci->next->prev = ci->prev;
    ci->prev = ci->next = nullptr;
    ci->flags &= ~CI_FLAGS_IN_QUEUE;
    std::lock_guard<std::mutex> s(stats_lock);
    --stats.queue_length;
}

int enqueue_cache_item(cache_item_t *ci, queue_side_t side) {
    if (ci == nullptr) return -1;
    if (ci->values.empty()) return 0;
    if (side == QUEUE_HEAD) {
        if (cache_queue_head == ci) return 0;
        remove_from_queue(ci);
        ci->prev = nullptr;
        ci->next = cache_queue_head;
        if (cache_queue_head != nullptr)
            cache_queue_head->prev = ci;
        else
            cache_queue_tail = ci;
        cache_queue_head = ci;
    } else {
        if (ci->flags & CI_FLAGS_IN_QUEUE) return 0;
        ci->next = nullptr;
        ci->prev = cache_queue_tail;
        if (cache_queue_tail != nullptr)
            cache_queue_tail->next = ci;
        else
            cache_queue_head = ci;
        cache_queue_tail = ci;
    }
    ci->flags |= CI_FLAGS_IN_QUEUE;
    queue_cond.notify_one();
    std::lock_guard<std::mutex> s(stats_lock);
    ++stats.queue_length;
    return 0;
}

int flush_old_values(int64_t max_age) {
    if (cache_tree == nullptr) return 0;
    callback_flush_data_t cfd;
    cfd.now = time(nullptr);
    cfd.abs_timeout = max_age > 0 ? cfd.now - max_age : cfd.now + 2 * config_write_jitter + 1;
    g_tree_foreach(cache_tree, tree_callback_flush, &cfd);
    for (const char *key : cfd.keys)
        g_tree_remove(cache_tree, key);
    return 0;
}

bool file_being_written(const std::string &file) {
    return files_in_write.count(file) != 0;
}

uint64_t oldest_pending_generation() {
    uint64_t oldest = UINT64_MAX;
    if (cache_tree != nullptr) g_tree_foreach(cache_tree, tree_callback_oldest, &oldest);
    for (const auto &entry : files_in_write)
        oldest = std::min(oldest, entry.second);
    return oldest;
}

void wake_all_waiters() {
    flush_cond.notify_all();
    queue_cond.notify_all();
    flushed_cond.notify_all();
}

void queue_threads_finish() {
    std::lock_guard<std::mutex> lock(cache_lock);
    queue_finish = true;
    queue_cond.notify_all();
}

int flush_file(const std::string &file, std::string *why) {
    std::unique_lock<std::mutex> lock(cache_lock);
    cache_item_t *ci = cache_lookup(file);
    if (ci == nullptr) return ENOENT;
    if (ci->values.empty() && !file_being_written(file)) return 0;
    /* A file waiting for its next try is tried now. */
    ci->retry_at = 0;
    enqueue_cache_item(ci, QUEUE_HEAD);
    queue_cond.notify_all();
    const uint64_t id = ci->id;
    const uint64_t done = ci->writes_done;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(FLUSH_WAIT_SECONDS);
    for (;;) {
        const bool timed_out = flushed_cond.wait_until(lock, deadline) == std::cv_status::timeout;
        ci = cache_lookup(file);
        if (ci == nullptr || ci->id != id || ci->writes_done != done) return 0;
        /* No queue thread will write it any more. */
        if (state == SHUTDOWN && !flush_required_at_shutdown()) return -1;
        if (timed_out) {
            *why = ci->last_error.empty() ? "the write did not end in time" : ci->last_error;
            return ETIME;
        }
    }
}

bool cache_holds_readings() {
    bool found = false;
    if (cache_tree != nullptr)
        g_tree_foreach(
            cache_tree,
            [](gpointer, gpointer value, gpointer data) -> gboolean {
                if (static_cast<cache_item_t *>(value)->values.empty()) return FALSE;
                *static_cast<bool *>(data) = true;
                return TRUE;
            },
            &found);
    return found;
}

void flush_thread_main() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timespec deadline {
        now.tv_sec + config_flush_interval, now.tv_usec * 1000
    };
    std::unique_lock<std::mutex> lock(cache_lock);
    while (state == RUNNING) {
        gettimeofday(&now, nullptr);
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_usec * 1000 > deadline.tv_nsec)) {
            log_msg(LOG_DEBUG, "flushing old values");
            deadline.tv_sec = now.tv_sec + config_flush_interval;
            flush_old_values(config_write_interval);
            uint64_t keep_from = oldest_pending_generation();
            lock.unlock();
            journal_rotate(keep_from);
            lock.lock();
            continue;
        }
        auto until = std::chrono::system_clock::from_time_t(deadline.tv_sec) +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::nanoseconds(deadline.tv_nsec));
        flush_cond.wait_until(lock, until);
    }
    if (flush_required_at_shutdown()) flush_old_values(-1);
    state = SHUTDOWN;
    wake_all_waiters();
}

namespace {

/* After a write that kept readings back (a passing failure), under
 * cache_lock: the readings go back in front of those that arrived since,
 * and the file waits for its next try, or, at shutdown, stays to the
 * journal. */
void keep_for_retry(const std::string &file, uint64_t id, uint64_t gen, write_result_t &res) {
    cache_item_t *ci = cache_lookup(file);
    if (ci == nullptr || ci->id != id) {
        /* FORGET during the write: its readings go with the file. */
        return;
    }
    res.kept.insert(res.kept.end(), std::make_move_iterator(ci->values.begin()),
                    std::make_move_iterator(ci->values.end()));
    ci->values = std::move(res.kept);
    ci->journal_gen = gen;
    if (state == SHUTDOWN) {
        log_msg(LOG_WARNING, "shutdown: %s cannot be written (%s); %zu reading(s) %s", file.c_str(),
                res.error.c_str(), ci->values.size(),
                journal_dir.empty() ? "are lost (no journal)"
                                    : "stay in the journal for the next start");
        remove_from_queue(ci);
        return;
    }
    const bool first_failure = ci->last_error.empty();
    ci->retry_delay = std::min(RETRY_DELAY_MAX, std::max<int64_t>(1, 2 * ci->retry_delay));
    ci->retry_at = time(nullptr) + ci->retry_delay;
    if (first_failure || ci->last_error != res.error)
        log_msg(LOG_NOTICE,
                "queue_thread_main: cannot write %s now (%s); %zu reading(s) kept, "
                "trying again with a back-off",
                file.c_str(), res.error.c_str(), ci->values.size());
    ci->last_error = res.error;
    enqueue_cache_item(ci, QUEUE_TAIL);
}

} // namespace

void queue_thread_main() {
    std::unique_lock<std::mutex> lock(cache_lock);
    while (queue_threads_go_on()) {
        int64_t wake;
        cache_item_t *ci = next_writable_item(time(nullptr), &wake);
        if (ci == nullptr) {
            /* Nothing that may be written now: the queue is empty, or all of
             * it waits for writes of the same files to end or for a try. */
            if (wake == 0)
                queue_cond.wait(lock);
            else
                queue_cond.wait_until(lock, std::chrono::system_clock::from_time_t(wake));
            continue;
        }
        std::string file = ci->file;
        std::vector<std::string> values = std::move(ci->values);
        const uint64_t gen = ci->journal_gen;
        const uint64_t id = ci->id;
        const size_t taken = values.size();
        wipe_ci_values(ci, time(nullptr));
        remove_from_queue(ci);
        /* next_writable_item passes over files being written; a second
         * write of one file would add the same readings to its primary
         * points twice, so the daemon stops rather than corrupt the file
         * (the journal keeps the readings). */
        if (!files_in_write.emplace(file, gen).second) {
            log_msg(LOG_CRIT, "queue_thread_main: a second write of %s would start", file.c_str());
            std::abort();
        }
        lock.unlock();

        write_result_t res = write_readings(file, values);

        lock.lock();
        files_in_write.erase(file);
        if (!res.kept.empty()) {
            keep_for_retry(file, id, gen, res);
        } else {
            journal_write_done(file);
            ci = cache_lookup(file);
            if (ci != nullptr) {
                ++ci->writes_done;
                if (!ci->last_error.empty())
                    log_msg(LOG_NOTICE, "queue_thread_main: %s written again", file.c_str());
                ci->last_error.clear();
                ci->retry_delay = 0;
                ci->retry_at = 0;
            }
            flushed_cond.notify_all();
            if (res.written > 0) {
                std::lock_guard<std::mutex> s(stats_lock);
                ++stats.updates_written;
                stats.data_sets_written += res.written;
            }
        }
        /* The item may have been queued again during the write. */
        if (cache_queue_head != nullptr) queue_cond.notify_one();
        /* Once a busy write-out pass has emptied the queue, the memory
         * its readings took is handed back to the system: the allocator
         * would keep it for good otherwise. */
        written_since_trim += taken;
        if (written_since_trim >= TRIM_AFTER_READINGS && cache_queue_head == nullptr &&
            files_in_write.empty()) {
            written_since_trim = 0;
            std::vector<std::string>().swap(values);
            lock.unlock();
            malloc_trim(0);
            lock.lock();
        }
    }
}

} // namespace kovd
