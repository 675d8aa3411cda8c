/*
 * kov.h: the public interface of libkov and libkov_th.
 *
 * Conventions every caller relies on:
 *  - Failure is a return value (-1 or a null pointer) plus exactly one
 *    message in the error context: test it with kov_test_error, read it with
 *    kov_get_error, clear it with kov_clear_error.  Nothing in the library
 *    throws or prints on failure, and nothing exits but one caller error:
 *    kov_open given both KOV_READONLY and KOV_READWRITE sets the message
 *    "in read/write request mask" and ends the process with status 255.
 *  - Operations that take argc/argv skip argv[0] (a label) and parse the
 *    rest from the first word, whatever an earlier call left behind.
 *  - What the library returns belongs to the caller: info lists are freed
 *    with kov_info_free, every other block and string with kov_freemem.
 *  - libkov keeps one error context per process and is for one thread at a
 *    time.  libkov_th keeps one context per thread; its operations may run
 *    in several threads at once on different files.
 *  - Readers take no lock and may see a file in the middle of an update;
 *    writers exclude each other with a record lock on the whole file.
 */
#ifndef KOV_H
#define KOV_H

#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "kov_format.h"

#if defined(KOV_BUILDING_LIBRARY)
#define KOV_EXPORT __attribute__((visibility("default")))
#else
#define KOV_EXPORT
#endif

#if defined(__GNUC__)
#define KOV_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define KOV_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- error context and shared utilities ---------------------------- */

typedef struct kov_context_t {
    char syserr_text[256];
    char error_text[4096];
} kov_context_t;

KOV_EXPORT kov_context_t *kov_new_context(void);
KOV_EXPORT void kov_free_context(kov_context_t *ctx);
KOV_EXPORT kov_context_t *kov_get_context(void);
KOV_EXPORT void kov_set_error(const char *fmt, ...) KOV_PRINTF(1, 2);
KOV_EXPORT int kov_test_error(void);
KOV_EXPORT void kov_clear_error(void);
KOV_EXPORT const char *kov_get_error(void);
KOV_EXPORT const char *kov_strerror(int err);

KOV_EXPORT double kov_set_to_DNAN(void);
KOV_EXPORT double kov_set_to_DINF(void);
#define DNAN kov_set_to_DNAN()
#define DINF kov_set_to_DINF()

KOV_EXPORT long kov_random(void);
KOV_EXPORT int kov_add_ptr(char ***dest, size_t *dest_size, char *src);
KOV_EXPORT int kov_add_strdup(char ***dest, size_t *dest_size, const char *src);
KOV_EXPORT void kov_free_ptrs(char ***src, size_t *cnt);
KOV_EXPORT int kov_mkdir_p(const char *pathname, mode_t mode);
KOV_EXPORT char *sprintf_alloc(const char *fmt, ...) KOV_PRINTF(1, 2);

/* ---- file format helpers -------------------------------------------- */

KOV_EXPORT int dst_conv(const char *string);
KOV_EXPORT int cf_conv(const char *string);
KOV_EXPORT long ds_match(const kov_t *kov, const char *ds_nam);
KOV_EXPORT long kov_get_header_size(const kov_t *kov);

/* ---- file access ----------------------------------------------------- */

typedef struct kov_file_t {
    unsigned long header_len; /* offset of the first value */
    unsigned long file_len;   /* length of the file and the mapping */
    unsigned long pos;        /* cursor of kov_seek/kov_read/kov_write */
    void *priv;               /* kov_simple_file_t */
} kov_file_t;

typedef struct kov_simple_file_t {
    int fd;
    char *file_start;
    int mm_prot;
    int mm_flags;
} kov_simple_file_t;

#define KOV_READONLY (1 << 0)
#define KOV_READWRITE (1 << 1)
#define KOV_CREAT (1 << 2)
#define KOV_READAHEAD (1 << 3)
#define KOV_COPY (1 << 4)
#define KOV_EXCL (1 << 5)

/* Exactly one of KOV_READONLY and KOV_READWRITE: with both, the process
 * exits with status 255 (see the conventions above). */
