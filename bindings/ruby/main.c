/*
 * main.c: the Ruby extension KOV.  It defines the module KOV, whose module
 * functions run the database operations of libkov, and the exception class
 * KOVError.  Every function takes any number of arguments (Strings, or
 * Integers in the immediate form), builds the command-line vector
 * "dummy", word, word, ... from them, calls the operation with the option
 * scanner at its start and the error context empty, and turns a message left
 * in the context into a KOVError carrying that text unchanged.  Results
 * become native values: nil, a Hash, Arrays of Floats (NaN kept) or a Time.
 *
 * Written in C rather than C++ because the interpreter raises by longjmp:
 * no destructor would run on the way out.  Every raise therefore happens at
 * a point where the function owns no memory, or inside rb_ensure, whose
 * ensure function releases what the library handed out.
 */
#include <ruby.h>

#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kov.h"

static VALUE cKOVError;

/* ---- argument vectors -------------------------------------------------- */

typedef struct {
    int argc;
    char **argv;
} word_vector_t;

static void free_words(word_vector_t *words) {
    for (int i = 0; i < words->argc; i++)
        free(words->argv[i]);
    free(words->argv);
    words->argv = NULL;
    words->argc = 0;
}

/* Builds "dummy" followed by one word per element of args: a String gives
 * its text, an immediate Integer its decimal text after conversion through a
 * C int (RangeError outside that range).  Anything else raises TypeError;
 * a String holding a NUL byte raises ArgumentError, since the library would
 * only see the text before it.  All checks and conversions happen before any
 * memory is allocated, so a raise here leaks nothing. */
static word_vector_t make_words(VALUE args) {
    long n = RARRAY_LEN(args);
    VALUE texts = rb_ary_new_capa(n);
    for (long i = 0; i < n; i++) {
        VALUE v = rb_ary_entry(args, i);
        if (RB_TYPE_P(v, T_STRING)) {
            StringValueCStr(v);
            rb_ary_push(texts, v);
        } else if (FIXNUM_P(v)) {
            rb_ary_push(texts, rb_sprintf("%d", NUM2INT(v)));
        } else {
            rb_raise(rb_eTypeError,
                     "invalid argument - %s, expected T_STRING or T_FIXNUM on index %d",
                     rb_obj_classname(v), (int)i);
        }
    }
    if (n > INT_MAX - 2) rb_raise(rb_eArgError, "too many arguments");

    word_vector_t words = {0, calloc((size_t)n + 2, sizeof(char *))};
    int failed = words.argv == NULL;
    if (!failed) {
        words.argv[words.argc++] = strdup("dummy");
        failed = words.argv[0] == NULL;
    }
    for (long i = 0; !failed && i < n; i++) {
        words.argv[words.argc] = strdup(RSTRING_PTR(rb_ary_entry(texts, i)));
        failed = words.argv[words.argc] == NULL;
        if (!failed) words.argc++;
    }
    RB_GC_GUARD(texts);
    if (failed) {
        free_words(&words);
        rb_raise(rb_eNoMemError, "out of memory copying the arguments");
    }
    return words;
}

/* Sets the option scanner to its start and empties the error context: what
 * every call does right before the library runs. */
static void prepare_call(void) {
    optind = 0;
    opterr = 0;
    kov_clear_error();
}

/* Raises KOVError with the error context's message.  The text is passed as
 * data, never as a format, so "%" signs survive.  The message stays in the
 * context until the next call. */
static void raise_kov_error(void) {
    rb_exc_raise(rb_exc_new_str(cKOVError, rb_utf8_str_new_cstr(kov_get_error())));
}

/* ---- conversions under rb_ensure ----------------------------------------- */

static VALUE text_value(const char *s) {
    return rb_utf8_str_new_cstr(s ? s : "");
}

static VALUE info_to_hash(VALUE arg) {
    const kov_info_t *info = (const kov_info_t *)arg;
    VALUE hash = rb_hash_new();
    for (; info != NULL; info = info->next) {
        VALUE value;
        switch (info->type) {
        case KOV_INFO_VAL:
            value = isnan(info->value.val) ? Qnil : DBL2NUM(info->value.val);
            break;
        case KOV_INFO_CNT:
            value = ULONG2NUM(info->value.cnt);
            break;
        case KOV_INFO_STR:
            value = text_value(info->value.str);
            break;
        case KOV_INFO_INT:
            value = INT2NUM(info->value.intval);
            break;
        case KOV_INFO_BLO:
            value = rb_str_new((const char *)info->value.blob.ptr, (long)info->value.blob.size);
            break;
        default:
            continue;
        }
        rb_hash_aset(hash, text_value(info->key), value);
    }
    return hash;
}

static VALUE free_info(VALUE arg) {
    kov_info_free((kov_info_t *)arg);
    return Qnil;
}

/* Converts an info list into a Hash with String keys and frees the list,
 * also when a conversion raises. */
