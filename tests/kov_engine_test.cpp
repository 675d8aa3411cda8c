/*
 * The engine entry points used by kov's own programs: what became of the
 * update strings (done, refused at which string, failed and why), on a
 * descriptor the caller keeps and on a file name.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "argv.h"
#include "fixture.h"
#include "kov.h"
#include "kov_engine.h"
#include "kov_update_util.h"
#include "test_dir.h"

using kovtest::DsSpec;
using kovtest::FileSpec;
using kovtest::RraSpec;

namespace {

// A multiple of 300, so that T0 + 300 and T0 + 600 fall exactly on row boundaries, while
// 1000000300 lies 100 seconds into a step.
constexpr time_t T0 = 1000000200;

/* One COUNTER source c and one GAUGE source g, last update T0. */
FileSpec two_spec() {
    FileSpec spec;
    spec.last_update = T0;
    spec.ds = {DsSpec{"c", "COUNTER"}, DsSpec{"g"}};
    spec.rra = {RraSpec{"AVERAGE", 5, 1}};
    return spec;
}

// The outcome of one update with its own copy of the error text, which stays readable after the
// library's error has been cleared.
struct Call {
    int rc;
    kov_update_outcome_t out;
    std::string message;
};

Call update_fd(int fd, const char *tmplt, const std::vector<const char *> &args) {
    Call c{};
    // The count and the errno start at -1, so a test that expects 0 passes only if the engine
    // really wrote them.
    c.out = {KOV_UPDATE_DONE, -1, -1};
    // The descriptor decides which file is updated; the tests open a.kov, and the name given here
    // is not its path.
    c.rc = kov_update_fd(fd, "db.kov", tmplt, static_cast<int>(args.size()),
                         const_cast<const char **>(args.data()), &c.out);
    // The text has to be copied before it is cleared, and it is cleared so that no call sees the
    // error of the one before.
    c.message = kov_get_error();
    kov_clear_error();
    return c;
}

/* What kov_fetch returns, freed with the record. */
struct Fetched {
    // The null pointers and zero counts let the destructor run on a record that no fetch has
    // filled.
    time_t start = 0, end = 0;
    unsigned long step = 0, count = 0;
    char **names = nullptr;
    double *data = nullptr;
    Fetched() = default;
    // A copy would hold the same arrays and free them a second time.
    Fetched(const Fetched &) = delete;
    Fetched &operator=(const Fetched &) = delete;
    ~Fetched() {
        // Each name is an allocation of its own and must go before the array that points to it.
        for (unsigned long d = 0; names != nullptr && d < count; d++)
            kov_freemem(names[d]);
        kov_freemem(names);
        kov_freemem(data);
    }
};

/* kov_fetch of AVERAGE rows of path for [start, end]. */
int fetch(const std::string &path, time_t start, time_t end, Fetched *f) {
    // The record must be a fresh one: kov_fetch overwrites its pointers, and arrays from an
    // earlier fetch would be lost unfreed.
    kovtest::Argv args(
        {"fetch", path, "AVERAGE", "-s", std::to_string(start), "-e", std::to_string(end)});
    return kov_fetch(args.argc(), args.argv(), &f->start, &f->end, &f->step, &f->count, &f->names,
                     &f->data);
}

bool fd_open(int fd) {
    // F_GETFD changes nothing and fails with EBADF on a closed descriptor, which makes it a plain
    // test for being open.
    return fcntl(fd, F_GETFD) != -1;
}

} // namespace

