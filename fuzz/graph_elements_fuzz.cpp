/*
 * graph_elements_fuzz.cpp: drives the graph element parser and the user
 * format texts with arbitrary input.
 *
 * The input is split at newlines.  The first line is used as a value
 * format (checked, then filled with a few values) and as an image-info
 * format; every line is then parsed as an element after a fixed DEF and
 * VDEF, so that references resolve and the parser's later stages run.
 * Elements are parsed only; no file is read.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "graph/kov_graph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t nl = input.find('\n');
    const std::string first = input.substr(0, nl);

    const double values[] = {0, 1234567, -0.001, NAN, INFINITY, 1e300};
    int exponent = GR_NO_EXPONENT;
    for (double v : values) {
        std::string out;
        bool ok = gr_format_value(first, v, &exponent, &out);
        if (ok != gr_check_value_format(first, true)) __builtin_trap();
    }
    gr_image_t info;
    info.image_name = "/tmp/dir/image.png";
    info.imginfo = first;
    std::string line;
    if (gr_check_imginfo_format(first)) gr_imginfo_text(&info, 460, 157, &line);

    gr_image_t im;
    gr_parse_element(&im, "DEF:x=f.kov:v:AVERAGE");
    gr_parse_element(&im, "VDEF:vx=x,MAXIMUM");
    size_t from = 0;
    while (from <= input.size()) {
        size_t at = input.find('\n', from);
        if (at == std::string::npos) at = input.size();
        std::string word = input.substr(from, at - from);
        if (word.find('\0') == std::string::npos) {
            kov_clear_error();
            gr_parse_element(&im, word.c_str());
        }
        from = at + 1;
    }
    for (gr_elem_t &e : im.elems)
        if (e.type == GF_PRINT || e.type == GF_GPRINT) e.text.clear();
    gr_print_texts(&im);
    kov_clear_error();
    return 0;
}