static VALUE info_result(kov_info_t *info) {
    return rb_ensure(info_to_hash, (VALUE)info, free_info, (VALUE)info);
}

/* A block of rows from fetch or xport with its column names. */
typedef struct {
    unsigned long rows;
    unsigned long cols;
    char **names;
    double *data;
} table_t;

static void free_string_array(char **strings, unsigned long count) {
    if (strings == NULL) return;
    for (unsigned long i = 0; i < count; i++)
        kov_freemem(strings[i]);
    kov_freemem(strings);
}

static VALUE free_table(VALUE arg) {
    table_t *t = (table_t *)arg;
    free_string_array(t->names, t->cols);
    kov_freemem(t->data);
    t->names = NULL;
    t->data = NULL;
    return Qnil;
}

/* Number of rows of a fetch or export block: (end - start) / step in
 * unsigned arithmetic, as the library laid them out. */
static unsigned long row_count(time_t start, time_t end, unsigned long step) {
    if (step == 0 || end <= start) return 0;
    return (unsigned long)(end - start) / step;
}

/* Returns [names, rows]: names an Array of Strings, rows an Array of
 * Arrays of one Float per column, NaN kept. */
static VALUE table_to_arrays(VALUE arg) {
    const table_t *t = (const table_t *)arg;
    VALUE names = rb_ary_new_capa((long)t->cols);
    for (unsigned long c = 0; c < t->cols; c++)
        rb_ary_push(names, text_value(t->names[c]));
    VALUE rows = rb_ary_new_capa((long)t->rows);
    const double *p = t->data;
    for (unsigned long r = 0; r < t->rows; r++) {
        VALUE row = rb_ary_new_capa((long)t->cols);
        for (unsigned long c = 0; c < t->cols; c++)
            rb_ary_push(row, DBL2NUM(*p++));
        rb_ary_push(rows, row);
    }
    return rb_assoc_new(names, rows);
}

static VALUE table_result(table_t *t) {
    return rb_ensure(table_to_arrays, (VALUE)t, free_table, (VALUE)t);
}

typedef struct {
    char **lines;
} lines_t;

static VALUE lines_to_array(VALUE arg) {
    const lines_t *l = (const lines_t *)arg;
    VALUE lines = rb_ary_new();
    for (char **p = l->lines; p != NULL && *p != NULL; p++)
        rb_ary_push(lines, text_value(*p));
    return lines;
}

static void free_lines(char **lines) {
    if (lines == NULL) return;
    for (char **p = lines; *p != NULL; p++)
        kov_freemem(*p);
    kov_freemem(lines);
}

static VALUE free_lines_ensure(VALUE arg) {
    lines_t *l = (lines_t *)arg;
    free_lines(l->lines);
    l->lines = NULL;
    return Qnil;
}

/* ---- the module functions -------------------------------------------------- */

typedef int (*plain_op_t)(int, char **);

/* The operations whose only result is success or failure: nil or KOVError. */
static VALUE run_plain(VALUE args, plain_op_t op) {
    word_vector_t words = make_words(args);
    prepare_call();
    op(words.argc, words.argv);
    free_words(&words);
    if (kov_test_error()) raise_kov_error();
    return Qnil;
}

static VALUE kov_rb_create(VALUE self, VALUE args) {
    (void)self;
    return run_plain(args, kov_create);
}

static VALUE kov_rb_dump(VALUE self, VALUE args) {
    (void)self;
    return run_plain(args, kov_dump);
}

static VALUE kov_rb_resize(VALUE self, VALUE args) {
    (void)self;
    return run_plain(args, kov_resize);
}

static VALUE kov_rb_restore(VALUE self, VALUE args) {
    (void)self;
    return run_plain(args, kov_restore);
}

static VALUE kov_rb_tune(VALUE self, VALUE args) {
    (void)self;
    return run_plain(args, kov_tune);
}

static VALUE kov_rb_update(VALUE self, VALUE args) {
    (void)self;
    return run_plain(args, kov_update);
}

static VALUE kov_rb_flushcached(VALUE self, VALUE args) {
    (void)self;
    return run_plain(args, kov_flushcached);
}

typedef kov_info_t *(*info_op_t)(int, char **);

/* The operations returning an info list: a Hash or KOVError. */
static VALUE run_info(VALUE args, info_op_t op) {
    word_vector_t words = make_words(args);
    prepare_call();
    kov_info_t *info = op(words.argc, words.argv);
    free_words(&words);
    if (kov_test_error()) {
        kov_info_free(info);
        raise_kov_error();
    }
    return info_result(info);
}

static VALUE kov_rb_info(VALUE self, VALUE args) {
    (void)self;
    return run_info(args, kov_info);
}

static VALUE kov_rb_updatev(VALUE self, VALUE args) {
    (void)self;
    return run_info(args, kov_update_v);
}

