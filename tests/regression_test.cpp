/*
 * regression_test.cpp: inputs that the fuzz targets found, kept as tests
 * of the operations they hurt.  Each case says what went wrong.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fixture.h"
#include "kov.h"
#include "test_dir.h"

namespace {

/* A file without data sources has no values, so its archives may claim
 * millions of rows and still fit the file.  Dump walked every one of them
 * (minutes of work for a file of a few hundred bytes); every reader must
 * finish such a file at once, with or without a result. */
TEST(Regression, NoDataSourcesAndMillionsOfRowsAreDoneAtOnce) {
    kovtest::TempDir dir;
    const std::string path = dir.path("empty.kov");
    kovtest::FileSpec spec;
    spec.ds = {};
    spec.rra = {{"AVERAGE", 5000000, 256}, {"MAX", 5000000, 1}};
    kovtest::write_file(path, spec);

    const auto start = std::chrono::steady_clock::now();
    kov_dump_r(path.c_str(), dir.path("out.xml").c_str());
    kov_clear_error();
    if (kov_info_t *info = kov_info_r(path.c_str())) kov_info_free(info);
    kov_clear_error();
    const char *first[] = {"first", path.c_str(), "--rraindex", "1"};
    kov_first(4, const_cast<char **>(first));
    kov_clear_error();
    const char *fetch[] = {"fetch", path.c_str(), "AVERAGE"};
    time_t s, e;
    unsigned long step, n;
    char **names;
    double *data;
    if (kov_fetch(3, const_cast<char **>(fetch), &s, &e, &step, &n, &names, &data) == 0) {
        for (unsigned long i = 0; i < n; i++)
            kov_freemem(names[i]);
        kov_freemem(names);
        kov_freemem(data);
    }
    kov_clear_error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

} // namespace
