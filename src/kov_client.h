/*
 * kov_client.h: the library's client of the caching daemon kovcached.
 * One connection per process, shared by all threads one exchange at a time,
 * and batch connections that pipeline many updates.
 *
 * Conventions every caller relies on:
 *  - An address is "unix:<path>" or "/<path>" for a local socket, else
 *    host[:port] (a host with colons in brackets, port 42217 by default).
 *    A null address means the one in KOVCACHED_ADDRESS; with none set,
 *    kovc_connect and kovc_flush_if_daemon return 0 and the caller works on
 *    the files itself.
 *  - Results are int: 0 is success; a negative value means the daemon
 *    refused the request or it could not be made, with the message in the
 *    error context (kov.h; "kovcached: " and the daemon's text for a
 *    refusal); a positive value is a system error number, for which
 *    kovc_update and kovc_flush leave the message to the caller.  Nothing
 *    here exits, throws or prints.
 *  - Local sockets get the file's canonical absolute path; a remote daemon
 *    gets relative names only (taken below its base directory), an
 *    absolute one is refused.
 *  - Lists the client returns belong to the caller: statistics are freed
 *    with kovc_stats_free, batch refusals with kovc_batch_errors_free.
 *  - The process's connection is guarded by one lock, so any thread may
 *    call kovc_update and the others; a batch handle is for one thread at
 *    a time.
 */
#ifndef KOV_CLIENT_H
#define KOV_CLIENT_H

#include <stdint.h>

#include "kov.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KOVCACHED_DEFAULT_PORT "42217"
#define ENV_KOVCACHED_ADDRESS "KOVCACHED_ADDRESS"

#define KOVC_STATS_TYPE_GAUGE 1
#define KOVC_STATS_TYPE_COUNTER 2

typedef struct kovc_stats_s {
    char *name;
    uint16_t type;
    union {
        uint64_t counter;
        double gauge;
    } value;
    struct kovc_stats_s *next;
} kovc_stats_t;

KOV_EXPORT int kovc_connect(const char *addr);
KOV_EXPORT int kovc_is_connected(const char *daemon_addr);
KOV_EXPORT int kovc_disconnect(void);
/* From now on every daemon address given to this process is refused with a
 * message (the address in the environment too); the open connection is
 * closed.  It cannot be undone. */
KOV_EXPORT void kovc_refuse_connections(void);
KOV_EXPORT int kovc_update(const char *filename, int values_num, const char *const *values);
KOV_EXPORT int kovc_flush(const char *filename);
/* CREATE of a cluster file through a gateway: the name as the cluster knows
 * it (relative to the base) and the create words (options, DS:, RRA:). */
KOV_EXPORT int kovc_create(const char *filename, int argc, const char *const *argv);
/* A change of a cluster file through a gateway ("create", "tune" or
 * "resize"), with the words that follow the name on the protocol line. */
KOV_EXPORT int kovc_cluster_request(const char *command, const char *filename, int argc,
                                    const char *const *argv);
KOV_EXPORT int kovc_flush_if_daemon(const char *opt_daemon, const char *filename);
KOV_EXPORT int kovc_stats_get(kovc_stats_t **ret_stats);
KOV_EXPORT void kovc_stats_free(kovc_stats_t *ret_stats);

/*
 * Batches: a connection of its own on which a program sends many updates
 * without waiting for an answer to each (the daemon's BATCH mode).  The
 * daemon answers once, when the batch ends, with the updates it refused.
 * A batch handle is used by one thread at a time; the process's own
 * connection (kovc_update and the others) is not touched.
 */
typedef struct kovc_batch_s kovc_batch_t;

/* One refused update of a batch. */
typedef struct kovc_batch_error_s {
    int index;     /* 1 for the first kovc_batch_update of the batch, and so on */
    char *message; /* the daemon's message, without its newline */
    struct kovc_batch_error_s *next;
} kovc_batch_error_t;

/* Connects to the daemon at addr (null: KOVCACHED_ADDRESS).  Null, with the
 * message set, when that fails or no address is configured. */
KOV_EXPORT kovc_batch_t *kovc_batch_open(const char *addr);
/* Adds "update file readings..." to the batch (the first one after open or
 * after kovc_batch_end begins a new batch); requests are sent as they
 * fill a buffer.  0; -1 with the message when the file cannot be named
 * (as for kovc_update); ENOBUFS when the request does not fit 4096 bytes
 * (nothing added); another error number, with the message, when sending
 * failed: the connection is then closed and the batch's updates not yet
 * sent are lost. */
KOV_EXPORT int kovc_batch_update(kovc_batch_t *batch, const char *filename, int values_num,
                                 const char *const *values);
/* Ends the batch and waits for the daemon's answer.  0 with *errors the
 * refused updates in order (null when there are none; freed with
 * kovc_batch_errors_free); else an error number or a negative value, with
 * the message set, after which the connection is closed. */
KOV_EXPORT int kovc_batch_end(kovc_batch_t *batch, kovc_batch_error_t **errors);
KOV_EXPORT void kovc_batch_errors_free(kovc_batch_error_t *errors);
/* Closes the connection and frees the handle.  Updates of a batch not
 * ended that were already sent stay accepted; their refusals are lost. */
KOV_EXPORT void kovc_batch_close(kovc_batch_t *batch);

#ifdef __cplusplus
}
#endif

#endif