static VALUE kov_rb_graphv(VALUE self, VALUE args) {
    (void)self;
    return run_info(args, kov_graph_v);
}

/* last: a Time made by Time.at from the low 32 bits of the returned time,
 * read as an unsigned number. */
static VALUE kov_rb_last(VALUE self, VALUE args) {
    (void)self;
    word_vector_t words = make_words(args);
    prepare_call();
    time_t last = kov_last(words.argc, words.argv);
    free_words(&words);
    if (kov_test_error()) raise_kov_error();
    return rb_funcall(rb_cTime, rb_intern("at"), 1, UINT2NUM((uint32_t)last));
}

/* fetch: [start, end, names, rows, step]; start and end from their low 32
 * bits read as signed numbers. */
static VALUE kov_rb_fetch(VALUE self, VALUE args) {
    (void)self;
    word_vector_t words = make_words(args);
    time_t start = 0, end = 0;
    unsigned long step = 0, ds_cnt = 0;
    char **names = NULL;
    double *data = NULL;
    prepare_call();
    kov_fetch(words.argc, words.argv, &start, &end, &step, &ds_cnt, &names, &data);
    free_words(&words);
    table_t table = {row_count(start, end, step), ds_cnt, names, data};
    if (kov_test_error()) {
        free_table((VALUE)&table);
        raise_kov_error();
    }
    VALUE pair = table_result(&table);
    return rb_ary_new_from_args(5, INT2NUM((int32_t)start), INT2NUM((int32_t)end),
                                rb_ary_entry(pair, 0), rb_ary_entry(pair, 1), ULONG2NUM(step));
}

/* xport: [start, end, step, column count, legends, rows]. */
static VALUE kov_rb_xport(VALUE self, VALUE args) {
    (void)self;
    word_vector_t words = make_words(args);
    int xsize = 0;
    time_t start = 0, end = 0;
    unsigned long step = 0, col_cnt = 0;
    char **legends = NULL;
    double *data = NULL;
    prepare_call();
    kov_xport(words.argc, words.argv, &xsize, &start, &end, &step, &col_cnt, &legends, &data);
    free_words(&words);
    /* The block holds xsize rows; never read past it. */
    unsigned long rows = row_count(start, end, step);
    if (xsize >= 0 && (unsigned long)xsize < rows) rows = (unsigned long)xsize;
    table_t table = {rows, col_cnt, legends, data};
    if (kov_test_error()) {
        free_table((VALUE)&table);
        raise_kov_error();
    }
    VALUE pair = table_result(&table);
    return rb_ary_new_from_args(6, LL2NUM((long long)start), LL2NUM((long long)end),
                                ULONG2NUM(step), ULONG2NUM(col_cnt), rb_ary_entry(pair, 0),
                                rb_ary_entry(pair, 1));
}

/* graph: [lines, width, height]; the image goes where the words say, the
 * value range is not passed on. */
static VALUE kov_rb_graph(VALUE self, VALUE args) {
    (void)self;
    word_vector_t words = make_words(args);
    char **lines = NULL;
    int xsize = 0, ysize = 0;
    double ymin = 0, ymax = 0;
    prepare_call();
    kov_graph(words.argc, words.argv, &lines, &xsize, &ysize, NULL, &ymin, &ymax);
    free_words(&words);
    if (kov_test_error()) {
        free_lines(lines);
        raise_kov_error();
    }
    lines_t held = {lines};
    VALUE list = rb_ensure(lines_to_array, (VALUE)&held, free_lines_ensure, (VALUE)&held);
    return rb_ary_new_from_args(3, list, INT2NUM(xsize), INT2NUM(ysize));
}

RUBY_FUNC_EXPORTED void Init_KOV(void) {
    VALUE mKOV = rb_define_module("KOV");
    cKOVError = rb_define_class("KOVError", rb_eStandardError);
    rb_define_module_function(mKOV, "create", kov_rb_create, -2);
    rb_define_module_function(mKOV, "dump", kov_rb_dump, -2);
    rb_define_module_function(mKOV, "fetch", kov_rb_fetch, -2);
    rb_define_module_function(mKOV, "graph", kov_rb_graph, -2);
    rb_define_module_function(mKOV, "last", kov_rb_last, -2);
    rb_define_module_function(mKOV, "resize", kov_rb_resize, -2);
    rb_define_module_function(mKOV, "restore", kov_rb_restore, -2);
    rb_define_module_function(mKOV, "tune", kov_rb_tune, -2);
    rb_define_module_function(mKOV, "update", kov_rb_update, -2);
    rb_define_module_function(mKOV, "flushcached", kov_rb_flushcached, -2);
    rb_define_module_function(mKOV, "info", kov_rb_info, -2);
    rb_define_module_function(mKOV, "updatev", kov_rb_updatev, -2);
    rb_define_module_function(mKOV, "graphv", kov_rb_graphv, -2);
    rb_define_module_function(mKOV, "xport", kov_rb_xport, -2);
}
