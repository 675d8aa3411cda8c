/*
 * cache.h: the daemon's cache of pending readings, the update queue, the
 * statistics counters, and the flush and queue (write) threads.
 *
 * One cache_item_t per database file, kept in a GLib balanced tree keyed by
 * the file name.  Items that are due to be written are linked into the
 * update queue; queue threads take them from there and apply all of an
 * item's readings with one kov_update_r call.  A file is written by at most
 * one queue thread at a time: while a write of a file runs, its item may be
 * queued again (FLUSH, FLUSHALL, shutdown), but no other thread takes it
 * until that write has finished, so the readings of one file are written in
 * the order in which they arrived.
 *
 * Locks nest in the order cache_lock, journal lock, stats_lock.
 */
#ifndef KOV_DAEMON_CACHE_H
#define KOV_DAEMON_CACHE_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>

#include "files.h"

namespace kovd {

constexpr int CI_FLAGS_IN_TREE = 1;
constexpr int CI_FLAGS_IN_QUEUE = 2;

enum queue_side_t { QUEUE_HEAD = 0, QUEUE_TAIL = 1 };

struct cache_item_t {
    std::string file;                /* canonical file name, also the tree key */
    std::vector<std::string> values; /* pending readings in arrival order */
    int64_t last_flush_time = 0;     /* created or last handed to a writer, plus jitter */
    int64_t last_update_stamp = 0;   /* timestamp of the newest accepted reading */
    int flags = 0;
    uint64_t id = 0;          /* unique per item, so a waiter can tell a new item apart */
    uint64_t writes_done = 0; /* completed writes of the file while this item existed */
    uint64_t journal_gen = 0; /* journal generation of the oldest pending reading */
    file_layout_t layout;     /* what the file's header says its readings must be */
    /* After a write that failed for a passing reason (a lock held by another
     * writer, a transient I/O error): the readings stay, and the item is not
     * taken again before retry_at.  retry_delay doubles up to a minute. */
    int64_t retry_at = 0;
    int64_t retry_delay = 0;
    std::string last_error; /* why the last write failed, "" after a good one */
    cache_item_t *prev = nullptr;
    cache_item_t *next = nullptr;
};

/* Guards the tree, every item, the queue and the writers' table. */
extern std::mutex cache_lock;
/* Wakes the flush thread (shutdown). */
extern std::condition_variable flush_cond;
/* Wakes queue threads: an item was queued, a write ended, shutdown. */
extern std::condition_variable queue_cond;
/* Broadcast after every completed write, when an item is freed, and when
 * shutdown changes what FLUSH may wait for. */
extern std::condition_variable flushed_cond;

extern GTree *cache_tree;
extern cache_item_t *cache_queue_head;
extern cache_item_t *cache_queue_tail;

struct stats_t {
    uint64_t queue_length = 0;
    uint64_t updates_received = 0;
    uint64_t flush_received = 0;
    uint64_t updates_written = 0;
    uint64_t data_sets_written = 0;
    uint64_t journal_bytes = 0;
    uint64_t journal_rotate = 0;
};
extern std::mutex stats_lock;
extern stats_t stats;

/* Creates the empty tree; false when GLib cannot. */
bool cache_create();
/* Frees every item and the tree (caller holds cache_lock). */
void cache_destroy();

/* The functions below require the caller to hold cache_lock. */
cache_item_t *cache_lookup(const std::string &file);
/* A new item for `file`, not yet in the tree, with last_flush_time set from
 * `now` (plus jitter). */
cache_item_t *new_cache_item(const std::string &file, int64_t now);
void cache_insert(cache_item_t *ci);
/* Removes (and frees) the item of `file`; false when it is not cached. */
bool cache_remove(const std::string &file);
void wipe_ci_values(cache_item_t *ci, int64_t when);
void remove_from_queue(cache_item_t *ci);
/* -1 for a null item, else 0; an item without values is never queued. */
int enqueue_cache_item(cache_item_t *ci, queue_side_t side);
/* Queues every due item (max_age -1: every item with values) and drops
 * items idle for a flush interval. */
int flush_old_values(int64_t max_age);
/* True while a queue thread writes `file`. */
bool file_being_written(const std::string &file);
/* The oldest journal generation that still holds readings not yet written
 * (pending or in a running write); UINT64_MAX when there is none. */
uint64_t oldest_pending_generation();

/* How long FLUSH waits for a file whose write keeps failing. */
constexpr int FLUSH_WAIT_SECONDS = 10;
/* The longest back-off between two tries of a file that cannot be written. */
constexpr int64_t RETRY_DELAY_MAX = 60;

/* FLUSH: queues the file first and waits for its next completed write (also
 * when only a write is running).  Takes cache_lock itself.  0 when cached,
 * ENOENT when not, -1 when shutdown means the write will never come, ETIME
 * when the file could not be written within FLUSH_WAIT_SECONDS (*why gets
 * the reason). */
int flush_file(const std::string &file, std::string *why);

/* Whether any cached file still holds readings (after the queue threads
 * ended: readings left to the journal).  Caller holds cache_lock. */
bool cache_holds_readings();

/* Wakes every thread that waits on one of the conditions (caller holds
 * cache_lock). */
void wake_all_waiters();

/* Called by clean-up once no connection is left: after it, queue threads
 * end as soon as there is nothing left for them to write. */
void queue_threads_finish();

void flush_thread_main();
void queue_thread_main();

} // namespace kovd

#endif