TEST(EngineUpdate, DoneAppliesEveryStringKeepsTheDescriptorAndReleasesTheLock) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, two_spec());
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The strings lie 100 and 400 seconds after T0; the state read back through the path must show
    // the later one.
    const Call c = update_fd(fd, nullptr, {"1000000300:10:1", "1000000600:20:2"});
    EXPECT_EQ(c.rc, 0) << c.message;
    EXPECT_EQ(c.out.status, KOV_UPDATE_DONE);
    EXPECT_EQ(c.out.applied, 2);
    EXPECT_EQ(c.out.sys_errno, 0);
    EXPECT_TRUE(fd_open(fd));
    EXPECT_EQ(kovtest::read_state(path).last_update, 1000000600);

    /* The lock is gone: a writer on another descriptor gets it, and the
     * same descriptor can be used again. */
    const char *next[] = {"1000000900:30:3"};
    kov_update_outcome_t out{};
    // applied counts the strings of this call alone: 1, not 3.
    EXPECT_EQ(kov_update_r_outcome(path.c_str(), nullptr, 1, next, &out), 0) << kov_get_error();
    EXPECT_EQ(out.status, KOV_UPDATE_DONE);
    EXPECT_EQ(out.applied, 1);
    // The other writer has meanwhile moved the last update to 1000000900, so the old descriptor
    // must work from what the file holds now, and its time has to be later than that.
    EXPECT_EQ(update_fd(fd, nullptr, {"1000001200:40:4"}).out.status, KOV_UPDATE_DONE);
    EXPECT_EQ(kovtest::read_state(path).last_update, 1000001200);
    close(fd);
}

TEST(EngineUpdate, RefusedNamesTheStringAndKeepsTheOnesBefore) {
    struct Case {
        const char *tmplt;
        const char *bad; /* follows one good string */
        // How many strings took effect before the refusal: 1 where the second string is at fault,
        // 0 for the unknown name in the template, which is refused before the good first string is
        // applied.
        int applied;
        const char *message;
    } cases[] = {
        {nullptr, "1000000300:11:1", 1, "illegal attempt to update using time 1000000300"},
        {nullptr, "nonsense", 1, "expected timestamp not found"},
        {nullptr, "1000000600:11", 1, "expected 2 data source readings (got 1)"},
        {nullptr, "1000000600:11:1:7", 1, "found extra data on update argument"},
        {nullptr, "1000000600:1.5:1", 1, "not a simple unsigned integer: '1.5'"},
        {nullptr, "1000000600:11:x", 1, "conversion of 'x' to float not complete"},
        {nullptr, "bogus@11:1", 1, "ds time: bogus"},
        {"g:nope", "1000000600:1:1", 0, "unknown DS name 'nope'"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.bad);
        kovtest::TempDir dir;
        // Each case gets a new file at T0, since the good string would be refused on a file that
        // already stands at 1000000300.
        const std::string path = dir.path("a.kov");
        kovtest::write_file(path, two_spec());
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The third string is valid, but nothing behind a refused string may be applied: the last
        // update has to stay at 1000000300, or at T0 if the template was refused, and not reach
        // 1000000900.
        const Call c = update_fd(fd, k.tmplt, {"1000000300:10:1", k.bad, "1000000900:12:1"});
        EXPECT_EQ(c.rc, -1);
        EXPECT_EQ(c.out.status, KOV_UPDATE_REFUSED);
        EXPECT_EQ(c.out.applied, k.applied);
        EXPECT_EQ(c.out.sys_errno, 0);
        EXPECT_NE(c.message.find(k.message), std::string::npos) << c.message;
        EXPECT_TRUE(fd_open(fd));
        EXPECT_EQ(kovtest::read_state(path).last_update, k.applied == 1 ? 1000000300 : T0);

        /* The caller skips the refused string and goes on. */
        const Call rest = update_fd(fd, nullptr, {"1000000900:12:1"});
        EXPECT_EQ(rest.out.status, KOV_UPDATE_DONE) << rest.message;
        close(fd);
    }
}

