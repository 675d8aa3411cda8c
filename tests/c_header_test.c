/* The headers compile as C and their layout matches the C++ view; the
 * engine entry points are exported from the library linked. */
#include "kov.h"
#include "kov_client.h"
#include "kov_engine.h"

#include <errno.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    kov_t kov;
    kov_init(&kov);
    if (kov.stat_head != NULL || kov.values != NULL) return 1;
    if (sizeof(stat_head_t) != 128 || sizeof(ds_def_t) != 120 || sizeof(rra_def_t) != 120 ||
        sizeof(pdp_prep_t) != 112 || sizeof(cdp_prep_t) != 80 || sizeof(live_head_t) != 16)
        return 2;
    if (offsetof(rra_def_t, rows) != 24 || offsetof(stat_head_t, float_cookie) != 16) return 3;
    kov_set_error("from %s", "C");
    if (strcmp(kov_get_error(), "from C") != 0) return 4;
    kov_clear_error();
    if (dst_conv("COMPUTE") != DST_COMPUTE || cf_conv("MHWPREDICT") != CF_MHWPREDICT) return 5;
    /* The engine entry points are exported. */
    const char *arg = "N:1";
    kov_update_outcome_t out;
    if (kov_update_r_outcome("/nonexistent/x.kov", NULL, 1, &arg, &out) != -1 ||
        out.status != KOV_UPDATE_FAILED || out.sys_errno != ENOENT)
        return 6;
    kov_clear_error();
    puts("ok");
    return 0;
}
