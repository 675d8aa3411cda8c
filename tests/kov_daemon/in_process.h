/*
 * in_process.h: what the in-process tests of the daemon share: a
 * connection record whose responses go into a pipe, database files to send
 * readings for, journal replay of one line, and a fixture that starts each
 * test with fresh settings, counters and cache.
 */
#ifndef KOV_TEST_DAEMON_IN_PROCESS_H
#define KOV_TEST_DAEMON_IN_PROCESS_H

#include "cache.h"
#include "protocol.h"
#include "settings.h"
#include "stats.h"

#include "kov.h"
#include "test_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace kovtest {

using namespace kovd;

/* A connection record whose responses go into a pipe. */
class Conn {
  public:
    explicit Conn(bool all = true) {
        EXPECT_EQ(pipe2(fds_, O_NONBLOCK), 0);
        sock.fd = fds_[1];
        if (all) socket_permission_set_all(&sock);
    }
    ~Conn() {
        close(fds_[0]);
        close(fds_[1]);
    }
    /* Handles one line; returns what was written in response. */
    std::string req(const std::string &line, int64_t now = 1000) {
        std::string buf = line;
        result = handle_request(&sock, now, buf.data(), buf.size() + 1);
        std::string out;
        char chunk[65536];
        ssize_t n;
        while ((n = read(fds_[0], chunk, sizeof chunk)) > 0)
            out.append(chunk, static_cast<size_t>(n));
        return out;
    }
    listen_socket_t sock;
    int result = 0;

  private:
    int fds_[2];
};

/* A database file last updated at 1000000001, with one GAUGE data source, or with
 * a GAUGE, a COUNTER and a COMPUTE one (which takes no values). */
inline void make_kov(const std::string &path, bool two_values = false) {
    const char *one[] = {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"};
    const char *three[] = {"DS:g:GAUGE:600:U:U", "DS:c:COUNTER:600:U:U", "DS:sum:COMPUTE:g,c,+",
                           "RRA:AVERAGE:0.5:1:10"};
    ASSERT_EQ(two_values ? kov_create_r(path.c_str(), 1, 1000000001, 4, three)
                         : kov_create_r(path.c_str(), 1, 1000000001, 2, one),
              0)
        << kov_get_error();
}

/* Handles a line as journal replay does (no connection). */
inline int replay(const std::string &line, int64_t now = 1000) {
    std::string buf = line;
    return handle_request(nullptr, now, buf.data(), buf.size() + 1);
}

class DaemonProtocol : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_settings();
        reset_stats();
        file = dir.path("a.kov");
        make_kov(file);
    }
    void TearDown() override { cache_destroy(); }
    kovtest::TempDir dir;
    std::string file;
};

} // namespace kovtest

#endif