TEST(EngineUpdate, FailedForTheEnvironmentWithItsErrno) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, two_spec());

    /* Another descriptor holds the write lock: a failure at once. */
    const int holder = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // The braces zero the whole struct. A start and length of 0 cover the entire file, and a lock
    // of this kind requires l_pid to be 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // An open file description lock belongs to the opened file and not to the process, so it
    // conflicts with another descriptor in the same process. An ordinary fcntl lock would not stop
    // the update below.
    ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &lock), 0);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Call c = update_fd(fd, nullptr, {"1000000300:10:1"});
    EXPECT_EQ(c.rc, -1);
    EXPECT_EQ(c.out.status, KOV_UPDATE_FAILED);
    EXPECT_EQ(c.out.applied, 0);
    // POSIX allows the two names to have different values, so either is accepted.
    EXPECT_TRUE(c.out.sys_errno == EWOULDBLOCK || c.out.sys_errno == EAGAIN) << c.out.sys_errno;
    EXPECT_EQ(c.message, "could not lock KOV");
    EXPECT_TRUE(fd_open(fd));
    // Closing the only descriptor of the holder drops its lock. The same string then succeeds,
    // which also shows that the failed call wrote nothing: a time already applied would be
    // refused.
    close(holder);
    EXPECT_EQ(update_fd(fd, nullptr, {"1000000300:10:1"}).out.status, KOV_UPDATE_DONE);

    /* A descriptor opened for reading only cannot be written. */
    const int ro = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The time is later than the last update, so only the descriptor can be the cause. Which errno
    // comes back is left open; it must just not be 0.
    c = update_fd(ro, nullptr, {"1000000600:10:1"});
    EXPECT_EQ(c.out.status, KOV_UPDATE_FAILED);
    EXPECT_NE(c.out.sys_errno, 0);
    EXPECT_TRUE(fd_open(ro));
    close(ro);
    close(fd);

    /* A damaged header fails without an errno. */
    FileSpec damaged = two_spec();
    damaged.step = 0;
    kovtest::write_file(path, damaged);
    const char *one[] = {"1000000300:10:1"};
    kov_update_outcome_t out{};
    EXPECT_EQ(kov_update_r_outcome(path.c_str(), nullptr, 1, one, &out), -1);
    EXPECT_EQ(out.status, KOV_UPDATE_FAILED);
    EXPECT_EQ(out.sys_errno, 0);
    EXPECT_NE(std::string(kov_get_error()).find("is damaged: its step is 0"), std::string::npos);

    /* A file that cannot be opened. */
    EXPECT_EQ(kov_update_r_outcome(dir.path("missing.kov").c_str(), nullptr, 1, one, &out), -1);
    EXPECT_EQ(out.status, KOV_UPDATE_FAILED);
    EXPECT_EQ(out.sys_errno, ENOENT);
    EXPECT_EQ(std::string(kov_get_error()),
              "opening '" + dir.path("missing.kov") + "': No such file or directory");
    kov_clear_error();
}

TEST(UpdateIo, AHeaderBeyondOnePageIsReadWholeByUpdateAndFetch) {
    /* 40 data sources: the header spans several pages. */
    FileSpec spec;
    spec.last_update = T0;
    for (int d = 0; d < 40; d++)
        spec.ds.push_back(DsSpec{"d" + std::to_string(d)});
    spec.rra = {RraSpec{"AVERAGE", 4, 1}};
    kovtest::TempDir dir;
    const std::string path = dir.path("wide.kov");
    kovtest::write_file(path, spec);
    // Both times lie on row boundaries, so each string completes exactly one row that holds its
    // own readings: 0 to 39 in the first, 100 to 139 in the second.
    std::string first = std::to_string(T0 + 300), second = std::to_string(T0 + 600);
    for (int d = 0; d < 40; d++) {
        first += ":" + std::to_string(d);
        second += ":" + std::to_string(100 + d);
    }
    std::string err;
    ASSERT_EQ(kovtest::update(path, {first, second}, &err), 0) << err;
    const kovtest::State st = kovtest::read_state(path);
    EXPECT_EQ(st.last_update, T0 + 600);
    // The ring starts at row 0 and moves on by one for each completed row.
    EXPECT_EQ(st.cur_row[0], 2u);
    for (int d = 0; d < 40; d++) {
        // The rows are one flat array in physical order with 40 values each, so row 1 starts at
        // index 40 and row 2 at 80.
        EXPECT_EQ(st.rows[0][40 + d], d);
        EXPECT_EQ(st.rows[0][80 + d], 100 + d);
    }

    Fetched f;
    ASSERT_EQ(fetch(path, T0, T0 + 600, &f), 0) << kov_get_error();
    ASSERT_EQ(f.count, 40u);
    EXPECT_EQ(f.end - f.start, 600);
    EXPECT_STREQ(f.names[39], "d39");
    for (int d = 0; d < 40; d++) {
        // The first row fetched is the one that ends at T0 + 300; the start itself has no row.
        EXPECT_EQ(f.data[d], d);
        EXPECT_EQ(f.data[40 + d], 100 + d);
    }
}

