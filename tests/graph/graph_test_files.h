/*
 * graph_test_files.h: small database files for the graph and export data
 * tests, with every row's value a known function of its time, and a helper
 * that runs the parser and the data engine on a word list.
 */
#ifndef KOV_GRAPH_TEST_FILES_H
#define KOV_GRAPH_TEST_FILES_H

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "argv.h"
#include "fixture.h"
#include "graph/kov_graph.h"

namespace graphtest {

/* The last update of every test file, a multiple of 1800 s. */
constexpr time_t LU = 1000692000;

/* The value of a row by its archive and end time. */
using RowValue = std::function<double(const kovtest::RraSpec &, time_t)>;

/* Writes a one-GAUGE ("v") file of the given step and archives whose rows
 * hold value(archive, row time). */
inline void write_series_file(const std::string &path, unsigned long step,
                              std::vector<kovtest::RraSpec> rras, const RowValue &value) {
    kovtest::FileSpec spec;
    spec.step = step;
    spec.last_update = LU;
    spec.ds = {{"v"}};
    for (auto &r : rras)
        r.cur_row = r.rows - 1;
    spec.rra = rras;
    for (const auto &r : rras) {
        const long long S = static_cast<long long>(step * r.pdp_per_row);
        const long long T = LU - LU % S;
        for (unsigned long p = 0; p < r.rows; ++p)
            spec.values.push_back(
                value(r, static_cast<time_t>(T - static_cast<long long>(r.rows - 1 - p) * S)));
    }
    kovtest::write_file(path, spec);
}

/* Runs the parser and the data engine on label + words; 0 or -1. */
inline int compute(gr_image_t *im, std::vector<std::string> words, bool xport = false) {
    kovtest::Argv args("graph", std::move(words));
    kov_clear_error();
    if (gr_parse_args(im, args.argc(), args.argv(), xport) != 0) return -1;
    return gr_compute_data(im);
}

inline std::string num(long long v) {
    return std::to_string(v);
}

} // namespace graphtest

#endif
