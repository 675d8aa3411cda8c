/*
 * opened.h: a database file open read-only for inspection, closed when
 * the object goes (file is null when the open failed; the message is in
 * the error context).
 */
#ifndef KOV_TEST_OPENED_H
#define KOV_TEST_OPENED_H

#include <string>

#include "kov.h"

namespace kovtest {

struct Opened {
    kov_t kov;
    kov_file_t *file;
    explicit Opened(const std::string &path) {
        kov_init(&kov);
        file = kov_open(path.c_str(), &kov, KOV_READONLY);
    }
    ~Opened() {
        if (file != nullptr) {
            kov_free(&kov);
            kov_close(file);
        }
    }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
    const rra_def_t &rra(unsigned long i) const { return kov.rra_def[i]; }
    const cdp_prep_t &cdp(unsigned long a, unsigned long d) const {
        return kov.cdp_prep[a * kov.stat_head->ds_count + d];
    }
};

} // namespace kovtest

#endif
