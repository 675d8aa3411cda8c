/*
 * kov_rpncalc.cpp: the RPN expression engine.
 *
 * - rpn_parse turns expression text into a node list, resolving names
 *   through a caller's lookup; lookup_DS and parseCDEF_DS are the pieces
 *   used to define a COMPUTE data source,
 * - rpn_calc evaluates a node list for one position of a series on a
 *   caller-owned stack, reading variable history through cursors the caller
 *   attached to the nodes,
 * - rpn_compact, rpn_expand and rpn_compact2str convert between node lists
 *   and the 4-byte-per-element form stored in a COMPUTE source's params;
 *   kov::rpn_text is the one printer of that form (info, dump and tune),
 * - the operator keywords are looked up both ways from the parser's
 *   tables, and each operator's operand count is kept once, for the depth
 *   check of a definition and the evaluation alike.
 *
 * Nothing here keeps state between calls: numbers are read with the C
 * conventions through kov::strtod_c, so several threads may parse and
 * evaluate at once on their own lists and stacks.
 */
#include "kov_rpncalc.h"
#include "kov.h"
#include "kov_internal.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Keyword {
    const char *text;
    int op;
};

/* Keywords in the order they are tried; the "PREV(" form is tried between
 * the two tables.  A keyword matches only as a whole token. */
constexpr Keyword keywords_before_prev_of[] = {
    {"+", RPN_ADD},       {"-", RPN_SUB},     {"*", RPN_MUL},         {"/", RPN_DIV},
    {"%", RPN_MOD},       {"SIN", RPN_SIN},   {"COS", RPN_COS},       {"LOG", RPN_LOG},
    {"FLOOR", RPN_FLOOR}, {"CEIL", RPN_CEIL}, {"EXP", RPN_EXP},       {"DUP", RPN_DUP},
    {"EXC", RPN_EXC},     {"POP", RPN_POP},   {"LTIME", RPN_LTIME},   {"LT", RPN_LT},
    {"LE", RPN_LE},       {"GT", RPN_GT},     {"GE", RPN_GE},         {"EQ", RPN_EQ},
    {"IF", RPN_IF},       {"MIN", RPN_MIN},   {"MAX", RPN_MAX},       {"LIMIT", RPN_LIMIT},
    {"UNKN", RPN_UNKN},   {"UN", RPN_UN},     {"NEGINF", RPN_NEGINF}, {"NE", RPN_NE},
    {"COUNT", RPN_COUNT},
};
constexpr Keyword keywords_after_prev_of[] = {
    {"PREV", RPN_PREV},       {"INF", RPN_INF},
    {"ISINF", RPN_ISINF},     {"NOW", RPN_NOW},
    {"TIME", RPN_TIME},       {"ATAN2", RPN_ATAN2},
    {"ATAN", RPN_ATAN},       {"SQRT", RPN_SQRT},
    {"SORT", RPN_SORT},       {"REV", RPN_REV},
    {"TREND", RPN_TREND},     {"TRENDNAN", RPN_TRENDNAN},
    {"PREDICT", RPN_PREDICT}, {"PREDICTSIGMA", RPN_PREDICTSIGMA},
    {"RAD2DEG", RPN_RAD2DEG}, {"DEG2RAD", RPN_DEG2RAD},
    {"AVG", RPN_AVG},         {"ABS", RPN_ABS},
    {"ADDNAN", RPN_ADDNAN},
};

/* Both tables, for the lookups by whole word and by code. */
constexpr std::span<const Keyword> keyword_tables[] = {keywords_before_prev_of,
                                                       keywords_after_prev_of};

constexpr size_t max_name_len = 255;

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool ends_token(char c) {
    return c == ',' || c == '\0';
}

size_t name_length(const char *p) {
    size_t n = 0;
    while (is_name_char(p[n]))
        n++;
    return n;
}

/* A number token: optional blanks, then what strtod reads, directly followed
 * by ",".  Spellings of infinity and not-a-number are left to the keywords
 * and names, so that a variable called "nan" stays reachable. */
bool scan_number(const char *p, double *val, size_t *len) {
    const char *q = p;
    while (is_c_space(*q))
        q++;
    if (*q == '+' || *q == '-') q++;
    if (!((*q >= '0' && *q <= '9') || *q == '.')) return false;
    char *end = nullptr;
    double v = kov::strtod_c(p, &end);
    if (end == p || *end != ',') return false;
    *val = v;
    *len = static_cast<size_t>(end - p);
    return true;
}

