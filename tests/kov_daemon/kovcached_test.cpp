/*
 * kovcached_test.cpp: the real kovcached program driven as a black box.
 * Each test starts it in the foreground on a private Unix socket in a
 * temporary directory (or a loopback TCP port), sends protocol lines or
 * uses the library's client, stops it with a signal, and looks at the
 * replies, its log on standard error, the database files it wrote, its
 * journal and its pid file.
 */
#include "kov.h"
#include "daemon_harness.h"
#include "kov_client.h"
#include "test_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace kovtest;
namespace fs = std::filesystem;

// Last update time of a newly created database file. kov_last_r() returning START therefore means
// that nothing has been written yet, and START + n that the reading at offset n has reached the
// file.
constexpr time_t START = 1000000000;

// Gives each test a temporary directory with one database file in it. The daemon itself belongs to
// the test body, so that a test can start several in turn on the same socket, journal and pid
// file.
class Kovcached : public ::testing::Test {
  protected:
    void SetUp() override {
        sock = dir.path("k.sock");
        pid_file = dir.path("k.pid");
        db = dir.path("a.kov");
        // One data source with no limits on its values, and 100 rows of one second each. The step
        // of 1 lets readings follow each other at offsets 1, 2, 3.
        const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:100"};
        ASSERT_EQ(kov_create_r(db.c_str(), 1, START, 2, defs), 0) << kov_get_error();
    }
    // The library's client keeps its connection inside the process and hands out no handle, so one
    // left open here would still be there for the next test.
    void TearDown() override { kovc_disconnect(); }
    /* Starts kovcached in the foreground with the test's socket and pid
     * file and waits until it answers. */
    void start(Daemon &d, std::vector<std::string> extra, bool wait = true) {
        // The fixture's socket comes first, ahead of the extra options. Options that act on the
        // listeners after them, such as -P, -s and -m, therefore leave this socket as it is.
        std::vector<std::string> args{"-g", "-l", "unix:" + sock, "-p", pid_file};
        args.insert(args.end(), extra.begin(), extra.end());
        d.start(args, dir.path("log.txt"));
        // The probe closes its connection at the end of this block. A failed ASSERT leaves just
        // this helper, not the test that called it, so the test's own connect is checked again.
        if (wait) {
            Client probe;
            ASSERT_TRUE(probe.connect_unix(sock)) << d.log();
        }
    }
    // Builds the "time:value" text of the protocol: reading(5, 1) is "1000000005:1".
    static std::string reading(time_t offset, int value) {
        return std::to_string(START + offset) + ":" + std::to_string(value);
    }
    // Lists the names in sorted order, because a directory iterator gives them in no defined order
    // and callers look at names[0] and names[1]. The directory must exist, or the iterator throws.
    std::vector<std::string> journal_files(const std::string &jdir) {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(jdir))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    kovtest::TempDir dir;
    std::string sock, pid_file, db;
};

