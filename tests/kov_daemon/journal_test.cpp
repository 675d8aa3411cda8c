/*
 * journal_test.cpp: the daemon's journal: the lines replay accepts, long
 * updates journaled in lines replay can read, and the rotation that keeps
 * every generation still holding unwritten readings.
 */
#include "in_process.h"

#include "cache.h"
#include "journal.h"
#include "settings.h"
#include "stats.h"

#include "kov.h"
#include "test_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

using namespace kovd;
using namespace kovtest;

namespace {

// Gives the journal tests their own suite name; settings, counters, cache and one database file
// come fresh from DaemonProtocol before each of them.
class DaemonJournal : public DaemonProtocol {};

// Both lines share a head of equal length, so padding with 4094 - size and 4095 - size digits
// makes lines of 4094 and 4095 bytes: the longest that replay takes and the shortest it refuses.
TEST_F(DaemonJournal, ReplayLineLimitAndFileChecks) {
    const std::string head = "update " + file + " 1000000010:0.";
    std::string ok_line = head + std::string(4094 - head.size(), '1');
    std::string long_line =
        "update " + file + " 1000000020:0." + std::string(4095 - head.size(), '1');
    ASSERT_EQ(ok_line.size(), 4094u);
    std::string journal = dir.path("kov.journal.1");
    kovtest::write_text(journal, ok_line + "\n" + long_line + "\n");
    chmod(journal.c_str(), 0644);
    // The result does not say which line was taken; the PENDING answer below does, by showing a
    // single reading.
    EXPECT_EQ(journal_replay(journal), 1);
    Conn c;
    std::string pending = c.req("PENDING " + file);
    EXPECT_EQ(pending.substr(0, 18), "1 updates pending\n");

    // Empties the cache, since the reading just replayed would otherwise hide whether the long
    // line is refused on its own.
    cache_destroy();
    kovtest::write_text(journal, long_line + "\n");
    EXPECT_EQ(journal_replay(journal), 0);
    kovtest::write_text(journal, "update " + file + " 1000000010:1\n");
    // The line is now short and valid, so the group write bit alone makes replay refuse the file.
    chmod(journal.c_str(), 0664);
    EXPECT_EQ(journal_replay(journal), 0);
    EXPECT_EQ(cache_entry_lock(file).find(), nullptr);
}

TEST_F(DaemonJournal, LongUpdatesAreJournaledReplayably) {
    journal_dir = dir.path("j");
    std::filesystem::create_directory(journal_dir);
    journal_init();
    Conn c;
    std::string line = "UPDATE " + file;
    for (int t = 1; t <= 500; ++t)
        line += " " + std::to_string(1000000100 + t) + ":1.5";
    // Each reading adds 15 bytes, so 500 of them give over 7500: too long for one journal line of
    // under 4095 bytes, yet still one request.
    ASSERT_GT(line.size(), 3 * 2048u);
    ASSERT_LT(line.size(), 8191u);
    EXPECT_EQ(c.req(line), "0 errors, enqueued 500 value(s).\n");
    /* A refused request is not journaled, not even its good readings. */
    EXPECT_EQ(c.req("UPDATE " + file + " 2000000:1 1000000005:1").substr(0, 3), "-1 ");
    // Taken before the cache is emptied, as this text is what the replay must rebuild.
    std::string before = c.req("PENDING " + file);
    // With false the journal files stay on disk for the loop below; with true they would be
    // removed.
    journal_done(false);
    cache_destroy();
    int replayed = 0;
    for (const auto &entry : std::filesystem::directory_iterator(journal_dir)) {
        for (const std::string &l : [&] {
                 std::vector<std::string> lines;
                 std::string text = kovtest::read_file(entry.path());
                 for (size_t p = 0, q; (q = text.find('\n', p)) != std::string::npos; p = q + 1)
                     lines.push_back(text.substr(p, q - p));
                 return lines;
             }())
            EXPECT_LT(l.size(), 4095u);
        replayed += journal_replay(entry.path());
    }
    // The update covers at least two journal lines, yet the sum is 1, so journal_replay does not
    // count lines.
    EXPECT_EQ(replayed, 1);
    EXPECT_EQ(c.req("PENDING " + file), before);
    // One header line and 500 readings make 501 newlines.
    EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 501);
}

TEST_F(DaemonJournal, RotationKeepsJournalsWithUnwrittenReadings) {
    journal_dir = dir.path("j");
    std::filesystem::create_directory(journal_dir);
    journal_init();
    auto count = [&] {
        return std::distance(std::filesystem::directory_iterator(journal_dir),
                             std::filesystem::directory_iterator{});
    };
    Conn c;
    c.req("UPDATE " + file + " 1000000010:1");
    const uint64_t pending_gen = oldest_pending_generation();
    EXPECT_EQ(pending_gen, 0u);
    EXPECT_EQ(count(), 1);
    // Each call opens one more file, and generation 0 still holds the pending reading, so 1 + 3
    // files remain.
    journal_rotate(pending_gen);
    journal_rotate(pending_gen);
    journal_rotate(pending_gen);
    /* The reading of the first file has not been written: all stay. */
    EXPECT_EQ(count(), 4);
    /* Once nothing is pending, all but the current and the last closed go. */
    journal_rotate(UINT64_MAX);
    // The fourth rotation makes a fifth file and then removes three.
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(counted(stats.journal_rotate), 4u);
    journal_done(true);
    EXPECT_EQ(count(), 0);
}

} // namespace
