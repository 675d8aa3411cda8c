/*
 * kov_first.cpp: the first operation (kov_first): the time of the oldest
 * row slot of one archive, whether or not that row holds a known value.
 */
#include "kov.h"
#include "kov_internal.h"
#include "kov_ops.h"

#include <vector>

namespace {

// Scans for one file name and an optional archive index, asks for a flush, then opens the database
// read-only and takes the answer from the archive's clock without reading stored rows. Failures
// return -1.
const char *const kUsage = "Usage: kovtool first filename.kov [--rraindex number]";

} // namespace

time_t kov_first(int argc, char **argv) {
    static const struct option long_options[] = {{"rraindex", required_argument, nullptr, 'r'},
                                                 {nullptr, 0, nullptr, 0}};
    kov_clear_error();
    unsigned long rra_index = 0;
    std::vector<const char *> operands;
    auto option = [&](int, const char *arg) {
        if (kov::parse_whole(arg, &rra_index)) return true;
        kov_set_error("invalid archive index '%s'", arg);
        return false;
    };
    if (kov::scan_arguments(argc, argv, "", long_options, &operands, option) != 0) return -1;
    if (operands.size() != 1) {
        kov_set_error("%s", kUsage);
        return -1;
    }
    const char *filename = operands[0];
    // The flush comes before the open so that the clock is computed from the file as it stands
    // afterwards.
    if (kov::flush_daemon_first(nullptr, filename) != 0) return -1;

    kov::Database db;
    if (!db.open(filename, KOV_READONLY)) return -1;
    time_t result = -1;
    const unsigned long count = db->stat_head->rra_count;
    // Indexes count from 0: with 3 archives, 2 is accepted and 3 is refused. A refusal leaves
    // result at -1 and still reaches the close below.
    if (rra_index >= count)
        kov_set_error("archive index %lu out of range: '%s' has %lu archives", rra_index, filename,
                      count);
    else
        result = kov::archive_clock(&db.kov(), rra_index).oldest;
    if (db.close() != 0) result = -1;
    return result;
}
