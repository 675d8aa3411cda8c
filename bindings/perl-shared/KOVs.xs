/*
 * KOVs.xs: the Perl module KOVs.  Every function except error and times
 * passes "dummy" and the string values of its arguments to one library
 * operation as its argument vector and converts the results into Perl
 * values.  A failed call returns the undefined value and leaves the message
 * in the error context, where KOVs::error reads it until the next call.
 *
 * libkov is for one thread at a time; the interpreter calls these functions
 * from one thread at a time.
 */
#define PERL_NO_GET_CONTEXT
#include <math.h>
#include <string.h>

#include "kov.h"

#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

/* Builds the vector "dummy", then a copy of the string value of each of the
 * items arguments of the running XSUB (get-magic applied).  The copies are
 * released when the caller's ENTER/LEAVE scope ends, by a normal return or
 * by a die inside a stringification. */
static char **kovs_argv(pTHX_ I32 ax, I32 items) {
    char **argv;
    I32 i;
    Newx(argv, items + 2, char *);
    SAVEFREEPV(argv);
    argv[0] = savepv("dummy");
    SAVEFREEPV(argv[0]);
    for (i = 0; i < items; i++) {
        STRLEN len;
        /* The stack may move while magic runs: index it afresh each time. */
        const char *text = SvPV(PL_stack_base[ax + i], len);
        argv[i + 1] = savepvn(text, len);
        SAVEFREEPV(argv[i + 1]);
    }
    argv[items + 1] = NULL;
    kov_clear_error();
    return argv;
}

/* A stored value: a number, undef for an unknown (NaN) value. */
static SV *kovs_value(pTHX_ double v) {
    return isnan(v) ? newSV(0) : newSVnv(v);
}

/* Rows of a fetch or export block: one per step from start + step up to
 * end; none for an empty range or a zero step. */
static unsigned long kovs_rows(time_t start, time_t end, unsigned long step) {
    if (step == 0 || end <= start) return 0;
    return (unsigned long)(end - start) / step;
}

/* A reference to an array of count library strings; frees the strings and
 * the array. */
static SV *kovs_string_array(pTHX_ char **strings, unsigned long count) {
    AV *av = newAV();
    unsigned long i;
    for (i = 0; i < count; i++) {
        av_push(av, newSVpv(strings[i], 0));
        kov_freemem(strings[i]);
    }
    kov_freemem(strings);
    return newRV_noinc((SV *)av);
}

/* A reference to an array of rows (array references) of cols values each;
 * frees the data block. */
static SV *kovs_rows_array(pTHX_ double *data, unsigned long rows, unsigned long cols) {
    AV *av = newAV();
    unsigned long r, c;
    for (r = 0; r < rows; r++) {
        AV *row = newAV();
        for (c = 0; c < cols; c++) av_push(row, kovs_value(aTHX_ data[r * cols + c]));
        av_push(av, newRV_noinc((SV *)row));
    }
    kov_freemem(data);
    return newRV_noinc((SV *)av);
}

/* A reference to a hash with one entry per list entry (a later duplicate
 * key replaces an earlier one); frees the list. */
static SV *kovs_info_hash(pTHX_ kov_info_t *info) {
    HV *hv = newHV();
    const kov_info_t *e;
    for (e = info; e != NULL; e = e->next) {
        SV *value;
        switch (e->type) {
        case KOV_INFO_VAL: value = kovs_value(aTHX_ e->value.val); break;
        case KOV_INFO_CNT: value = newSViv((IV)e->value.cnt); break;
        case KOV_INFO_STR: value = newSVpv(e->value.str, 0); break;
        case KOV_INFO_INT: value = newSViv(e->value.intval); break;
        case KOV_INFO_BLO: value = newSVpvn((const char *)e->value.blob.ptr, e->value.blob.size); break;
        default: continue;
        }
        (void)hv_store(hv, e->key, (I32)strlen(e->key), value, 0);
    }
    kov_info_free(info);
    return newRV_noinc((SV *)hv);
}

/* Frees count library strings and their array (either may be null). */
static void kovs_free_strings(char **strings, unsigned long count) {
    unsigned long i;
    if (strings == NULL) return;
    for (i = 0; i < count; i++) kov_freemem(strings[i]);
    kov_freemem(strings);
}

