/*
 * kov_format.cpp: the keyword tables of the file format, the table of the
 * per-CF fields (kov_format_tables.h) and the header size rule.  The record
 * layout itself lives in kov_format.h; the asserts below pin every size and
 * offset the file format depends on.
 */
#include "kov.h"
#include "kov_format_tables.h"
#include "kov_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

// Translates between the keywords stored in a file and the numeric codes used in memory, and
// describes which parameter and state slots each CF uses. Both directions scan the same small
// constant tables, so a keyword and its code cannot drift apart. The kov:: lookups report a miss
// only through their return value; dst_conv and cf_conv wrap them and also set the error message.
// The field tables reach other sources as the spans archive_params and archive_state, where a CF
// bit mask decides which rows apply to an archive.
static_assert(sizeof(kov_unival_t) == 8);
static_assert(sizeof(stat_head_t) == 128);
static_assert(offsetof(stat_head_t, cookie) == 0);
static_assert(offsetof(stat_head_t, version) == 4);
static_assert(offsetof(stat_head_t, float_cookie) == 16);
static_assert(offsetof(stat_head_t, ds_count) == 24);
static_assert(offsetof(stat_head_t, rra_count) == 32);
static_assert(offsetof(stat_head_t, step) == 40);
static_assert(offsetof(stat_head_t, params) == 48);
static_assert(sizeof(ds_def_t) == 120);
static_assert(offsetof(ds_def_t, ds_type) == 20);
static_assert(offsetof(ds_def_t, params) == 40);
static_assert(sizeof(rra_def_t) == 120);
static_assert(offsetof(rra_def_t, rows) == 24);
static_assert(offsetof(rra_def_t, pdp_per_row) == 32);
static_assert(offsetof(rra_def_t, params) == 40);
static_assert(sizeof(live_head_t) == 16);
static_assert(offsetof(live_head_t, last_update_usec) == 8);
// A version 1 or 2 file stores its last update as a bare time_t, so this width is part of the file
// layout, not just of the in-memory record.
static_assert(sizeof(time_t) == 8);
static_assert(sizeof(pdp_prep_t) == 112);
static_assert(offsetof(pdp_prep_t, state) == 32);
static_assert(sizeof(cdp_prep_t) == 80);
static_assert(sizeof(rra_ptr_t) == 8);
// The history takes one byte per window position from slot 0 on; 64 bytes fill slots 0 to 7
// exactly and leave CDP_PRIMARY (8) and CDP_SECONDARY (9) untouched.
static_assert(MAX_FAILURES_WINDOW_LEN <= 8 * sizeof(kov_unival_t));

