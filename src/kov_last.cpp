/*
 * kov_last.cpp: the last operation (kov_last, kov_last_r): the seconds of a
 * file's last update (its microseconds are dropped).
 */
#include "kov.h"
#include "kov_internal.h"
#include "kov_ops.h"

namespace {

const char *const kUsage = "Usage: kovtool last filename.kov";

} // namespace

time_t kov_last_r(const char *filename) {
    kov_clear_error();
    kov::Database db;
    if (!db.open(filename, KOV_READONLY)) return -1;
    const time_t last = db->live_head->last_update;
    if (db.close() != 0) return -1;
    return last;
}

time_t kov_last(int argc, char **argv) {
    kov_clear_error();
    const char *filename = kov::single_file_operand(argc, argv, kUsage);
    if (filename == nullptr) return -1;
    return kov_last_r(filename);
}
