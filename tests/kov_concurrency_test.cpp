/*
 * kov_concurrency_test.cpp: several processes on one database file at once.
 *
 * Writers exclude each other through the file lock: of the processes that
 * update the same step at the same moment exactly one succeeds, and the
 * others fail cleanly, either at the lock ("could not lock KOV") or, when
 * they got the lock after the winner had closed, at the time check.  The
 * rows hold exactly the winners' readings.  Readers take no lock: while a
 * writer updates, fetch, info, lastupdate and dump in other processes always
 * succeed and always see a header that passes its checks with the counts it
 * was created with.  Every test is bounded to a second or two.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "kov.h"
#include "test_dir.h"

namespace {

constexpr unsigned long STEP = 300;
constexpr time_t T0 = 1000000200; /* a multiple of STEP */

/* Exit codes of a writer child. */
enum WriterResult { WROTE = 0, LOCK_REFUSED = 1, TIME_REFUSED = 2, OTHER_FAILURE = 3 };

int run_writer(const std::string &path, time_t t, int value) {
    const std::string arg = std::to_string(t) + ":" + std::to_string(value);
    const char *argv[] = {arg.c_str()};
    if (kov_update_r(path.c_str(), nullptr, 1, argv) == 0) return WROTE;
    const std::string msg = kov_get_error();
    if (msg == "could not lock KOV") return LOCK_REFUSED;
    if (msg.find("illegal attempt to update using time") != std::string::npos) return TIME_REFUSED;
    return OTHER_FAILURE;
}

/* The AVERAGE rows of path between from and to, one value per step. */
std::vector<double> fetch_rows(const std::string &path, time_t from, time_t to) {
    const std::string s = std::to_string(from), e = std::to_string(to);
    const char *argv[] = {"fetch", path.c_str(), "AVERAGE", "-r",     "300",
                          "-s",    s.c_str(),    "-e",      e.c_str()};
    time_t start, end;
    unsigned long step, ds_cnt;
    char **names;
    double *data;
    if (kov_fetch(9, const_cast<char **>(argv), &start, &end, &step, &ds_cnt, &names, &data) != 0) {
        ADD_FAILURE() << kov_get_error();
        kov_clear_error();
        return {};
    }
    std::vector<double> rows;
    for (time_t t = start + static_cast<time_t>(step); t <= end; t += static_cast<time_t>(step))
        if (t > from && t <= to) rows.push_back(data[(t - start) / static_cast<time_t>(step) - 1]);
    for (unsigned long i = 0; i < ds_cnt; i++)
        kov_freemem(names[i]);
    kov_freemem(names);
    kov_freemem(data);
    return rows;
}

/* A region of memory shared with the children forked after it is made. */
template <typename T> T *shared_block() {
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return new (p) T{};
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return WEXITSTATUS(status);
}

TEST(Concurrency, RacingWritersExactlyOneWinsEachRoundAndRowsHoldTheWinners) {
    kovtest::TempDir dir;
    const std::string path = dir.path("race.kov");
    kovtest::FileSpec spec;
    spec.step = STEP;
    spec.last_update = T0;
    spec.ds = {{"x", "GAUGE", 600}};
    constexpr int ROUNDS = 40, WRITERS = 4;
    spec.rra = {{"AVERAGE", ROUNDS + 5, 1}};
    kovtest::write_file(path, spec);

    std::vector<double> winners;
    int lock_refusals = 0;
    for (int round = 1; round <= ROUNDS; round++) {
        /* every child blocks on the pipe until the parent closes it, so all
         * of them start their update at the same moment */
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> kids;
        for (int w = 0; w < WRITERS; w++) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(gate[1]);
                char c;
                while (read(gate[0], &c, 1) > 0) {}
                _exit(run_writer(path, T0 + round * static_cast<time_t>(STEP), round * 10 + w));
            }
            kids.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);

        int won = -1, wins = 0;
        for (int w = 0; w < WRITERS; w++) {
            const int code = wait_exit_code(kids[w]);
            ASSERT_TRUE(code == WROTE || code == LOCK_REFUSED || code == TIME_REFUSED)
                << "round " << round << " writer " << w << " ended with " << code;
            if (code == WROTE) {
                won = w;
                wins++;
            }
            if (code == LOCK_REFUSED) lock_refusals++;
        }
        ASSERT_EQ(wins, 1) << "round " << round;
        winners.push_back(round * 10 + won);
    }
    RecordProperty("lock_refusals", lock_refusals);
    EXPECT_EQ(fetch_rows(path, T0, T0 + ROUNDS * static_cast<time_t>(STEP)), winners);
}

