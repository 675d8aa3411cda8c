/*
 * kov_update_r in the thread-safe library: threads updating files of their
 * own at the same time each get their own results and messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kov.h"
#include "test_dir.h"

// Each thread writes only its own file and its own slots in errors and failures, so those vectors
// need no lock; the main thread reads them after the joins.
TEST(UpdateThreads, ConcurrentUpdatesOfDifferentFiles) {
    kovtest::TempDir dir;
    // At one reading per 300-second step, 300 readings outrun both archives: 100 single-step rows
    // and 50 four-step rows.
    const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:100", "RRA:MAX:0.5:4:50"};
    constexpr int threads = 4, readings = 300;
    std::vector<std::string> paths;
    for (int t = 0; t < threads; t++) {
        paths.push_back(dir.path("f" + std::to_string(t) + ".kov"));
        ASSERT_EQ(kov_create_r(paths.back().c_str(), 300, 1000000000, 3, defs), 0)
            << kov_get_error();
    }
    std::vector<std::string> errors(threads);
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int i = 1; i <= readings; i++) {
                std::string arg = std::to_string(1000000000 + 300 * i) + ":" + std::to_string(t);
                /* Thread 0 also sends a string that goes back in time. */
                if (t == 0 && i % 50 == 0) arg = "1000000000:1";
                // Taken after arg has its final value, since the assignment above may move the
                // string's buffer.
                const char *a = arg.c_str();
                if (kov_update_r(paths[t].c_str(), nullptr, 1, &a) != 0) {
                    failures[t]++;
                    // Fetched in the thread whose call failed, before the clear; a later failure
                    // overwrites it.
                    errors[t] = kov_get_error();
                    kov_clear_error();
                }
            }
        });
    }
    for (std::thread &th : pool)
        th.join();
    // Refusals come at i = 50, 100, ... 300, so 6.
    EXPECT_EQ(failures[0], readings / 50);
    EXPECT_EQ(errors[0].rfind(paths[0] + ": illegal attempt to update using time 1000000000", 0),
              0u)
        << errors[0];
    for (int t = 1; t < threads; t++) {
        EXPECT_EQ(failures[t], 0) << errors[t];
        // Thread 0 is left out: its reading 300 is refused, so its file ends at 1000089700, not
        // 1000090000.
        EXPECT_EQ(kov_last_r(paths[t].c_str()), 1000000000 + 300 * readings);
    }
}
