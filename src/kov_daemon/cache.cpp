/*
 * cache.cpp: the striped cache index, the update queue, the flush thread
 * and the queue threads of kovcached.
 *
 * Queue threads take an item off the queue together with all of its
 * readings and write them with one call of the update engine, holding no
 * lock.  The file stays registered as being written until the call has
 * returned; meanwhile its item may be queued again, but is passed over by
 * every queue thread, so writes of one file never overlap and keep the
 * order of its readings.
 */
#include "cache.h"

#include "journal.h"
#include "open_files.h"
#include "settings.h"
#include "stats.h"

#include "kov.h"
#include "kov_engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <malloc.h>
#include <sys/time.h>
#include <unistd.h>

namespace kovd {

stats_t stats;

namespace {

std::array<cache_stripe_t, CACHE_STRIPES> stripes;
std::atomic<uint64_t> next_item_id{1};

/* The update queue and what the queue threads share. */
struct update_queue_t {
    std::mutex lock;
    /* Wakes queue threads: an item was queued, a write ended, shutdown. */
    std::condition_variable cond;
    cache_item_t *head = nullptr;
    cache_item_t *tail = nullptr;
    /* Files whose write runs now, with the journal generation of the
     * readings being written (UINT64_MAX until they are taken). */
    std::unordered_map<std::string, uint64_t> in_write;
    /* Set by clean-up once no more readings can arrive. */
    bool finish = false;
    /* Readings written since the allocator was last asked to return free
     * memory. */
    size_t written_since_trim = 0;
};
update_queue_t queue;

/* The flush thread's sleep between two checks. */
struct flush_timer_t {
    std::mutex lock;
    std::condition_variable cond;
};
flush_timer_t flush_timer;

/* Fewer readings than this passing through are not worth a trim. */
constexpr size_t TRIM_AFTER_READINGS = 10000;

size_t stripe_index(std::string_view file) {
    return std::hash<std::string_view>{}(file) & (CACHE_STRIPES - 1);
}

/* Takes the item off the queue; caller holds the queue lock. */
void unlink_queued(cache_item_t *ci) {
    if (!(ci->flags & CI_FLAGS_IN_QUEUE)) return;
    if (ci->prev == nullptr)
        queue.head = ci->next;
    else
        ci->prev->next = ci->next;
    if (ci->next == nullptr)
        queue.tail = ci->prev;
    else
        ci->next->prev = ci->prev;
    ci->prev = ci->next = nullptr;
    ci->flags &= ~CI_FLAGS_IN_QUEUE;
    stats.queue_length.fetch_sub(1, std::memory_order_relaxed);
}

/* Frees an item that has left its index; caller holds its stripe. */
void free_cache_item(cache_stripe_t &stripe, std::unique_ptr<cache_item_t> ci) {
    remove_from_queue(ci.get());
    drop_open_file(ci->file);
    ci.reset();
    stripe.flushed.notify_all();
}

/* The first queued item whose file is not being written and is not waiting
 * for its next try, or null; *wake gets the earliest time at which a
 * waiting item may be tried (0 when none waits).  At shutdown every item is
 * tried at once.  Caller holds the queue lock. */
cache_item_t *next_writable_item(int64_t now, int64_t *wake) {
    *wake = 0;
    for (cache_item_t *ci = queue.head; ci != nullptr; ci = ci->next) {
        if (queue.in_write.count(ci->file)) continue;
        if (ci->retry_at > now && state != SHUTDOWN) {
            if (*wake == 0 || ci->retry_at < *wake) *wake = ci->retry_at;
            continue;
        }
        return ci;
    }
    return nullptr;
}

/* Caller holds the queue lock. */
bool queue_threads_go_on() {
    if (state != SHUTDOWN) return true;
    if (!flush_required_at_shutdown()) return false;
    return !queue.finish || queue.head != nullptr;
}

/* After a write of `file` that disposed of all of its readings (each is in
 * the file, or was dropped with a log line), under the file's stripe:
 * records it in the journal.  Replaying "wrote" drops every reading of the
 * file journaled before it, so the line is written only when no reading
 * arrived during the write.  Otherwise those readings' "update" lines,
 * journaled (and acknowledged) before this point, must stay in force with
 * no clearing line after them: a kill between a clearing line and lines
 * that journal them again would lose them.  A replay then hands the
 * written readings to the file once more, and replay skips the ones the
 * file already holds.  Readings that are being journaled count as pending
 * (their lines may be in the journal already). */
void journal_write_done(const std::string &file, const cache_item_t *ci) {
    if (ci == nullptr || (ci->values.empty() && ci->reserved == 0)) journal_write("wrote", file);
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
 * the cached one or one opened beneath the base directory under -B; it is
 * kept for the next write unless the environment failed.  A reading the file refuses
 * is dropped alone, with a log line, and the readings after it are
 * written; readings the file already holds (times not after its last
 * update: a journal replayed once more, or another writer that wrote newer
 * times) are dropped with a count.  A passing failure keeps the readings
 * not yet written; any other failure drops them with a log line. */
write_result_t write_readings(const std::string &file, std::vector<std::string> &values) {
    write_result_t res;
    const int fd = take_open_file(file);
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
    bool failed = false;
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
            failed = true;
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
    if (failed)
        close(fd);
    else
        keep_open_file(file, fd);
    return res;
}

} // namespace

cache_stripe_t &cache_stripe(std::string_view file) {
    return stripes[stripe_index(file)];
}

cache_entry_lock::cache_entry_lock(const std::string &file)
    : file_(file), stripe_(cache_stripe(file)), lock_(stripe_.lock) {}

cache_item_t *cache_entry_lock::find() const {
    auto it = stripe_.items.find(file_);
    return it == stripe_.items.end() ? nullptr : it->second.get();
}

cache_item_t *cache_entry_lock::insert(int64_t now) {
    auto ci = std::make_unique<cache_item_t>();
    ci->file = file_;
    ci->id = next_item_id++;
    wipe_ci_values(ci.get(), now);
    ci->flags = CI_FLAGS_IN_TREE;
    cache_item_t *raw = ci.get();
    auto old = stripe_.items.find(file_);
    if (old != stripe_.items.end()) {
        std::unique_ptr<cache_item_t> gone = std::move(old->second);
        stripe_.items.erase(old);
        free_cache_item(stripe_, std::move(gone));
    }
    stripe_.items.emplace(std::string_view(raw->file), std::move(ci));
    return raw;
}

bool cache_entry_lock::remove() {
    auto it = stripe_.items.find(file_);
    if (it == stripe_.items.end()) return false;
    std::unique_ptr<cache_item_t> gone = std::move(it->second);
    stripe_.items.erase(it);
    free_cache_item(stripe_, std::move(gone));
    return true;
}

bool cache_entry_lock::wait_flushed_until(std::chrono::steady_clock::time_point deadline) {
    return stripe_.flushed.wait_until(lock_, deadline) != std::cv_status::timeout;
}

cache_all_lock::cache_all_lock() {
    for (size_t i = 0; i < CACHE_STRIPES; ++i) {
        stripes_[i] = &stripes[i];
        locks_[i] = std::unique_lock<std::mutex>(stripes[i].lock);
    }
}

void cache_index_size(unsigned long *files, unsigned long *depth) {
    *files = 0;
    *depth = 0;
    for (cache_stripe_t &s : stripes) {
        std::lock_guard<std::mutex> lock(s.lock);
        *files += s.items.size();
        if (s.items.empty()) continue;
        for (size_t b = 0; b < s.items.bucket_count(); ++b)
            *depth = std::max<unsigned long>(*depth, s.items.bucket_size(b));
    }
}

std::vector<std::pair<std::string, size_t>> cache_queue_list(queue_side_t from) {
    std::vector<std::pair<std::string, size_t>> list;
    cache_all_lock all;
    std::lock_guard<std::mutex> q(queue.lock);
    if (from == QUEUE_HEAD) {
        for (cache_item_t *ci = queue.head; ci != nullptr; ci = ci->next)
            list.emplace_back(ci->file, ci->values.size());
    } else {
        for (cache_item_t *ci = queue.tail; ci != nullptr; ci = ci->prev)
            list.emplace_back(ci->file, ci->values.size());
        std::reverse(list.begin(), list.end());
    }
    return list;
}

bool cache_pending(const std::string &file, std::vector<std::string> *values) {
    cache_entry_lock entry(file);
    const cache_item_t *ci = entry.find();
    if (ci == nullptr) return false;
    *values = ci->values;
    return true;
}

void cache_destroy() {
    {
        cache_all_lock all;
        for (cache_stripe_t &s : stripes) {
            for (auto &entry : s.items) {
                std::lock_guard<std::mutex> q(queue.lock);
                unlink_queued(entry.second.get());
            }
            s.items.clear();
        }
    }
    std::lock_guard<std::mutex> q(queue.lock);
    queue.head = queue.tail = nullptr;
    queue.in_write.clear();
    queue.finish = false;
    close_open_files();
}

void wipe_ci_values(cache_item_t *ci, int64_t when) {
    ci->values.clear();
    ci->last_flush_time = when;
    if (config_write_jitter > 0) ci->last_flush_time += kov_random() % config_write_jitter;
}

void remove_from_queue(cache_item_t *ci) {
    if (ci == nullptr) return;
    std::lock_guard<std::mutex> q(queue.lock);
    unlink_queued(ci);
}

int enqueue_cache_item(cache_item_t *ci, queue_side_t side) {
    if (ci == nullptr) return -1;
    if (ci->values.empty()) return 0;
    std::lock_guard<std::mutex> q(queue.lock);
    if (side == QUEUE_HEAD) {
        if (queue.head == ci) return 0;
        unlink_queued(ci);
        ci->prev = nullptr;
        ci->next = queue.head;
        if (queue.head != nullptr)
            queue.head->prev = ci;
        else
            queue.tail = ci;
        queue.head = ci;
    } else {
        if (ci->flags & CI_FLAGS_IN_QUEUE) return 0;
        ci->next = nullptr;
        ci->prev = queue.tail;
        if (queue.tail != nullptr)
            queue.tail->next = ci;
        else
            queue.head = ci;
        queue.tail = ci;
    }
    ci->flags |= CI_FLAGS_IN_QUEUE;
    queue.cond.notify_one();
    count(stats.queue_length);
    return 0;
}

bool file_being_written(const std::string &file) {
    std::lock_guard<std::mutex> q(queue.lock);
    return queue.in_write.count(file) != 0;
}

namespace {

/* The oldest journal generation that still holds readings not yet written
 * (pending or in a running write); UINT64_MAX when there is none.  Caller
 * holds every stripe. */
uint64_t oldest_pending_locked(const cache_all_lock &all) {
    uint64_t oldest = UINT64_MAX;
    all.for_each([&](const cache_item_t *ci) {
        if (!ci->values.empty()) oldest = std::min(oldest, ci->journal_gen);
    });
    std::lock_guard<std::mutex> q(queue.lock);
    for (const auto &entry : queue.in_write)
        oldest = std::min(oldest, entry.second);
    return oldest;
}

/* flush_old_values under every stripe; the oldest pending generation
 * afterwards. */
uint64_t flush_old_values_locked(const cache_all_lock &all, int64_t max_age) {
    const int64_t now = time(nullptr);
    const int64_t abs_timeout = max_age > 0 ? now - max_age : now + 2 * config_write_jitter + 1;
    std::vector<cache_item_t *> due;
    std::vector<cache_item_t *> idle;
    all.for_each([&](cache_item_t *ci) {
        bool queued, writing;
        {
            std::lock_guard<std::mutex> q(queue.lock);
            queued = ci->flags & CI_FLAGS_IN_QUEUE;
            writing = queue.in_write.count(ci->file) != 0;
        }
        if (queued) return;
        if (!ci->values.empty()) {
            if (ci->last_flush_time <= abs_timeout || state != RUNNING) due.push_back(ci);
        } else if (now - ci->last_flush_time >= config_flush_interval && !writing &&
                   ci->reserved == 0) {
            /* Idle; an item whose write still runs stays until that write
             * is recorded. */
            idle.push_back(ci);
        }
    });
    /* Queued in the order of their names, as a walk of a sorted index
     * would. */
    std::sort(due.begin(), due.end(),
              [](const cache_item_t *a, const cache_item_t *b) { return a->file < b->file; });
    for (cache_item_t *ci : due)
        enqueue_cache_item(ci, QUEUE_TAIL);
    for (cache_item_t *ci : idle) {
        cache_stripe_t &s = cache_stripe(ci->file);
        auto it = s.items.find(ci->file);
        std::unique_ptr<cache_item_t> gone = std::move(it->second);
        s.items.erase(it);
        free_cache_item(s, std::move(gone));
    }
    return oldest_pending_locked(all);
}

} // namespace

uint64_t oldest_pending_generation() {
    cache_all_lock all;
    return oldest_pending_locked(all);
}

int flush_old_values(int64_t max_age) {
    cache_all_lock all;
    flush_old_values_locked(all, max_age);
    return 0;
}

void wake_all_waiters() {
    {
        std::lock_guard<std::mutex> lock(flush_timer.lock);
        flush_timer.cond.notify_all();
    }
    {
        std::lock_guard<std::mutex> q(queue.lock);
        queue.cond.notify_all();
    }
    for (cache_stripe_t &s : stripes) {
        std::lock_guard<std::mutex> lock(s.lock);
        s.flushed.notify_all();
    }
}

void queue_threads_finish() {
    std::lock_guard<std::mutex> q(queue.lock);
    queue.finish = true;
    queue.cond.notify_all();
}

int flush_file(const std::string &file, std::string *why) {
    cache_entry_lock entry(file);
    cache_item_t *ci = entry.find();
    if (ci == nullptr) return ENOENT;
    if (ci->values.empty() && !file_being_written(file)) return 0;
    /* A file waiting for its next try is tried now. */
    {
        std::lock_guard<std::mutex> q(queue.lock);
        ci->retry_at = 0;
    }
    enqueue_cache_item(ci, QUEUE_HEAD);
    {
        std::lock_guard<std::mutex> q(queue.lock);
        queue.cond.notify_all();
    }
    const uint64_t id = ci->id;
    const uint64_t done = ci->writes_done;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(FLUSH_WAIT_SECONDS);
    for (;;) {
        const bool timed_out = !entry.wait_flushed_until(deadline);
        ci = entry.find();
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
    cache_all_lock all;
    bool found = false;
    all.for_each([&](const cache_item_t *ci) { found = found || !ci->values.empty(); });
    return found;
}

void flush_thread_main() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timespec deadline {
        now.tv_sec + config_flush_interval, now.tv_usec * 1000
    };
    std::unique_lock<std::mutex> lock(flush_timer.lock);
    while (state == RUNNING) {
        gettimeofday(&now, nullptr);
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_usec * 1000 > deadline.tv_nsec)) {
            log_msg(LOG_DEBUG, "flushing old values");
            deadline.tv_sec = now.tv_sec + config_flush_interval;
            lock.unlock();
            {
                /* No readings are between their journal write and the
                 * cache while the oldest pending generation is found and
                 * the journal rotated. */
                std::unique_lock<std::mutex> order = journal_order_lock();
                uint64_t keep_from;
                {
                    cache_all_lock all;
                    keep_from = flush_old_values_locked(all, config_write_interval);
                }
                journal_rotate(keep_from);
            }
            lock.lock();
            continue;
        }
        auto until = std::chrono::system_clock::from_time_t(deadline.tv_sec) +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::nanoseconds(deadline.tv_nsec));
        flush_timer.cond.wait_until(lock, until);
    }
    lock.unlock();
    if (flush_required_at_shutdown()) flush_old_values(-1);
    state = SHUTDOWN;
    wake_all_waiters();
}

