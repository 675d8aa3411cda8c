/* The thread-safe variant keeps one error context per thread. */
#include "kov.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

// Two threads use a shared counter as a gate, then set and re-read their messages side by side, so
// a context shared between them would surface as the other's text; a second test does the same for
// the text of errno values.
TEST(ThreadContext, EachThreadHasItsOwnMessage) {
    std::atomic<int> ready{0};
    std::string seen[2];
    const char *mine[2] = {"thread zero", "thread one"};
    auto body = [&](int i) {
        kov_set_error("%s", mine[i]);
        ready++;
        while (ready.load() < 2)
            std::this_thread::yield();
        /* Both have set their message before either reads. */
        for (int k = 0; k < 1000; k++) {
            if (std::string(kov_get_error()) != mine[i]) {
                // The foreign text is kept and the loop left at once, so a later correct read
                // cannot hide it from the checks after the joins.
                seen[i] = kov_get_error();
                return;
            }
            kov_set_error("%s", mine[i]);
        }
        seen[i] = kov_get_error();
    };
    std::thread t0(body, 0), t1(body, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(seen[0], "thread zero");
    EXPECT_EQ(seen[1], "thread one");

    /* A new thread starts with an empty context. */
    std::string fresh = "x";
    std::thread([&] { fresh = kov_get_error(); }).join();
    EXPECT_EQ(fresh, "");
    // The messages set in the other threads must not mark an error in the main thread, which set
    // none.
    EXPECT_EQ(kov_test_error(), 0);
}

TEST(ThreadContext, StrerrorFromSeveralThreads) {
    std::string a, b;
    std::thread t0([&] {
        for (int i = 0; i < 1000; i++)
            a = kov_strerror(ENOENT);
    });
    std::thread t1([&] {
        for (int i = 0; i < 1000; i++)
            b = kov_strerror(EACCES);
    });
    t0.join();
    t1.join();
    EXPECT_EQ(a, "No such file or directory");
    EXPECT_EQ(b, "Permission denied");
}