namespace {

struct Keyword {
    const char *name;
    int code;
};

/* The orders of these tables are the orders in which a keyword is tried. */
constexpr Keyword ds_types[] = {
    {"COUNTER", DST_COUNTER}, {"ABSOLUTE", DST_ABSOLUTE}, {"GAUGE", DST_GAUGE},
    {"DERIVE", DST_DERIVE},   {"COMPUTE", DST_COMPUTE},
};

constexpr Keyword cf_names[] = {
    {"AVERAGE", CF_AVERAGE},
    {"MIN", CF_MINIMUM},
    {"MAX", CF_MAXIMUM},
    {"LAST", CF_LAST},
    {"HWPREDICT", CF_HWPREDICT},
    {"MHWPREDICT", CF_MHWPREDICT},
    {"DEVPREDICT", CF_DEVPREDICT},
    {"SEASONAL", CF_SEASONAL},
    {"DEVSEASONAL", CF_DEVSEASONAL},
    {"FAILURES", CF_FAILURES},
};

// The match is exact and case-sensitive, and s must be NUL-terminated. Since 0 is a valid code
// (COUNTER, AVERAGE), callers have to test for a negative result, not for zero.
template <size_t N> int lookup(const Keyword (&table)[N], const char *s) {
    for (const Keyword &k : table)
        if (std::strcmp(k.name, s) == 0) return k.code;
    return -1;
}

template <size_t N> const char *keyword_of(const Keyword (&table)[N], int code) {
    for (const Keyword &k : table)
        if (k.code == code) return k.name;
    return nullptr;
}

constexpr unsigned bit(int cf) {
    return 1u << cf;
}
// Relies on CF_MHWPREDICT being the highest CF code: 9 gives (1 << 10) - 1 = 1023, bits 0 to 9. A
// CF added after it would fall outside this mask.
constexpr unsigned all_cfs = (1u << (CF_MHWPREDICT + 1)) - 1;
constexpr unsigned plain = bit(CF_AVERAGE) | bit(CF_MINIMUM) | bit(CF_MAXIMUM) | bit(CF_LAST);
// The two codes are not adjacent: bits 4 and 9 give 16 + 512 = 528.
constexpr unsigned forecast = bit(CF_HWPREDICT) | bit(CF_MHWPREDICT);
constexpr unsigned seasonal = bit(CF_SEASONAL) | bit(CF_DEVSEASONAL);
constexpr unsigned failures = bit(CF_FAILURES);

using kov::CfField;
using kov::FieldType;
constexpr FieldType V = FieldType::value, C = FieldType::count;

/* The rows of one CF stand in the order in which dump writes them (slot
 * order, but the primary and secondary values first); info_rank differs
 * from it only where the report lists a CF's fields in another order (the
 * failure threshold before the window length). */
constexpr CfField param_fields[] = {
    {"xff", RRA_XFF, V, plain, 0, "xff", 1},
    {"alpha", RRA_ALPHA, V, forecast, 0, "alpha", 1},
    {"beta", RRA_BETA, V, forecast, 0, "beta", 2},
    {"gamma", RRA_GAMMA, V, seasonal, 0, "gamma", 1},
    {"smoothing_window", RRA_SMOOTHING_WINDOW, V, seasonal, 4, "smoothing_window", 2},
    {"delta_pos", RRA_DELTA_POS, V, failures, 0, "delta_pos", 1},
    {"delta_neg", RRA_DELTA_NEG, V, failures, 0, "delta_neg", 2},
    {"dependent", RRA_DEPENDENT, C, forecast | seasonal | bit(CF_DEVPREDICT) | failures, 0, nullptr,
     0},
    {"smooth_row", RRA_SMOOTH_ROW, C, seasonal, 0, nullptr, 0},
    {"window_length", RRA_WINDOW_LENGTH, C, failures, 0, "window_length", 4},
    {"failure_threshold", RRA_FAILURE_THRESHOLD, C, failures, 0, "failure_threshold", 3},
};

// Several rows share a slot, and only their disjoint masks tell them apart: slot 2 is the
// intercept, the seasonal coefficient or the deviation depending on the CF, and slot 0 is either a
// plain value or the start of the failure history. A DEVPREDICT entry has just the primary and
// secondary values.
constexpr CfField state_fields[] = {
    {"primary_value", CDP_PRIMARY, V, all_cfs, 0, nullptr, 0},
    {"secondary_value", CDP_SECONDARY, V, all_cfs, 0, nullptr, 0},
    {"value", CDP_VALUE, V, plain, 0, "value", 1},
    {"unknown_datapoints", CDP_UNKNOWN_PDPS, C, plain, 0, "unknown_datapoints", 2},
    {"intercept", CDP_INTERCEPT, V, forecast, 0, "intercept", 1},
    {"last_intercept", CDP_LAST_INTERCEPT, V, forecast, 0, nullptr, 0},
    {"slope", CDP_SLOPE, V, forecast, 0, "slope", 2},
    {"last_slope", CDP_LAST_SLOPE, V, forecast, 0, nullptr, 0},
    {"null_count", CDP_NULL_COUNT, C, forecast, 0, "NaN_count", 3},
    {"last_null_count", CDP_LAST_NULL_COUNT, C, forecast, 0, nullptr, 0},
    {"seasonal", CDP_SEASONAL, V, bit(CF_SEASONAL), 0, "seasonal", 1},
    {"last_seasonal", CDP_LAST_SEASONAL, V, bit(CF_SEASONAL), 0, nullptr, 0},
    {"deviation", CDP_DEVIATION, V, bit(CF_DEVSEASONAL), 0, "deviation", 1},
    {"last_deviation", CDP_LAST_DEVIATION, V, bit(CF_DEVSEASONAL), 0, nullptr, 0},
    {"init_seasonal", CDP_INIT_SEASONAL, C, seasonal, 0, nullptr, 0},
    {"history", CDP_FAILURE_HISTORY, FieldType::history, failures, 0, "history", 1},
};

} // namespace