namespace {

/* After a write that kept readings back (a passing failure), under the
 * file's stripe: the readings go back in front of those that arrived
 * since, and the file waits for its next try, or, at shutdown, stays to
 * the journal. */
void keep_for_retry(cache_item_t *ci, uint64_t id, uint64_t gen, write_result_t &res) {
    if (ci == nullptr || ci->id != id) {
        /* FORGET during the write: its readings go with the file. */
        return;
    }
    const std::string &file = ci->file;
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
    {
        std::lock_guard<std::mutex> q(queue.lock);
        ci->retry_at = time(nullptr) + ci->retry_delay;
    }
    if (first_failure || ci->last_error != res.error)
        log_msg(LOG_NOTICE,
                "queue_thread_main: cannot write %s now (%s); %zu reading(s) kept, "
                "trying again with a back-off",
                file.c_str(), res.error.c_str(), ci->values.size());
    ci->last_error = res.error;
    enqueue_cache_item(ci, QUEUE_TAIL);
}

/* After a write that disposed of all of its readings, under the file's
 * stripe. */
void record_write(cache_stripe_t &stripe, cache_item_t *ci, const write_result_t &res) {
    if (ci != nullptr) {
        ++ci->writes_done;
        if (!ci->last_error.empty())
            log_msg(LOG_NOTICE, "queue_thread_main: %s written again", ci->file.c_str());
        ci->last_error.clear();
        ci->retry_delay = 0;
        std::lock_guard<std::mutex> q(queue.lock);
        ci->retry_at = 0;
    }
    stripe.flushed.notify_all();
    if (res.written > 0) {
        count(stats.updates_written);
        count(stats.data_sets_written, res.written);
    }
}

/* Takes the next file to write off the queue and registers it as being
 * written; false when the queue threads are to end.  Caller holds the
 * queue lock. */
bool take_next_file(std::unique_lock<std::mutex> &q, std::string *file) {
    while (queue_threads_go_on()) {
        int64_t wake;
        cache_item_t *ci = next_writable_item(time(nullptr), &wake);
        if (ci == nullptr) {
            /* Nothing that may be written now: the queue is empty, or all of
             * it waits for writes of the same files to end or for a try. */
            if (wake == 0)
                queue.cond.wait(q);
            else
                queue.cond.wait_until(q, std::chrono::system_clock::from_time_t(wake));
            continue;
        }
        *file = ci->file;
        unlink_queued(ci);
        /* next_writable_item passes over files being written; a second
         * write of one file would add the same readings to its primary
         * points twice, so the daemon stops rather than corrupt the file
         * (the journal keeps the readings). */
        if (!queue.in_write.emplace(*file, UINT64_MAX).second) {
            log_msg(LOG_CRIT, "queue_thread_main: a second write of %s would start", file->c_str());
            std::abort();
        }
        return true;
    }
    return false;
}

} // namespace