TEST_F(Kovcached, UpdatesThroughTheClientAreWrittenOnFlush) {
    Daemon d;
    start(d, {"-t", "2"});
    ASSERT_EQ(kovc_connect(("unix:" + sock).c_str()), 0) << kov_get_error();
    std::string r1 = reading(1, 10), r2 = reading(2, 20), r3 = reading(3, 30);
    const char *values[] = {r1.c_str(), r2.c_str(), r3.c_str()};
    EXPECT_EQ(kovc_update(db.c_str(), 3, values), 0) << kov_get_error();
    // The client call has succeeded but the file is unchanged: up to the flush, the readings are
    // held by the daemon alone.
    EXPECT_EQ(kov_last_r(db.c_str()), START);
    EXPECT_EQ(kovc_flush(db.c_str()), 0) << kov_get_error();
    EXPECT_EQ(kov_last_r(db.c_str()), START + 3);

    // The reading at offset 2 is older than the last update at offset 3. The daemon's refusal
    // comes back through kov_get_error() with "kovcached: " put before it.
    const char *old[] = {r2.c_str()};
    EXPECT_EQ(kovc_update(db.c_str(), 1, old), -1);
    EXPECT_EQ(
        std::string(kov_get_error()).rfind("kovcached: illegal attempt to update using time", 0),
        0u)
        << kov_get_error();

    kovc_stats_t *list = nullptr;
    ASSERT_EQ(kovc_stats_get(&list), 0);
    // The names are copied into the map, so the list can be freed before the counters are checked.
    std::map<std::string, uint64_t> counters;
    for (kovc_stats_t *s = list; s != nullptr; s = s->next)
        if (s->type == KOVC_STATS_TYPE_COUNTER) counters[s->name] = s->value.counter;
    kovc_stats_free(list);
    // The refused update is counted as received too, which makes 2. The three readings of the
    // accepted one went out in a single write, hence 1 update but 3 data sets written. Without -j
    // no journal bytes are counted.
    EXPECT_EQ(counters["UpdatesReceived"], 2u);
    EXPECT_EQ(counters["FlushesReceived"], 1u);
    EXPECT_EQ(counters["UpdatesWritten"], 1u);
    EXPECT_EQ(counters["DataSetsWritten"], 3u);
    EXPECT_EQ(counters["JournalBytes"], 0u);

    EXPECT_EQ(d.stop(SIGTERM), 0);
    std::string log = d.log();
    EXPECT_NE(log.find("caught SIGTERM"), std::string::npos) << log;
    EXPECT_NE(log.find("goodbye"), std::string::npos) << log;
    // An orderly end removes both files. After SIGKILL they stay behind, which the pid file tests
    // build on.
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(Kovcached, LinesAreCutFromTheStream) {
    Daemon d;
    start(d, {});
    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    /* Two requests in one write, one ended by CR LF, one split over two. */
    c.send("PENDING " + db + "\r\nQUEUE\nQUE");
    // The file exists on disk, but no reading for it has been sent. ENOENT here speaks of the
    // daemon's cache, not of the file system.
    EXPECT_EQ(c.response(), std::string("-1 ") + strerror(ENOENT) + "\n");
    EXPECT_EQ(c.response(), "0 in queue.\n");
    // The pause gives the daemon time to read "QUE" by itself, so that it has to keep the piece
    // until "UE" and the newline arrive.
    std::this_thread::sleep_for(50ms);
    c.send("UE\n");
    EXPECT_EQ(c.response(), "0 in queue.\n");

    /* The longest line there can be (8192 bytes with its newline). */
    std::string longest = "HELP " + std::string(8192 - 6, 'x') + "\n";
    // "HELP " is 5 bytes, the filler 8192 - 6 = 8186 and the newline 1, together 8192.
    c.send(longest);
    // An unknown topic gets the general overview. The number that starts an answer is the count of
    // lines after it, and these ten are read off so that nothing is left in front of the next
    // check.
    EXPECT_EQ(c.line(), "10 Command overview\n");
    for (int i = 0; i < 10; ++i)
        c.line();
    /* One byte more and no newline: the connection is closed unanswered. */
    c.send(std::string(8192, 'y'));
    EXPECT_TRUE(c.closed_by_peer());

    /* An overlong line is not handled even when its newline came with it;
     * the answer to the line before it still goes out. */
    Client o;
    ASSERT_TRUE(o.connect_unix(sock));
    // Here the filler is one byte longer: 5 + 8187 + 1 = 8193 bytes, newline included.
    o.send("QUEUE\nHELP " + std::string(8192 - 5, 'z') + "\n");
    EXPECT_EQ(o.line(), "0 in queue.\n");
    EXPECT_TRUE(o.closed_by_peer());

    Client q;
    ASSERT_TRUE(q.connect_unix(sock));
    // The QUEUE behind QUIT gets no answer even though it arrived in the same write.
    q.send("QUEUE\nQUIT\nQUEUE\n");
    EXPECT_EQ(q.line(), "0 in queue.\n");
    EXPECT_TRUE(q.closed_by_peer());
    EXPECT_EQ(d.stop(SIGINT), 0);
}

// Permissions belong to a listener, not to the daemon: -P affects the -l given after it, so the
// TCP port may do UPDATE while the Unix socket from start() keeps everything. HELP and QUIT work
// on the port without being granted.
TEST_F(Kovcached, NetworkListenerWithItsOwnPermissions) {
    int port = free_port();
    Daemon d;
    start(d, {"-P", "update", "-l", "127.0.0.1:" + std::to_string(port)});
    Client tcp;
    ASSERT_TRUE(tcp.connect_tcp(port)) << d.log();
    EXPECT_EQ(tcp.req("FLUSH " + db), "-1 Permission denied.\n");
    EXPECT_EQ(tcp.req("UPDATE " + db + " " + reading(5, 1)), "0 errors, enqueued 1 value(s).\n");
    EXPECT_EQ(tcp.req("HELP flush"),
              "5 Help for FLUSH\nUsage: FLUSH <filename>\n\nAdds the given filename to the head "
              "of the update queue and returns\nafter it has been dequeued.\n\n");
    // BATCH needs a permission of its own; being allowed to UPDATE does not include it.
    EXPECT_EQ(tcp.req("BATCH"), "-1 Permission denied.\n");
    EXPECT_EQ(tcp.req("."), "-1 Permission denied.\n");
    tcp.send("QUIT\n");
    EXPECT_TRUE(tcp.closed_by_peer());
    Client local;
    ASSERT_TRUE(local.connect_unix(sock));
    // Both listeners work on one cache, so the reading sent over TCP is flushed through the Unix
    // socket.
    EXPECT_EQ(local.req("FLUSH " + db), "0 Successfully flushed " + db + ".\n");
    EXPECT_EQ(kov_last_r(db.c_str()), START + 5);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// Each case pairs bad arguments with the exit status and a piece of the message they must produce.
// The argument list is built here and not by start(), which would add a listener and wait for an
// answer that cannot come.
TEST_F(Kovcached, StartUpFailures) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"-l", "[::1]x"}, 1, "kovcached: Garbage after address: x\n"},
        {{"-l", "[::1"}, 1, "kovcached: Malformed address: [::1\n"},
        {{"-w", "0"}, 2, "Invalid write interval: 0\n"},
        {{"-t", "0"}, 1, "Invalid thread count: -t 0\n"},
        {{"-P", "bogus,update", "-l", "/tmp/x"}, 4, "read_options: Adding permission \"bogus\""},
    };
    for (const Case &c : cases) {
        // Removes the log of the case before, so that a message found below belongs to this one.
        fs::remove(dir.path("log.txt"));
        Daemon d;
        std::vector<std::string> args{"-g", "-p", pid_file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        d.start(args, dir.path("log.txt"));
        // On a failure, args[1] (the bad value itself) names the case.
        EXPECT_EQ(d.wait_exit(), c.status) << c.args[1];
        EXPECT_NE(d.log().find(c.message), std::string::npos) << d.log();
        EXPECT_FALSE(fs::exists(pid_file));
    }
}

/* The content of a file once it has some, or "" after a few seconds. */
std::string wait_for_content(const std::string &path) {
    // 250 rounds of 20 ms make about five seconds.
    for (int i = 0; i < 250; i++) {
        std::string text = kovtest::read_file(path);
        // The newline is the last character of the pid line, so waiting for it keeps a
        // half-written number from being taken for the whole pid.
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(20ms);
    }
    return "";
}