TEST(Concurrency, HeldLockRefusesEveryOtherWriterAtOnceAndChangesNothing) {
    kovtest::TempDir dir;
    const std::string path = dir.path("held.kov");
    kovtest::FileSpec spec = kovtest::simple_spec();
    kovtest::write_file(path, spec);
    const std::string before = kovtest::read_file(path);

    kov_t kov;
    kov_init(&kov);
    kov_file_t *f = kov_open(path.c_str(), &kov, KOV_READWRITE);
    ASSERT_NE(f, nullptr) << kov_get_error();
    ASSERT_EQ(kov_lock(f), 0);
    std::vector<pid_t> kids;
    const auto started = std::chrono::steady_clock::now();
    for (int w = 0; w < 4; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(run_writer(path, spec.last_update + 300, w));
        kids.push_back(pid);
    }
    for (pid_t pid : kids)
        EXPECT_EQ(wait_exit_code(pid), LOCK_REFUSED);
    /* refused at once, not after waiting for the lock */
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    kov_close(f);
    kov_free(&kov);
    EXPECT_EQ(kovtest::read_file(path), before);
}

/* What a reader child counts and reports in shared memory. */
struct ReaderBoard {
    std::atomic<bool> writer_done{false};
    std::atomic<int> passes[3];
    std::atomic<int> failures{0};
    std::atomic<int> updates{0}; /* update strings the writer applied */
    char failure[3][256];
};

/* One reader pass; an empty result when every reader succeeded and the
 * header passed its checks, else what went wrong. */
std::string read_once(const std::string &path, const std::string &dump, unsigned long n,
                      unsigned long m) {
    kov_t kov;
    kov_init(&kov);
    kov_file_t *f = kov_open(path.c_str(), &kov, KOV_READONLY);
    if (f == nullptr) {
        kov_free(&kov);
        return std::string("open: ") + kov_get_error();
    }
    std::string bad;
    if (std::strcmp(kov.stat_head->cookie, "KOV") != 0 || kov.stat_head->ds_count != n ||
        kov.stat_head->rra_count != m || kov.stat_head->step != STEP)
        bad = "header changed under a reader";
    for (unsigned long a = 0; a < m && bad.empty(); a++)
        if (kov.rra_ptr[a].cur_row >= kov.rra_def[a].rows) bad = "row pointer out of range";
    kov_close(f);
    kov_free(&kov);
    if (!bad.empty()) return bad;

    kov_info_t *info = kov_info_r(path.c_str());
    if (info == nullptr) return std::string("info: ") + kov_get_error();
    kov_info_free(info);

    /* the rows around the last update, which the writer is changing */
    const time_t last_seen = kov_last_r(path.c_str());
    if (last_seen < 0) return std::string("last: ") + kov_get_error();
    const std::string s = std::to_string(last_seen - 7 * 300), e = std::to_string(last_seen);
    const char *argv[] = {"fetch", path.c_str(), "AVERAGE", "-s", s.c_str(), "-e", e.c_str()};
    time_t start, end;
    unsigned long step, ds_cnt;
    char **names;
    double *data;
    if (kov_fetch(7, const_cast<char **>(argv), &start, &end, &step, &ds_cnt, &names, &data) != 0)
        return std::string("fetch: ") + kov_get_error();
    for (unsigned long i = 0; i < ds_cnt; i++)
        kov_freemem(names[i]);
    kov_freemem(names);
    kov_freemem(data);

    time_t last;
    char **last_ds;
    if (kov_lastupdate_r(path.c_str(), &last, &ds_cnt, &names, &last_ds) != 0)
        return std::string("lastupdate: ") + kov_get_error();
    for (unsigned long i = 0; i < ds_cnt; i++) {
        kov_freemem(names[i]);
        kov_freemem(last_ds[i]);
    }
    kov_freemem(names);
    kov_freemem(last_ds);

    if (kov_dump_r(path.c_str(), dump.c_str()) != 0) return std::string("dump: ") + kov_get_error();
    return "";
}

