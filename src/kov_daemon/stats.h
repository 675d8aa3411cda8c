/*
 * stats.h: the counters that the STATS command reports.
 *
 * Each counter is changed on its own by whichever thread does the counted
 * work, so none of them needs a lock: connections count requests, queue
 * threads count writes, the journal counts its bytes and rotations.  STATS
 * reads them one by one; the figures of one answer need not be taken at
 * the same instant.
 */
#ifndef KOV_DAEMON_STATS_H
#define KOV_DAEMON_STATS_H

#include <atomic>
#include <cstdint>

namespace kovd {

/* Each counter on a cache line of its own: the threads that change one do
 * not slow down those that change another. */
struct stats_t {
    alignas(128) std::atomic<uint64_t> queue_length{0};     /* items on the update queue */
    alignas(128) std::atomic<uint64_t> updates_received{0}; /* UPDATEs whose name could be read */
    alignas(128) std::atomic<uint64_t> flush_received{0};   /* FLUSHes whose name could be read */
    alignas(128) std::atomic<uint64_t> updates_written{0};  /* writes that put readings in a file */
    alignas(128) std::atomic<uint64_t> data_sets_written{0}; /* readings those writes put in */
    alignas(128) std::atomic<uint64_t> journal_bytes{0};     /* bytes of journal lines written */
    alignas(128) std::atomic<uint64_t> journal_rotate{0};    /* journal rotations */
};
extern stats_t stats;

/* Sets every counter to 0 (before the daemon's threads start). */
inline void reset_stats() {
    for (std::atomic<uint64_t> *c :
         {&stats.queue_length, &stats.updates_received, &stats.flush_received,
          &stats.updates_written, &stats.data_sets_written, &stats.journal_bytes,
          &stats.journal_rotate})
        c->store(0);
}

/* Adds to a counter. */
inline void count(std::atomic<uint64_t> &counter, uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
}

/* Reads a counter. */
inline uint64_t counted(const std::atomic<uint64_t> &counter) {
    return counter.load(std::memory_order_relaxed);
}

} // namespace kovd

#endif