TEST_F(Kovcached, PidFileKeepsASecondDaemonOut) {
    Daemon first;
    start(first, {});
    // With a socket of its own, the second daemon can clash with the first over nothing but the
    // pid file.
    std::string other_sock = dir.path("other.sock");
    Daemon second;
    second.start({"-g", "-l", "unix:" + other_sock, "-p", pid_file}, dir.path("second.txt"));
    EXPECT_EQ(second.wait_exit(), 1);
    std::string log = second.log();
    EXPECT_NE(log.find("FATAL: Another kovcached daemon is running?? (pid " +
                       std::to_string(first.pid()) + ")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("kovcached: daemonize failed, exiting.\n"), std::string::npos);

    // The pid is saved before the kill because the third daemon's message must name it. SIGKILL
    // gives the first no chance to clean up, so its pid file stays, and the harness reports -1 as
    // there is no exit status.
    pid_t gone = first.pid();
    EXPECT_EQ(first.stop(SIGKILL), -1);
    ASSERT_TRUE(fs::exists(pid_file));
    Daemon third;
    start(third, {});
    EXPECT_NE(third.log().find("kovcached: removed stale PID file (no kovcached on pid " +
                               std::to_string(gone) + ")\nkovcached: starting normally.\n"),
              std::string::npos)
        << third.log();
    /* The pid is written after the sockets listen. */
    EXPECT_EQ(wait_for_content(pid_file), std::to_string(third.pid()) + "\n");
    EXPECT_EQ(third.stop(SIGTERM), 0);
}

/* A pid file that no daemon holds is taken over: one left empty by a
 * daemon killed before it wrote its pid, and one whose pid now names
 * another live process (this test's own). */
TEST_F(Kovcached, UnheldPidFileIsTakenOver) {
    // The two contents stand for no pid at all and for the pid of a process that is certainly
    // alive during the test.
    for (const std::string &content : {std::string(), std::to_string(getpid()) + "\n"}) {
        kovtest::write_text(pid_file, content);
        Daemon d;
        start(d, {});
        EXPECT_NE(d.log().find("kovcached: starting normally.\n"), std::string::npos) << d.log();
        EXPECT_EQ(wait_for_content(pid_file), std::to_string(d.pid()) + "\n");
        EXPECT_EQ(d.stop(SIGTERM), 0);
    }
}

// Group and mode options act on the listeners that follow them. The first socket gets the group
// from -s and, with no -m before it, mode 0770; -m 0600 comes after it and so changes just the
// second.
TEST_F(Kovcached, SocketGroupAndMode) {
    // The directories new and new/dir do not exist yet; the daemon has to create them for its
    // socket.
    std::string a = dir.path("new/dir/a.sock"), b = dir.path("b.sock");
    Daemon d;
    // Root's test uses group 1, so that the check can tell a changed group from the default one.
    // Another user may in general give a file only to a group it belongs to, so its own is used.
    start(d, {"-s", std::to_string(getgid() == 0 ? 1 : getgid()), "-l", a, "-m", "0600", "-l",
              "unix:" + b});
    /* The sockets are opened in order; once the last one answers, the
     * others have their final group and mode. */
    Client probe;
    ASSERT_TRUE(probe.connect_unix(b)) << d.log();
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(st.st_gid, getgid() == 0 ? 1u : getgid());
    ASSERT_EQ(stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(d.stop(SIGTERM), 0);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
}

// Without -g the started process forks, and the one that the harness knows ends with status 0
// while another goes on serving. The test has to find that one through the pid file.
TEST_F(Kovcached, DetachesAndWritesItsPid) {
    Daemon parent;
    parent.start({"-l", "unix:" + sock, "-p", pid_file}, dir.path("log.txt"));
    EXPECT_EQ(parent.wait_exit(), 0);
    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    EXPECT_EQ(c.req("QUEUE"), "0 in queue.\n");
    pid_t child = 0;
    for (int i = 0; i < 250 && child == 0; ++i) {
        // atoi() of an empty or absent text is 0, so the loop goes on until a pid has been
        // written, for about five seconds at most.
        child = atoi(kovtest::read_file(pid_file).c_str());
        if (child == 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(child, 0);
    EXPECT_NE(child, parent.pid());
    kill(child, SIGTERM);
    // The detached daemon is not a child of this process and cannot be waited for. Its pid file
    // vanishing is the sign that it has ended, and about ten seconds are allowed for that.
    for (int i = 0; i < 500 && fs::exists(pid_file); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_EQ(kovtest::read_file(dir.path("log.txt")), "");
}

// A chain of daemons on one journal directory, three of them ended without writing their readings
// out. Each step starts from the files the one before left, so the blocks cannot be reordered.
TEST_F(Kovcached, JournalReplayAfterAKill) {
    std::string jdir = dir.path("journal");
    fs::create_directory(jdir);
    /* Journals of an earlier layout are replayed first, the .old one first. */
    kovtest::write_text(jdir + "/kov.journal.old", "update " + db + " " + reading(1, 1) + "\n");
    kovtest::write_text(jdir + "/kov.journal", "update " + db + " " + reading(2, 2) + "\n");
    {
        Daemon d;
        start(d, {"-j", jdir});
        Client c;
        ASSERT_TRUE(c.connect_unix(sock));
        EXPECT_EQ(c.req("UPDATE " + db + " " + reading(3, 3) + " " + reading(4, 4)),
                  "0 errors, enqueued 2 value(s).\n");
        // Offsets 1 and 2 come from the two files made by hand and 3 and 4 from the request. Their
        // order shows that the .old file was replayed first: the other way round, offset 1 would
        // have been too old to be taken.
        EXPECT_EQ(c.req("PENDING " + db), "4 updates pending\n" + reading(1, 1) + "\n" +
                                              reading(2, 2) + "\n" + reading(3, 3) + "\n" +
                                              reading(4, 4) + "\n");
        EXPECT_EQ(d.stop(SIGKILL), -1);
    }
    // The two old files have been given numbered names, which sort ahead of the journal this
    // daemon opened for itself.
    auto names = journal_files(jdir);
    EXPECT_EQ(names[0], "kov.journal.0000");
    EXPECT_EQ(names[1], "kov.journal.0001");
    {
        Daemon d;
        start(d, {"-j", jdir});
        Client c;
        ASSERT_TRUE(c.connect_unix(sock));
        EXPECT_EQ(c.req("PENDING " + db), "4 updates pending\n" + reading(1, 1) + "\n" +
                                              reading(2, 2) + "\n" + reading(3, 3) + "\n" +
                                              reading(4, 4) + "\n");
        EXPECT_EQ(c.req("FLUSH " + db), "0 Successfully flushed " + db + ".\n");
        EXPECT_EQ(kov_last_r(db.c_str()), START + 4);
        // Sent after the flush, so that the journal now holds four written readings and one
        // unwritten when the daemon is killed.
        EXPECT_EQ(c.req("UPDATE " + db + " " + reading(5, 5)), "0 errors, enqueued 1 value(s).\n");
        EXPECT_EQ(d.stop(SIGKILL), -1);
    }
    {
        /* The write's "wrote" line keeps the written readings out. */
        Daemon d;
        start(d, {"-j", jdir});
        Client c;
        ASSERT_TRUE(c.connect_unix(sock));
        EXPECT_EQ(c.req("PENDING " + db), "1 updates pending\n" + reading(5, 5) + "\n");
        // With a journal and without -F, SIGTERM writes nothing to the database. Reading 5
        // therefore stays in the journal, for the last block to find or not.
        EXPECT_EQ(d.stop(SIGTERM), 0);
        EXPECT_NE(d.log().find("expedited shutdown; journals will be used at next startup"),
                  std::string::npos);
    }
    /* A journal that others may write is not replayed. */
    for (const std::string &name : journal_files(jdir))
        chmod((jdir + "/" + name).c_str(), 0664);
    {
        Daemon d;
        start(d, {"-j", jdir});
        Client c;
        ASSERT_TRUE(c.connect_unix(sock));
        // Reading 5 was still unwritten, so a replay would have made it pending. ENOENT shows that
        // the group write bit kept all of the journals out.
        EXPECT_EQ(c.req("PENDING " + db), std::string("-1 ") + strerror(ENOENT) + "\n");
        EXPECT_EQ(d.stop(SIGTERM), 0);
        EXPECT_NE(d.log().find("(must not be user/group writable)"), std::string::npos);
    }
}

/* A kill after a write during which another reading arrived leaves the
 * journal without a "wrote" line: replay hands the written readings over
 * again, the daemon skips the ones the file holds and writes the newer. */
/* Connections that race with readings for the same files (the times of
 * each file's readings overlap between them, so that many are refused)
 * leave the journal in the cache's order: after a kill, replay brings back
 * exactly the readings that were pending, each file's in its order, and
 * they are as many as were acknowledged. */
TEST_F(Kovcached, RacingConnectionsJournalEachFileInTheCachesOrder) {
    const std::string jdir = dir.path("journal");
    fs::create_directory(jdir);
    std::vector<std::string> files{db};
    for (int i = 1; i < 4; ++i) {
        files.push_back(dir.path("f" + std::to_string(i) + ".kov"));
        const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:100"};
        ASSERT_EQ(kov_create_r(files.back().c_str(), 1, START, 2, defs), 0) << kov_get_error();
    }
    // Four connections with 150 rounds over four files give 600 requests per connection and 2400
    // in all.
    constexpr int kClients = 4, kTimes = 150;
    auto pending = [&](Client &c) {
        std::string all;
        for (const std::string &f : files)
            all += c.req("PENDING " + f);
        return all;
    };
    std::string before;
    std::atomic<int> acked{0};
    {
        Daemon d;
        start(d, {"-j", jdir});
        std::vector<std::thread> clients;
        // Holds the threads back until all four are connected, as otherwise the first could be
        // done before the last begins.
        std::barrier ready(kClients);
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, c] {
                Client cl;
                if (!cl.connect_unix(sock)) return ADD_FAILURE() << "cannot connect";
                ready.arrive_and_wait();
                /* A few times at a time, so that the reads of the
                 * connections interleave. */
                for (int k = 1; k <= kTimes; ++k) {
                    // Clients 0 and 2 use the even offsets and 1 and 3 the odd ones: round 1 sends
                    // 2 and 3, round 150 sends 300 and 301. Equal and crossing times make the
                    // daemon refuse whichever arrives too late, and the value tells which client a
                    // reading came from.
                    std::string lines;
                    for (const std::string &f : files)
                        lines += "UPDATE " + f + " " + reading(2 * k + c % 2, c) + "\n";
                    cl.send(lines);
                }
                // The answers are read after all requests have been sent, one per UPDATE. Besides
                // an acceptance, only a "-1" refusal is expected here.
                for (int i = 0; i < kTimes * static_cast<int>(files.size()); ++i) {
                    const std::string a = cl.response();
                    if (a == "0 errors, enqueued 1 value(s).\n")
                        ++acked;
                    else if (a.compare(0, 3, "-1 ") != 0)
                        return ADD_FAILURE() << "answer " << i << ": " << a;
                }
            });
        for (std::thread &t : clients)
            t.join();
        Client c;
        ASSERT_TRUE(c.connect_unix(sock));
        // Taken once all threads have joined, which means that each request has been answered and
        // the cache no longer changes.
        before = pending(c);
        EXPECT_EQ(d.stop(SIGKILL), -1);
    }
    size_t lines = 0;
    for (char ch : before)
        lines += ch == '\n';
    // Each file's PENDING answer is one header line and one line per reading, so the newlines must
    // come to 4 plus the number acknowledged.
    EXPECT_EQ(lines, files.size() + static_cast<size_t>(acked.load())) << before;
    // A client sends offset T only after its own T - 2, so an accepted reading raises a file's
    // last time by at most 2. From a first one at 2 or 3 up to the final 301, that takes at least
    // 150 per file.
    EXPECT_GE(acked.load(), kTimes * static_cast<int>(files.size()));
    Daemon d;
    start(d, {"-j", jdir});
    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    // Comparing the whole text checks the order and the values as well as the count.
    EXPECT_EQ(pending(c), before);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST_F(Kovcached, ReplayAfterAWriteSkipsWhatTheFileHolds) {
    std::string jdir = dir.path("journal");
    fs::create_directory(jdir);
    const std::string r1 = reading(1, 1), r2 = reading(2, 2), r3 = reading(3, 3);
    const char *written[] = {r1.c_str(), r2.c_str()};
    // Writes offsets 1 and 2 straight into the file before a daemon runs, as if one had written
    // them and died before noting it in the journal.
    ASSERT_EQ(kov_update_r(db.c_str(), nullptr, 2, written), 0) << kov_get_error();
    kovtest::write_text(jdir + "/kov.journal.0000000001.000000",
                        "update " + db + " " + r1 + " " + r2 + "\nupdate " + db + " " + r3 + "\n");
    Daemon d;
    start(d, {"-j", jdir});
    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    // Replay queues all three readings. At the write, the two that are not newer than the file's
    // last update are skipped and offset 3 still goes in; had the two made the whole write fail, 3
    // would be lost.
    EXPECT_EQ(c.req("FLUSH " + db), "0 Successfully flushed " + db + ".\n");
    EXPECT_EQ(kov_last_r(db.c_str()), START + 3);
    EXPECT_EQ(d.stop(SIGTERM), 0);
    EXPECT_NE(d.log().find("2 reading(s) of " + db + " already in the file"), std::string::npos)
        << d.log();
}

// In these cases SIGUSR1 writes the readings out and SIGUSR2 leaves them to the journal even with
// -F, while SIGTERM and SIGINT go by whether -F was given. Without a journal the readings are
// written whatever the signal, as they would be lost otherwise.
TEST_F(Kovcached, SignalsDecideWhatShutdownWrites) {
    struct Case {
        std::vector<std::string> args;
        int sig;
        bool written;
    };
    std::string jdir = dir.path("journal");
    const Case cases[] = {
        {{"-j", jdir}, SIGTERM, false},
        {{"-j", jdir}, SIGUSR1, true},
        {{"-j", jdir, "-F"}, SIGUSR2, false},
        {{"-j", jdir, "-F"}, SIGINT, true},
        {{}, SIGTERM, true},
        {{}, SIGUSR2, true}, /* no journal to leave them to */
    };
    time_t t = 10;
    for (const Case &c : cases) {
        // Each case needs an empty journal directory and a database file back at START. A journal
        // from the case before would be replayed and add its readings to the count.
        fs::remove_all(jdir);
        const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:100"};
        ASSERT_EQ(kov_create_r(db.c_str(), 1, START, 2, defs), 0);
        Daemon d;
        start(d, c.args);
        Client cl;
        ASSERT_TRUE(cl.connect_unix(sock));
        EXPECT_EQ(cl.req("UPDATE " + db + " " + reading(t, 1) + " " + reading(t + 1, 2)),
                  "0 errors, enqueued 2 value(s).\n");
        EXPECT_EQ(d.stop(c.sig), 0) << c.sig;
        // The first case uses offsets 10 and 11: if written, the last update is START + 11,
        // otherwise it is still START.
        EXPECT_EQ(kov_last_r(db.c_str()), c.written ? START + t + 1 : START) << c.sig;
        if (!c.args.empty()) {
            /* Journals stay exactly when readings were left to them. */
            EXPECT_EQ(journal_files(jdir).empty(), c.written) << c.sig;
        }
        // Readings that were not written must not be lost either: a second daemon has to find both
        // in the journal, and SIGUSR1 then makes it write them.
        if (!c.written) {
            /* (-F would write replayed readings out at once.) */
            Daemon again;
            start(again, {"-j", jdir});
            Client c2;
            ASSERT_TRUE(c2.connect_unix(sock));
            EXPECT_EQ(c2.req("PENDING " + db),
                      "2 updates pending\n" + reading(t, 1) + "\n" + reading(t + 1, 2) + "\n");
            EXPECT_EQ(again.stop(SIGUSR1), 0);
            EXPECT_EQ(kov_last_r(db.c_str()), START + t + 1);
        }
        t += 10;
    }
}

/* Writes of one file never overlap: a second writer of a file would fail
 * on its lock and lose the readings it carried. */
TEST_F(Kovcached, RequeuedFilesAreWrittenOneAtATime) {
    /* Many archives make each write take a while. */
    std::vector<std::string> defs{"DS:x:GAUGE:600:U:U", "DS:y:GAUGE:600:U:U"};
    for (int i = 1; i <= 40; ++i)
        defs.push_back("RRA:MAX:0.5:" + std::to_string(i) + ":500");
    std::vector<const char *> argv;
    for (const std::string &def : defs)
        argv.push_back(def.c_str());
    // Forty archives of 500 rows, with 1 to 40 steps to a row, and two data sources. The lengths
    // in defs must outlive argv, which points into them.
    ASSERT_EQ(kov_create_r(db.c_str(), 1, START, static_cast<int>(argv.size()), argv.data()), 0);
    Daemon d;
    // Four queue threads and a write interval of 1 give the daemon the chance to pick up the same
    // file again while one thread is still writing it.
    start(d, {"-w", "1", "-f", "2", "-t", "4"});
    Client up, flusher[2];
    ASSERT_TRUE(up.connect_unix(sock));
    std::vector<std::thread> pushers;
    for (Client &f : flusher) {
        ASSERT_TRUE(f.connect_unix(sock));
        pushers.emplace_back([this, &f] {
            for (int i = 0; i < 300; ++i) {
                // Both requests go out in one write and ask for the same file, so it is queued
                // again and again by two connections while the updates below keep coming. The two
                // responses are read before the next round.
                f.send("FLUSHALL\nFLUSH " + db + "\n");
                f.response();
                f.response();
            }
        });
    }
    const int n = 2000;
    for (int i = 1; i <= n; ++i) {
        // The file has two data sources, so a second value is appended: for i = 7 the reading ends
        // in "7:7:1", the 7 for x and the 1 for y.
        up.send("UPDATE " + db + " " + reading(i, i) + ":1\n");
        EXPECT_EQ(up.response(), "0 errors, enqueued 1 value(s).\n");
    }
    for (std::thread &p : pushers)
        p.join();
    // The pushers have ended by now, so this flush takes whatever is left and offset 2000 must be
    // the last update.
    EXPECT_EQ(up.req("FLUSH " + db).substr(0, 2), "0 ");
    EXPECT_EQ(kov_last_r(db.c_str()), START + n);
    EXPECT_EQ(d.stop(SIGTERM), 0);
    EXPECT_EQ(d.log().find("failed with status"), std::string::npos) << d.log();
}

/* kovupdate (through KOVCACHED_ADDRESS) and kov_update (through --daemon)
 * hand their readings to the daemon: the file changes only once they are
 * flushed.  The client's STATS list follows the daemon's order. */
TEST_F(Kovcached, KovupdateAndTheLibraryGoThroughTheDaemon) {
    Daemon d;
    start(d, {});
    const std::string addr = "unix:" + sock;
    const std::string r1 = reading(1, 1), r2 = reading(2, 2), r3 = reading(3, 3);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set in the child after the fork, so that this process does not get the variable and its
        // own library calls stay unaffected by it.
        setenv("KOVCACHED_ADDRESS", addr.c_str(), 1);
        execl(KOVUPDATE_PATH, "kovupdate", db.c_str(), r1.c_str(), r2.c_str(),
              static_cast<char *>(nullptr));
        // Reached only if execl() fails. _exit() ends the child at once, without running the exit
        // handlers it shares with the test program.
        _exit(127);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A direct write would have moved the last update to START + 2. That it is unchanged shows
    // that the readings went to the daemon.
    EXPECT_EQ(kov_last_r(db.c_str()), START);

    std::vector<std::string> args{"update", "--daemon", addr, db, r3};
    // kov_update() takes writable strings as main() does, so argv points into args, which must
    // stay alive and unchanged until the call returns.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    EXPECT_EQ(kov_update(static_cast<int>(argv.size()), argv.data()), 0) << kov_get_error();
    EXPECT_EQ(kov_last_r(db.c_str()), START);

    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    EXPECT_EQ(c.req("PENDING " + db), "3 updates pending\n" + r1 + "\n" + r2 + "\n" + r3 + "\n");
    EXPECT_EQ(c.req("FLUSH " + db), "0 Successfully flushed " + db + ".\n");
    EXPECT_EQ(kov_last_r(db.c_str()), START + 3);

    kovc_stats_t *list = nullptr;
    // There is no kovc_connect() in this test: the call uses the connection that kov_update()
    // opened for --daemon, and TearDown() closes it.
    ASSERT_EQ(kovc_stats_get(&list), 0);
    std::vector<std::tuple<std::string, int, uint64_t>> got;
    for (kovc_stats_t *s = list; s != nullptr; s = s->next)
        got.emplace_back(s->name, s->type,
                         s->type == KOVC_STATS_TYPE_GAUGE ? static_cast<uint64_t>(s->value.gauge)
                                                          : s->value.counter);
    kovc_stats_free(list);
    const int G = KOVC_STATS_TYPE_GAUGE, C = KOVC_STATS_TYPE_COUNTER;
    // Kept as a vector, not a map, so that the order is compared too. The 2 updates are one from
    // each program, and their 3 readings went to the file in 1 write.
    const std::vector<std::tuple<std::string, int, uint64_t>> want{
        {"QueueLength", G, 0},    {"UpdatesReceived", C, 2}, {"FlushesReceived", C, 1},
        {"UpdatesWritten", C, 1}, {"DataSetsWritten", C, 3}, {"TreeNodesNumber", G, 1},
        {"TreeDepth", G, 1},      {"JournalBytes", C, 0},    {"JournalRotate", C, 0}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST_F(Kovcached, HelpBatchAndQuitOverTheSocket) {
    Daemon d;
    start(d, {});
    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    EXPECT_EQ(c.req("HELP"), "10 Command overview\nUPDATE <filename> <values> [<values> ...]\n"
                             "FLUSH <filename>\nFLUSHALL\nPENDING <filename>\nFORGET <filename>\n"
                             "QUEUE\nSTATS\nHELP [<command>]\nBATCH\nQUIT\n");
    EXPECT_EQ(c.req("help quit"), "4 Help for QUIT\nUsage: QUIT\n\nDisconnect from kovcached.\n\n");
    EXPECT_EQ(c.req("."), "-1 Can't use '.' here.\n");

    const std::string missing = dir.path("missing.kov");
    EXPECT_EQ(c.req("BATCH"), "0 Go ahead.  End with dot '.' on its own line.\n");
    // Inside a batch nothing is answered until the dot. Commands are numbered from 1 after BATCH,
    // and just the failed ones are listed: the good UPDATE is 1 and stays silent, and the others
    // are reported as 2, 3 and 4.
    c.send("UPDATE " + db + " " + reading(1, 1) + "\nFLUSHALL\nUPDATE " + missing + " " +
           reading(1, 1) + "\nBATCH\n.\n");
    EXPECT_EQ(c.response(), "3 errors\n2 Can't use 'FLUSHALL' here.\n3 No such file: " + missing +
                                "\n4 Can't use 'BATCH' here.\n");
    // The errors around it do not undo the batch's good reading, and the refused FLUSHALL has not
    // written it.
    EXPECT_EQ(c.req("PENDING " + db), "1 updates pending\n" + reading(1, 1) + "\n");

    EXPECT_EQ(c.req("BATCH").substr(0, 2), "0 ");
    // QUIT is obeyed within a batch as well, and no summary is sent.
    c.send("QUIT\n");
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST_F(Kovcached, BaseOnlyKeepsClientsInsideTheBase) {
    const std::string base = dir.path("base");
    fs::create_directories(base + "/sub");
    const std::string inside = base + "/sub/x.kov";
    const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:100"};
    ASSERT_EQ(kov_create_r(inside.c_str(), 1, START, 2, defs), 0) << kov_get_error();
    Daemon d;
    // The base is given with a slash at its end; the flush answer below still has to show the name
    // with single slashes.
    start(d, {"-b", base + "/", "-B"});
    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    /* ../a.kov and the absolute name are the existing file beside the base. */
    const std::string denied = std::string("-1 ") + strerror(EACCES) + "\n";
    for (const std::string &name :
         {std::string("../a.kov"), db, std::string("/etc/x"), std::string("sub/../../a.kov")}) {
        // The last name starts inside the base and climbs out of it, so looking at its first part
        // alone would let it through. UPDATE and FLUSH must both refuse, whether the name leads to
        // an existing file or not.
        EXPECT_EQ(c.req("UPDATE " + name + " " + reading(1, 1)), denied) << name;
        EXPECT_EQ(c.req("FLUSH " + name), denied) << name;
    }
    EXPECT_EQ(c.req("UPDATE sub/x.kov " + reading(1, 1)), "0 errors, enqueued 1 value(s).\n");
    EXPECT_EQ(c.req("FLUSH sub/x.kov"), "0 Successfully flushed " + inside + ".\n");
    EXPECT_EQ(kov_last_r(inside.c_str()), START + 1);
    // The file beside the base is untouched, although two of the refused names with ".." and the
    // absolute one lead to it.
    EXPECT_EQ(kov_last_r(db.c_str()), START);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

/* A name that resolves to more than the daemon's 1023 bytes is refused as
 * a whole.  Its first 1023 bytes name an existing file here, which a cut
 * name would have updated instead. */
TEST_F(Kovcached, OverlongResolvedNamesAreRefusedNotCut) {
    const std::string base = dir.path("base");
    std::string path = base, rel;
    // Adds directories of 201 bytes with their slash until the rest fits into one name of at most
    // 255. From a base of 30 bytes the path grows to 231, 432, 633 and 834; the leaf then gets
    // 1022 - 834 = 188 bytes, and 834 + 1 + 188 = 1023.
    while (1022 - path.size() > 255) {
        path += "/" + std::string(200, 'd');
        rel += std::string(200, 'd') + "/";
    }
    fs::create_directories(path);
    const std::string leaf(1022 - path.size(), 'f');
    path += "/" + leaf;
    rel += leaf;
    ASSERT_EQ(path.size(), 1023u);
    const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:100"};
    ASSERT_EQ(kov_create_r(path.c_str(), 1, START, 2, defs), 0) << kov_get_error();
    Daemon d;
    start(d, {"-b", base});
    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    const std::string too_long = std::string("-1 ") + strerror(ENAMETOOLONG) +
                                 " (1024 bytes, at most 1023): " + path + "g\n";
    // The added "g" makes the resolved name 1024 bytes, one too many. All four commands that take
    // a file name must give the same refusal.
    EXPECT_EQ(c.req("UPDATE " + rel + "g " + reading(1, 1)), too_long);
    EXPECT_EQ(c.req("FLUSH " + rel + "g"), too_long);
    EXPECT_EQ(c.req("PENDING " + rel + "g"), too_long);
    EXPECT_EQ(c.req("FORGET " + rel + "g"), too_long);
    // The name that a cut would have produced has no entry, so none of the refused requests
    // reached the cache under it.
    EXPECT_EQ(c.req("PENDING " + rel), std::string("-1 ") + strerror(ENOENT) + "\n");
    /* 1023 bytes still fit. */
    EXPECT_EQ(c.req("UPDATE " + rel + " " + reading(1, 1)), "0 errors, enqueued 1 value(s).\n");
    // Asked for by its absolute name, the entry made through the relative one is found.
    EXPECT_EQ(c.req("PENDING " + path), "1 updates pending\n" + reading(1, 1) + "\n");
    EXPECT_EQ(d.stop(SIGKILL), -1);
}

/* Bad requests get their errors, or end their own connection, and never
 * disturb the readings that were accepted; neither do clients that vanish
 * in the middle of a line or while their replies are being written. */
TEST_F(Kovcached, BadInputAndVanishingClientsKeepAcceptedReadings) {
    Daemon d;
    start(d, {});
    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    const std::string ok1 = "0 errors, enqueued 1 value(s).\n";
    EXPECT_EQ(c.req("UPDATE " + db + " " + reading(1, 1)), ok1);
    const std::string t1 = std::to_string(START + 1);
    // The cases run in this order on one connection and build on each other. Offset 2 is sent in
    // two refused requests before it is accepted, which works only if a refusal leaves nothing
    // behind, the last update time included.
    const std::pair<std::string, std::string> cases[] = {
        {"BOGUS " + db, "-1 Unknown command: BOGUS\n"},
        {"", "-1 Unknown command: \n"},
        {"UPDATE", "-1 Usage: UPDATE <filename> <values> [<values> ...]\n"},
        {"FLUSH", "-1 Usage: FLUSH <filename>\n"},
        {"UPDATE " + db + " N:5", "-1 Cannot find timestamp in 'N:5'!\n"},
        {"UPDATE " + db + "  " + reading(2, 2), "-1 Cannot find timestamp in ''!\n"},
        {"UPDATE " + db + " " + reading(1, 9), "-1 illegal attempt to update using time " + t1 +
                                                   " when last update time is " + t1 +
                                                   " (minimum one second step)\n"},
        /* A request with a reading that cannot be read is refused whole. */
        {"UPDATE " + db + " " + reading(2, 2) + " " + reading(3, 3) + "\\",
         "-1 " + db + ": reading 2 cannot be read (a backslash ends the line)\n"},
        {"UPDATE " + db + " " + reading(2, 2), ok1},
        {"UPDATE " + db + "\\", "-1 Usage: UPDATE <filename> <values> [<values> ...]\n"},
    };
    for (const auto &[request, reply] : cases)
        EXPECT_EQ(c.req(request), reply) << request;
    /* A command field that runs into an unpaired backslash. */
    c.send("PENDING\\\n");
    EXPECT_TRUE(c.closed_by_peer());
    {
        Client gone;
        ASSERT_TRUE(gone.connect_unix(sock));
        // The line has no newline, so it is not a request yet. The client closes at the end of the
        // block, and offset 10 must not show up among the pending readings.
        gone.send("UPDATE " + db + " " + reading(10, 10));
    }
    {
        Client gone;
        ASSERT_TRUE(gone.connect_unix(sock));
        std::string many;
        for (int i = 0; i < 3000; ++i)
            many += "HELP\n";
        // The client closes without reading the 3000 answers, so the daemon can still be writing
        // to it when the other end is gone.
        gone.send(many);
    }
    Client after;
    ASSERT_TRUE(after.connect_unix(sock));
    // Exactly the two acknowledged readings are left, seen through a new connection.
    EXPECT_EQ(after.req("PENDING " + db),
              "2 updates pending\n" + reading(1, 1) + "\n" + reading(2, 2) + "\n");
    EXPECT_EQ(after.req("FLUSH " + db), "0 Successfully flushed " + db + ".\n");
    EXPECT_EQ(kov_last_r(db.c_str()), START + 2);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

/* Fifty clients at once, each with a file of its own, every other one
 * inside a batch: every reading is accepted and reaches its file. */
TEST_F(Kovcached, FiftyClientsAtOnce) {
    constexpr int clients = 50, readings = 40;
    std::vector<std::string> files;
    const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:100"};
    for (int i = 0; i < clients; ++i) {
        files.push_back(dir.path("f" + std::to_string(i) + ".kov"));
        ASSERT_EQ(kov_create_r(files.back().c_str(), 1, START, 2, defs), 0);
    }
    Daemon d;
    start(d, {"-t", "4"});
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            Client c;
            // Leaving here adds nothing to the total, so the check after the joins reports a
            // client that could not connect.
            if (!c.connect_unix(sock)) return;
            const bool batch = i % 2 == 1;
            std::string request = batch ? "BATCH\n" : "";
            for (int k = 1; k <= readings; ++k)
                request += "UPDATE " + files[i] + " " + reading(k, k) + "\n";
            // The dot ends the batch, and without it the daemon would send no summary.
            if (batch) request += ".\n";
            c.send(request);
            int good = 0;
            if (batch) {
                /* One answer for the whole batch: no errors. */
                const bool started = c.line() == "0 Go ahead.  End with dot '.' on its own line.\n";
                // "0 errors" covers the whole batch and so counts for all 40 readings, while the
                // other clients collect one answer per UPDATE.
                if (started && c.line() == "0 errors\n") good = readings;
            } else {
                for (int k = 1; k <= readings; ++k)
                    good += c.line() == "0 errors, enqueued 1 value(s).\n";
            }
            answered += good;
        });
    for (std::thread &t : threads)
        t.join();
    // 50 clients with 40 readings each make 2000.
    EXPECT_EQ(answered, clients * readings);

    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    EXPECT_EQ(c.req("FLUSHALL"), "0 Started flush.\n");
    for (const std::string &f : files) {
        // FLUSHALL returns once the flush has started, whereas FLUSH answers after the file has
        // been dealt with. That makes it right to read the last update straight afterwards.
        EXPECT_EQ(c.req("FLUSH " + f).substr(0, 2), "0 ") << f;
        EXPECT_EQ(kov_last_r(f.c_str()), START + readings) << f;
    }
    std::string stats = c.req("STATS");
    // Each file's 40 readings went out in a single write: 50 writes for 2000 data sets. The
    // leading newline keeps the text from matching in the middle of another counter's name.
    EXPECT_NE(stats.find("\nUpdatesWritten: 50\nDataSetsWritten: 2000\n"), std::string::npos)
        << stats;
    EXPECT_EQ(d.stop(SIGTERM), 0);
    EXPECT_EQ(d.log().find("failed"), std::string::npos) << d.log();
}

} // namespace
