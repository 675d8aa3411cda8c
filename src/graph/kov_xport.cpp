/*
 * kov_xport.cpp: kov_xport, the export operation: the same options, DEF,
 * CDEF and VDEF elements and data engine as graph, with XPORT elements
 * naming the columns of a table of rows instead of a picture; and
 * kov_xport_print, which writes that table as an XML, JSON or CSV
 * document.
 */
#include "graph/kov_graph.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

/* Hands the export table of *im to the caller's out-parameters; -1 with
 * the message set (nothing handed out) when memory runs out. */
int hand_out(const gr_image_t &im, int *xsize, time_t *start, time_t *end, unsigned long *step,
             unsigned long *col_cnt, char ***legend, double **data) {
    const size_t cols = im.xport_cols.size();
    // Room for at least one pointer is requested even with no columns, since calloc of zero bytes
    // may return null and would then look like exhausted memory. The zero fill also matters: the
    // cleanup below frees every slot, filled or not.
    char **names = static_cast<char **>(std::calloc(cols ? cols : 1, sizeof(char *)));
    double *table = static_cast<double *>(
        std::malloc(im.xport_data.empty() ? 1 : im.xport_data.size() * sizeof(double)));
    // Both allocations are judged together, so a single cleanup path serves a failure of either
    // one and of a later strdup. The loop condition stops at the first name that can't be copied.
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
    // The results are stored only from here on, once nothing more can fail, so a failing call
    // leaves the caller's numbers untouched. The guard skips memcpy for an empty table, whose data
    // pointer may be null.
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

/* A number in its shortest form that reads back as the same double. */
std::string shortest(double v) {
    char buf[64];
    // to_chars ignores the locale and writes no terminating zero, so the string is built from the
    // end pointer it returns. For example, 0.1 gives "0.1" rather than a fixed count of digits.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

/* A JSON string literal. */
std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

/* A CSV field, quoted when it holds a comma, a quote, a line break or
 * blanks at either end. */
std::string csv_field(const std::string &s) {
    // The empty test must come before front() and back(), which are undefined on an empty string.
    // An empty field is returned without quotes.
    const bool quote = s.find_first_of(",\"\r\n") != std::string::npos ||
                       (!s.empty() && (s.front() == ' ' || s.back() == ' '));
    if (!quote) return s;
    std::string out = "\"";
    for (char c : s) {
        // A quote inside a quoted field is doubled, so a"b comes out as "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Builds the document in memory from the row-major table. A row is stamped with the end of its
// step: with a start of 1000, a step of 300 and two rows, the rows carry 1300 and 1600, and the
// start element gives 1300, the first row's time, not 1000.
std::string xml_document(const gr_image_t &im) {
    const unsigned long step = im.xport_step, rows = im.xport_rows;
    const size_t cols = im.xport_cols.size();
    char buf[128];
    std::string out = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n\n<xport>\n  <meta>\n";
    std::snprintf(buf, sizeof buf, "    <start>%lld</start>\n    <step>%lu</step>\n",
                  static_cast<long long>(im.xport_start) + static_cast<long long>(step), step);
    out += buf;
    std::snprintf(buf, sizeof buf, "    <end>%lld</end>\n    <rows>%lu</rows>\n",
                  static_cast<long long>(im.xport_end), rows);
    out += buf;
    std::snprintf(buf, sizeof buf, "    <columns>%zu</columns>\n    <legend>\n", cols);
    out += buf;
    for (long c : im.xport_cols)
        out += "      <entry>" + im.elems[static_cast<size_t>(c)].legend + "</entry>\n";
    out += "    </legend>\n  </meta>\n  <data>\n";
    for (unsigned long r = 0; r < rows; ++r) {
        std::snprintf(buf, sizeof buf, "    <row><t>%lld</t>",
                      static_cast<long long>(im.xport_start) +
                          static_cast<long long>((r + 1) * step));
        out += buf;
        for (size_t c = 0; c < cols; ++c) {
            // With enumds the tag carries the column index, so two columns give v0 and v1;
            // otherwise every column uses v.
            const std::string tag = im.enumds ? "v" + std::to_string(c) : "v";
            const double v = im.xport_data[r * cols + c];
            // NaN is spelled out here because printf would write it in lower case, possibly with a
            // sign. Other values get ten decimals, so 1.5 becomes 1.5000000000e+00.
            if (std::isnan(v))
                out += "<" + tag + ">NaN</" + tag + ">";
            else {
                std::snprintf(buf, sizeof buf, "%0.10e", v);
                out += "<" + tag + ">" + buf + "</" + tag + ">";
            }
        }
        out += "</row>\n";
    }
    return out + "  </data>\n</xport>\n";
}

// Uses the same row times as the XML form, with first already one step past the start, so row r
// adds only r steps.
std::string json_document(const gr_image_t &im) {
    const unsigned long step = im.xport_step, rows = im.xport_rows;
    const size_t cols = im.xport_cols.size();
    const long long first = static_cast<long long>(im.xport_start) + static_cast<long long>(step);
    std::string out = "{\"meta\":{\"start\":" + std::to_string(first) +
                      ",\"end\":" + std::to_string(static_cast<long long>(im.xport_end)) +
                      ",\"step\":" + std::to_string(step) + ",\"rows\":" + std::to_string(rows) +
                      ",\"columns\":" + std::to_string(cols) + ",\"legend\":[";
    for (size_t c = 0; c < cols; ++c)
        out += (c ? "," : "") + json_string(im.elems[static_cast<size_t>(im.xport_cols[c])].legend);
    out += "]},\n\"data\":[";
    for (unsigned long r = 0; r < rows; ++r) {
        // The separator goes in front of each row but the first, which leaves no trailing comma
        // and makes zero rows a plain empty array.
        out += (r ? ",\n[" : "\n[") + std::to_string(first + static_cast<long long>(r * step));
        for (size_t c = 0; c < cols; ++c) {
            const double v = im.xport_data[r * cols + c];
            // JSON has no notation for NaN or infinity, so both become null.
            out += "," + (std::isfinite(v) ? shortest(v) : std::string("null"));
        }
        out += "]";
    }
    return out + "]}\n";
}

// Writes a header line and then one line per row, with the step's end time in the first field.
std::string csv_document(const gr_image_t &im) {
    const unsigned long step = im.xport_step, rows = im.xport_rows;
    const size_t cols = im.xport_cols.size();
    std::string out = "time";
    for (long c : im.xport_cols)
        out += "," + csv_field(im.elems[static_cast<size_t>(c)].legend);
    out += "\n";
    for (unsigned long r = 0; r < rows; ++r) {
        out += std::to_string(static_cast<long long>(im.xport_start) +
                              static_cast<long long>((r + 1) * step));
        for (size_t c = 0; c < cols; ++c) {
            const double v = im.xport_data[r * cols + c];
            out += ",";
            // Unlike the JSON form, infinities stay visible as inf or -inf; only NaN leaves its
            // field empty.
            if (std::isinf(v))
                out += v > 0 ? "inf" : "-inf";
            else if (!std::isnan(v))
                out += shortest(v);
        }
        out += "\n";
    }
    return out;
}

/* Parses the export words and computes the table into *im; -1 with the
 * message set (and *im released) on failure. */
int compute_export(int argc, char **argv, gr_image_t *im) {
    // The data is computed only if the arguments parsed. Since a failure in either step releases
    // *im here, callers return at once without freeing it again.
    if (gr_parse_args(im, argc, argv, true) == 0 && gr_compute_data(im) == 0) return 0;
    gr_image_free(im);
    return -1;
}

} // namespace

// The enum value is the index into the table, so the names must stay in enum order. A value
// outside the range falls back to "xml".
const char *gr_xport_format_name(gr_xport_format_t f) {
    static const char *const names[] = {"xml", "json", "csv"};
    return f >= GR_XPORT_XML && f <= GR_XPORT_CSV ? names[f] : names[GR_XPORT_XML];
}

extern "C" KOV_EXPORT int kov_xport_print(int argc, char **argv, FILE *out) {
    kov_clear_error();
    if (out == nullptr) {
        kov_set_error("kov_xport_print needs an output stream");
        return -1;
    }
    try {
        gr_image_t im;
        if (compute_export(argc, argv, &im) != 0) return -1;
        // The whole document is built before anything is written, so a failure while computing or
        // formatting leaves the stream untouched.
        std::string doc;
        {
            // The scope covers just the formatting, because snprintf takes its decimal point from
            // the locale; it ends before the write.
            kov::CNumericScope numeric;
            doc = im.xport_format == GR_XPORT_JSON  ? json_document(im)
                  : im.xport_format == GR_XPORT_CSV ? csv_document(im)
                                                    : xml_document(im);
        }
        gr_image_free(&im);
        // The flush is part of the check because stdio may buffer the data and report a full disk
        // only then. The stream stays open for the caller.
        if (std::fwrite(doc.data(), 1, doc.size(), out) != doc.size() || std::fflush(out) != 0) {
            kov_set_error("cannot write the export: %s", kov_strerror(errno));
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in xport");
        return -1;
    }
}

extern "C" KOV_EXPORT int kov_xport(int argc, char **argv, int *xsize, time_t *start, time_t *end,
                                    unsigned long *step, unsigned long *col_cnt, char ***legend,
                                    double **data) {
    kov_clear_error();
    // Cleared before the arguments are checked, so these two are null after any failure, even when
    // another result pointer is missing.
    if (legend != nullptr) *legend = nullptr;
    if (data != nullptr) *data = nullptr;
    if (xsize == nullptr || start == nullptr || end == nullptr || step == nullptr ||
        col_cnt == nullptr || legend == nullptr || data == nullptr) {
        kov_set_error("kov_xport needs every result pointer");
        return -1;
    }
    try {
        gr_image_t im;
        if (compute_export(argc, argv, &im) != 0) return -1;
        // The results are copies, so the image is released whether or not handing them out
        // succeeded.
        int rc = hand_out(im, xsize, start, end, step, col_cnt, legend, data);
        gr_image_free(&im);
        return rc;
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in xport");
        return -1;
    }
}
