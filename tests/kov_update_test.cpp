/*
 * The update front end: update strings and templates, the time forms and
 * the time check, messages and their file name prefix, the file lock, the
 * verbose form's refusal with a daemon, and the hand-off to the daemon.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "argv.h"
#include "fixture.h"
#include "kov.h"
#include "kov_client.h"
#include "kov_rpncalc.h"
#include "kov_update_util.h"
#include "test_dir.h"

using kovtest::DsSpec;
using kovtest::FileSpec;
using kovtest::RraSpec;

namespace {

constexpr time_t T0 = 1000000200;

/* Three GAUGE sources a, b, c and one archive, last update T0. */
FileSpec abc_spec(const char *version = "0003") {
    FileSpec spec;
    spec.version = version;
    spec.last_update = T0;
    spec.ds = {DsSpec{"a"}, DsSpec{"b"}, DsSpec{"c"}};
    spec.rra = {RraSpec{"AVERAGE", 5, 1}};
    return spec;
}

/* kov_update with a command line; the message in *err. */
int update_argv(std::vector<std::string> args, std::string *err) {
    kovtest::Argv argv("update", std::move(args));
    kov_clear_error();
    const int rc = kov_update(argv.argc(), argv.argv());
    *err = kov_get_error();
    kov_clear_error();
    return rc;
}

} // namespace

TEST(UpdateStrings, MalformedStringsAndTimesFailWithThePrefixAndChangeNothing) {
    struct Case {
        const char *arg, *message;
    } cases[] = {
        {"N:1:2", "expected 3 data source readings (got 2) from N"},
        {"N:1:2:3:4", "found extra data on update argument: 4"},
        {"1000000500", "expected timestamp not found in data source from 1000000500"},
        {"1000000100:1:2:3", "illegal attempt to update using time 1000000100 when last update "
                             "time is 1000000200 (minimum one second step)"},
        {"1000000200:1:2:3", "illegal attempt to update using time 1000000200 when last update "
                             "time is 1000000200 (minimum one second step)"},
        {"end-1h@1:2:3",
         "specifying time relative to the 'start' or 'end' makes no sense here: end-1h"},
        {"1e999:1:2:3", "converting '1e999' to float: Numerical result out of range"},
        {"inf:1:2:3", "converting 'inf' to float: Numerical result out of range"},
        {"bogus@1:2:3", "ds time: bogus: "}, /* then the parser's message */
    };
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, abc_spec());
    const std::string before = kovtest::read_file(path);
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(kovtest::update(path, {c.arg}, &err), -1) << c.arg;
        EXPECT_EQ(err.substr(0, path.size() + 2 + std::strlen(c.message)), path + ": " + c.message);
        EXPECT_EQ(kovtest::read_file(path), before) << c.arg;
    }

    /* A file that takes no values (its one source is computed from a
     * constant): the first value is miscounted, not extra; a second one is
     * extra. */
    FileSpec none = abc_spec();
    const rpn_compact_t seven[] = {{RPN_NUMBER, 0, 7}, {RPN_END, 0, 0}};
    std::vector<kov_unival_t> params(MAX_DS_PAR_EN);
    std::memset(params.data(), 0, params.size() * sizeof(kov_unival_t));
    std::memcpy(params.data(), seven, sizeof seven);
    none.ds = {DsSpec{"k", "COMPUTE", 0, 0, 0, params}};
    const std::string empty = dir.path("none.kov");
    kovtest::write_file(empty, none);
    const Case no_values[] = {
        {"N:1", "expected 0 data source readings (got 1) from N"},
        {"N:1:2", "found extra data on update argument: 2"},
    };
    for (const Case &c : no_values) {
        std::string err;
        EXPECT_EQ(kovtest::update(empty, {c.arg}, &err), -1) << c.arg;
        EXPECT_EQ(err, empty + ": " + c.message);
    }
}

TEST(UpdateStrings, TemplatesMapValuesByName) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, abc_spec());
    std::string err;
    ASSERT_EQ(kovtest::update(path, {"1000000210:1:2", "1000000220:3:4"}, &err, "c:a"), 0) << err;
    EXPECT_EQ(kovtest::read_state(path).last_ds, (std::vector<std::string>{"4", "U", "3"}));
    /* The same name twice: the later value wins. */
    ASSERT_EQ(kovtest::update(path, {"1000000230:5:6"}, &err, "b:b"), 0) << err;
    EXPECT_EQ(kovtest::read_state(path).last_ds, (std::vector<std::string>{"U", "6", "U"}));
    /* A template of one name: "T:" gives an empty reading. */
    ASSERT_EQ(kovtest::update(path, {"1000000240:"}, &err, "a"), 0) << err;
    EXPECT_EQ(kovtest::read_state(path).last_ds[0], "");

    struct Bad {
        const char *tmplt, *message;
    } bad[] = {
        {"a::b", "unknown DS name ''"},
        {":a", "unknown DS name ''"},
        {"a:", "unknown DS name ''"},
        {"a:zz", "unknown DS name 'zz'"},
        {"a:b:c:a", "tmplt contains more DS definitions than KOV"},
    };
    const std::string before = kovtest::read_file(path);
    for (const Bad &b : bad) {
        EXPECT_EQ(kovtest::update(path, {"1000000250:1"}, &err, b.tmplt), -1) << b.tmplt;
        EXPECT_EQ(err, b.message) << b.tmplt;
    }
    EXPECT_EQ(kovtest::read_file(path), before);
}