KOV_EXPORT kov_file_t *kov_open(const char *file_name, kov_t *kov, unsigned rdwr);
KOV_EXPORT int kov_close(kov_file_t *kov_file);
KOV_EXPORT int kov_lock(kov_file_t *kov_file);
KOV_EXPORT int kov_seek(kov_file_t *kov_file, off_t off, int whence);
KOV_EXPORT off_t kov_tell(kov_file_t *kov_file);
KOV_EXPORT ssize_t kov_read(kov_file_t *kov_file, void *data, size_t size);
KOV_EXPORT ssize_t kov_write(kov_file_t *kov_file, const void *data, size_t size);
KOV_EXPORT void kov_flush(kov_file_t *kov_file);
KOV_EXPORT void kov_dontneed(kov_file_t *kov_file, kov_t *kov);
KOV_EXPORT void kov_init(kov_t *kov);
KOV_EXPORT void kov_free(kov_t *kov);
KOV_EXPORT void kov_freemem(void *mem);
KOV_EXPORT void kov_notify_row(kov_file_t *kov_file, int rra_idx, unsigned long rra_row,
                               time_t rra_time);
KOV_EXPORT unsigned long kov_select_initial_row(kov_file_t *kov_file, int rra_idx,
                                                const rra_def_t *rra);

/* ---- info lists ------------------------------------------------------ */

typedef enum kov_info_type_t {
    KOV_INFO_VAL = 0,
    KOV_INFO_CNT,
    KOV_INFO_STR,
    KOV_INFO_INT,
    KOV_INFO_BLO
} kov_info_type_t;

typedef struct kov_blob_t {
    unsigned long size;
    unsigned char *ptr;
} kov_blob_t;

typedef union kov_infoval_t {
    unsigned long cnt;
    kov_value_t val;
    char *str;
    int intval;
    kov_blob_t blob;
} kov_infoval_t;

typedef struct kov_info_t {
    char *key;
    kov_info_type_t type;
    kov_infoval_t value;
    struct kov_info_t *next;
} kov_info_t;

KOV_EXPORT kov_info_t *kov_info_push(kov_info_t *info, char *key, kov_info_type_t type,
                                     kov_infoval_t value);
KOV_EXPORT void kov_info_print(const kov_info_t *data);
KOV_EXPORT void kov_info_free(kov_info_t *data);
KOV_EXPORT kov_info_t *kov_info(int argc, char **argv);
KOV_EXPORT kov_info_t *kov_info_r(const char *filename);

/* ---- time specifications (kov_parsetime.cpp) ------------------------ */

/* What a parsed time is relative to. */
#define PT_ABSOLUTE 0   /* a local date and time: mktime(&tm) + offset */
#define PT_FROM_START 1 /* the start of a start/end pair plus deltas */
#define PT_FROM_END 2   /* the end of a start/end pair plus deltas */

/* The result of kov_parsetime.  For PT_ABSOLUTE, tm is the local date and
 * time, already normalised by mktime; the instant is mktime(&tm) + offset.
 * For the relative types only tm_mday, tm_mon and tm_year are used, as
 * calendar deltas.  Hours, minutes and seconds of an offset are always in
 * offset. */
typedef struct kov_parsed_time_t {
    int type;
    long long offset;
    struct tm tm;
} kov_parsed_time_t;

/* Parses a time in the time language ("now-1d", "end-1w", "12/31/2004 10:00",
 * "1104537600", ...) into *ptv.  Returns NULL on success, or a message that
 * stays valid until the calling thread's next call (the error context is not
 * touched).  Safe to call from several threads at once. */
KOV_EXPORT const char *kov_parsetime(const char *spec, kov_parsed_time_t *ptv);

/* Resolves a start/end pair, either of which may be relative to the other,
 * into two timestamps.  Returns 0, or -1 with a message in the error context
 * and nothing stored. */
KOV_EXPORT int kov_proc_start_end(const kov_parsed_time_t *start_tv,
                                  const kov_parsed_time_t *end_tv, time_t *start, time_t *end);

/* ---- updates (kov_update.cpp) ---------------------------------------- */