template <size_t N>
bool scan_keyword(const char *p, const Keyword (&table)[N], int *op, size_t *len) {
    for (const Keyword &k : table) {
        size_t n = std::strlen(k.text);
        if (std::strncmp(p, k.text, n) == 0 && ends_token(p[n])) {
            *op = k.op;
            *len = n;
            return true;
        }
    }
    return false;
}

/* The parse proper; throws std::bad_alloc when memory runs out. */
rpn_node_t *parse_nodes(void *key_hash, const char *expr, rpn_lookup_fn lookup) {
    std::vector<rpn_node_t> nodes;
    const char *p = expr;
    while (*p != '\0') {
        rpn_node_t node{};
        size_t len = 0;
        if (scan_number(p, &node.val, &len)) {
            node.op = RPN_NUMBER;
        } else if (scan_keyword(p, keywords_before_prev_of, &node.op, &len)) {
        } else if (std::strncmp(p, "PREV(", 5) == 0) {
            /* Anything starting with "PREV(" that is not PREV(name) fails:
             * "PREV" as a name would be followed by "(". */
            size_t n = name_length(p + 5);
            if (n == 0 || n > max_name_len || p[5 + n] != ')' || !ends_token(p[6 + n]))
                return nullptr;
            if (lookup == nullptr) return nullptr;
            node.var_index = lookup(key_hash, std::string(p + 5, n).c_str());
            if (node.var_index < 0) return nullptr;
            node.op = RPN_PREV_OF;
            len = n + 6;
        } else if (scan_keyword(p, keywords_after_prev_of, &node.op, &len)) {
        } else {
            size_t n = name_length(p);
            if (n == 0 || n > max_name_len || lookup == nullptr) return nullptr;
            node.var_index = lookup(key_hash, std::string(p, n).c_str());
            if (node.var_index < 0) return nullptr;
            node.op = RPN_VARIABLE;
            len = n;
        }
        nodes.push_back(node);
        p += len;
        if (*p == '\0') break;
        if (*p != ',') return nullptr;
        p++; /* a trailing comma ends the text as well */
    }
    if (nodes.empty()) return nullptr;
    rpn_node_t end{};
    end.op = RPN_END;
    nodes.push_back(end);

    auto list = static_cast<rpn_node_t *>(std::malloc(nodes.size() * sizeof(rpn_node_t)));
    if (list == nullptr) return nullptr;
    std::memcpy(list, nodes.data(), nodes.size() * sizeof(rpn_node_t));
    return list;
}

/* Truncation towards zero that is defined for every double: NaN gives 0,
 * values beyond the range give its ends. */
long long trunc_ll(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9.2e18) return LLONG_MAX;
    if (v <= -9.2e18) return LLONG_MIN;
    return static_cast<long long>(v);
}

int trunc_int(double v) {
    long long t = trunc_ll(v);
    return static_cast<int>(std::clamp<long long>(t, INT_MIN, INT_MAX));
}

/* ceil(a / b) with the division done in single precision. */
long long ceil_div_float(long long a, long b) {
    return trunc_ll(std::ceil(static_cast<double>(static_cast<float>(a) / static_cast<float>(b))));
}

/* Whether a variable node carries history that can be read. */
bool has_history(const rpn_node_t &n) {
    return n.stride != 0 && n.var_step > 0;
}

/* Where the value that node n pushed in this evaluation lies: the cursor
 * moved on by one stride after the push when data_time is a multiple of
 * the node's step. */
const double *pushed_value(const rpn_node_t &n, long data_time) {
    return data_time % n.var_step == 0 ? n.history - n.stride : n.history;
}

/* Sorts v[0..n) ascending with rpn_compare_double; an insertion sort stays
 * within the array whatever NaNs do to the ordering. */
void sort_values(double *v, long n) {
    for (long i = 1; i < n; i++) {
        double x = v[i];
        long j = i;
        while (j > 0 && rpn_compare_double(&v[j - 1], &x) > 0) {
            v[j] = v[j - 1];
            j--;
        }
        v[j] = x;
    }
}

struct WindowSums {
    double sum = 0.0;
    double sumsq = 0.0;
    double count = 0.0;
};

/*
 * Shifted-window statistics: the stack holds, from index first on, the
 * shift values (count >= 0) or the step multiplier (count < 0).  Adds the
 * known history values at positions h + 0 .. h + w below the current one
 * (only those below output_idx) for every shift.  Returns false with the
 * message set on a negative shift.
 */