TEST(UpdateStrings, TimeForms) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, abc_spec());
    std::string err;

    /* Fractions give microseconds in a version 3 file, so the same second
     * is accepted again when the microseconds grow. */
    ASSERT_EQ(kovtest::update(path, {"1000000200.5:1:2:3"}, &err), 0) << err;
    kovtest::State st = kovtest::read_state(path);
    EXPECT_EQ(st.last_update, T0);
    EXPECT_EQ(st.last_update_usec, 500000);
    EXPECT_EQ(kovtest::update(path, {"1000000200.25:1:2:3"}, &err), -1);

    /* "@": the time language; a number there is seconds. */
    ASSERT_EQ(kovtest::update(path, {"1000000800@1:2:3"}, &err), 0) << err;
    st = kovtest::read_state(path);
    EXPECT_EQ(st.last_update, 1000000800);
    EXPECT_EQ(st.last_update_usec, 0);

    /* A negative number after "--" is an offset from now. */
    const time_t now = time(nullptr);
    ASSERT_EQ(update_argv({path, "--", "-300:5:6:7"}, &err), 0) << err;
    st = kovtest::read_state(path);
    EXPECT_NEAR(static_cast<double>(st.last_update), static_cast<double>(now - 300), 2);
    EXPECT_EQ(st.last_ds[0], "5");

    /* "N" is now, with microseconds; "now@" goes through the time language. */
    ASSERT_EQ(kovtest::update(path, {"N:1:2:3"}, &err), 0) << err;
    st = kovtest::read_state(path);
    EXPECT_NEAR(static_cast<double>(st.last_update), static_cast<double>(time(nullptr)), 2);
    EXPECT_LT(st.last_update_usec, 1000000);
    ASSERT_EQ(kovtest::update(path, {"now+5s@1:2:3"}, &err), 0) << err;
    EXPECT_NEAR(static_cast<double>(kovtest::read_state(path).last_update),
                static_cast<double>(time(nullptr) + 5), 2);
}

TEST(UpdateStrings, VersionOneFilesKeepWholeSeconds) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, abc_spec("0001"));
    std::string err;
    EXPECT_EQ(kovtest::update(path, {"1000000200.5:1:2:3"}, &err), -1);
    EXPECT_NE(err.find("illegal attempt to update using time 1000000200"), std::string::npos);
    ASSERT_EQ(kovtest::update(path, {"1000000260.75:1:2:3"}, &err), 0) << err;
    const kovtest::State st = kovtest::read_state(path);
    EXPECT_EQ(st.last_update, 1000000260); /* read from the 8-byte field */
    EXPECT_EQ(st.last_update_usec, 0);
}

/* Each string is checked against the header as the previous one left it:
 * the first is applied, the second refused, and the file keeps the first. */
TEST(UpdateStrings, DecreasingTimesInOneCall) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, abc_spec());
    std::string err;
    EXPECT_EQ(
        kovtest::update(path, {"1000000500:1:2:3", "1000000400:4:5:6", "1000000600:7:8:9"}, &err),
        -1);
    EXPECT_EQ(err, path + ": illegal attempt to update using time 1000000400 when last update "
                          "time is 1000000500 (minimum one second step)");
    const kovtest::State st = kovtest::read_state(path);
    EXPECT_EQ(st.last_update, 1000000500);
    EXPECT_EQ(st.last_ds, (std::vector<std::string>{"1", "2", "3"}));
}

/* An update changes the modification time, not the access time: its read
 * of the header would otherwise write the inode a second time. */
TEST(UpdateStrings, TheAccessTimeIsLeftAlone) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, abc_spec());
    /* An access time well before the modification time: a relatime mount
     * updates it on the next read. */
    const struct timespec times[2] = {{1000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    std::string err;
    ASSERT_EQ(kovtest::update(path, {"1000000500:1:2:3"}, &err), 0) << err;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    if (geteuid() == 0 || geteuid() == st.st_uid) {
        EXPECT_EQ(st.st_atim.tv_sec, 1000);
    }
}

TEST(UpdateStrings, ArgumentsAndOptions) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, abc_spec());
    std::string err;
    EXPECT_EQ(update_argv({path}, &err), -1);
    EXPECT_EQ(err, "Not enough arguments");
    EXPECT_EQ(update_argv({path, "--bogus", "N:1:2:3"}, &err), -1);
    EXPECT_EQ(err, "unknown option '--bogus'");
    EXPECT_EQ(kovtest::update(path, {}, &err), -1);
    EXPECT_EQ(err, "Not enough arguments");
    EXPECT_EQ(kovtest::update(dir.path("missing.kov"), {"N:1"}, &err), -1);
    EXPECT_EQ(err, "opening '" + dir.path("missing.kov") + "': No such file or directory");
    /* Options anywhere; a later one replaces an earlier one. */
    ASSERT_EQ(
        update_argv({path, "1000000300:1", "-t", "b", "--template", "c", "1000000400:2"}, &err), 0)
        << err;
    EXPECT_EQ(kovtest::read_state(path).last_ds, (std::vector<std::string>{"U", "U", "2"}));
}

