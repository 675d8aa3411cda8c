/*
 * kov_create_seeded_test.cpp: the create whose row pointers come from a
 * seed.  Copies made from one request must be byte-identical, also after
 * the same readings, while another seed moves the rows; the pointers stay
 * inside their archives and --no-overwrite keeps its meaning.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kov.h"
#include "kov_engine.h"
#include "test_dir.h"

namespace {

// The forecast line makes create add its dependent archives, so the files hold more archives than
// are listed here. The row counts differ widely, so a pointer kept within the wrong archive's size
// is likely to show.
std::vector<const char *> kDefs = {
    "DS:a:GAUGE:600:U:U", "DS:b:COUNTER:600:U:U", "RRA:AVERAGE:0.5:1:997",
    "RRA:MAX:0.5:6:701",  "RRA:LAST:0.5:1:5",     "RRA:HWPREDICT:1440:0.1:0.0035:288",
};

int seeded(const std::string &file, uint64_t seed, int no_overwrite = 0) {
    return kov_create_seeded(file.c_str(), 300, 1700000000, no_overwrite, seed,
                             static_cast<int>(kDefs.size()), kDefs.data());
}

// Gives two entries for each archive, the current row and the smoothing row slot. A file that does
// not open gives an empty list, so two failed opens compare equal and cannot pass the inequality
// check below.
std::vector<unsigned long> rows_of(const std::string &file) {
    kov_t kov;
    kov_init(&kov);
    kov_file_t *f = kov_open(file.c_str(), &kov, KOV_READONLY);
    std::vector<unsigned long> rows;
    if (f == nullptr) return rows;
    for (unsigned long i = 0; i < kov.stat_head->rra_count; ++i) {
        EXPECT_LT(kov.rra_ptr[i].cur_row, kov.rra_def[i].rows) << "archive " << i;
        rows.push_back(kov.rra_ptr[i].cur_row);
        rows.push_back(kov.rra_def[i].params[RRA_SMOOTH_ROW].cnt);
    }
    kov_free(&kov);
    kov_close(f);
    return rows;
}

TEST(CreateSeeded, SameSeedSameBytesAfterTheSameReadings) {
    kovtest::TempDir d;
    const std::string a = d.path("a.kov"), b = d.path("b.kov"), c = d.path("c.kov");
    ASSERT_EQ(seeded(a, 42), 0) << kov_get_error();
    ASSERT_EQ(seeded(b, 42), 0) << kov_get_error();
    ASSERT_EQ(seeded(c, 43), 0) << kov_get_error();
    EXPECT_EQ(kovtest::read_file(a), kovtest::read_file(b));
    // Comparing the pointers, not the bytes, shows that it is the rows that move with the seed.
    EXPECT_NE(rows_of(a), rows_of(c));

    std::vector<std::string> readings;
    // One reading for each 300 second step, the first at 1700000300. 400 steps take the 5-row
    // archive round 80 times and pass the 288-step season once, so wrapping and the seasonal
    // archives are covered too.
    for (int i = 1; i <= 400; ++i)
        readings.push_back(std::to_string(1700000000 + 300 * i) + ":" + std::to_string(i % 17) +
                           ":" + std::to_string(1000 * i));
    std::vector<const char *> argv;
    for (const std::string &r : readings)
        argv.push_back(r.c_str());
    for (const std::string &f : {a, b}) {
        kov_update_outcome_t out;
        ASSERT_EQ(kov_update_r_outcome(f.c_str(), nullptr, static_cast<int>(argv.size()),
                                       argv.data(), &out),
                  0)
            << kov_get_error();
        EXPECT_EQ(out.status, KOV_UPDATE_DONE);
    }
    EXPECT_EQ(kovtest::read_file(a), kovtest::read_file(b));
}

TEST(CreateSeeded, NoOverwriteRefusesAnExistingFile) {
    kovtest::TempDir d;
    const std::string a = d.path("a.kov");
    ASSERT_EQ(seeded(a, 1), 0) << kov_get_error();
    const std::string before = kovtest::read_file(a);
    // The new seed matters: with seed 1 again, an overwrite would leave equal bytes and go
    // unnoticed. The last creation shows that seed 2 does change them.
    EXPECT_EQ(seeded(a, 2, 1), -1);
    EXPECT_EQ(kovtest::read_file(a), before);
    EXPECT_EQ(seeded(a, 2, 0), 0) << kov_get_error();
    EXPECT_NE(kovtest::read_file(a), before);
}

} // namespace
