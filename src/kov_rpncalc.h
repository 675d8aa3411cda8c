/*
 * kov_rpncalc.h: the RPN expression engine: parsing expressions into node
 * lists, evaluating them on a stack, and the compact form in which a
 * COMPUTE data source stores its expression inside its definition.
 *
 * An expression is a list of tokens separated by ",": numbers, variable
 * names and the operator keywords below.  The operator codes are stored in
 * database files through the compact form and keep their numbers.
 *
 * Everything here is re-entrant: the parser reads numbers with the C
 * conventions without touching the locale, and evaluation works only on
 * the node list and stack it is given.
 */
#ifndef KOV_RPNCALC_H
#define KOV_RPNCALC_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "kov.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Operator codes (part of the file format: never renumber). */
enum rpn_op_en {
    RPN_NUMBER = 0,
    RPN_VARIABLE = 1,
    RPN_INF = 2,
    RPN_PREV = 3,
    RPN_NEGINF = 4,
    RPN_UNKN = 5,
    RPN_NOW = 6,
    RPN_TIME = 7,
    RPN_ADD = 8,
    RPN_MOD = 9,
    RPN_SUB = 10,
    RPN_MUL = 11,
    RPN_DIV = 12,
    RPN_SIN = 13,
    RPN_DUP = 14,
    RPN_EXC = 15,
    RPN_POP = 16,
    RPN_COS = 17,
    RPN_LOG = 18,
    RPN_EXP = 19,
    RPN_LT = 20,
    RPN_LE = 21,
    RPN_GT = 22,
    RPN_GE = 23,
    RPN_EQ = 24,
    RPN_IF = 25,
    RPN_MIN = 26,
    RPN_MAX = 27,
    RPN_LIMIT = 28,
    RPN_FLOOR = 29,
    RPN_CEIL = 30,
    RPN_UN = 31,
    RPN_END = 32,
    RPN_LTIME = 33,
    RPN_NE = 34,
    RPN_ISINF = 35,
    RPN_PREV_OF = 36,
    RPN_COUNT = 37,
    RPN_ATAN = 38,
    RPN_SQRT = 39,
    RPN_SORT = 40,
    RPN_REV = 41,
    RPN_TREND = 42,
    RPN_TRENDNAN = 43,
    RPN_ATAN2 = 44,
    RPN_RAD2DEG = 45,
    RPN_DEG2RAD = 46,
    RPN_PREDICT = 47,
    RPN_PREDICTSIGMA = 48,
    RPN_AVG = 49,
    RPN_ABS = 50,
    RPN_ADDNAN = 51
};

/* The highest operator code in use. */
#define RPN_OP_LAST RPN_ADDNAN

/* Elements of a stored expression, the end element included (80 bytes of
 * params), and the range of its constants. */
#define RPN_COMPACT_MAX 20
#define RPN_COMPACT_ARG_MIN (-32768)
#define RPN_COMPACT_ARG_MAX 32767

/* One node of a parsed expression.  The parser sets op, val (RPN_NUMBER)
 * and var_index (RPN_VARIABLE, RPN_PREV_OF) and zeroes the rest; whoever
 * evaluates the list attaches history to variable nodes:
 *   history   where the variable's value for the position being computed
 *             is read; earlier values lie at lower addresses,
 *   stride    doubles between successive values (0: no history),
 *   var_step  the variable's step in seconds. */
typedef struct rpn_node_t {
    int op;
    double val;
    long var_index;
    double *history;
    long stride;
    long var_step;
} rpn_node_t;

/* One element of the stored form: 4 bytes, arg in the file's byte order. */
typedef struct rpn_compact_t {
    int8_t op;
    int8_t reserved;
    int16_t arg;
} rpn_compact_t;

/* The stored form as it lies in the params area of a COMPUTE source. */
typedef struct rpn_cdefds_t {
    rpn_compact_t el[RPN_COMPACT_MAX];
} rpn_cdefds_t;

/* The evaluation stack, owned by the caller and reused across calls; it
 * grows by grow_by doubles at a time and never shrinks. */
typedef struct rpn_stack_t {
    double *items;
    long capacity;
    long grow_by;
} rpn_stack_t;

/* Resolves a variable name: its index (0 or more), or -1 when unknown. */
typedef long (*rpn_lookup_fn)(void *key_hash, const char *name);

/* ---- keywords ---------------------------------------------------------- */

/* The operator code of a keyword ("+", "MAX", "ADDNAN", ...), matched as a
 * whole word, or -1. */
KOV_EXPORT int rpn_keyword_op(const char *word);

/* The keyword of an operator code, or NULL for the codes that are written
 * otherwise (numbers, variables, PREV(name), the end element) and for codes
 * not in use. */
KOV_EXPORT const char *rpn_op_keyword(int op);

/* ---- parsing ---------------------------------------------------------- */