bool predict_sums(const double *stack, long first, int count, double window, const rpn_node_t &var,
                  long data_time, int output_idx, WindowSums *sums) {
    const bool usable = var.op == RPN_VARIABLE && has_history(var);
    const double *base = usable ? pushed_value(var, data_time) : nullptr;
    const long step = usable ? var.var_step : 1;
    const long long w = ceil_div_float(trunc_int(window), step);

    /* Adds the window of shift h (in steps) times times over. */
    auto add_window = [&](long long h, long long times) {
        if (!usable || w < 0 || h >= output_idx) return;
        long long last =
            std::min<long long>(h + std::min<long long>(w, output_idx), output_idx - 1);
        for (long long p = std::max<long long>(h, 0); p <= last; p++) {
            double v = base[-var.stride * p];
            if (std::isnan(v)) continue;
            sums->sum += v * static_cast<double>(times);
            sums->sumsq += v * v * static_cast<double>(times);
            sums->count += static_cast<double>(times);
        }
    };

    if (count >= 0) {
        for (int i = 0; i < count; i++) {
            int shift = trunc_int(stack[first + i]);
            if (shift < 0) {
                kov_set_error("negative shift step not allowed: %i", shift);
                return false;
            }
            add_window(ceil_div_float(shift, step), 1);
        }
        return true;
    }

    /* Shift i is i * m: monotonic in i, so equal shifts in steps form runs
     * that are found by bisection instead of visiting each of up to 2^31
     * shifts. */
    const long long shifts = -static_cast<long long>(count);
    const double m = stack[first];
    auto shift_at = [&](long long i) { return trunc_int(static_cast<double>(i) * m); };
    if (shift_at(shifts - 1) < 0) {
        long long lo = 0, hi = shifts - 1; /* first i with a negative shift */
        while (lo < hi) {
            long long mid = lo + (hi - lo) / 2;
            if (shift_at(mid) < 0)
                hi = mid;
            else
                lo = mid + 1;
        }
        kov_set_error("negative shift step not allowed: %i", shift_at(lo));
        return false;
    }
    if (!usable) return true;
    auto steps_at = [&](long long i) { return ceil_div_float(shift_at(i), step); };
    for (long long i = 0; i < shifts;) {
        long long h = steps_at(i);
        if (h >= output_idx) break;        /* later shifts lie further back */
        long long lo = i, hi = shifts - 1; /* last i of this run */
        while (lo < hi) {
            long long mid = hi - (hi - lo) / 2;
            if (steps_at(mid) == h)
                lo = mid;
            else
                hi = mid - 1;
        }
        add_window(h, lo - i + 1);
        i = lo + 1;
    }
    return true;
}

/* Appends text (len bytes) to the growing text, keeping one spare byte. */
int append_text(const char *text, size_t len, char **result_str, size_t *offset) {
    auto grown = static_cast<char *>(std::realloc(*result_str, *offset + len + 1));
    if (grown == nullptr) {
        kov_set_error("failed to alloc memory in addop2str");
        return -1;
    }
    std::memcpy(grown + *offset, text, len);
    *result_str = grown;
    *offset += len;
    return 0;
}

bool is_known_op(int op) {
    return op >= RPN_NUMBER && op <= RPN_OP_LAST;
}

/* What an operator takes from the stack and gives back.  The operators
 * that work on a counted run of values list only their fixed operands: the
 * count sits on top (SORT, REV, AVG) or below the window and the variable
 * (PREDICT, PREDICTSIGMA), and the run lies below. */
struct Arity {
    enum Run : unsigned char { no_run, count_on_top, count_below } run = no_run;
    signed char takes = 0;
    signed char gives = 0;
    bool gives_run_back = false; /* SORT and REV put the run back in place */
};

