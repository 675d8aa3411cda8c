/*
 * cache.h: the daemon's cache of pending readings, the update queue, and
 * the flush and queue (write) threads.
 *
 * One cache_item_t per database file.  The items are spread over
 * CACHE_STRIPES stripes by a hash of the file's canonical name; each stripe
 * has its own lock and hash index, so that connections that send readings
 * for different files do not wait for each other.  A handler reaches an
 * item only through a cache_entry_lock, which holds the stripe of that one
 * name; the few operations that look at every item (the flush thread's
 * check, FLUSHALL, QUEUE, shutdown) hold all stripes, taken in index order.
 *
 * Items that are due to be written are linked into the update queue, which
 * has a lock of its own; queue threads take them from there and apply all
 * of an item's readings with one write.  A file is written by at most one
 * queue thread at a time: while a write of a file runs, its item may be
 * queued again (FLUSH, FLUSHALL, shutdown), but no other thread takes it
 * until that write has finished, so the readings of one file are written in
 * the order in which they arrived.
 *
 * Locks nest in the order: the journal's order lock (journal.h), a stripe
 * (or all stripes, in index order), then the journal lock or the queue lock
 * (never both at once).  Nothing that holds the queue lock takes a stripe.
 */
#ifndef KOV_DAEMON_CACHE_H
#define KOV_DAEMON_CACHE_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files.h"

namespace kovd {

constexpr int CI_FLAGS_IN_TREE = 1;
constexpr int CI_FLAGS_IN_QUEUE = 2;

enum queue_side_t { QUEUE_HEAD = 0, QUEUE_TAIL = 1 };

struct cache_item_t {
    std::string file;                /* canonical file name, also the index key */
    std::vector<std::string> values; /* pending readings in arrival order */
    int64_t last_flush_time = 0;     /* created or last handed to a writer, plus jitter */
    int64_t last_update_stamp = 0;   /* timestamp of the newest accepted reading */
    uint64_t id = 0;                 /* unique per item, so a waiter can tell a new item apart */
    uint64_t writes_done = 0;        /* completed writes of the file while this item existed */
    uint64_t journal_gen = 0;        /* journal generation of the oldest pending reading */
    /* Requests whose readings were checked against this item and are being
     * journaled, not yet taken into values: while there are any, the item
     * stays and no "wrote" line is journaled for it. */
    int reserved = 0;
    file_layout_t layout; /* what the file's header says its readings must be */
    /* When a client last sent the canonical name itself and it was seen to
     * lead to this file (0: never), and the count of writes then; other
     * spellings are remembered apart from the items. */
    int64_t spelled_at = 0;
    uint64_t spelled_writes = 0;
    /* After a write that failed for a passing reason (a lock held by another
     * writer, a transient I/O error): the readings stay, and the item is not
     * taken again before retry_at.  retry_delay doubles up to a minute. */
    int64_t retry_delay = 0;
    std::string last_error; /* why the last write failed, "" after a good one */
    /* Guarded by the queue lock, not by the item's stripe. */
    int flags = 0;
    int64_t retry_at = 0;
    cache_item_t *prev = nullptr;
    cache_item_t *next = nullptr;
};

/* The number of stripes of the cache (a power of two): plenty for the
 * connections of a busy machine, and few enough that a thread holding all
 * of them and the queue lock stays within the 64 locks at a time that
 * ThreadSanitizer's deadlock detector follows. */
constexpr size_t CACHE_STRIPES = 32;

/* One stripe: its lock guards its index and every field of its items but
 * the queue fields.  Stripes lie on cache lines of their own, so that the
 * lock of one is never taken where a neighbour's index is read. */
struct alignas(128) cache_stripe_t {
    std::mutex lock;
    /* Broadcast after every completed write of one of its files, when one
     * of its items is freed, and when shutdown changes what FLUSH may wait
     * for. */
    std::condition_variable flushed;
    /* Keyed by a view of the item's own file name. */
    std::unordered_map<std::string_view, std::unique_ptr<cache_item_t>> items;
};

/* The stripe that holds the item of a canonical name. */
cache_stripe_t &cache_stripe(std::string_view file);

/* The stripe of one file name, locked for as long as the owner lives (or
 * until unlock): the way a handler looks at, adds and removes the file's
 * item. */
class cache_entry_lock {
  public:
    explicit cache_entry_lock(const std::string &file);
    cache_item_t *find() const;
    /* A new item for the file with last_flush_time set from `now` (plus
     * jitter), in the index from now on. */
    cache_item_t *insert(int64_t now);
    /* Removes (and frees) the file's item; false when it is not cached. */
    bool remove();
    void lock() { lock_.lock(); }
    void unlock() { lock_.unlock(); }
    bool owns_lock() const { return lock_.owns_lock(); }
    /* Waits on the stripe's condition until it is broadcast or `deadline`;
     * false on the time-out. */
    bool wait_flushed_until(std::chrono::steady_clock::time_point deadline);