TEST(UpdateDamaged, IntervalsBeyondAnyTimeAreRefusedAndChangeNothing) {
    // All 64 bits set, printed in the messages as 18446744073709551615.
    const unsigned long max = ~0UL;
    struct Case {
        unsigned long step, pdp_per_row;
        const char *message;
    } cases[] = {
        {max, 1, "is damaged: its step of 18446744073709551615 seconds is beyond any time"},
        {1UL << 63, 1, "is damaged: its step of 9223372036854775808 seconds is beyond any time"},
        {300, max, "is damaged: archive 0 has rows of 18446744073709551615 steps of 300 seconds"},
        /* the product wraps to 0 in 64 bits */
        {1UL << 32, 1UL << 32, "is damaged: archive 0 has rows of 4294967296 steps of 4294967296"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        FileSpec spec = two_spec();
        spec.step = k.step;
        spec.rra[0].pdp_per_row = k.pdp_per_row;
        kovtest::TempDir dir;
        const std::string path = dir.path("a.kov");
        kovtest::write_file(path, spec);
        // The whole file is compared byte for byte afterwards, so a refused update may not touch
        // even the header.
        const std::string before = kovtest::read_file(path);
        const char *arg[] = {"1000000300:10:1"};
        kov_update_outcome_t out{};
        EXPECT_EQ(kov_update_r_outcome(path.c_str(), nullptr, 1, arg, &out), -1);
        EXPECT_EQ(out.status, KOV_UPDATE_FAILED);
        EXPECT_EQ(out.sys_errno, 0);
        EXPECT_NE(std::string(kov_get_error()).find(k.message), std::string::npos)
            << kov_get_error();
        kov_clear_error();
        EXPECT_EQ(kovtest::read_file(path), before);

        /* Fetch reckons with such intervals without overflow: one row
         * interval as long as time_t allows, holding nothing known. */
        Fetched f;
        ASSERT_EQ(fetch(path, 1000000000, 1000000200, &f), 0) << kov_get_error();
        EXPECT_EQ(f.step, static_cast<unsigned long>(LLONG_MAX));
        ASSERT_EQ(f.count, 2u);
        // The number of rows is the range divided by the step; here one row of two sources leaves
        // two values to look at.
        for (unsigned long i = 0; i < (f.end - f.start) / f.step * f.count; i++)
            EXPECT_TRUE(std::isnan(f.data[i]));
    }
}

TEST(UpdateDamaged, LastUpdateAtTheEndsOfTimeGivesUnknownRows) {
    /* The reckoning from such a time to now is far beyond the heartbeat:
     * every row of the ring becomes unknown and the update goes on. */
    struct Case {
        time_t last_update;
        long usec;
    } cases[] = {{LLONG_MIN, 0}, {LLONG_MIN + 1, 999999}, {T0, LONG_MIN}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.last_update);
        FileSpec spec = two_spec();
        spec.last_update = k.last_update;
        spec.last_update_usec = k.usec;
        // Five rows of two sources, all known, so that a row the update makes unknown stands out
        // from one it leaves alone.
        spec.values.assign(10, 5.0);
        kovtest::TempDir dir;
        const std::string path = dir.path("a.kov");
        kovtest::write_file(path, spec);
        // The wanted range lies far from any stored row, so the known 5.0 must not show up in it.
        if (k.last_update != T0) { /* its rows lie at the beginning of time */
            Fetched f;
            ASSERT_EQ(fetch(path, 1000000000, 1000000300, &f), 0) << kov_get_error();
            EXPECT_EQ(f.step, 300u);
            for (unsigned long v = 0; v < (f.end - f.start) / f.step * f.count; v++)
                EXPECT_TRUE(std::isnan(f.data[v]));
        }
        std::string err;
        // The time is T0 + 300, a row boundary. In the third case only the microseconds are out of
        // range, and just one row is due.
        ASSERT_EQ(kovtest::update(path, {"1000000500:10:1"}, &err), 0) << err;
        const kovtest::State st = kovtest::read_state(path);
        EXPECT_EQ(st.last_update, 1000000500);
        std::vector<double> want(10, NAN);
        if (k.last_update == T0) { /* one step: only row 1 is written */
            want.assign(10, 5.0);
            // Physical row 1 follows the current row 0, and with two sources per row it takes up
            // the values 2 and 3.
            want[2] = want[3] = NAN;
        }
        kovtest::expect_rows(st.rows[0], want, "rows");
    }
}