constexpr std::array<Arity, RPN_OP_LAST + 1> arities = [] {
    std::array<Arity, RPN_OP_LAST + 1> a{};
    auto set = [&a](std::initializer_list<int> ops, int takes, int gives) {
        for (int op : ops) {
            a[op].takes = static_cast<signed char>(takes);
            a[op].gives = static_cast<signed char>(gives);
        }
    };
    set({RPN_NUMBER, RPN_VARIABLE, RPN_PREV_OF, RPN_INF, RPN_NEGINF, RPN_UNKN, RPN_NOW, RPN_TIME,
         RPN_LTIME, RPN_COUNT, RPN_PREV},
        0, 1);
    set({RPN_ADD, RPN_SUB, RPN_MUL, RPN_DIV, RPN_MOD, RPN_ATAN2, RPN_ADDNAN, RPN_LT, RPN_LE, RPN_GT,
         RPN_GE, RPN_EQ, RPN_NE, RPN_MIN, RPN_MAX, RPN_TREND, RPN_TRENDNAN},
        2, 1);
    set({RPN_SIN, RPN_COS, RPN_LOG, RPN_EXP, RPN_FLOOR, RPN_CEIL, RPN_ATAN, RPN_SQRT, RPN_ABS,
         RPN_RAD2DEG, RPN_DEG2RAD, RPN_UN, RPN_ISINF},
        1, 1);
    set({RPN_DUP}, 1, 2);
    set({RPN_POP}, 1, 0);
    set({RPN_EXC}, 2, 2);
    set({RPN_IF, RPN_LIMIT}, 3, 1);
    set({RPN_SORT, RPN_REV}, 1, 0);
    set({RPN_AVG}, 1, 1);
    set({RPN_PREDICT, RPN_PREDICTSIGMA}, 3, 1);
    for (int op : {RPN_SORT, RPN_REV, RPN_AVG})
        a[op].run = Arity::count_on_top;
    a[RPN_SORT].gives_run_back = a[RPN_REV].gives_run_back = true;
    for (int op : {RPN_PREDICT, RPN_PREDICTSIGMA})
        a[op].run = Arity::count_below;
    return a;
}();

/* The arity of an operator code; codes not in use take and give nothing. */
const Arity &arity_of(int op) {
    static constexpr Arity none{};
    return is_known_op(op) ? arities[static_cast<size_t>(op)] : none;
}

} // namespace

/* ---- parsing ------------------------------------------------------------ */

int rpn_keyword_op(const char *word) {
    if (word == nullptr) return -1;
    for (std::span<const Keyword> table : keyword_tables)
        for (const Keyword &k : table)
            if (std::strcmp(k.text, word) == 0) return k.op;
    return -1;
}

const char *rpn_op_keyword(int op) {
    for (std::span<const Keyword> table : keyword_tables)
        for (const Keyword &k : table)
            if (k.op == op) return k.text;
    return nullptr;
}

