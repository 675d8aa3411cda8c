/*
 * kov_first.cpp: the first operation (kov_first): the time of the oldest
 * row slot of one archive, whether or not that row holds a known value.
 */
#include "kov.h"
#include "kov_internal.h"
#include "kov_ops.h"

#include <vector>

namespace {

const char *const kUsage = "Usage: kovtool first filename.kov [--rraindex number]";

} // namespace

time_t kov_first(int argc, char **argv) {
    static const struct option long_options[] = {{"rraindex", required_argument, nullptr, 'r'},
                                                 {nullptr, 0, nullptr, 0}};
    kov_clear_error();
    unsigned long rra_index = 0;
    const char *filename = nullptr;
    int operands = 0;
    {
        kov::OptionScanner scan(argc, argv, "", long_options);
        for (int opt; (opt = scan.next()) != -1;) {
            switch (opt) {
            case 1:
                if (operands++ == 0) filename = scan.arg();
                break;
            case 'r':
                if (!kov::parse_whole(scan.arg(), &rra_index)) {
                    kov_set_error("invalid archive index '%s'", scan.arg());
                    return -1;
                }
                break;
            default:
                scan.set_option_error(opt);
                return -1;
            }
        }
    }
    if (operands != 1) {
        kov_set_error("%s", kUsage);
        return -1;
    }
    if (kov::flush_daemon_first(nullptr, filename) != 0) return -1;

    kov::Database db;
    if (!db.open(filename, KOV_READONLY)) return -1;
    time_t result = -1;
    const unsigned long count = db->stat_head->rra_count;
    if (rra_index >= count)
        kov_set_error("archive index %lu out of range: '%s' has %lu archives", rra_index, filename,
                      count);
    else
        result = kov::archive_clock(&db.kov(), rra_index).oldest;
    if (db.close() != 0) result = -1;
    return result;
}
