/*
 * kov_update_util.h: what the update engine's tests share: a copy of a
 * file's state read back through kov_open/kov_read, and a runner for
 * kov_update_r with an argument list.
 */
#ifndef KOV_UPDATE_UTIL_H
#define KOV_UPDATE_UTIL_H

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixture.h"
#include "kov.h"

namespace kovtest {

/* The state of a database file after an update. */
struct State {
    time_t last_update = 0;
    long last_update_usec = 0;
    std::vector<std::string> last_ds;
    std::vector<pdp_prep_t> pdp;
    std::vector<cdp_prep_t> cdp;
    std::vector<unsigned long> cur_row;
    /* rows[a][r * N + d] */
    std::vector<std::vector<double>> rows;
};

inline State read_state(const std::string &path) {
    State st;
    kov_t kov;
    kov_init(&kov);
    kov_file_t *f = kov_open(path.c_str(), &kov, KOV_READONLY);
    if (f == nullptr) {
        ADD_FAILURE() << "cannot open " << path << ": " << kov_get_error();
        kov_free(&kov);
        return st;
    }
    const unsigned long n = kov.stat_head->ds_count, m = kov.stat_head->rra_count;
    st.last_update = kov.live_head->last_update;
    st.last_update_usec = kov.live_head->last_update_usec;
    for (unsigned long d = 0; d < n; d++) {
        st.last_ds.emplace_back(kov.pdp_prep[d].last_ds);
        st.pdp.push_back(kov.pdp_prep[d]);
    }
    st.cdp.assign(kov.cdp_prep, kov.cdp_prep + n * m);
    kov_seek(f, static_cast<off_t>(f->header_len), SEEK_SET);
    for (unsigned long a = 0; a < m; a++) {
        st.cur_row.push_back(kov.rra_ptr[a].cur_row);
        std::vector<double> v(kov.rra_def[a].rows * n);
        EXPECT_EQ(kov_read(f, v.data(), v.size() * sizeof(double)),
                  static_cast<ssize_t>(v.size() * sizeof(double)));
        st.rows.push_back(v);
    }
    kov_close(f);
    kov_free(&kov);
    return st;
}

/* kov_update_r on path; returns the result and leaves the message in *err. */
inline int update(const std::string &path, const std::vector<std::string> &args,
                  std::string *err = nullptr, const char *tmplt = nullptr) {
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    kov_clear_error();
    const int rc = kov_update_r(path.c_str(), tmplt, static_cast<int>(argv.size()), argv.data());
    if (err != nullptr) *err = kov_get_error();
    kov_clear_error();
    return rc;
}

/* Expects two row lists to be equal, NaN matching NaN. */
inline void expect_rows(const std::vector<double> &got, const std::vector<double> &want,
                        const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "] = " << got[i];
        else
            EXPECT_DOUBLE_EQ(got[i], want[i]) << what << " [" << i << "]";
    }
}

} // namespace kovtest

#endif