void queue_thread_main() {
    std::unique_lock<std::mutex> q(queue.lock);
    std::string file;
    /* At shutdown a thread may wait for a file another thread writes, and
     * that write may empty the queue: a thread that ends wakes the others
     * to look again, or they would wait for good. */
    struct wake_others_at_end {
        ~wake_others_at_end() { queue.cond.notify_all(); }
    } wake_others;
    while (take_next_file(q, &file)) {
        q.unlock();
        cache_stripe_t &stripe = cache_stripe(file);
        std::unique_lock<std::mutex> lock(stripe.lock);
        auto it = stripe.items.find(file);
        cache_item_t *ci = it == stripe.items.end() ? nullptr : it->second.get();
        std::vector<std::string> values;
        uint64_t gen = 0, id = 0;
        if (ci != nullptr) {
            values = std::move(ci->values);
            gen = ci->journal_gen;
            id = ci->id;
            wipe_ci_values(ci, time(nullptr));
            /* Queued again since it was taken off: its readings go now. */
            remove_from_queue(ci);
        }
        const size_t taken = values.size();
        if (taken == 0) {
            /* FORGET since it was queued: nothing is left to write. */
            q.lock();
            queue.in_write.erase(file);
            continue;
        }
        {
            std::lock_guard<std::mutex> g(queue.lock);
            queue.in_write[file] = gen;
        }
        lock.unlock();

        write_result_t res = write_readings(file, values);

        lock.lock();
        it = stripe.items.find(file);
        ci = it == stripe.items.end() ? nullptr : it->second.get();
        if (!res.kept.empty()) {
            keep_for_retry(ci, id, gen, res);
        } else {
            journal_write_done(file, ci);
            record_write(stripe, ci, res);
        }
        q.lock();
        queue.in_write.erase(file);
        q.unlock();
        lock.unlock();
        q.lock();
        /* The item may have been queued again during the write. */
        if (queue.head != nullptr) queue.cond.notify_one();
        /* Once a busy write-out pass has emptied the queue, the memory
         * its readings took is handed back to the system: the allocator
         * would keep it for good otherwise. */
        queue.written_since_trim += taken;
        if (queue.written_since_trim >= TRIM_AFTER_READINGS && queue.head == nullptr &&
            queue.in_write.empty()) {
            queue.written_since_trim = 0;
            std::vector<std::string>().swap(values);
            q.unlock();
            malloc_trim(0);
            q.lock();
        }
    }
}

} // namespace kovd