TEST(UpdateStrings, DamagedHeadersAreRefused) {
    kovtest::TempDir dir;
    FileSpec spec = abc_spec();
    spec.rra[0].cur_row = 5; /* outside its 5 rows */
    kovtest::write_file(dir.path("a.kov"), spec);
    std::string err;
    EXPECT_EQ(kovtest::update(dir.path("a.kov"), {"N:1:2:3"}, &err), -1);
    EXPECT_NE(err.find("is damaged"), std::string::npos) << err;
    spec = abc_spec();
    spec.rra[0].pdp_per_row = 0;
    kovtest::write_file(dir.path("b.kov"), spec);
    EXPECT_EQ(kovtest::update(dir.path("b.kov"), {"N:1:2:3"}, &err), -1);
    EXPECT_NE(err.find("is damaged"), std::string::npos) << err;
}

TEST(Lock, SecondWriterFailsAtOnce) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, abc_spec());
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(path.c_str(), O_RDWR);
        struct flock lk {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        const bool locked = fd >= 0 && fcntl(fd, F_SETLK, &lk) == 0;
        char c = locked ? '1' : '0';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    const std::string before = kovtest::read_file(path);
    const auto start = std::chrono::steady_clock::now();
    std::string err;
    EXPECT_EQ(kovtest::update(path, {"N:1:2:3"}, &err), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(err, "could not lock KOV");
    EXPECT_EQ(kovtest::read_file(path), before);
    (void)!write(release[1], "x", 1);
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);
}

namespace {

/* A stand-in daemon on a local socket: it answers each request line with
 * the next of its replies and keeps the lines it received. */
class FakeDaemon {
  public:
    FakeDaemon(const std::string &path, std::vector<std::string> replies,
               std::vector<std::string> &lines)
        : lines_(lines), replies_(std::move(replies)) {
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listen_fd_, 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDaemon() {
        kovc_disconnect();
        shutdown(listen_fd_, SHUT_RDWR); /* wakes accept if nobody came */
        thread_.join();
        close(listen_fd_);
    }

  private:
    void serve() {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        char c;
        for (const std::string &reply : replies_) {
            std::string line;
            while (read(fd, &c, 1) == 1 && c != '\n')
                line += c;
            lines_.push_back(line);
            (void)!write(fd, reply.data(), reply.size());
        }
        while (read(fd, &c, 1) == 1) {}
        close(fd);
    }
    int listen_fd_ = -1;
    std::vector<std::string> &lines_;
    std::vector<std::string> replies_;
    std::thread thread_;
};

} // namespace

TEST(Daemon, UpdatesGoToTheDaemonWhenOneIsConfigured) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, abc_spec());
    const std::string before = kovtest::read_file(path);
    const std::string sock = dir.path("d.sock");
    std::string err;
    std::vector<std::string> lines;
    {
        FakeDaemon daemon(sock, {"0 enqueued\n", "-1 illegal attempt to update\n"}, lines);
        setenv("KOVCACHED_ADDRESS", ("unix:" + sock).c_str(), 1);

        /* The verbose form refuses to run at all. */
        std::string p = path;
        char label[] = "update", value[] = "N:1:2:3";
        char *argv[] = {label, p.data(), value};
        EXPECT_EQ(kov_update_v(3, argv), nullptr);
        EXPECT_EQ(std::string(kov_get_error()),
                  "The \"KOVCACHED_ADDRESS\" environment variable is defined, but \"update\" "
                  "cannot work with kovcached. Either unset the environment variable or use "
                  "\"update\" instead.");

        EXPECT_EQ(update_argv({"-t", "a", path, "N:1"}, &err), -1);
        EXPECT_EQ(err, "The caching daemon cannot be used together with templates yet.");
        EXPECT_EQ(update_argv({path, "1000000300:1:2:3", "1000000400:4:5:6"}, &err), 0) << err;
        EXPECT_EQ(update_argv({path, "1000000100:1:2:3"}, &err), -1);
        EXPECT_EQ(err, "kovcached: illegal attempt to update");
        unsetenv("KOVCACHED_ADDRESS");
    }
    char real[4096];
    ASSERT_NE(realpath(path.c_str(), real), nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         std::string("update ") + real + " 1000000300:1:2:3 1000000400:4:5:6",
                         std::string("update ") + real + " 1000000100:1:2:3"}));
    EXPECT_EQ(kovtest::read_file(path), before) << "the daemon writes, not the client";

    /* An address where nothing listens fails the update. */
    EXPECT_NE(update_argv({"--daemon", "unix:" + dir.path("none.sock"), path, "N:1:2:3"}, &err), 0);
    EXPECT_EQ(err.rfind("Unable to connect to kovcached: ", 0), 0u) << err;
    kovc_disconnect();
}
