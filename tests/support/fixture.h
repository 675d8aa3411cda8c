/*
 * fixture.h: lays out database files byte by byte from the record layout,
 * so that the core can be tested on any version, data source list and
 * archive list (and on damaged files) without the create operation.
 *
 *     kovtest::FileSpec spec;
 *     spec.ds = {{"x"}};
 *     spec.rra = {{"AVERAGE", 10, 1}};
 *     kovtest::write_file(dir.path("a.kov"), spec);
 */
#ifndef KOV_TEST_FIXTURE_H
#define KOV_TEST_FIXTURE_H

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "kov.h"

namespace kovtest {

struct DsSpec {
    std::string name;
    std::string type = "GAUGE";
    unsigned long heartbeat = 600;
    double min = NAN;
    double max = NAN;
    /* Raw parameter slots; when set they replace heartbeat/min/max (for
     * COMPUTE sources, the compact expression). */
    std::vector<kov_unival_t> params = {};
    std::string last_ds = "U";
    double pdp_value = 0.0;
    unsigned long unknown_sec = 0;
};

struct RraSpec {
    std::string cf = "AVERAGE";
    unsigned long rows = 10;
    unsigned long pdp_per_row = 1;
    double xff = 0.5;
    /* Raw parameter slots; when set they replace xff. */
    std::vector<kov_unival_t> params = {};
    unsigned long cur_row = 0;
};

struct FileSpec {
    std::string version = "0003";
    unsigned long step = 300;
    time_t last_update = 1000000200;
    long last_update_usec = 0;
    std::vector<DsSpec> ds;
    std::vector<RraSpec> rra;
    /* CDP entries, archive-major; empty means value NaN, 0 unknown points. */
    std::vector<cdp_prep_t> cdp = {};
    /* Values in file order; empty means every value NaN. */
    std::vector<double> values = {};
};

/* The bytes of a file laid out from spec. */
std::vector<unsigned char> build_file(const FileSpec &spec);
/* Writes bytes (default: build_file(spec)) to path; throws on failure. */
void write_file(const std::string &path, const FileSpec &spec);
void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes);

/* A one-GAUGE ("x"), one-AVERAGE-archive file. */
FileSpec simple_spec();

} // namespace kovtest

#endif