// The spans only refer to the arrays above, which have static storage, so they stay valid for the
// whole run.
const std::span<const CfField> kov::archive_params(param_fields);
const std::span<const CfField> kov::archive_state(state_fields);

int kov::dst_code(const char *keyword) {
    return lookup(ds_types, keyword);
}
int kov::cf_code(const char *keyword) {
    return lookup(cf_names, keyword);
}
const char *kov::dst_keyword(int code) {
    return keyword_of(ds_types, code);
}
const char *kov::cf_keyword(int code) {
    return keyword_of(cf_names, code);
}

int kov::archive_cf(const rra_def_t &rra) {
    // Without a NUL in its 20 bytes the field must not reach strcmp, which would read on into the
    // bytes after it.
    if (strnlen(rra.cf_name, CF_NAM_SIZE) == CF_NAM_SIZE) return -1;
    return cf_code(rra.cf_name);
}

// The text runs newest first, because update_failures puts each new flag in byte 0. A window of 5
// over the bytes 1, 0, 1, 0, 0 gives "10100"; a window of 0 gives an empty string. The state
// argument must point at slot 0 of the entry.
std::string kov::failure_history_text(const kov_unival_t *state, const rra_def_t &rra) {
    const auto *history = reinterpret_cast<const unsigned char *>(state);
    // A stored length of 100 is cut to 64, so the loop never leaves the history slots.
    const unsigned long window =
        std::min<unsigned long>(rra.params[RRA_WINDOW_LENGTH].cnt, MAX_FAILURES_WINDOW_LEN);
    std::string text(window, '0');
    for (unsigned long k = 0; k < window; ++k)
        if (history[k] == 1) text[k] = '1';
    return text;
}

int dst_conv(const char *string) {
    int code = kov::dst_code(string);
    if (code < 0) kov_set_error("unknown data acquisition function '%s'", string);
    return code;
}

int cf_conv(const char *string) {
    int code = kov::cf_code(string);
    if (code < 0) kov_set_error("unknown consolidation function '%s'", string);
    return code;
}

/* A name is compared with the whole field, so a name of 20 or more
 * characters never matches a field that holds at most 19. */
long ds_match(const kov_t *kov, const char *ds_nam) {
    // The length test comes first so that strcmp runs only on a field that has its NUL. If two
    // sources share a name, the lower index wins.
    for (unsigned long i = 0; i < kov->stat_head->ds_count; i++) {
        const char *field = kov->ds_def[i].ds_name;
        if (strnlen(field, DS_NAM_SIZE) < DS_NAM_SIZE && std::strcmp(field, ds_nam) == 0)
            return static_cast<long>(i);
    }
    kov_set_error("unknown data source name '%s'", ds_nam);
    return -1;
}

// The result is also the offset of the first stored value. With N = 2, M = 3 and version 4 it is
// 128 + 240 + 360 + 16 + 224 + 480 + 24 = 1472 bytes; a version 1 file of the same shape has 1464.
// Only stat_head is read, so the other section pointers need not be set yet.
long kov_get_header_size(const kov_t *kov) {
    const unsigned long n = kov->stat_head->ds_count;
    const unsigned long m = kov->stat_head->rra_count;
    const long live = kov::file_version(kov->stat_head) >= 3 ? sizeof(live_head_t) : sizeof(time_t);
    return static_cast<long>(sizeof(stat_head_t) + sizeof(ds_def_t) * n + sizeof(rra_def_t) * m +
                             live + sizeof(pdp_prep_t) * n + sizeof(cdp_prep_t) * m * n +
                             sizeof(rra_ptr_t) * m);
}