TEST(Concurrency, ReadersDuringUpdatesNeverFailAndNeverSeeABrokenHeader) {
    kovtest::TempDir dir;
    const std::string path = dir.path("live.kov");
    kovtest::FileSpec spec;
    spec.step = STEP;
    spec.last_update = T0;
    spec.ds = {{"a", "GAUGE", 600}, {"b", "COUNTER", 600}, {"c", "DERIVE", 600}};
    /* small archives, so that the rings wrap many times during the run */
    spec.rra = {{"AVERAGE", 7, 1}, {"MAX", 5, 3}, {"LAST", 3, 2}};
    kovtest::write_file(path, spec);
    const unsigned long n = spec.ds.size(), m = spec.rra.size();

    ReaderBoard *board = shared_block<ReaderBoard>();
    ASSERT_NE(board, nullptr);
    constexpr int READERS = 3;
    std::vector<pid_t> readers;
    for (int r = 0; r < READERS; r++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string dump = dir.path("dump" + std::to_string(r) + ".xml");
            /* at least one pass after the writer has ended, too */
            for (bool last = false; !last;) {
                last = board->writer_done.load();
                const std::string err = read_once(path, dump, n, m);
                if (!err.empty()) {
                    if (board->failures++ == 0 || board->failure[r][0] == '\0')
                        snprintf(board->failure[r], sizeof board->failure[r], "%s", err.c_str());
                    _exit(1);
                }
                board->passes[r]++;
            }
            _exit(0);
        }
        readers.push_back(pid);
    }

    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        /* updates for about a second, a few steps apart each */
        const auto stop = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        time_t t = T0;
        for (int i = 0; std::chrono::steady_clock::now() < stop; i++) {
            t += 150 + (i % 4) * 100;
            const std::string arg = std::to_string(t) + ":" + std::to_string(i % 50) + ":" +
                                    std::to_string(i * 7) + ":" + std::to_string(i % 9);
            const char *argv[] = {arg.c_str()};
            if (kov_update_r(path.c_str(), nullptr, 1, argv) != 0) {
                fprintf(stderr, "writer: %s\n", kov_get_error());
                _exit(1);
            }
            board->updates++;
        }
        _exit(0);
    }
    EXPECT_EQ(wait_exit_code(writer), 0);
    board->writer_done = true;
    for (int r = 0; r < READERS; r++) {
        EXPECT_EQ(wait_exit_code(readers[r]), 0) << "reader " << r << ": " << board->failure[r];
        EXPECT_GT(board->passes[r].load(), 1) << "reader " << r;
    }
    EXPECT_GT(board->updates.load(), 100);
    RecordProperty("updates", board->updates.load());
    RecordProperty("reader_passes",
                   board->passes[0].load() + board->passes[1].load() + board->passes[2].load());
    munmap(board, sizeof *board);
}

/* A writer killed at any moment of an update leaves a file that passes its
 * checks and reports, and leaves no lock behind: the next writer goes on
 * from whatever the killed one had applied. */
