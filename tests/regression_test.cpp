/*
 * regression_test.cpp: inputs that the fuzz targets found, kept as tests
 * of the operations they hurt.  Each case says what went wrong.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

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

/* Far before 1970 the multiple of the interval below the last update may lie
 * beyond the range of time_t.  Computing it overflowed and wrapped to the far
 * future, so first reported a time after the last update. */
TEST(Regression, FirstOfAFileFarBefore1970IsNotAfterItsLastUpdate) {
    kovtest::TempDir dir;
    const std::string path = dir.path("old.kov");
    kovtest::FileSpec spec = kovtest::simple_spec();
    spec.step = 1000;
    spec.last_update = std::numeric_limits<time_t>::min() + 1;
    kovtest::write_file(path, spec);

    const char *argv[] = {"first", path.c_str()};
    const time_t first = kov_first(2, const_cast<char **>(argv));
    ASSERT_FALSE(kov_test_error()) << kov_get_error();
    EXPECT_LE(first, spec.last_update);
    kov_clear_error();
}

/* With rows x interval beyond the range of time_t the oldest row's time is
 * held at its lower end; dump added i x interval to that held time, which
 * overflowed and gave the newest rows times in the far future instead of
 * the last update's. */
TEST(Regression, DumpRowTimesCountBackFromTheNewestRow) {
    kovtest::TempDir dir;
    const std::string path = dir.path("wide.kov"), xml = dir.path("wide.xml");
    kovtest::FileSpec spec = kovtest::simple_spec();
    spec.step = 1UL << 62;
    spec.last_update = 0;
    spec.rra = {{"AVERAGE", 4, 1}};
    kovtest::write_file(path, spec);
    ASSERT_EQ(kov_dump_r(path.c_str(), xml.c_str()), 0) << kov_get_error();

    std::ifstream in(xml);
    std::vector<long long> times;
    for (std::string line; std::getline(in, line);) {
        const size_t row = line.find("--> <row>");
        if (row == std::string::npos) continue;
        const size_t slash = line.rfind(" / ", row);
        ASSERT_NE(slash, std::string::npos) << line;
        times.push_back(std::stoll(line.substr(slash + 3, row - slash - 4)));
    }
    const long long lowest = std::numeric_limits<long long>::min();
    EXPECT_EQ(times, (std::vector<long long>{lowest, lowest, -(1LL << 62), 0}));
}

} // namespace