  private:
    const std::string &file_;
    cache_stripe_t &stripe_;
    std::unique_lock<std::mutex> lock_;
};

/* Every stripe locked, in index order, for as long as the owner lives. */
class cache_all_lock {
  public:
    cache_all_lock();
    /* Calls f(item) for every item, stripe by stripe. */
    template <class F> void for_each(F f) const {
        for (cache_stripe_t *s : stripes_)
            for (auto &entry : s->items)
                f(entry.second.get());
    }

  private:
    std::array<cache_stripe_t *, CACHE_STRIPES> stripes_;
    std::array<std::unique_lock<std::mutex>, CACHE_STRIPES> locks_;
};

/* The size of the index: the number of cached files, and its depth, the
 * most names one lookup compares (the longest collision chain of any
 * stripe's hash index; 0 when nothing is cached). */
void cache_index_size(unsigned long *files, unsigned long *depth);

/* The files on the update queue with their counts of pending readings, in
 * queue order (QUEUE), found by following the links from the head or,
 * backwards, from the tail. */
std::vector<std::pair<std::string, size_t>> cache_queue_list(queue_side_t from = QUEUE_HEAD);

/* The readings pending for a cached file (PENDING); false when it is not
 * cached. */
bool cache_pending(const std::string &file, std::vector<std::string> *values);

/* Frees every item (at the end, once no other thread is left). */
void cache_destroy();

/* The functions below require the caller to hold the item's stripe. */
void wipe_ci_values(cache_item_t *ci, int64_t when);
void remove_from_queue(cache_item_t *ci);
/* -1 for a null item, else 0; an item without values is never queued. */
int enqueue_cache_item(cache_item_t *ci, queue_side_t side);
/* True while a queue thread writes `file`. */
bool file_being_written(const std::string &file);

/* Queues every due item (max_age -1: every item with values), in the order
 * of their names, and drops items idle for a flush interval.  Takes every
 * stripe itself. */
int flush_old_values(int64_t max_age);

/* The oldest journal generation that still holds readings not yet written
 * (pending or in a running write); UINT64_MAX when there is none.  Takes
 * every stripe itself. */
uint64_t oldest_pending_generation();

/* How long FLUSH waits for a file whose write keeps failing. */
constexpr int FLUSH_WAIT_SECONDS = 10;
/* The longest back-off between two tries of a file that cannot be written. */
constexpr int64_t RETRY_DELAY_MAX = 60;

/* FLUSH: queues the file first and waits for its next completed write (also
 * when only a write is running).  Takes the file's stripe itself.  0 when
 * cached, ENOENT when not, -1 when shutdown means the write will never
 * come, ETIME when the file could not be written within FLUSH_WAIT_SECONDS
 * (*why gets the reason). */
int flush_file(const std::string &file, std::string *why);

/* Whether any cached file still holds readings (after the queue threads
 * ended: readings left to the journal). */
bool cache_holds_readings();

/* Wakes every thread that waits on one of the conditions (a change of the
 * run state). */
void wake_all_waiters();

/* Called by clean-up once no connection is left: after it, queue threads
 * end as soon as there is nothing left for them to write. */
void queue_threads_finish();

void flush_thread_main();
void queue_thread_main();

} // namespace kovd

#endif