/* kovupdate's argument vector: argv[0] a label, then the file name, the
 * update strings and the options --template/-t and --daemon/-d anywhere
 * ("--" ends the options).  0, -1 with the message set, or a non-zero
 * result of the daemon client passed through. */
KOV_EXPORT int kov_update(int argc, char **argv);
/* The same without a daemon, returning an info list whose first entry
 * "return_value" holds 0 or -1 and whose further entries are the row values
 * written; null (message set) when the arguments are refused. */
KOV_EXPORT kov_info_t *kov_update_v(int argc, char **argv);
/* Applies argc update strings to filename, mapping values by tmplt
 * ("name:name:...") or, when it is null, to the non-COMPUTE data sources in
 * order.  0, or -1 with the message set (prefixed "filename: " when an
 * update string failed; the strings before it stay applied). */
KOV_EXPORT int kov_update_r(const char *filename, const char *tmplt, int argc, const char **argv);
/* kov_update_r that appends one entry per row value written to the list
 * whose last entry is pcdp_summary (may be null). */
KOV_EXPORT int _kov_update(const char *filename, const char *tmplt, int argc, const char **argv,
                           kov_info_t *pcdp_summary);

/* ---- create, first, last, lastupdate, version ------------------------ */

/* Creates a database file.  argv[0] is a label; then the file name and the
 * definitions DS:name:TYPE:heartbeat:min:max, DS:name:COMPUTE:rpn and
 * RRA:CF:..., with the options --start/-b time, --step/-s seconds and
 * --no-overwrite/-O anywhere.  0, or -1 with the message set; on failure no
 * file appears under the name and an existing file is left as it was. */
KOV_EXPORT int kov_create(int argc, char **argv);
/* The same with the start time and step given; argv[0] .. argv[argc - 1]
 * are all definitions.  An existing file is replaced. */
KOV_EXPORT int kov_create_r(const char *filename, unsigned long pdp_step, time_t last_up, int argc,
                            const char **argv);
/* The time of the oldest row of an archive (option --rraindex, default 0),
 * or -1 with the message set. */
KOV_EXPORT time_t kov_first(int argc, char **argv);
/* The seconds of the file's last update, or -1 with the message set. */
KOV_EXPORT time_t kov_last(int argc, char **argv);
KOV_EXPORT time_t kov_last_r(const char *filename);
/* Prints the data source names and the last reading of each to standard
 * output.  0, or -1 with the message set. */
KOV_EXPORT int kov_lastupdate(int argc, char **argv);
/* The last-update seconds, the number of data sources, their names and the
 * text of each one's last reading ("U" when unknown).  0, or -1 with the
 * message set and nothing stored or allocated.  The caller frees each
 * string, then each array, with kov_freemem. */
KOV_EXPORT int kov_lastupdate_r(const char *filename, time_t *last_update, unsigned long *ds_cnt,
                                char ***ds_names, char ***last_ds);
/* The library version as a number: 1.4004 for 1.4.4. */
KOV_EXPORT double kov_version(void);

/* ---- fetch, dump, restore --------------------------------------------- */

/* Reads the rows of one archive for a time range.  argv: a label, the file
 * name and the CF, options --resolution/-r seconds, --start/-s and
 * --end/-e time specifications (default "end-1d" and "now"),
 * --daemon/-d address.  On success *data holds (*end - *start) / *step rows
 * of *ds_cnt doubles, row i belonging to *start + (i + 1) * *step, unknown
 * values NaN, and *ds_names the column names; the caller frees each name,
 * the array and the data with kov_freemem.  0, or -1 with the message set
 * and nothing stored. */
KOV_EXPORT int kov_fetch(int argc, char **argv, time_t *start, time_t *end, unsigned long *step,
                         unsigned long *ds_cnt, char ***ds_names, double **data);

/* Writes a database as an XML document that kov_restore reads back.
 * argv: a label, the file name, optionally the output name; option
 * --daemon/-d address.  0, or -1 with the message set. */
KOV_EXPORT int kov_dump(int argc, char **argv);
/* The same without the daemon: outname null or "-" is standard output; a
 * named output is replaced only by a complete document. */
