/*
 * kov_format.cpp: the keyword tables of the file format and the header size
 * rule.  The record layout itself lives in kov_format.h; the asserts below
 * pin every size and offset the file format depends on.
 */
#include "kov.h"
#include "kov_internal.h"

#include <cstddef>
#include <cstring>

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
static_assert(sizeof(time_t) == 8);
static_assert(sizeof(pdp_prep_t) == 112);
static_assert(offsetof(pdp_prep_t, state) == 32);
static_assert(sizeof(cdp_prep_t) == 80);
static_assert(sizeof(rra_ptr_t) == 8);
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

template <size_t N> int lookup(const Keyword (&table)[N], const char *s) {
    for (const Keyword &k : table)
        if (std::strcmp(k.name, s) == 0) return k.code;
    return -1;
}

} // namespace

int kov::dst_code(const char *keyword) {
    return lookup(ds_types, keyword);
}
int kov::cf_code(const char *keyword) {
    return lookup(cf_names, keyword);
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
    for (unsigned long i = 0; i < kov->stat_head->ds_count; i++) {
        const char *field = kov->ds_def[i].ds_name;
        if (strnlen(field, DS_NAM_SIZE) < DS_NAM_SIZE && std::strcmp(field, ds_nam) == 0)
            return static_cast<long>(i);
    }
    kov_set_error("unknown data source name '%s'", ds_nam);
    return -1;
}

long kov_get_header_size(const kov_t *kov) {
    const unsigned long n = kov->stat_head->ds_count;
    const unsigned long m = kov->stat_head->rra_count;
    const long live = kov::file_version(kov->stat_head) >= 3 ? sizeof(live_head_t) : sizeof(time_t);
    return static_cast<long>(sizeof(stat_head_t) + sizeof(ds_def_t) * n + sizeof(rra_def_t) * m +
                             live + sizeof(pdp_prep_t) * n + sizeof(cdp_prep_t) * m * n +
                             sizeof(rra_ptr_t) * m);
}
