/*
 * kov_xport.cpp: kov_xport, the export operation: the same options, DEF,
 * CDEF and VDEF elements and data engine as graph, with XPORT elements
 * naming the columns of a table of rows instead of a picture.
 */
#include "graph/kov_graph.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

/* Hands the export table of *im to the caller's out-parameters; -1 with
 * the message set (nothing handed out) when memory runs out. */
int hand_out(const gr_image_t &im, int *xsize, time_t *start, time_t *end, unsigned long *step,
             unsigned long *col_cnt, char ***legend, double **data) {
    const size_t cols = im.xport_cols.size();
    char **names = static_cast<char **>(std::calloc(cols ? cols : 1, sizeof(char *)));
    double *table = static_cast<double *>(
        std::malloc(im.xport_data.empty() ? 1 : im.xport_data.size() * sizeof(double)));
    bool ok = names != nullptr && table != nullptr;
    for (size_t c = 0; ok && c < cols; ++c) {
        names[c] = strdup(im.elems[static_cast<size_t>(im.xport_cols[c])].legend.c_str());
        ok = names[c] != nullptr;
    }
    if (!ok) {
        for (size_t c = 0; names != nullptr && c < cols; ++c)
            std::free(names[c]);
        std::free(names);
        std::free(table);
        kov_set_error("out of memory in xport");
        return -1;
    }
    if (!im.xport_data.empty())
        std::memcpy(table, im.xport_data.data(), im.xport_data.size() * sizeof(double));
    *xsize = static_cast<int>(im.xport_rows);
    *start = im.xport_start;
    *end = im.xport_end;
    *step = im.xport_step;
    *col_cnt = cols;
    *legend = names;
    *data = table;
    return 0;
}

} // namespace

extern "C" KOV_EXPORT int kov_xport(int argc, char **argv, int *xsize, time_t *start, time_t *end,
                                    unsigned long *step, unsigned long *col_cnt, char ***legend,
                                    double **data) {
    kov_clear_error();
    if (legend != nullptr) *legend = nullptr;
    if (data != nullptr) *data = nullptr;
    if (xsize == nullptr || start == nullptr || end == nullptr || step == nullptr ||
        col_cnt == nullptr || legend == nullptr || data == nullptr) {
        kov_set_error("kov_xport needs every result pointer");
        return -1;
    }
    try {
        gr_image_t im;
        if (gr_parse_args(&im, argc, argv, true) != 0 || gr_compute_data(&im) != 0) {
            gr_image_free(&im);
            return -1;
        }
        int rc = hand_out(im, xsize, start, end, step, col_cnt, legend, data);
        gr_image_free(&im);
        return rc;
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in xport");
        return -1;
    }
}
