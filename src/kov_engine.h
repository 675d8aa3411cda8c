/* src/kov_engine.h: entry points for kov's own programs (the daemon, the
 * cluster nodes, kovcgi); exported from libkov and libkov_th but not
 * installed.
 *
 * They run kov_update_r and say what became of the update strings: all in
 * the file, one refused for what it is (the same strings refuse the same
 * way on any copy of the file in the same state), or a failure of the
 * environment that a later retry may not meet. */
#ifndef KOV_ENGINE_H
#define KOV_ENGINE_H

#include "kov.h"

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KOV_UPDATE_DONE = 0,    /* every update string is in the file */
    KOV_UPDATE_REFUSED = 1, /* string number `applied` was refused for what it is: its time
                               (malformed, not after the last update), its value count, a value's
                               syntax, the template. The same strings refuse the same way on any
                               copy of the file in the same state. */
    KOV_UPDATE_FAILED = 2   /* the environment failed: open, lock held by another writer, I/O,
                               memory, a damaged header. Retrying later may succeed. */
} kov_update_status_t;

typedef struct {
    kov_update_status_t status;
    int applied; /* how many update strings, from the first, are in the file (== argc when DONE) */
    int sys_errno; /* the errno behind a FAILED status, or 0 (EWOULDBLOCK/EAGAIN for a held lock) */
} kov_update_outcome_t;

/* kov_update_r on a file the caller has opened read-write (fd stays open and is not
 * closed; the write lock is taken at the start, failing at once with "could not lock KOV",
 * and released at the end). `filename` is used only in messages. Returns 0 or -1 with the
 * message in the error context, exactly like kov_update_r, and fills *outcome when it is
 * not NULL. */
KOV_EXPORT int kov_update_fd(int fd, const char *filename, const char *tmplt, int argc,
                             const char **argv, kov_update_outcome_t *outcome);
/* kov_update_r with the same outcome. */
KOV_EXPORT int kov_update_r_outcome(const char *filename, const char *tmplt, int argc,
                                    const char **argv, kov_update_outcome_t *outcome);

/* kov_create_r with the row pointers drawn from `seed` instead of at random:
 * every archive's current row (and a seasonal archive's smoothing row), so
 * that the same request gives the same bytes on every machine.  A non-zero
 * `no_overwrite` refuses an existing file, as create --no-overwrite does. */
KOV_EXPORT int kov_create_seeded(const char *filename, unsigned long pdp_step, time_t last_up,
                                 int no_overwrite, uint64_t seed, int argc, const char **argv);

/* kov_resize's copy with `rows` more (grow) or fewer rows in archive
 * `rra_idx`, written to `target` instead of "resize.kov" and without asking
 * a caching daemon to write the file out first. */
KOV_EXPORT int kov_resize_into(const char *filename, unsigned long rra_idx, int grow,
                               unsigned long rows, const char *target);

/* 1 when the text of `word` up to its first ':' is an element keyword of
 * graph or xport (DEF, LINE2, XPORT, ...), else 0: the graph engine's own
 * table decides. */
KOV_EXPORT int kov_graph_is_element(const char *word);

#ifdef __cplusplus
}
#endif

#endif
