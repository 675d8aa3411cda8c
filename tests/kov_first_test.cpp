/*
 * kov_first_test.cpp: kov_first, and the archive clock it shares with
 * fetch, dump and resize (row times, the row of a time, chronological
 * order).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argv.h"
#include "fixture.h"
#include "kov.h"
#include "kov_ops.h"
#include "test_dir.h"

namespace {

// Runs kov_first on an argument vector built from the command name "first" and the given words, so
// option parsing is tested along with the result.
time_t first(std::vector<std::string> words) {
    kovtest::Argv args("first", std::move(words));
    return kov_first(args.argc(), args.argv());
}

TEST(ArchiveClock, RowTimesAndPhysicalRows) {
    rra_def_t rra{};
    rra.rows = 10;
    rra.pdp_per_row = 1;
    /* step 300, L = 3017: T = 3000, O = 300, newest row 4. */
    kov::ArchiveClock c = kov::archive_clock(300, 3017, rra, 4);
    EXPECT_EQ(c.interval, 300u);
    EXPECT_EQ(c.newest, 3000);
    EXPECT_EQ(c.oldest, 300);
    struct Case {
        time_t t;
        unsigned long row;
    };
    // With newest row 4, each 300 s back is one row lower: 1800 is four steps back, row 0; 1500 is
    // five, wrapping to row 9; 300 is nine, row 5.
    for (const Case &k :
         {Case{3000, 4}, Case{2700, 3}, Case{1800, 0}, Case{1500, 9}, Case{300, 5}}) {
        EXPECT_EQ(c.row_of(k.t), k.row) << k.t;
    }
    // The oldest row follows the newest in the ring, hence (4 + 1 + i) % 10. The second check
    // makes sure time and row conversions agree.
    for (unsigned long i = 0; i < 10; ++i) {
        EXPECT_EQ(c.ith_oldest(i), (5 + i) % 10);
        EXPECT_EQ(c.row_of(c.time_of_ith_oldest(i)), c.ith_oldest(i));
    }
    /* Consolidated rows: S = 3600, T = 7200 for L = 10799. */
    rra.pdp_per_row = 12;
    rra.rows = 3;
    c = kov::archive_clock(300, 10799, rra, 7); /* a cur_row beyond the ring is reduced */
    EXPECT_EQ(c.cur_row, 1u);
    EXPECT_EQ(c.newest, 7200);
    EXPECT_EQ(c.oldest, 0);
    // Time 0 is two rows before row 1, which wraps to row 2 in a ring of three.
    EXPECT_EQ(c.row_of(0), 2u);
}

TEST(First, OldestRowOfTheChosenArchive) {
    kovtest::TempDir dir;
    kovtest::FileSpec spec;
    spec.step = 300;
    spec.last_update = 3017;
    spec.ds = {{"x"}};
    spec.rra = {{"AVERAGE", 10, 1}, {"MAX", 5, 4}};
    const std::string path = dir.path("f.kov");
    kovtest::write_file(path, spec);

    EXPECT_EQ(first({path}), 300);
    // A negative time can be a valid result, as the next call shows, so the error state is checked
    // as well as the value.
    EXPECT_FALSE(kov_test_error());
    /* S = 1200: T = 2400, O = 2400 - 4 * 1200. */
    EXPECT_EQ(first({"--rraindex", "1", path}), -2400);
    EXPECT_EQ(first({path, "--rraindex=0"}), 300);

    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const Case cases[] = {
        {{path, "--rraindex", "2"}, "archive index 2 out of range: '" + path + "' has 2 archives"},
        {{path, "--rraindex", "-1"}, "invalid archive index '-1'"},
        {{path, "--rraindex"}, "option '--rraindex' needs an argument"},
        {{path, "-r", "1"}, "unknown option '-r'"},
        {{}, "Usage: kovtool first filename.kov [--rraindex number]"},
        {{path, path}, "Usage: kovtool first filename.kov [--rraindex number]"},
        {{dir.path("none.kov")},
         "opening '" + dir.path("none.kov") + "': No such file or directory"},
    };
    // The error is not cleared between cases, so each failing call must leave exactly its own
    // message, with nothing from the previous case.
    for (const Case &c : cases) {
        EXPECT_EQ(first(c.words), -1) << c.message;
        EXPECT_EQ(kov_get_error(), c.message);
    }
}

} // namespace