TEST(Concurrency, WriterKilledMidUpdateLeavesAUsableFileAndNoLock) {
    kovtest::TempDir dir;
    const std::string path = dir.path("killed.kov");
    kovtest::FileSpec spec;
    spec.step = STEP;
    spec.last_update = T0;
    spec.ds = {{"a", "GAUGE", 600}, {"b", "COUNTER", 600}};
    spec.rra = {{"AVERAGE", 50, 1}, {"MIN", 20, 4}, {"LAST", 10, 12}};
    kovtest::write_file(path, spec);
    const std::string dump = dir.path("d.xml");

    time_t next = T0;
    int killed = 0;
    for (int round = 0; round < 20; round++) {
        /* one long call of many update strings, killed part way through */
        std::vector<std::string> ups;
        for (int i = 0; i < 20000; i++) {
            next += 300;
            ups.push_back(std::to_string(next) + ":" + std::to_string(i % 13) + ":" +
                          std::to_string(i * 3));
        }
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<const char *> args;
            for (const std::string &u : ups)
                args.push_back(u.c_str());
            _exit(kov_update_r(path.c_str(), nullptr, static_cast<int>(args.size()), args.data()) ==
                          0
                      ? 0
                      : 1);
        }
        usleep(static_cast<useconds_t>(500 + (round * 769) % 8000));
        kill(pid, SIGKILL);
        const int code = wait_exit_code(pid);
        ASSERT_TRUE(code == 128 + SIGKILL || code == 0) << "round " << round << ": " << code;
        if (code != 0) killed++;

        EXPECT_EQ(read_once(path, dump, spec.ds.size(), spec.rra.size()), "") << "round " << round;
        next += 300;
        const std::string arg = std::to_string(next) + ":1:1";
        const char *argv[] = {arg.c_str()};
        ASSERT_EQ(kov_update_r(path.c_str(), nullptr, 1, argv), 0)
            << "round " << round << ": " << kov_get_error();
        EXPECT_EQ(kov_last_r(path.c_str()), next);
    }
    /* the kills must have hit running updates, not finished ones */
    EXPECT_GT(killed, 10);
}

/* Feeds one reading per call, value k at time T0 + k * STEP, going on from
 * what the file holds up to k = total; the exit code of a child doing it. */
int feed_from_last(const std::string &path, long total) {
    for (long k = (kov_last_r(path.c_str()) - T0) / static_cast<long>(STEP) + 1; k <= total; k++) {
        const std::string u =
            std::to_string(T0 + k * static_cast<long>(STEP)) + ":" + std::to_string(k);
        const char *args[] = {u.c_str()};
        if (kov_update_r(path.c_str(), nullptr, 1, args) != 0) return 1;
    }
    return 0;
}

/* A writer killed during an update and the same reading sent again, as a
 * daemon's journal replay sends it, count that reading once: the file's
 * running state is written back whole at the end of an update, so a kill
 * leaves it as it was before the update, never half-applied (a reading
 * added to its primary point while the last-update time still named the
 * old one was counted twice on the repeat). */
TEST(Concurrency, KilledUpdateRepeatedCountsItsReadingOnce) {
    kovtest::TempDir dir;
    const std::string path = dir.path("replayed.kov");
    kovtest::FileSpec spec;
    spec.step = STEP;
    spec.last_update = T0;
    spec.ds = {{"a", "GAUGE", 600}};
    spec.rra = {{"AVERAGE", 4000, 1}};
    kovtest::write_file(path, spec);

    const long total = 3000;
    for (int round = 0; round < 40; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(feed_from_last(path, total));
        usleep(static_cast<useconds_t>(200 + (round * 397) % 3000));
        kill(pid, SIGKILL);
        const int code = wait_exit_code(pid);
        ASSERT_TRUE(code == 128 + SIGKILL || code == 0) << "round " << round << ": " << code;
    }
    /* finish the readings without a kill */
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(feed_from_last(path, total));
    ASSERT_EQ(wait_exit_code(pid), 0);
    std::vector<double> expected;
    for (long k = 1; k <= total; k++)
        expected.push_back(static_cast<double>(k));
    EXPECT_EQ(fetch_rows(path, T0, T0 + total * static_cast<time_t>(STEP)), expected);
}

} // namespace
