/*
 * kov_dbwrite.h: the writer of new database files, shared by create,
 * restore and resize.  Internal to the library.
 *
 * The caller builds a kov_t whose members point to heap records (never to
 * a mapping); kov_write_new turns it into a file.  The file is written
 * under a temporary name beside the target, space is reserved for it first,
 * it is synced, and only then is it published under the target name, so a
 * failure or a crash never leaves a partial file there.  A process killed
 * by a signal may leave a ".kovtmp." file behind.
 */
#ifndef KOV_DBWRITE_H
#define KOV_DBWRITE_H

#include <functional>

#include "kov.h"

namespace kov {

/* How the finished file takes the target name. */
enum class PublishMode {
    exclusive, /* fails with "'%s' already exists" when the target exists */
    replace    /* replaces the target, a symbolic link included */
};

/* Fills values with the ds_count values of physical row `row` of archive
 * `rra_idx`.  Returns 0, or -1 with a message in the error context. */
using RowSource = std::function<int(unsigned long rra_idx, unsigned long row, kov_value_t *values)>;

struct NewFileOptions {
    PublishMode mode = PublishMode::replace;
    /* Create: choose each archive's cur_row with kov_select_initial_row
     * (stored into kov->rra_ptr).  Restore and resize supply cur_row. */
    bool select_initial_rows = false;
    /* Empty: every value is unknown (the bytes of DNAN). */
    RowSource rows;
    /* Called after everything is written and synced, before publishing;
     * -1 (with a message) abandons the file. */
    std::function<int()> before_publish;
};

} // namespace kov

/*
 * Writes kov (stat_head, ds_def, rra_def, live_head, pdp_prep, cdp_prep,
 * rra_ptr; the live header as the 8 bytes of last-update seconds for
 * versions below 3) and its values to a new file published as `target`.
 * New files get mode 0666 minus the umask.  Returns 0, or -1 with one
 * message in the error context; on failure the target is untouched and the
 * temporary file is removed.
 */
int kov_write_new(const char *target, kov_t *kov, const kov::NewFileOptions &options);

#endif
