/*
 * fault_test.cpp: kovcached when clients, files, the disk and other
 * programs misbehave.  The real daemon runs on a private socket in a
 * temporary directory; each test checks that every reading it answered
 * "enqueued" for reaches its file and that every reading it refused was
 * refused with a reason:
 *
 * - readings the write would refuse are refused at UPDATE, and a reading
 *   that a changed file refuses at the write is dropped alone;
 * - every spelling of a file (repeated "/", ".", links) is one entry with
 *   one writer, and a link swapped in before the write is not followed;
 * - a journal on a full file system refuses updates instead of losing
 *   them, in one journal file, and a kill and restart loses nothing;
 * - a lock held by another writer delays the write, never drops it;
 * - a second daemon never takes over a live socket;
 * - running out of descriptors, or past the connection limit, neither
 *   spins nor floods the log.
 */
#include "daemon_harness.h"
#include "kov.h"
#include "test_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sched.h>
#include <sys/mount.h>

namespace {

using namespace kovtest;
namespace fs = std::filesystem;

constexpr time_t START = 1000000000;

/* The value sent for the reading at START + k. */
std::string reading(int k) {
    return std::to_string(START + k) + ":" + std::to_string(k);
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

/* The AVERAGE rows of a file from START + 1 to START + n, by time. */
std::map<time_t, double> rows(const std::string &path, int n) {
    std::vector<std::string> args{
        "fetch", path, "AVERAGE", "-s", std::to_string(START), "-e", std::to_string(START + n)};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    time_t start = 0, end = 0;
    unsigned long step = 0, ds_cnt = 0;
    char **names = nullptr;
    double *data = nullptr;
    std::map<time_t, double> out;
    if (kov_fetch(static_cast<int>(argv.size()), argv.data(), &start, &end, &step, &ds_cnt, &names,
                  &data) != 0) {
        ADD_FAILURE() << kov_get_error();
        return out;
    }
    for (time_t t = start + static_cast<time_t>(step), i = 0; t <= end; t += step, ++i)
        out[t] = data[i * ds_cnt];
    for (unsigned long i = 0; i < ds_cnt; ++i)
        kov_freemem(names[i]);
    kov_freemem(names);
    kov_freemem(data);
    return out;
}

/* Mounts a 64 KiB file system of the test's own over `dir` (in a mount
 * namespace of its own, gone when the test ends); false where that is not
 * possible. */
bool mount_small_fs(const std::string &dir) {
    fs::create_directories(dir);
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
}

/* Fills the file system of `filler` to the last byte. */
void fill_up(const std::string &filler) {
    int f = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string block(512, 'f');
    while (write(f, block.data(), block.size()) > 0) {}
    while (write(f, block.data(), 1) > 0) {}
    close(f);
}

class DaemonFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        sock = dir.path("k.sock");
        db = dir.path("a.kov");
        create(db);
    }
    /* A file with one GAUGE (or COUNTER) data source, step 1, last updated
     * at START, keeping 600 rows. */
    static void create(const std::string &path, const char *type = "GAUGE") {
        const std::string ds = std::string("DS:x:") + type + ":600:U:U";
        const char *defs[] = {ds.c_str(), "RRA:AVERAGE:0.5:1:600"};
        ASSERT_EQ(kov_create_r(path.c_str(), 1, START, 2, defs), 0) << kov_get_error();
    }
    void start(Daemon &d, std::vector<std::string> extra, const std::string &log = "log.txt",
               int max_fds = 0) {
        std::vector<std::string> args{"-g", "-l", "unix:" + sock, "-p", dir.path(log + ".pid")};
        args.insert(args.end(), extra.begin(), extra.end());
        d.start(args, dir.path(log), max_fds);
        Client probe;
        ASSERT_TRUE(probe.connect_unix(sock)) << d.log();
    }
    kovtest::TempDir dir;
    std::string sock, db;
};

const std::string OK1 = "0 errors, enqueued 1 value(s).\n";

/* Connects the client anew until the daemon serves it (answers QUEUE),
 * at most `tries` times. */