rpn_node_t *rpn_parse(void *key_hash, const char *expr, rpn_lookup_fn lookup) {
    if (expr == nullptr) return nullptr;
    try {
        return parse_nodes(key_hash, expr, lookup);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

long lookup_DS(void *key_hash, const char *name) {
    const kov_t *kov = static_cast<const kov_t *>(key_hash);
    if (kov == nullptr || kov->stat_head == nullptr || name == nullptr) return -1;
    const size_t len = std::strlen(name);
    for (unsigned long i = 0; i < kov->stat_head->ds_count; i++) {
        const char *ds_name = kov->ds_def[i].ds_name;
        if (strnlen(ds_name, DS_NAM_SIZE) == len && std::memcmp(ds_name, name, len) == 0)
            return static_cast<long>(i);
    }
    return -1;
}

namespace {

/* The lookup of a COMPUTE expression: the data sources of the file except
 * the one the expression belongs to, whose value it is to compute. */
struct OtherSources {
    const kov_t *kov;
    long self;
};

long lookup_other_DS(void *key_hash, const char *name) {
    const OtherSources *o = static_cast<const OtherSources *>(key_hash);
    const long i = lookup_DS(const_cast<kov_t *>(o->kov), name);
    return i == o->self ? -1 : i;
}

/* Follows the depth of the evaluation stack through the expression, as far
 * as the operand counts are known before evaluation (a count taken from the
 * stack is known when a constant pushed it).  Null when no evaluation can
 * underflow or end with other than one value, else the problem. */
const char *stack_depth_problem(const rpn_node_t *nodes) {
    long depth = 0;
    for (const rpn_node_t *n = nodes; n->op != RPN_END; ++n) {
        const Arity &a = arity_of(n->op);
        long need = a.takes, net = a.gives - a.takes;
        if (a.run == Arity::count_below) return nullptr; /* a count below computed operands */
        if (a.run == Arity::count_on_top) {
            if (n == nodes || n[-1].op != RPN_NUMBER) return nullptr; /* a computed count */
            const long count = std::max(0L, static_cast<long>(n[-1].val));
            need += count;
            net += (a.gives_run_back ? count : 0) - count;
        }
        if (depth < need) return "RPN stack underflow";
        depth += net;
    }
    if (depth != 1) return "RPN final stack size != 1";
    return nullptr;
}

} // namespace

void parseCDEF_DS(const char *def, kov_t *kov, int ds_idx) {
    if (kov == nullptr || kov->stat_head == nullptr || ds_idx < 0 ||
        static_cast<unsigned long>(ds_idx) >= kov->stat_head->ds_count) {
        kov_set_error("invalid data source index %d", ds_idx);
        return;
    }
    OtherSources others{kov, ds_idx};
    kov::malloc_ptr<rpn_node_t> nodes(rpn_parse(&others, def, lookup_other_DS));
    if (!nodes) {
        kov_set_error("failed to parse computed data source");
        return;
    }
    for (const rpn_node_t *n = nodes.get(); n->op != RPN_END; n++) {
        if (n->op == RPN_PREV || n->op == RPN_TIME || n->op == RPN_LTIME || n->op == RPN_COUNT) {
            kov_set_error("operators time, ltime, prev and count not supported with DS COMPUTE");
            return;
        }
    }
    rpn_compact_t *compact = nullptr;
    short count = 0;
    if (rpn_compact(nodes.get(), &compact, &count) != 0) return;
    if (const char *problem = stack_depth_problem(nodes.get())) {
        std::free(compact);
        kov_set_error("%s in '%s'", problem, def);
        return;
    }
    std::memcpy(&kov->ds_def[ds_idx].params[DS_CDEF], compact,
                static_cast<size_t>(count) * sizeof(rpn_compact_t));
    std::free(compact);
}

/* ---- evaluation --------------------------------------------------------- */

void rpnstack_init(rpn_stack_t *rpnstack) {
    rpnstack->items = nullptr;
    rpnstack->capacity = 0;
    rpnstack->grow_by = 100;
}

void rpnstack_free(rpn_stack_t *rpnstack) {
    std::free(rpnstack->items);
    rpnstack->items = nullptr;
    rpnstack->capacity = 0;
}

int rpn_compare_double(const void *x, const void *y) {
    double diff = *static_cast<const double *>(x) - *static_cast<const double *>(y);
    return diff < 0 ? -1 : (diff > 0 ? 1 : 0);
}

long tzoffset(time_t t) {
    struct tm gm {
    }, loc{};
    gmtime_r(&t, &gm);
    localtime_r(&t, &loc);
    long off = (loc.tm_hour - gm.tm_hour) * 3600L + (loc.tm_min - gm.tm_min) * 60L +
               (loc.tm_sec - gm.tm_sec);
    const int local_day = loc.tm_year * 400 + loc.tm_yday;
    const int utc_day = gm.tm_year * 400 + gm.tm_yday;
    if (local_day > utc_day) off += 86400;
    if (local_day < utc_day) off -= 86400;
    return off;
}

int rpn_calc(rpn_node_t *rpnp, rpn_stack_t *rpnstack, long data_time, double *output,
             int output_idx) {
    const double dnan = DNAN;
    long top = -1; /* index of the top value */

    auto underflow = [] {
        kov_set_error("RPN stack underflow");
        return -1;
    };

    for (long i = 0; rpnp[i].op != RPN_END; i++) {
        if (top + 5 > rpnstack->capacity) {
            long grow = rpnstack->grow_by > 0 ? rpnstack->grow_by : 100;
            auto grown = static_cast<double *>(std::realloc(
                rpnstack->items, static_cast<size_t>(rpnstack->capacity + grow) * sizeof(double)));
            if (grown == nullptr) {
                kov_set_error("RPN stack overflow");
                return -1;
            }
            rpnstack->items = grown;
            rpnstack->capacity += grow;
        }
        double *s = rpnstack->items;
        rpn_node_t &node = rpnp[i];
        if (top + 1 < arity_of(node.op).takes) return underflow();

        switch (node.op) {
        case RPN_NUMBER:
            s[++top] = node.val;
            break;
        case RPN_VARIABLE:
        case RPN_PREV_OF:
            if (!has_history(node)) {
                kov_set_error("VDEF made it into rpn_calc... aborting");
                return -1;
            }
            if (node.op == RPN_VARIABLE)
                s[++top] = node.history[0];
            else
                s[++top] = output_idx > 0 ? node.history[-node.stride] : dnan;
            if (data_time % node.var_step == 0) node.history += node.stride;
            break;
        case RPN_INF:
            s[++top] = DINF;
            break;
        case RPN_NEGINF:
            s[++top] = -DINF;
            break;
        case RPN_UNKN:
            s[++top] = dnan;
            break;
        case RPN_NOW:
            s[++top] = static_cast<double>(time(nullptr));
            break;
        case RPN_TIME:
            s[++top] = static_cast<double>(data_time);
            break;
        case RPN_LTIME:
            s[++top] = static_cast<double>(data_time + tzoffset(static_cast<time_t>(data_time)));
            break;
        case RPN_COUNT:
            s[++top] = output_idx + 1.0;
            break;
        case RPN_PREV:
            s[++top] = output_idx > 0 ? output[output_idx - 1] : dnan;
            break;

        case RPN_ADD:
        case RPN_SUB:
        case RPN_MUL:
        case RPN_DIV:
        case RPN_MOD:
        case RPN_ATAN2:
        case RPN_ADDNAN:
        case RPN_LT:
        case RPN_LE:
        case RPN_GT:
        case RPN_GE:
        case RPN_EQ:
        case RPN_NE:
        case RPN_MIN:
        case RPN_MAX: {
            const double a = s[top - 1], b = s[top];
            double r = 0.0;
            switch (node.op) {
            case RPN_ADD:
                r = a + b;
                break;
            case RPN_SUB:
                r = a - b;
                break;
            case RPN_MUL:
                r = a * b;
                break;
            case RPN_DIV:
                r = a / b;
                break;
            case RPN_MOD:
                r = std::fmod(a, b);
                break;
            case RPN_ATAN2:
                r = std::atan2(a, b);
                break;
            case RPN_ADDNAN:
                r = std::isnan(a) ? b : (std::isnan(b) ? a : a + b);
                break;
            default:
                /* comparisons and MIN/MAX hand an unknown operand through */
                if (std::isnan(a)) {
                    r = a;
                } else if (std::isnan(b)) {
                    r = b;
                } else {
                    switch (node.op) {
                    case RPN_LT:
                        r = a < b ? 1.0 : 0.0;
                        break;
                    case RPN_LE:
                        r = a <= b ? 1.0 : 0.0;
                        break;
                    case RPN_GT:
                        r = a > b ? 1.0 : 0.0;
                        break;
                    case RPN_GE:
                        r = a >= b ? 1.0 : 0.0;
                        break;
                    case RPN_EQ:
                        r = a == b ? 1.0 : 0.0;
                        break;
                    case RPN_NE:
                        r = a != b ? 1.0 : 0.0;
                        break;
                    case RPN_MIN:
                        r = b < a ? b : a;
                        break;
                    default:
                        r = b > a ? b : a;
                        break;
                    }
                }
            }
            s[--top] = r;
            break;
        }

        case RPN_SIN:
        case RPN_COS:
        case RPN_LOG:
        case RPN_EXP:
        case RPN_FLOOR:
        case RPN_CEIL:
        case RPN_ATAN:
        case RPN_SQRT:
        case RPN_ABS:
        case RPN_RAD2DEG:
        case RPN_DEG2RAD:
        case RPN_UN:
        case RPN_ISINF: {
            double &b = s[top];
            switch (node.op) {
            case RPN_SIN:
                b = std::sin(b);
                break;
            case RPN_COS:
                b = std::cos(b);
                break;
            case RPN_LOG:
                b = std::log(b);
                break;
            case RPN_EXP:
                b = std::exp(b);
                break;
            case RPN_FLOOR:
                b = std::floor(b);
                break;
            case RPN_CEIL:
                b = std::ceil(b);
                break;
            case RPN_ATAN:
                b = std::atan(b);
                break;
            case RPN_SQRT:
                b = std::sqrt(b);
                break;
            case RPN_ABS:
                b = std::fabs(b);
                break;
            case RPN_RAD2DEG:
                b = b * 57.29577951;
                break;
            case RPN_DEG2RAD:
                b = b * 0.0174532952;
                break;
            case RPN_UN:
                b = std::isnan(b) ? 1.0 : 0.0;
                break;
            default:
                b = std::isinf(b) ? 1.0 : 0.0;
                break;
            }
            break;
        }

        case RPN_DUP:
            s[top + 1] = s[top];
            top++;
            break;
        case RPN_POP:
            top--;
            break;
        case RPN_EXC:
            std::swap(s[top], s[top - 1]);
            break;

        case RPN_IF:
            top -= 2;
            s[top] = (std::isnan(s[top]) || s[top] == 0.0) ? s[top + 2] : s[top + 1];
            break;
        case RPN_LIMIT: {
            const double c = s[top - 2], a = s[top - 1], b = s[top];
            double r;
            if (std::isnan(c))
                r = c;
            else if (std::isnan(a))
                r = a;
            else if (std::isnan(b))
                r = b;
            else
                r = (c < a || c > b) ? dnan : c;
            top -= 2;
            s[top] = r;
            break;
        }

        case RPN_SORT:
        case RPN_REV:
        case RPN_AVG: {
            const long long n = trunc_ll(s[top]);
            top--;
            if (n > top + 1) return underflow();
            double *first = &s[top + 1 - std::max<long long>(n, 0)];
            if (node.op == RPN_SORT) {
                if (n > 0) sort_values(first, static_cast<long>(n));
            } else if (node.op == RPN_REV) {
                if (n > 0) std::reverse(first, first + n);
            } else {
                double sum = 0.0;
                long known = 0;
                for (long long k = 0; k < n; k++) {
                    if (std::isnan(first[k])) continue;
                    sum += first[k];
                    known++;
                }
                if (n > 0) top -= static_cast<long>(n);
                s[++top] = known > 0 ? sum / static_cast<double>(known) : dnan;
            }
            break;
        }

        case RPN_TREND:
        case RPN_TRENDNAN: {
            if (i < 2 || rpnp[i - 2].op != RPN_VARIABLE) {
                kov_set_error("malformed trend arguments");
                return -1;
            }
            const rpn_node_t &var = rpnp[i - 2];
            const long long dur = trunc_ll(s[top]);
            const long step = var.var_step;
            double result = dnan; /* also for an unknown duration */
            if (!std::isnan(s[top]) && output_idx > ceil_div_float(dur, step)) {
                /* one value per step while the remaining duration is
                 * positive, at least one, never before the first position */
                long long n = dur <= 0 ? 1 : dur / step + (dur % step != 0 ? 1 : 0);
                n = std::min<long long>(n, output_idx + 1LL);
                const double *v = pushed_value(var, data_time);
                double sum = 0.0;
                long long added = 0;
                for (long long k = 0; k < n; k++) {
                    double x = v[-var.stride * k];
                    if (node.op == RPN_TRENDNAN && std::isnan(x)) continue;
                    sum += x;
                    added++;
                }
                if (added > 0) result = sum / static_cast<double>(added);
            }
            top--;
            s[top] = result;
            break;
        }

        case RPN_PREDICT:
        case RPN_PREDICTSIGMA: {
            const double window = s[top - 1];
            const int count = trunc_int(s[top - 2]);
            top -= 3;
            const long needed = count >= 0 ? count : 1;
            if (needed > top + 1) return underflow();
            const long first = top + 1 - needed;
            WindowSums sums;
            if (!predict_sums(s, first, count, window, rpnp[i - 1], data_time, output_idx, &sums))
                return -1;
            double r = dnan;
            if (node.op == RPN_PREDICT) {
                if (sums.count > 0) r = sums.sum / sums.count;
            } else if (sums.count > 1) {
                double x = sums.count * sums.sumsq - sums.sum * sums.sum;
                if (x >= 0) r = std::sqrt(x / (sums.count * (sums.count - 1)));
            }
            top = first;
            s[top] = r;
            break;
        }

        default:
            kov_set_error("unknown RPN operator code %d", node.op);
            return -1;
        }
    }

    if (top != 0) {
        kov_set_error("RPN final stack size != 1");
        return -1;
    }
    output[output_idx] = rpnstack->items[0];
    return 0;
}

/* ---- stored form -------------------------------------------------------- */

int rpn_compact(const rpn_node_t *rpnp, rpn_compact_t **rpnc, short *count) {
    int n = 0;
    while (n < RPN_COMPACT_MAX && rpnp[n].op != RPN_END)
        n++;
    if (n == RPN_COMPACT_MAX) {
        kov_set_error("Maximum %d RPN nodes permitted", RPN_COMPACT_MAX);
        return -1;
    }
    n++; /* the end element */

    auto out =
        static_cast<rpn_compact_t *>(std::calloc(static_cast<size_t>(n), sizeof(rpn_compact_t)));
    if (out == nullptr) {
        kov_set_error("failed allocating compact RPN array");
        return -1;
    }
    for (int i = 0; i < n; i++) {
        out[i].op = static_cast<int8_t>(rpnp[i].op);
        if (rpnp[i].op == RPN_NUMBER) {
            /* a NaN fails the range test as well */
            const double v = std::floor(rpnp[i].val);
            if (!(v >= RPN_COMPACT_ARG_MIN && v <= RPN_COMPACT_ARG_MAX)) {
                kov_set_error("constants must be integers in the interval (%d, %d)",
                              RPN_COMPACT_ARG_MIN, RPN_COMPACT_ARG_MAX);
                std::free(out);
                return -1;
            }
            out[i].arg = static_cast<int16_t>(v);
        } else if (rpnp[i].op == RPN_VARIABLE || rpnp[i].op == RPN_PREV_OF) {
            if (rpnp[i].var_index < 0 || rpnp[i].var_index > RPN_COMPACT_ARG_MAX) {
                kov_set_error("data source index %ld does not fit the stored expression",
                              rpnp[i].var_index);
                std::free(out);
                return -1;
            }
            out[i].arg = static_cast<int16_t>(rpnp[i].var_index);
        }
    }
    *rpnc = out;
    *count = static_cast<short>(n);
    return 0;
}

rpn_node_t *rpn_expand(const rpn_compact_t *rpnc) {
    /* room beyond the elements a stored expression can hold */
    auto nodes = static_cast<rpn_node_t *>(std::calloc(26, sizeof(rpn_node_t)));
    if (nodes == nullptr) {
        kov_set_error("failed allocating rpnp array");
        return nullptr;
    }
    int i = 0;
    for (; i < RPN_COMPACT_MAX && rpnc[i].op != RPN_END; i++) {
        const int op = rpnc[i].op;
        if (!is_known_op(op)) {
            kov_set_error("unknown RPN operator code %d", op);
            std::free(nodes);
            return nullptr;
        }
        nodes[i].op = op;
        if (op == RPN_NUMBER) nodes[i].val = rpnc[i].arg;
        if (op == RPN_VARIABLE || op == RPN_PREV_OF) nodes[i].var_index = rpnc[i].arg;
    }
    if (i == RPN_COMPACT_MAX) {
        kov_set_error("Maximum %d RPN nodes permitted", RPN_COMPACT_MAX);
        std::free(nodes);
        return nullptr;
    }
    nodes[i].op = RPN_END;
    return nodes;
}

int addop2str(int op, int op_type, const char *op_str, char **result_str, size_t *offset) {
    if (op != op_type) return 0;
    return append_text(op_str, std::strlen(op_str), result_str, offset) == 0 ? 1 : -1;
}

kov::RpnProblem kov::rpn_text(const rpn_cdefds_t &stored, const ds_def_t *ds_def,
                              unsigned long ds_count, bool restorable, std::string *text) {
    text->clear();
    for (int i = 0; i < RPN_COMPACT_MAX; i++) {
        const rpn_compact_t &el = stored.el[i];
        if (el.op == RPN_END) return {};
        if (i > 0) *text += ',';
        if (el.op == RPN_NUMBER) {
            *text += std::to_string(el.arg);
        } else if (el.op == RPN_VARIABLE || el.op == RPN_PREV_OF) {
            if (el.arg < 0 || static_cast<unsigned long>(el.arg) >= ds_count)
                return {RpnProblem::bad_index, el.arg};
            const char *name = ds_def[el.arg].ds_name;
            const std::string_view var(name, strnlen(name, DS_NAM_SIZE));
            if (restorable && el.op == RPN_PREV_OF) {
                *text += "PREV(";
                *text += var;
                *text += ')';
            } else {
                *text += var;
            }
        } else if (const char *kw = rpn_op_keyword(el.op); kw != nullptr && el.op != RPN_COUNT) {
            *text += kw;
        } else if (restorable || !is_known_op(el.op)) {
            return {RpnProblem::bad_op, el.op};
        }
    }
    return {RpnProblem::no_end, 0};
}

std::string kov::rpn_problem_text(const RpnProblem &problem) {
    switch (problem.kind) {
    case RpnProblem::none:
        break;
    case RpnProblem::bad_index:
        return format("data source index %d out of range in the stored expression", problem.detail);
    case RpnProblem::bad_op:
        return format("unknown RPN operator code %d", problem.detail);
    case RpnProblem::no_end:
        return format("Maximum %d RPN nodes permitted", RPN_COMPACT_MAX);
    }
    return "";
}

int rpn_compact2str_n(const rpn_cdefds_t *rpnc, const ds_def_t *ds_def, unsigned long ds_count,
                      char **str) {
    *str = nullptr;
    try {
        std::string text;
        const kov::RpnProblem problem = kov::rpn_text(*rpnc, ds_def, ds_count, false, &text);
        /* A damaged element stops the text where it stands. */
        *str = strdup(text.c_str());
        if (*str == nullptr) throw std::bad_alloc();
        if (problem.kind == kov::RpnProblem::none) return 0;
        kov_set_error("%s", kov::rpn_problem_text(problem).c_str());
        return -1;
    } catch (const std::bad_alloc &) {
        kov_set_error("failed to alloc memory in addop2str");
        return -1;
    }
}

int rpn_compact2str(const rpn_cdefds_t *rpnc, const ds_def_t *ds_def, char **str) {
    return rpn_compact2str_n(rpnc, ds_def, ULONG_MAX, str);
}
