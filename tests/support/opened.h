/*
 * opened.h: a database file open for inspection (read-only unless a mode
 * is given), closed when the object goes (file is null when the open
 * failed; the message is in the error context).
 */
#ifndef KOV_TEST_OPENED_H
#define KOV_TEST_OPENED_H

#include <string>

#include "kov.h"

namespace kovtest {

struct Opened {
    kov_t kov;
    kov_file_t *file;
    explicit Opened(const std::string &path, unsigned mode = KOV_READONLY) {
        kov_init(&kov);
        file = kov_open(path.c_str(), &kov, mode);
    }
    ~Opened() {
        if (file != nullptr) {
            kov_free(&kov);
            kov_close(file);
        }
    }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
    const ds_def_t &ds(unsigned long d) const { return kov.ds_def[d]; }
    const rra_def_t &rra(unsigned long a) const { return kov.rra_def[a]; }
    cdp_prep_t &cdp(unsigned long a, unsigned long d) {
        return kov.cdp_prep[a * kov.stat_head->ds_count + d];
    }
};

} // namespace kovtest

#endif