bool connect_served(Client &c, const std::string &sock, int tries = 100) {
    for (int i = 0; i < tries; ++i) {
        c.reset();
        if (c.connect_unix(sock) && c.try_send("QUEUE\n") && c.response() == "0 in queue.\n")
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

/* A bad reading is refused with its reason and takes nothing with it.  A
 * reading that a changed file refuses only at the write is dropped alone,
 * the readings around it are written, and the next UPDATE is checked
 * against the changed file. */
TEST_F(DaemonFaults, BadReadingsAreRefusedAloneAndNeverTakeGoodOnesWithThem) {
    Daemon d;
    start(d, {});
    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    EXPECT_EQ(c.req("UPDATE " + db + " " + reading(1)), OK1);
    EXPECT_EQ(c.req("UPDATE " + db + " " + reading(2) + " " + std::to_string(START + 3) + ":"),
              "-1 " + db + ": value '' of '" + std::to_string(START + 3) +
                  ":' is neither a number nor U\n");
    EXPECT_EQ(c.req("UPDATE " + db + " " + reading(2) + " " + reading(3) + ":4"),
              "-1 " + db + ": expected 1 value(s) (got 2) in '" + reading(3) + ":4'\n");
    /* The same readings, sent whole again, are taken. */
    EXPECT_EQ(c.req("UPDATE " + db + " " + reading(2) + " " + reading(3)),
              "0 errors, enqueued 2 value(s).\n");
    EXPECT_EQ(c.req("UPDATE " + db + " " + std::to_string(START + 4) + ":4.5"), OK1);
    EXPECT_EQ(c.req("UPDATE " + db + " " + reading(5)), OK1);

    /* The file becomes one whose data source takes integers only. */
    create(db, "COUNTER");
    EXPECT_EQ(c.req("FLUSH " + db), "0 Successfully flushed " + db + ".\n");
    EXPECT_EQ(kov_last_r(db.c_str()), START + 5);
    const std::string log = d.log();
    EXPECT_NE(log.find("reading '" + std::to_string(START + 4) + ":4.5' of " + db + " dropped"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, " dropped"), 1u) << log;
    EXPECT_EQ(c.req("UPDATE " + db + " " + std::to_string(START + 6) + ":6.5"),
              "-1 " + db + ": value '6.5' of '" + std::to_string(START + 6) +
                  ":6.5' is neither an unsigned integer nor U\n");
    EXPECT_EQ(c.req("UPDATE " + db + " " + reading(6)), OK1);
    EXPECT_EQ(d.stop(SIGTERM), 0);
    EXPECT_EQ(kov_last_r(db.c_str()), START + 6);
}

/* The queue threads keep a written file open: a file put in its place
 * (a new inode at the name, as tune, resize or restore leave it) takes the
 * next readings, and the one replaced gets none; so does a file put back
 * after FORGET. */
TEST_F(DaemonFaults, AFileReplacedBetweenWritesTakesTheNextReadings) {
    Daemon d;
    start(d, {});
    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    const std::string old_copy = dir.path("old.kov");
    for (int k = 1; k <= 3; ++k) {
        const int first = 20 * k, second = 20 * k + 10;
        EXPECT_EQ(c.req("UPDATE " + db + " " + reading(first)), OK1);
        EXPECT_EQ(c.req("FLUSH " + db), "0 Successfully flushed " + db + ".\n");
        EXPECT_EQ(kov_last_r(db.c_str()), START + first) << d.log();
        /* The file written is kept under another name; a new one with
         * the same last update takes its place. */
        ASSERT_EQ(link(db.c_str(), old_copy.c_str()), 0);
        const std::string fresh = dir.path("fresh.kov");
        create(fresh);
        ASSERT_EQ(rename(fresh.c_str(), db.c_str()), 0);
        if (k == 2) {
            EXPECT_EQ(c.req("FORGET " + db), "0 Gone!\n");
        }
        EXPECT_EQ(c.req("UPDATE " + db + " " + reading(second)), OK1);
        EXPECT_EQ(c.req("FLUSH " + db), "0 Successfully flushed " + db + ".\n");
        EXPECT_EQ(kov_last_r(db.c_str()), START + second) << d.log();
        EXPECT_EQ(kov_last_r(old_copy.c_str()), START + first) << d.log();
        ASSERT_EQ(unlink(old_copy.c_str()), 0);
        create(db);
    }
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

/* sub/x.kov, sub//x.kov, ./sub/x.kov, the absolute name, a relative link
 * and a link by absolute path are one file: one entry, one writer, one
 * last update.  A directory swapped for a link to elsewhere after the
 * readings were taken makes the write fail; the file elsewhere is not
 * touched. */
TEST_F(DaemonFaults, EverySpellingOfAFileIsOneEntryAndSwappedLinksAreNotFollowed) {
    const std::string base = dir.path("base");
    fs::create_directories(base + "/sub");
    const std::string file = base + "/sub/x.kov";
    create(file);
    fs::create_symlink("sub/x.kov", base + "/rel.kov");
    fs::create_symlink(file, base + "/abs.kov");
    Daemon d;
    start(d, {"-b", base, "-B", "-t", "4"});
    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    const std::vector<std::string> names{"sub/x.kov", "sub//x.kov", "./sub/x.kov",
                                         file,        "rel.kov",    "abs.kov"};
    int k = 0;
    for (const std::string &name : names)
        EXPECT_EQ(c.req("UPDATE " + name + " " + reading(++k)), OK1) << name;
    /* One last update for all spellings. */
    EXPECT_EQ(c.req("UPDATE rel.kov " + reading(1)).rfind("-1 illegal attempt to update", 0), 0u);
    for (const std::string &name : names)
        EXPECT_EQ(c.req("PENDING " + name).rfind(std::to_string(k) + " updates pending\n", 0), 0u)
            << name;
    EXPECT_EQ(c.req("FLUSHALL"), "0 Started flush.\n");
    EXPECT_EQ(c.req("FLUSH abs.kov"), "0 Successfully flushed " + file + ".\n");
    EXPECT_EQ(kov_last_r(file.c_str()), START + k);
    const auto got = rows(file, k);
    for (int i = 1; i <= k; ++i)
        EXPECT_EQ(got.at(START + i), i) << i;
    std::string stats = c.req("STATS");
    EXPECT_NE(stats.find("TreeNodesNumber: 1\n"), std::string::npos) << stats;
    EXPECT_EQ(c.req("FORGET ./sub//x.kov"), "0 Gone!\n");

    /* sub becomes a link to a directory outside the base between the
     * check and the write. */
    const std::string outside = dir.path("outside");
    fs::create_directories(outside);
    create(outside + "/x.kov");
    EXPECT_EQ(c.req("UPDATE sub/x.kov " + reading(++k)), OK1);
    fs::rename(base + "/sub", base + "/real");
    fs::create_directory_symlink(outside, base + "/sub");
    EXPECT_EQ(c.req("FLUSH " + file), std::string("-1 ") + strerror(EACCES) + "\n");
    EXPECT_EQ(c.req("FLUSHALL"), "0 Started flush.\n");
    for (int i = 0; i < 250 && d.log().find("reading(s) dropped") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(
        d.log().find("cannot open " + file + ": " + strerror(ELOOP) + "; 1 reading(s) dropped"),
        std::string::npos)
        << d.log();
    EXPECT_EQ(kov_last_r((outside + "/x.kov").c_str()), START);
    EXPECT_EQ(kov_last_r((base + "/real/x.kov").c_str()), START + k - 1);
    EXPECT_EQ(d.stop(SIGTERM), 0);
    EXPECT_EQ(d.log().find("could not lock"), std::string::npos) << d.log();
}

/* Another writer holds the file's lock: the readings stay queued and in
 * the journal, FLUSH says why it could not write them, and once the lock is
 * gone they are written. */
TEST_F(DaemonFaults, ALockHeldByAnotherWriterDelaysTheWriteButLosesNothing) {
    const std::string jdir = dir.path("journal");
    int fd = open(db.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
    {
        Daemon d;
        start(d, {"-j", jdir});
        Client c;
        ASSERT_TRUE(c.connect_unix(sock));
        EXPECT_EQ(c.req("UPDATE " + db + " " + reading(1) + " " + reading(2)),
                  "0 errors, enqueued 2 value(s).\n");
        const std::string flushed = c.req("FLUSH " + db, 20000);
        EXPECT_EQ(flushed.rfind("-1 Cannot flush " + db + ": ", 0), 0u) << flushed;
        EXPECT_NE(flushed.find("could not lock"), std::string::npos) << flushed;
        EXPECT_EQ(c.req("PENDING " + db),
                  "2 updates pending\n" + reading(1) + "\n" + reading(2) + "\n");
        EXPECT_EQ(c.req("UPDATE " + db + " " + reading(3)), OK1);
        EXPECT_EQ(d.stop(SIGKILL), -1);
        EXPECT_EQ(count_of(d.log(), "cannot write " + db + " now"), 1u) << d.log();
    }
    /* Nothing was marked written: the journal brings all three back.  A
     * shutdown that is to write everything leaves them to the journal. */
    {
        Daemon d;
        start(d, {"-j", jdir}, "log2.txt");
        Client c;
        ASSERT_TRUE(c.connect_unix(sock));
        EXPECT_EQ(c.req("PENDING " + db).substr(0, 18), "3 updates pending\n");
        EXPECT_EQ(d.stop(SIGUSR1), 0);
        EXPECT_NE(d.log().find("shutdown: " + db + " cannot be written"), std::string::npos)
            << d.log();
        EXPECT_NE(d.log().find("3 reading(s) stay in the journal for the next start"),
                  std::string::npos);
    }
    Daemon d;
    start(d, {"-j", jdir}, "log3.txt");
    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    EXPECT_EQ(c.req("PENDING " + db).substr(0, 18), "3 updates pending\n");
    fl.l_type = F_UNLCK;
    ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
    close(fd);
    EXPECT_EQ(c.req("FLUSH " + db, 20000), "0 Successfully flushed " + db + ".\n");
    EXPECT_EQ(kov_last_r(db.c_str()), START + 3);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

/* The journal's file system fills up.  While it is full every UPDATE is
 * refused with the system's reason; in between they are taken; one journal
 * file is used throughout, and the log says so once per change.  After a
 * kill and a restart every acknowledged reading is in its row, and every
 * refused one is not. */
TEST_F(DaemonFaults, AFullJournalRefusesUpdatesAndAKillLosesNoAcknowledgedOne) {
    const std::string jdir = dir.path("journal");
    if (!mount_small_fs(jdir))
        GTEST_SKIP() << "cannot mount a small file system here: " << strerror(errno);
    const std::string filler = jdir + "/filler";
    auto fill = [&] { fill_up(filler); };

    std::map<int, bool> acked;
    int k = 0;
    const std::string refused =
        std::string("-1 Cannot write the journal: ") + strerror(ENOSPC) + "\n";
    {
        Daemon d;
        start(d, {"-j", jdir});
        Client c;
        ASSERT_TRUE(c.connect_unix(sock));
        auto send_one = [&] {
            const std::string reply = c.req("UPDATE " + db + " " + reading(++k));
            EXPECT_TRUE(reply == OK1 || reply == refused) << reply;
            acked[k] = reply == OK1;
            return acked[k];
        };
        fill();
        for (int i = 0; i < 20; ++i)
            EXPECT_FALSE(send_one());
        /* Nor is a file forgotten while the journal could not say so. */
        EXPECT_EQ(c.req("FORGET " + db), refused);
        fs::remove(filler);
        for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(send_one());
        fill();
        /* The journal's last page may still take some lines. */
        for (int i = 0; i < 200 && send_one(); ++i) {}
        for (int i = 0; i < 20; ++i)
            EXPECT_FALSE(send_one());
        /* One journal file (and the filler), never one per failure. */
        EXPECT_EQ(std::distance(fs::directory_iterator(jdir), fs::directory_iterator{}), 2);
        EXPECT_EQ(d.stop(SIGKILL), -1);
        const std::string log = d.log();
        EXPECT_EQ(count_of(log, "cannot write journal"), 2u) << log;
        EXPECT_EQ(count_of(log, "written again; updates are accepted"), 1u) << log;
    }
    fs::remove(filler);
    Daemon d;
    start(d, {"-j", jdir}, "log2.txt");
    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    EXPECT_EQ(c.req("FLUSH " + db), "0 Successfully flushed " + db + ".\n");
    EXPECT_EQ(d.stop(SIGTERM), 0);
    /* A refused reading's row holds the next acknowledged reading's value,
     * or nothing after the last one. */
    const auto got = rows(db, k);
    int last_acked = 0;
    for (int i = 1; i <= k; ++i) {
        if (acked[i]) {
            EXPECT_EQ(got.at(START + i), i) << i;
            last_acked = i;
        } else {
            EXPECT_NE(got.at(START + i), i) << i;
        }
    }
    EXPECT_EQ(kov_last_r(db.c_str()), START + last_acked);
}

/* Requests that arrive together are journaled together: while the journal
 * cannot be written, every UPDATE among them is refused (its readings are
 * not kept, and their times are free again, so the same requests are taken
 * later), each answer in its place, a batch's numbered too; once it can be
 * written, the same requests are taken, and a kill and restart bring back
 * exactly what was acknowledged. */
TEST_F(DaemonFaults, RequestsSentTogetherAreJournaledOrRefusedTogether) {
    const std::string jdir = dir.path("journal");
    if (!mount_small_fs(jdir))
        GTEST_SKIP() << "cannot mount a small file system here: " << strerror(errno);
    const std::string filler = jdir + "/filler";
    const std::string db2 = dir.path("b.kov");
    create(db2);
    const std::string refused = std::string("Cannot write the journal: ") + strerror(ENOSPC) + "\n";
    const std::string bad = "UPDATE " + db + " " + std::to_string(START + 3) + ":x\n";
    const std::string requests = "UPDATE " + db + " " + reading(1) + "\nUPDATE " + db + " " +
                                 reading(2) + "\n" + bad + "UPDATE " + db2 + " " + reading(1) +
                                 "\nBATCH\nUPDATE " + db2 + " " + reading(2) + "\n" + bad +
                                 "UPDATE " + db + " " + reading(3) + "\n.\nPENDING " + db + "\n";
    const std::string value_refusal =
        db + ": value 'x' of '" + std::to_string(START + 3) + ":x' is neither a number nor U\n";
    const std::string go_ahead = "0 Go ahead.  End with dot '.' on its own line.\n";
    auto answers = [](Client &c, int n) {
        std::string all;
        for (int i = 0; i < n; ++i)
            all += c.response();
        return all;
    };
    {
        Daemon d;
        start(d, {"-j", jdir});
        Client c;
        ASSERT_TRUE(c.connect_unix(sock));
        fill_up(filler);
        c.send(requests);
        EXPECT_EQ(answers(c, 7), "-1 " + refused + "-1 " + refused + "-1 " + value_refusal + "-1 " +
                                     refused + go_ahead + "3 errors\n1 " + refused + "2 " +
                                     value_refusal + "3 " + refused + "0 updates pending\n");
        fs::remove(filler);
        c.send(requests);
        EXPECT_EQ(answers(c, 7), OK1 + OK1 + "-1 " + value_refusal + OK1 + go_ahead +
                                     "1 errors\n2 " + value_refusal + "3 updates pending\n" +
                                     reading(1) + "\n" + reading(2) + "\n" + reading(3) + "\n");
        EXPECT_EQ(d.stop(SIGKILL), -1);
    }
    Daemon d;
    start(d, {"-j", jdir}, "log2.txt");
    Client c;
    ASSERT_TRUE(c.connect_unix(sock));
    EXPECT_EQ(c.req("PENDING " + db),
              "3 updates pending\n" + reading(1) + "\n" + reading(2) + "\n" + reading(3) + "\n");
    EXPECT_EQ(c.req("PENDING " + db2),
              "2 updates pending\n" + reading(1) + "\n" + reading(2) + "\n");
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

/* A second daemon on the socket of a running one refuses to start, and the
 * first keeps its socket; a stale socket file is replaced; a daemon that
 * ends removes its socket file only while it is still its own. */
TEST_F(DaemonFaults, ASecondDaemonNeverTakesOverALiveSocket) {
    Daemon first;
    start(first, {});
    const std::string log = first.log();
    EXPECT_NE(
        log.find("starting up; listening on unix:" + sock + "; journal none; base directory none"),
        std::string::npos)
        << log;
    /* Every line in the foreground starts with the local time. */
    EXPECT_TRUE(log.size() > 24 && log[4] == '-' && log[10] == ' ' && log[19] == '.') << log;

    Daemon second;
    second.start({"-g", "-l", "unix:" + sock, "-p", dir.path("second.pid")},
                 dir.path("second.txt"));
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(
        second.log().find("kovcached: another daemon is listening on " + sock + "; not starting."),
        std::string::npos)
        << second.log();
    Client c;
    ASSERT_TRUE(c.connect_unix(sock, 1s));
    EXPECT_EQ(c.req("QUEUE"), "0 in queue.\n");

    /* Killed, the first leaves a stale socket file, which a new daemon
     * replaces. */
    EXPECT_EQ(first.stop(SIGKILL), -1);
    ASSERT_TRUE(fs::exists(sock));
    Daemon third;
    start(third, {}, "third.txt");
    /* Its socket file removed by hand, a fourth daemon takes the path; the
     * third, stopped, leaves the fourth's socket alone. */
    fs::remove(sock);
    Daemon fourth;
    start(fourth, {}, "fourth.txt");
    EXPECT_EQ(third.stop(SIGTERM), 0);
    Client still;
    ASSERT_TRUE(still.connect_unix(sock, 1s));
    EXPECT_EQ(still.req("QUEUE"), "0 in queue.\n");
    EXPECT_EQ(fourth.stop(SIGTERM), 0);
    EXPECT_FALSE(fs::exists(sock));
}

/* Connections past the limit get one error line and are closed.  With
 * fewer descriptors than connections, accept fails: the daemon rests and
 * logs it once, and serves again as soon as descriptors are free. */
TEST_F(DaemonFaults, DescriptorsRunningOutAndTheConnectionLimit) {
    {
        Daemon d;
        start(d, {"-M", "3"});
        /* The probe of start() may still count for a moment. */
        std::vector<Client> open(3);
        for (Client &c : open)
            ASSERT_TRUE(connect_served(c, sock));
        for (int i = 0; i < 10; ++i) {
            Client extra;
            ASSERT_TRUE(extra.connect_unix(sock));
            EXPECT_EQ(extra.line(), "-1 Too many connections (at most 3).\n");
            EXPECT_TRUE(extra.closed_by_peer());
        }
        open.pop_back();
        Client again;
        EXPECT_TRUE(connect_served(again, sock));
        EXPECT_EQ(d.stop(SIGTERM), 0);
        /* Once when the limit is reached, not once per connection (the
         * probe of start() may have made one more episode). */
        const size_t episodes = count_of(d.log(), "further ones are refused");
        EXPECT_GE(episodes, 1u);
        EXPECT_LE(episodes, 2u) << d.log();
    }
    Daemon d;
    start(d, {"-M", "1000"}, "fds.txt", 32);
    /* Connections until the daemon has run out (a full backlog makes a
     * connect wait), then a while longer. */
    std::vector<int> fds;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    for (int i = 0; i < 500 && d.log().find("accept(2) failed") == std::string::npos; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            fds.push_back(fd);
        } else {
            close(fd);
            std::this_thread::sleep_for(10ms);
        }
    }
    std::this_thread::sleep_for(1s);
    for (int fd : fds)
        close(fd);
    Client c;
    EXPECT_TRUE(connect_served(c, sock));
    EXPECT_EQ(d.stop(SIGTERM), 0);
    const std::string log = d.log();
    /* One line as descriptors run out and one as they are free again (an
     * ending probe connection may make a second episode), not one per
     * failed accept. */
    const size_t out = count_of(log, "accept(2) failed: " + std::string(strerror(EMFILE)));
    EXPECT_GE(out, 1u) << log;
    EXPECT_LE(out, 2u) << log;
    EXPECT_EQ(count_of(log, "descriptors free again"), out) << log;
    EXPECT_LT(log.size(), 4096u) << log;
}

} // namespace
