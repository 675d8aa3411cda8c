/*
 * kov_client.h: the library's client of the caching daemon kovcached.
 * One connection per process, shared by all threads one exchange at a time.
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
KOV_EXPORT int kovc_flush_if_daemon(const char *opt_daemon, const char *filename);
KOV_EXPORT int kovc_stats_get(kovc_stats_t **ret_stats);
KOV_EXPORT void kovc_stats_free(kovc_stats_t *ret_stats);

#ifdef __cplusplus
}
#endif

#endif