/* Frees a null-terminated list of graph result lines. */
static void kovs_free_lines(char **lines) {
    char **p;
    if (lines == NULL) return;
    for (p = lines; *p != NULL; p++) kov_freemem(*p);
    kov_freemem(lines);
}

typedef int (*kovs_status_op)(int, char **);
typedef time_t (*kovs_time_op)(int, char **);
typedef kov_info_t *(*kovs_info_op)(int, char **);

static const kovs_status_op kovs_status_ops[] = {kov_create, kov_update, kov_tune, kov_dump,
                                                 kov_restore};
static const kovs_time_op kovs_time_ops[] = {kov_last, kov_first};
static const kovs_info_op kovs_info_ops[] = {kov_info, kov_update_v, kov_graph_v};

/* The sixteen functions, labelled with the module's name as their source
 * file (the glue would label them with the generated C file's path). */
static const char *const kovs_functions[] = {
    "KOVs::create", "KOVs::update",  "KOVs::updatev", "KOVs::fetch",
    "KOVs::xport",  "KOVs::graph",   "KOVs::graphv",  "KOVs::info",
    "KOVs::first",  "KOVs::last",    "KOVs::tune",    "KOVs::dump",
    "KOVs::restore", "KOVs::flushcached", "KOVs::error", "KOVs::times"};

MODULE = KOVs    PACKAGE = KOVs

PROTOTYPES: DISABLE

BOOT:
    {
        size_t i;
        for (i = 0; i < sizeof kovs_functions / sizeof kovs_functions[0]; i++) {
            CV *fn = get_cv(kovs_functions[i], 0);
            if (fn != NULL && !CvDYNFILE(fn)) CvFILE(fn) = (char *)"KOVs";
        }
    }

 # error(): the message of the error context, or undef when it is empty.
 # The context is left as it is.
SV *
error()
    CODE:
        if (!kov_test_error()) XSRETURN_UNDEF;
        RETVAL = newSVpv(kov_get_error(), 0);
    OUTPUT:
        RETVAL

 # times(start, end): the two time specifications resolved as a pair.
void
times(start, end)
        const char *start
        const char *end
    PREINIT:
        kov_parsed_time_t start_tv, end_tv;
        time_t start_t, end_t;
        const char *msg;
    PPCODE:
        kov_clear_error();
        if ((msg = kov_parsetime(start, &start_tv)) != NULL) {
            kov_set_error("start time: %s", msg);
            XSRETURN_UNDEF;
        }
        if ((msg = kov_parsetime(end, &end_tv)) != NULL) {
            kov_set_error("end time: %s", msg);
            XSRETURN_UNDEF;
        }
        if (kov_proc_start_end(&start_tv, &end_tv, &start_t, &end_t) == -1) XSRETURN_UNDEF;
        EXTEND(SP, 2);
        PUSHs(sv_2mortal(newSViv((IV)start_t)));
        PUSHs(sv_2mortal(newSViv((IV)end_t)));

 # create, update, tune, dump, restore: 1, or undef on failure.
void
create(...)
    PROTOTYPE: @
    ALIAS:
        update = 1
        tune = 2
        dump = 3
        restore = 4
    PREINIT:
        int rc;
    PPCODE:
        ENTER;
        rc = kovs_status_ops[ix](items + 1, kovs_argv(aTHX_ ax, items));
        LEAVE;
        if (rc == -1 || kov_test_error()) XSRETURN_UNDEF;
        XSRETURN_IV(1);

 # flushcached: the operation's result, or undef on failure.
void
flushcached(...)
    PROTOTYPE: @
    PREINIT:
        int rc;
    PPCODE:
        ENTER;
        rc = kov_flushcached(items + 1, kovs_argv(aTHX_ ax, items));
        LEAVE;
        if (rc == -1 || kov_test_error()) XSRETURN_UNDEF;
        XSRETURN_IV(rc);

 # last, first: the time as an integer (the whole time_t), or undef.
void
last(...)
    PROTOTYPE: @
    ALIAS:
        first = 1
    PREINIT:
        time_t t;
    PPCODE:
        ENTER;
        t = kovs_time_ops[ix](items + 1, kovs_argv(aTHX_ ax, items));
        LEAVE;
        if (t == -1 || kov_test_error()) XSRETURN_UNDEF;
        XSRETURN_IV((IV)t);

 # info, updatev, graphv: a reference to a hash, or undef.