KOV_EXPORT int kov_dump_r(const char *filename, const char *outname);

/* Makes a database file from a document written by kov_dump.  argv: a
 * label, the XML file name and the database name; options
 * --range-check/-r (row values outside the data source limits become
 * unknown) and --force-overwrite/-f (replace an existing file).  No
 * DTD, external entity or network access is ever followed.  0, or -1 with
 * the message set and no file changed. */
KOV_EXPORT int kov_restore(int argc, char **argv);

/* ---- tune, resize, flushcached ---------------------------------------- */

/* Without options, prints the data source settings and the forecasting
 * parameters of a database to standard output.  With options
 * (--heartbeat/-h ds:seconds, --data-source-type/-d ds:DST,
 * --data-source-rename/-r old:new, --minimum/-i ds:min, --maximum/-a ds:max,
 * --deltapos, --deltaneg, --failure-threshold, --window-length, --alpha,
 * --beta, --gamma, --gamma-deviation, --aberrant-reset ds), applies every
 * occurrence in order under the file lock; a refused option changes
 * nothing.  argv: a label, then the file name and the options.  0, or -1
 * with the message set. */
KOV_EXPORT int kov_tune(int argc, char **argv);
/* Writes "resize.kov" in the current directory: a copy of the file whose
 * archive rranum has rows more (GROW) or fewer (SHRINK) rows.  argv: a
 * label, the file name, rranum, "GROW" or "SHRINK" and the row count.  The
 * input is never changed.  0, or -1 with the message set. */
KOV_EXPORT int kov_resize(int argc, char **argv);
/* Asks the caching daemon (--daemon/-d address, else KOVCACHED_ADDRESS) to
 * write out every file named.  All files are tried; 0, or -1 with the
 * message of the first failure. */
KOV_EXPORT int kov_flushcached(int argc, char **argv);

/* ---- graph and export ------------------------------------------------- */

/* Draws a graph.  argv: a label, the image file name ("-": stream, or
 * standard output when stream is null), then options and elements in any
 * order.  On success *xsize and *ysize hold the image size, *ymin and *ymax
 * the y axis bounds, and *prdata a null-terminated array of result lines
 * (the --imginfo line first, then one per PRINT element), or null when
 * there are none; the caller frees each line and the array with
 * kov_freemem.  0, or -1 with the message set and *prdata null. */
KOV_EXPORT int kov_graph(int argc, char **argv, char ***prdata, int *xsize, int *ysize,
                         FILE *stream, double *ymin, double *ymax);
/* The same, returning the layout, the result lines, the legend items and,
 * for the image name "-", the encoded image as an info list (freed with
 * kov_info_free); null with the message set on failure. */
KOV_EXPORT kov_info_t *kov_graph_v(int argc, char **argv);

/* Exports series as a table.  argv: a label, then DEF, CDEF, VDEF and
 * XPORT:vname[:legend] elements with the options --start/-s, --end/-e,
 * --maxrows/-m (default 400), --step seconds, --enumds and --format
 * xml|json|csv (both only checked here; kov_xport_print uses them) and
 * --daemon address anywhere.  On success *data holds *xsize rows of
 * *col_cnt doubles, row i belonging to *start + (i + 1) * *step (unknown
 * values NaN), and *legend one text per column; the caller frees each
 * legend, the array and the data with kov_freemem.  0, or -1 with the
 * message set, *legend and *data null. */
KOV_EXPORT int kov_xport(int argc, char **argv, int *xsize, time_t *start, time_t *end,
                         unsigned long *step, unsigned long *col_cnt, char ***legend,
                         double **data);
/* Runs the export with the same arguments and writes the table to out as
 * the document --format names: "xml" (the default; columns tagged v, or
 * v0, v1, ... with --enumds), "json" (an object with "meta" and "data",
 * unknown values null) or "csv" (a header line "time,<legend>...", unknown
 * values empty).  Numbers use the C conventions.  0, or -1 with the message
 * set. */
KOV_EXPORT int kov_xport_print(int argc, char **argv, FILE *out);

#ifdef __cplusplus
}
#endif

#endif