/* Parses expr into a node list ended by RPN_END, resolving names through
 * lookup(key_hash, name).  Returns a malloc'ed array (the caller frees it
 * with free), or NULL for a malformed text, an empty text or an unknown
 * name; no message is set. */
KOV_EXPORT rpn_node_t *rpn_parse(void *key_hash, const char *expr, rpn_lookup_fn lookup);

/* The lookup for COMPUTE expressions: key_hash is a kov_t; returns the index
 * of the first data source named exactly name, or -1. */
KOV_EXPORT long lookup_DS(void *key_hash, const char *name);

/* Parses def as the expression of COMPUTE data source ds_idx of *kov and
 * stores its compact form in that source's params.  The expression may not
 * name source ds_idx itself, and an expression that would underflow the
 * stack or leave other than one value on it is refused.  Failure is
 * reported only through the error context; the params are then left
 * unchanged. */
KOV_EXPORT void parseCDEF_DS(const char *def, kov_t *kov, int ds_idx);

/* ---- evaluation ------------------------------------------------------- */

KOV_EXPORT void rpnstack_init(rpn_stack_t *rpnstack);
KOV_EXPORT void rpnstack_free(rpn_stack_t *rpnstack);

/* Evaluates rpnp for position output_idx of output at time data_time and
 * stores the single result at output[output_idx].  Variable nodes push the
 * value at their cursor, then move it on by stride whenever data_time is a
 * multiple of their var_step.  PREV(name), TREND, TRENDNAN, PREDICT and
 * PREDICTSIGMA read up to output_idx values before the one pushed: the
 * caller lays out at least that many below it.  Returns 0, or -1 with a
 * message (output unchanged). */
KOV_EXPORT int rpn_calc(rpn_node_t *rpnp, rpn_stack_t *rpnstack, long data_time, double *output,
                        int output_idx);

/* qsort comparison of two doubles: -1, 1, or 0 when equal or a NaN is
 * involved. */
KOV_EXPORT int rpn_compare_double(const void *x, const void *y);

/* The offset of local time from UTC at instant t in seconds, east
 * positive. */
KOV_EXPORT long tzoffset(time_t t);

/* ---- stored form ------------------------------------------------------ */

/* Builds the stored form of a node list.  Returns 0 with a malloc'ed array
 * in *rpnc and its element count (end element included) in *count, or -1
 * with a message and nothing given back. */
KOV_EXPORT int rpn_compact(const rpn_node_t *rpnp, rpn_compact_t **rpnc, short *count);

/* Expands a stored form (at most RPN_COMPACT_MAX elements) into a node list
 * without history; the caller frees it.  NULL with a message when the
 * stored form is damaged or memory runs out. */
KOV_EXPORT rpn_node_t *rpn_expand(const rpn_compact_t *rpnc);

/* Prints a stored expression as text, previous-value references as bare
 * names (kov::rpn_text below); the caller frees *str.  Returns 0; -1 with a
 * message when memory runs out (*str NULL) or the stored form is damaged
 * (*str holding the text of the elements before the damage). */
KOV_EXPORT int rpn_compact2str(const rpn_cdefds_t *rpnc, const ds_def_t *ds_def, char **str);

/* The same, also refusing data source indexes of ds_count or more, so that
 * a damaged file cannot make it read beyond its definitions. */
KOV_EXPORT int rpn_compact2str_n(const rpn_cdefds_t *rpnc, const ds_def_t *ds_def,
                                 unsigned long ds_count, char **str);

/* The appender of rpn_compact2str: when op equals op_type, appends op_str
 * to *result_str (whose length *offset is kept, with one spare byte after
 * it) and returns 1; returns 0 when they differ, -1 (message set) when the
 * text cannot grow. */
KOV_EXPORT int addop2str(int op, int op_type, const char *op_str, char **result_str,
                         size_t *offset);

#ifdef __cplusplus
}

#include <string>

namespace kov {

/* What the printer found wrong with a stored expression. */
struct RpnProblem {
    enum Kind { none, bad_index, bad_op, no_end } kind = none;
    int detail = 0; /* the data source index or operator code at fault */
};

/*
 * The one printer of a stored expression: the elements separated by ",",
 * numbers in decimal, variables as their data source's name, operators as
 * their keywords.  `restorable` asks for the text that parseCDEF_DS reads
 * back as the same stored form (what dump and tune show): PREV(name) for a
 * previous-value reference, and COUNT, which no stored expression holds, is
 * a damage; otherwise (the info report) a previous-value reference is its
 * bare name and COUNT has no text.  On damage, *text holds the elements
 * before it (and the "," after them).  Data source indexes of ds_count or
 * more are damage.  Throws std::bad_alloc.
 */
RpnProblem rpn_text(const rpn_cdefds_t &stored, const ds_def_t *ds_def, unsigned long ds_count,
                    bool restorable, std::string *text);

/* rpn_compact2str's message for a problem. */
std::string rpn_problem_text(const RpnProblem &problem);

} // namespace kov
#endif

#endif
