/*
 * kov_format.h: the database file format and the in-memory record kov_t.
 *
 * A database file is the machine's own image of the records below, one
 * section after the other without gaps:
 *
 *   stat_head_t                      1        128 bytes
 *   ds_def_t                         N        120 bytes each
 *   rra_def_t                        M        120 bytes each
 *   live_head_t (version >= 3)       1         16 bytes
 *     or the last-update seconds (versions 1, 2)  8 bytes
 *   pdp_prep_t                       N        112 bytes each
 *   cdp_prep_t                       M x N     80 bytes each, archive-major
 *   rra_ptr_t                        M          8 bytes each
 *   values                  rows(all) x N       8 bytes each
 *
 * Integers and doubles are in the byte order of the machine that made the
 * file; the float cookie tells a foreign file apart.  Strings are
 * NUL-terminated inside fixed-width fields.  Every 8-byte field sits on an
 * 8-byte boundary.
 */
#ifndef KOV_FORMAT_H
#define KOV_FORMAT_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A stored value; any NaN means "unknown". */
typedef double kov_value_t;

/* An 8-byte parameter or state slot, read as a count or as a double
 * according to its meaning. */
typedef union kov_unival_t {
    unsigned long cnt;
    kov_value_t val;
} kov_unival_t;

#define KOV_COOKIE "KOV"
#define KOV_VERSION1 "0001"
#define KOV_VERSION3 "0003"
#define KOV_VERSION4 "0004"
#define KOV_FLOAT_COOKIE ((double)8.642135E130)
#define KOV_MAX_VERSION 4

#define DS_NAM_SIZE 20
#define DST_SIZE 20
#define CF_NAM_SIZE 20
#define LAST_DS_LEN 30
#define MAX_DS_PAR_EN 10
#define MAX_RRA_PAR_EN 10
#define MAX_PDP_PRP_EN 10
#define MAX_CDP_PAR_EN 10

/* The static header: what the file is and how it is laid out. */
typedef struct stat_head_t {
    char cookie[4];          /* "KOV" and a NUL */
    char version[5];         /* four digits and a NUL: "0003", "0004" */
    double float_cookie;     /* KOV_FLOAT_COOKIE, offset 16 */
    unsigned long ds_count;  /* N, offset 24 */
    unsigned long rra_count; /* M, offset 32 */
    unsigned long step;      /* base interval in seconds, offset 40 */
    kov_unival_t params[10]; /* not used by any operation, offset 48 */
} stat_head_t;

/* DS type codes; the file stores the keywords. */
enum dst_en { DST_COUNTER = 0, DST_ABSOLUTE, DST_GAUGE, DST_DERIVE, DST_COMPUTE };

/* Slots of ds_def_t.params.  COMPUTE sources keep their compact
 * expression in all ten slots from DS_CDEF on instead. */
enum ds_param_en { DS_HEARTBEAT = 0, DS_MIN, DS_MAX, DS_CDEF = 0 };

typedef struct ds_def_t {
    char ds_name[DS_NAM_SIZE]; /* at most 19 characters */
    char ds_type[DST_SIZE];    /* keyword, see dst_conv */
    kov_unival_t params[MAX_DS_PAR_EN];
} ds_def_t;

/* Consolidation function codes; the file stores the keywords. */
enum cf_en {
    CF_AVERAGE = 0,
    CF_MINIMUM,
    CF_MAXIMUM,
    CF_LAST,
    CF_HWPREDICT,
    CF_SEASONAL,
    CF_DEVPREDICT,
    CF_DEVSEASONAL,
    CF_FAILURES,
    CF_MHWPREDICT
};

/* Slots of rra_def_t.params; which names apply depends on the CF. */
enum rra_par_en {
    RRA_XFF = 0,   /* AVERAGE, MIN, MAX, LAST */
    RRA_ALPHA = 1, /* HWPREDICT, MHWPREDICT */
    RRA_BETA = 2,
    RRA_GAMMA = 1,            /* SEASONAL, DEVSEASONAL */
    RRA_SMOOTHING_WINDOW = 2, /* version 4 files only */
    RRA_DELTA_POS = 1,        /* FAILURES */
    RRA_DELTA_NEG = 2,
    RRA_DEPENDENT = 3,        /* index of the related archive */
    RRA_SMOOTH_ROW = 4,       /* SEASONAL, DEVSEASONAL */
    RRA_WINDOW_LENGTH = 4,    /* FAILURES */
    RRA_FAILURE_THRESHOLD = 5 /* FAILURES */
};

typedef struct rra_def_t {
    char cf_name[CF_NAM_SIZE];
    unsigned long rows;        /* offset 24 */
    unsigned long pdp_per_row; /* offset 32 */
    kov_unival_t params[MAX_RRA_PAR_EN];
} rra_def_t;

/* The live header of version 3 and later files. */
typedef struct live_head_t {
    time_t last_update;
    long last_update_usec; /* 0 .. 999999 */
} live_head_t;

/* Slots of pdp_prep_t.state. */
enum pdp_par_en { PDP_UNKNOWN_SEC = 0, PDP_VALUE };

typedef struct pdp_prep_t {
    char last_ds[LAST_DS_LEN]; /* the last reading's text; "U..." is unknown */
    kov_unival_t state[MAX_PDP_PRP_EN];
} pdp_prep_t;

/* Slots of cdp_prep_t.state; which names apply depends on the CF.  For a
 * FAILURES archive the bytes from slot 0 on hold the violation history, one
 * byte per window position (at most 64 bytes, never reaching slot 8). */
enum cdp_par_en {
    CDP_VALUE = 0,
    CDP_UNKNOWN_PDPS = 1,
    CDP_INTERCEPT = 2,
    CDP_LAST_INTERCEPT = 3,
    CDP_SLOPE = 4,
    CDP_LAST_SLOPE = 5,
    CDP_NULL_COUNT = 6,
    CDP_LAST_NULL_COUNT = 7,
    CDP_SEASONAL = 2,
    CDP_LAST_SEASONAL = 3,
    CDP_DEVIATION = 2,
    CDP_LAST_DEVIATION = 3,
    CDP_INIT_SEASONAL = 6, /* entry a x N only */
    CDP_FAILURE_HISTORY = 0,
    CDP_PRIMARY = 8,
    CDP_SECONDARY = 9
};

/* The largest failure window whose history fits into slots 0 to 7. */
#define MAX_FAILURES_WINDOW_LEN 64

typedef struct cdp_prep_t {
    kov_unival_t state[MAX_CDP_PAR_EN];
} cdp_prep_t;

typedef struct rra_ptr_t {
    unsigned long cur_row; /* the row written most recently */
} rra_ptr_t;

/* The in-memory record.  After kov_open every section member points into the
 * file's mapping; only the live header of a version 1 or 2 file is a heap
 * copy, kept in step with legacy_last_up. */
typedef struct kov_t {
    stat_head_t *stat_head;
    ds_def_t *ds_def;
    rra_def_t *rra_def;
    live_head_t *live_head;
    time_t *legacy_last_up;
    pdp_prep_t *pdp_prep;
    cdp_prep_t *cdp_prep;
    rra_ptr_t *rra_ptr;
    kov_value_t *values;
} kov_t;

#ifdef __cplusplus
}
#endif

#endif