void
info(...)
    PROTOTYPE: @
    ALIAS:
        updatev = 1
        graphv = 2
    PREINIT:
        kov_info_t *list;
    PPCODE:
        ENTER;
        list = kovs_info_ops[ix](items + 1, kovs_argv(aTHX_ ax, items));
        LEAVE;
        if (list == NULL || kov_test_error()) {
            kov_info_free(list);
            XSRETURN_UNDEF;
        }
        XPUSHs(sv_2mortal(kovs_info_hash(aTHX_ list)));

 # graph: (\@lines, width, height), or undef.
void
graph(...)
    PROTOTYPE: @
    PREINIT:
        char **lines = NULL;
        unsigned long count = 0;
        int rc, xsize = 0, ysize = 0;
        double ymin = 0, ymax = 0;
    PPCODE:
        ENTER;
        rc = kov_graph(items + 1, kovs_argv(aTHX_ ax, items), &lines, &xsize, &ysize, NULL, &ymin,
                       &ymax);
        LEAVE;
        if (rc == -1 || kov_test_error()) {
            kovs_free_lines(lines);
            XSRETURN_UNDEF;
        }
        while (lines != NULL && lines[count] != NULL) count++;
        EXTEND(SP, 3);
        if (lines != NULL) {
            PUSHs(sv_2mortal(kovs_string_array(aTHX_ lines, count)));
        } else {
            PUSHs(sv_2mortal(newRV_noinc((SV *)newAV())));
        }
        PUSHs(sv_2mortal(newSViv(xsize)));
        PUSHs(sv_2mortal(newSViv(ysize)));

 # fetch: (time of the first row, step, \@names, \@rows), or undef.
void
fetch(...)
    PROTOTYPE: @
    PREINIT:
        time_t start = 0, end = 0;
        unsigned long step = 0, ds_cnt = 0;
        char **names = NULL;
        double *data = NULL;
        int rc;
    PPCODE:
        ENTER;
        rc = kov_fetch(items + 1, kovs_argv(aTHX_ ax, items), &start, &end, &step, &ds_cnt,
                       &names, &data);
        LEAVE;
        if (rc == -1 || kov_test_error()) {
            if (rc != -1) {
                kovs_free_strings(names, ds_cnt);
                kov_freemem(data);
            }
            XSRETURN_UNDEF;
        }
        EXTEND(SP, 4);
        PUSHs(sv_2mortal(newSViv((IV)(start + (time_t)step))));
        PUSHs(sv_2mortal(newSVuv(step)));
        PUSHs(sv_2mortal(kovs_string_array(aTHX_ names, ds_cnt)));
        PUSHs(sv_2mortal(kovs_rows_array(aTHX_ data, kovs_rows(start, end, step), ds_cnt)));

 # xport: (time of the first row, end, step, columns, \@legends, \@rows), or
 # undef.
void
xport(...)
    PROTOTYPE: @
    PREINIT:
        time_t start = 0, end = 0;
        unsigned long step = 0, col_cnt = 0, rows;
        char **legend = NULL;
        double *data = NULL;
        int rc, xsize = 0;
    PPCODE:
        ENTER;
        rc = kov_xport(items + 1, kovs_argv(aTHX_ ax, items), &xsize, &start, &end, &step,
                       &col_cnt, &legend, &data);
        LEAVE;
        if (rc == -1 || kov_test_error()) {
            if (rc != -1) {
                kovs_free_strings(legend, col_cnt);
                kov_freemem(data);
            }
            XSRETURN_UNDEF;
        }
        rows = kovs_rows(start, end, step);
        /* Never more rows than the block holds. */
        if (xsize >= 0 && (unsigned long)xsize < rows) rows = (unsigned long)xsize;
        EXTEND(SP, 6);
        PUSHs(sv_2mortal(newSViv((IV)(start + (time_t)step))));
        PUSHs(sv_2mortal(newSViv((IV)end)));
        PUSHs(sv_2mortal(newSVuv(step)));
        PUSHs(sv_2mortal(newSVuv(col_cnt)));
        PUSHs(sv_2mortal(kovs_string_array(aTHX_ legend, col_cnt)));
        PUSHs(sv_2mortal(kovs_rows_array(aTHX_ data, rows, col_cnt)));
