/*
 * load_test.cpp: kovcached under load and faults.  The real program runs
 * on a private Unix socket in a temporary directory, with a journal and a
 * base directory, while many client threads (each with its own
 * connection) send UPDATE lines and BATCH blocks for many small database
 * files.  Every reading carries a value derived from its file and its
 * sequence number, so the files can be read back afterwards and each
 * reading the daemon acknowledged can be found in its own row.
 *
 * - Load: everything acknowledged is written, counted exactly, and the
 *   daemon hands back a good part of the memory the load took.
 * - Faults: the daemon is killed with SIGKILL at seeded random moments and
 *   restarted on its journal; no acknowledged reading may go missing.
 * - Bad clients: clients that hang up mid-line, send overlong lines or
 *   never read their answers do not hold up a well-behaved one.
 *
 * KOV_LOAD_SCALE (a positive number, default 1) multiplies the number of
 * files and readings of the load and fault tests: 1 means 10,000 files,
 * 200 clients and 1,000,000 readings for the load test.  KOV_LOAD_SEED
 * changes the seed of the kill moments and of the clients' choices.
 * Each test prints its figures (sent, acknowledged, stored, lost).
 */
#include "daemon_harness.h"

#include "kov.h"
#include "test_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr time_t START = 1000000000;

double load_scale() {
    const char *s = getenv("KOV_LOAD_SCALE");
    double v = s != nullptr ? atof(s) : 1.0;
    return v > 0 ? v : 1.0;
}

unsigned load_seed() {
    const char *s = getenv("KOV_LOAD_SEED");
    return s != nullptr ? static_cast<unsigned>(strtoul(s, nullptr, 10)) : 20240601u;
}

/* ---- the daemon process ------------------------------------------------ */

using kovtest::Daemon;

/* ---- a protocol connection -------------------------------------------- */

class Conn {
  public:
    Conn() = default;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    ~Conn() { close_now(); }
    bool connect_once(const std::string &path) {
        close_now();
        fd_ = kovtest::connect_unix_once(path);
        return fd_ >= 0;
    }
    bool connect_retry(const std::string &path, std::chrono::milliseconds limit) {
        auto until = Clock::now() + limit;
        do {
            if (connect_once(path)) return true;
            std::this_thread::sleep_for(10ms);
        } while (Clock::now() < until);
        return false;
    }
    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        buf_.clear();
    }
    bool send_all(const std::string &bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    /* One line without its newline; nothing at the end of input, on an
     * error or after the time limit. */
    std::optional<std::string> line(std::chrono::milliseconds limit = 20s) {
        auto until = Clock::now() + limit;
        for (;;) {
            size_t nl = buf_.find('\n', scanned_);
            if (nl != std::string::npos) {
                std::string out = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                scanned_ = 0;
                return out;
            }
            scanned_ = buf_.size();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r != 1) return std::nullopt;
            char chunk[16384];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    /* The status line and the lines it announces; nothing on failure. */
    std::optional<std::vector<std::string>> response(std::chrono::milliseconds limit = 20s) {
        std::vector<std::string> out;
        auto status = line(limit);
        if (!status) return std::nullopt;
        out.push_back(*status);
        int n = atoi(status->c_str());
        for (int i = 0; i < n; ++i) {
            auto l = line(limit);
            if (!l) return std::nullopt;
            out.push_back(*l);
        }
        return out;
    }
    /* True when the daemon closed the connection within the limit. */
    bool closed_by_peer(std::chrono::milliseconds limit = 5s) {
        auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            pollfd p{fd_, POLLIN, 100};
            if (poll(&p, 1, 100) != 1) continue;
            char c[4096];
            ssize_t n = read(fd_, c, sizeof c);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        }
        return false;
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::string buf_;
    size_t scanned_ = 0;
};

/* A STATS counter, or -1 when the daemon does not answer. */
long long stat_counter(Conn &c, const std::string &name) {
    if (!c.send_all("STATS\n")) return -1;
    auto r = c.response();
    if (!r) return -1;
    for (const std::string &l : *r)
        if (l.rfind(name + ": ", 0) == 0) return atoll(l.c_str() + name.size() + 2);
    return -1;
}

/* ---- readings and files ------------------------------------------------ */

/* Reading k (1-based) of file f: time START + k, a value naming both. */
double reading_value(size_t f, int k) {
    return static_cast<double>(f) * 100000.0 + k;
}
std::string reading_text(size_t f, int k) {
    return std::to_string(START + k) + ":" + std::to_string(f * 100000 + static_cast<size_t>(k));
}
std::string file_name(size_t f) {
    return "f" + std::to_string(f) + ".kov";
}

/* What a client learnt about the readings of one file: acked[k] is set
 * once the daemon acknowledged reading k. */
struct FileLedger {
    int next = 1; /* the next reading to send */
    std::vector<uint8_t> acked;
};

/* The outcome of reading the files back. */
struct Tally {
    long long sent = 0, acked = 0, stored = 0, lost = 0, wrong = 0;
    std::string first_problem;
};

/* Reads file f back and compares every row with the ledger: an
 * acknowledged reading must stand in its own row; any other row holds the
 * file's own reading, the next stored one (a GAUGE fills a gap with the
 * value that ends it), or nothing after the file's last update. */
void check_file(const std::string &path, size_t f, int n, const FileLedger &led, Tally &t) {
    std::string s = std::to_string(START), e = std::to_string(START + n);
    const char *argv[] = {"fetch", path.c_str(), "AVERAGE", "-s", s.c_str(), "-e", e.c_str()};
    time_t start, end;
    unsigned long step, ds_cnt;
    char **names = nullptr;
    double *data = nullptr;
    if (kov_fetch(7, const_cast<char **>(argv), &start, &end, &step, &ds_cnt, &names, &data) != 0) {
        if (t.first_problem.empty()) t.first_problem = path + ": " + kov_get_error();
        kov_clear_error();
        t.lost += std::count(led.acked.begin(), led.acked.end(), 1);
        return;
    }
    for (unsigned long i = 0; i < ds_cnt; ++i)
        kov_freemem(names[i]);
    kov_freemem(names);
    const long rows = (end - start) / static_cast<long>(step);
    std::vector<double> row(static_cast<size_t>(n) + 2, NAN);
    for (long i = 0; i < rows; ++i) {
        long k = start + (i + 1) * static_cast<long>(step) - START;
        if (k >= 1 && k <= n) row[static_cast<size_t>(k)] = data[i];
    }
    kov_freemem(data);
    for (int k = 1; k <= n; ++k) {
        const bool own = row[k] == reading_value(f, k);
        if (own) ++t.stored;
        if (led.acked[k]) {
            if (!own) {
                ++t.lost;
                if (t.first_problem.empty())
                    t.first_problem = path + ": acknowledged reading " + std::to_string(k) +
                                      " missing, row holds " + std::to_string(row[k]);
            }
        } else if (!own && !std::isnan(row[k]) && row[k] != row[k + 1]) {
            ++t.wrong;
            if (t.first_problem.empty())
                t.first_problem =
                    path + ": row " + std::to_string(k) + " holds " + std::to_string(row[k]);
        }
    }
}

/* Creates n_files files with one GAUGE and one AVERAGE archive of enough
 * rows for n readings each, step 1, last update START.  They are all
 * alike, so one is made and the others are copies of its bytes. */
void create_files(const std::string &base, size_t n_files, int n) {
    std::string rra = "RRA:AVERAGE:0.5:1:" + std::to_string(n + 10);
    const char *defs[] = {"DS:x:GAUGE:600:U:U", rra.c_str()};
    const std::string model = base + "/" + file_name(0);
    ASSERT_EQ(kov_create_r(model.c_str(), 1, START, 2, defs), 0) << kov_get_error();
    const std::string bytes = kovtest::read_file(model);
    ASSERT_FALSE(bytes.empty());
    for (size_t f = 1; f < n_files; ++f) {
        std::string path = base + "/" + file_name(f);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
}

/* ---- a well-behaved client ---------------------------------------------- */

/* One client thread: owns the files [first, first + count) and sends their
 * readings 1..n in random-sized chunks, as UPDATE lines (several in flight
 * at once) or BATCH blocks, recording what was acknowledged.  With
 * `reconnect`, a lost connection is opened again (until `give_up`) and the
 * client goes on with the readings after the ones it sent; without it, the
 * client ends at the first failure and reports it. */
struct Sender {
    std::string sock;
    std::vector<FileLedger> *ledgers;
    size_t first, count;
    int n;
    unsigned seed;
    bool reconnect;
    const std::atomic<bool> *give_up;
    long long sent = 0, refused = 0, reconnects = 0;
    std::string failure;
    int pause_us = 0; /* between two requests */

    /* One planned request: readings [from, to] of one file. */
    struct Piece {
        size_t f;
        int from, to;
    };

    void run() {
        std::mt19937 rng(seed);
        Conn c;
        if (!c.connect_retry(sock, 10s)) {
            failure = "cannot connect";
            return;
        }
        size_t cursor = 0;
        auto pick = [&](std::vector<Piece> &out, size_t how_many) {
            for (size_t tries = 0; out.size() < how_many && tries < count; ++tries) {
                size_t f = first + (cursor++ % count);
                FileLedger &led = (*ledgers)[f];
                if (led.next > n) continue;
                if (std::any_of(out.begin(), out.end(), [f](const Piece &p) { return p.f == f; }))
                    continue;
                int len = 1 + static_cast<int>(rng() % 4);
                Piece p{f, led.next, std::min(n, led.next + len - 1)};
                led.next = p.to + 1;
                out.push_back(p);
            }
        };
        auto line_of = [](const Piece &p) {
            std::string l = "UPDATE " + file_name(p.f);
            for (int k = p.from; k <= p.to; ++k)
                l += " " + reading_text(p.f, k);
            return l + "\n";
        };
        auto ack = [&](const Piece &p, int how_many) {
            for (int k = p.from; k < p.from + how_many && k <= p.to; ++k)
                (*ledgers)[p.f].acked[k] = 1;
        };
        for (;;) {
            std::vector<Piece> pieces;
            const bool batch = rng() % 2 == 0;
            pick(pieces, batch ? 1 + rng() % 40 : 1 + rng() % 8);
            if (pieces.empty()) break;
            std::string out = batch ? "BATCH\n" : "";
            for (const Piece &p : pieces) {
                out += line_of(p);
                sent += p.to - p.from + 1;
            }
            if (batch) out += ".\n";
            bool ok = c.send_all(out);
            if (ok && batch) {
                /* The go-ahead, then one answer listing the failed lines. */
                auto go = c.line();
                auto done = go ? c.response() : std::nullopt;
                ok = done.has_value() && go->rfind("0 Go ahead", 0) == 0;
                if (ok) {
                    std::vector<bool> failed(pieces.size() + 1, false);
                    for (size_t i = 1; i < done->size(); ++i) {
                        size_t num = strtoul((*done)[i].c_str(), nullptr, 10);
                        if (num >= 1 && num <= pieces.size()) failed[num - 1] = true;
                        ++refused;
                        if (failure.empty()) failure = "batch: " + (*done)[i];
                    }
                    for (size_t i = 0; i < pieces.size(); ++i)
                        if (!failed[i]) ack(pieces[i], pieces[i].to - pieces[i].from + 1);
                }
            } else if (ok) {
                for (const Piece &p : pieces) {
                    auto r = c.line();
                    if (!r) {
                        ok = false;
                        break;
                    }
                    int n_acked = 0;
                    if (sscanf(r->c_str(), "0 errors, enqueued %d value(s).", &n_acked) == 1) {
                        ack(p, n_acked);
                    } else {
                        ++refused;
                        if (failure.empty()) failure = "update: " + *r;
                    }
                }
            }
            if (ok) {
                if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
                continue;
            }
            /* The connection is gone: what was not answered stays unacknowledged. */
            if (!reconnect) {
                if (failure.empty()) failure = "connection lost";
                return;
            }
            c.close_now();
            ++reconnects;
            while (!c.connect_once(sock)) {
                if (*give_up) {
                    failure = "daemon did not come back";
                    return;
                }
                std::this_thread::sleep_for(5ms);
            }
        }
        c.send_all("QUIT\n");
    }
};

/* The common set-up: a temporary directory with a base directory, a
 * journal directory, the socket and the pid file. */
class DaemonLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir.dir().c_str(), real), nullptr);
        root = real;
        base = root + "/data";
        jdir = root + "/journal";
        sock = root + "/k.sock";
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(jdir.c_str(), 0755), 0);
    }
    std::vector<std::string> args(std::vector<std::string> extra) const {
        std::vector<std::string> a{"-g", "-l", "unix:" + sock, "-p", root + "/k.pid",
                                   "-j", jdir, "-b",           base};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    /* Starts the daemon and waits until it answers. */
    void start(Daemon &d, const std::vector<std::string> &extra) {
        d.start(args(extra), root + "/log.txt");
        wait_answering(d);
    }
    /* Until the daemon answers a request: its signal handling is set up
     * then, and its journal replayed. */
    void wait_answering(const Daemon &d) {
        Conn probe;
        ASSERT_TRUE(probe.connect_retry(sock, 10s)) << d.log();
        ASSERT_TRUE(probe.send_all("QUEUE\n"));
        ASSERT_TRUE(probe.response().has_value()) << d.log();
    }
    /* The first few writes the daemon logged as failed. */
    std::string failed_write_lines(const Daemon &d, int max) const {
        std::istringstream in(d.log());
        std::string line, out;
        while (max > 0 && std::getline(in, line))
            if (line.find("kov_update_r (") != std::string::npos) {
                out += line + "\n";
                --max;
            }
        return out;
    }
    /* How many writes the daemon logged as failed. */
    long failed_writes(const Daemon &d) const {
        std::string log = d.log();
        long n = 0;
        for (size_t p = 0; (p = log.find("kov_update_r (", p)) != std::string::npos; ++p)
            ++n;
        return n;
    }
    kovtest::TempDir dir;
    std::string root, base, jdir, sock;
};

/* ---- 1: load ------------------------------------------------------------ */

/* Runs n_clients senders over all files until each file has `upto`
 * readings sent; adds to *sent and reports the first client failure. */
std::string send_round(const std::string &sock, std::vector<FileLedger> &ledgers, size_t n_clients,
                       int upto, unsigned seed, bool reconnect, const std::atomic<bool> &give_up,
                       long long *sent, long long *reconnects, int pause_us = 0) {
    std::vector<Sender> senders(n_clients);
    const size_t per = ledgers.size() / n_clients;
    for (size_t i = 0; i < n_clients; ++i)
        senders[i] = Sender{sock,      &ledgers,
                            i * per,   i + 1 == n_clients ? ledgers.size() - i * per : per,
                            upto,      seed + static_cast<unsigned>(i),
                            reconnect, &give_up,
                            0,         0,
                            0,         {},
                            pause_us};
    std::vector<std::thread> threads;
    for (Sender &s : senders)
        threads.emplace_back(&Sender::run, &s);
    for (std::thread &t : threads)
        t.join();
    std::string failure;
    for (const Sender &s : senders) {
        *sent += s.sent;
        if (reconnects != nullptr) *reconnects += s.reconnects;
        if (failure.empty() && !s.failure.empty()) failure = s.failure;
    }
    return failure;
}

long long count_acked(const std::vector<FileLedger> &ledgers) {
    long long n = 0;
    for (const FileLedger &l : ledgers)
        n += std::count(l.acked.begin(), l.acked.end(), 1);
    return n;
}

long elapsed_ms(Clock::time_point a, Clock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

/* Two rounds of readings for every file (1..50, then 51..100): after each
 * round FLUSHALL and wait until the daemon has written every acknowledged
 * reading.  The second round shows that what the daemon keeps after the
 * first one is reused rather than lost. */
TEST_F(DaemonLoad, EveryAcknowledgedReadingIsWrittenAndMemoryComesBack) {
    const double scale = load_scale();
    const size_t n_files = std::max<size_t>(20, static_cast<size_t>(10000 * scale));
    const size_t n_clients = std::min<size_t>(200, n_files / 10);
    const int per_round = 50, rounds = 2, n = per_round * rounds;
    auto t0 = Clock::now();
    create_files(base, n_files, n);
    ASSERT_FALSE(HasFatalFailure());
    printf("load: %zu files created in %ld ms\n", n_files, elapsed_ms(t0, Clock::now()));

    Daemon d;
    /* Short intervals: files are written, and journals rotated, while the
     * readings still arrive. */
    start(d, {"-w", "2", "-f", "4"});
    ASSERT_FALSE(HasFatalFailure());
    const long rss_base = d.rss_kib();
    std::vector<FileLedger> ledgers(n_files);
    for (FileLedger &l : ledgers)
        l.acked.assign(n + 2, 0);
    const std::atomic<bool> give_up{false};
    long long sent = 0;
    std::vector<long> rss_after(rounds), rss_peak(rounds);
    Conn c;
    ASSERT_TRUE(c.connect_retry(sock, 5s));

    for (int round = 0; round < rounds; ++round) {
        auto t_start = Clock::now();
        std::atomic<bool> sending{true};
        std::atomic<long> peak{d.rss_kib()};
        std::thread sampler([&] {
            while (sending) {
                peak = std::max(peak.load(), d.rss_kib());
                std::this_thread::sleep_for(50ms);
            }
        });
        const long long sent_before = sent;
        std::string failure =
            send_round(sock, ledgers, n_clients, (round + 1) * per_round,
                       load_seed() + 1000u * round, false, give_up, &sent, nullptr);
        sending = false;
        sampler.join();
        rss_peak[round] = peak;
        auto t_sent = Clock::now();
        EXPECT_EQ(failure, "");
        const long long acked = count_acked(ledgers);
        EXPECT_EQ(sent, static_cast<long long>(n_files) * per_round * (round + 1));
        ASSERT_EQ(acked, sent);

        ASSERT_TRUE(c.send_all("FLUSHALL\n"));
        auto flushall = c.response();
        ASSERT_TRUE(flushall.has_value());
        EXPECT_EQ((*flushall)[0], "0 Started flush.");
        long long written = 0;
        for (auto until = Clock::now() + 60s; Clock::now() < until;) {
            written = stat_counter(c, "DataSetsWritten");
            if (written >= acked && stat_counter(c, "QueueLength") == 0) break;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(written, acked);
        auto t_written = Clock::now();
        /* A moment for the connection threads to end. */
        std::this_thread::sleep_for(300ms);
        rss_after[round] = d.rss_kib();
        printf("load round %d: %lld readings in %ld ms (%.0f/s) by %zu clients, written out "
               "%ld ms later; VmRSS peak %ld KiB, after %ld KiB\n",
               round + 1, sent - sent_before, elapsed_ms(t_start, t_sent),
               static_cast<double>(sent - sent_before) * 1000.0 /
                   std::max(1L, elapsed_ms(t_start, t_sent)),
               n_clients, elapsed_ms(t_sent, t_written), rss_peak[round], rss_after[round]);
    }
    c.close_now();
    EXPECT_EQ(d.stop(SIGTERM), 0) << d.log().substr(0, 2000);

    Tally t;
    t.sent = sent;
    t.acked = count_acked(ledgers);
    for (size_t f = 0; f < n_files; ++f)
        check_file(base + "/" + file_name(f), f, n, ledgers[f], t);
    EXPECT_EQ(t.lost, 0) << t.first_problem;
    EXPECT_EQ(t.wrong, 0) << t.first_problem;
    EXPECT_EQ(t.stored, t.acked) << t.first_problem;
    EXPECT_EQ(failed_writes(d), 0);
    printf("load: %zu files, %zu clients: sent %lld, acknowledged %lld, stored %lld, lost %lld; "
           "VmRSS baseline %ld KiB\n",
           n_files, n_clients, t.sent, t.acked, t.stored, t.lost, rss_base);

    /* Once written out the cache holds only empty entries, and the daemon
     * hands the memory the readings took back to the system: each round
     * must give back at least a third of what the first one took (the
     * rest is the entries themselves, spread over the allocator's
     * per-thread pools), and the second round must not leave the daemon
     * noticeably bigger than the first. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    /* A sanitizer's allocator holds freed memory back on purpose: the
     * figures say nothing about the daemon's own. */
    return;
#endif
    const long growth = rss_peak[0] - rss_base;
    for (int round = 0; round < rounds; ++round)
        EXPECT_LE(rss_after[round], rss_base + growth * 2 / 3)
            << "round " << round + 1 << ": baseline " << rss_base << " KiB, peak " << rss_peak[0]
            << " KiB, after " << rss_after[round] << " KiB";
    EXPECT_LE(rss_after[1], rss_after[0] + growth / 6 + 4096)
        << "baseline " << rss_base << " KiB, after the rounds " << rss_after[0] << " and "
        << rss_after[1] << " KiB";
    EXPECT_LE(rss_after[0], rss_peak[0]);
}

/* ---- 2: SIGKILL and restart -------------------------------------------- */

/* The daemon is killed at seeded random moments while clients send and
 * files are written (write interval 1 s, journal rotation every 2 s), and
 * restarted on its journal each time.  Every line a client saw
 * acknowledged was in the journal before the answer went out, so after
 * the last restart and a shutdown that writes everything, each
 * acknowledged reading must stand in its row.  A reading that reached the
 * file before a kill but whose write was not yet recorded comes back from
 * the journal and is refused as not newer: that is no loss, and it must
 * not take the newer readings of the same write down with it. */
TEST_F(DaemonLoad, SigkillAndRestartLoseNoAcknowledgedReading) {
    const double scale = load_scale();
    const size_t n_files = std::max<size_t>(20, static_cast<size_t>(1000 * scale));
    const size_t n_clients = std::min<size_t>(20, n_files / 10);
    const int n = 400;
    const int kill_rounds = 10;
    create_files(base, n_files, n);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> opts{"-w", "1", "-f", "2"};

    Daemon d;
    start(d, opts);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<FileLedger> ledgers(n_files);
    for (FileLedger &l : ledgers)
        l.acked.assign(n + 2, 0);
    std::atomic<bool> give_up{false}, clients_done{false};
    long long sent = 0, reconnects = 0;
    std::string failure;
    std::thread clients([&] {
        failure = send_round(sock, ledgers, n_clients, n, load_seed() + 7, true, give_up, &sent,
                             &reconnects, 300);
        clients_done = true;
    });

    std::mt19937 rng(load_seed());
    int kills = 0, kills_under_load = 0;
    for (int r = 0; r < kill_rounds; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 400));
        if (!clients_done) ++kills_under_load;
        d.kill_now();
        ++kills;
        /* Sometimes at once, sometimes a little later. */
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
        d.start(args(opts), root + "/log.txt");
    }
    /* The clients may have finished already: the last daemon is asked to
     * stop only once it has started up, as a signal that comes before it
     * takes signals would end it at once. */
    wait_answering(d);
    /* The clients finish against the last daemon. */
    for (auto until = Clock::now() + 120s; !clients_done && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    give_up = true;
    clients.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(d.stop(SIGUSR1, 60s), 0) << "the last daemon did not end cleanly";

    Tally t;
    t.sent = sent;
    t.acked = count_acked(ledgers);
    for (size_t f = 0; f < n_files; ++f)
        check_file(base + "/" + file_name(f), f, n, ledgers[f], t);
    printf("faults: %zu files, %zu clients, %d SIGKILL rounds (%d under load), %lld "
           "reconnects: sent %lld, acknowledged %lld, stored %lld, lost %lld; %ld writes "
           "refused\n",
           n_files, n_clients, kills, kills_under_load, reconnects, t.sent, t.acked, t.stored,
           t.lost, failed_writes(d));
    EXPECT_EQ(sent, static_cast<long long>(n_files) * n);
    EXPECT_GT(t.acked, 0);
    EXPECT_EQ(t.lost, 0) << t.first_problem << "\n" << failed_write_lines(d, 3);
    EXPECT_EQ(t.wrong, 0) << t.first_problem;
}

/* ---- 3: slow and bad clients ------------------------------------------- */

/* Opens a connection that sends HELP requests and never reads the
 * answers, until the daemon no longer takes its requests: its answers
 * fill the socket, and the daemon's writer for it is stuck. */
bool open_unread_connection(const std::string &sock, Conn &c) {
    if (!c.connect_retry(sock, 5s)) return false;
    fcntl(c.fd(), F_SETFL, fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
    std::string burst;
    for (int i = 0; i < 64; ++i)
        burst += "HELP\n";
    auto until = Clock::now() + 10s;
    auto blocked_since = Clock::now();
    while (Clock::now() < until) {
        ssize_t n = send(c.fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
        if (n > 0) {
            blocked_since = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        /* Nothing taken for a while: both directions are full. */
        if (Clock::now() - blocked_since > 300ms) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

/* While clients hang up in the middle of lines and batches, send lines
 * longer than a request may be, or never read what they asked for, a
 * well-behaved client's UPDATE is answered promptly each time, a new
 * connection is served, and its readings are written. */
TEST_F(DaemonLoad, MisbehavingClientsDoNotStallOthers) {
    const int n = 150;
    create_files(base, 2, n);
    ASSERT_FALSE(HasFatalFailure());
    Daemon d;
    start(d, {"-w", "3600", "-f", "7200"});
    ASSERT_FALSE(HasFatalFailure());

    std::vector<Conn> unread(4);
    for (Conn &c : unread)
        ASSERT_TRUE(open_unread_connection(sock, c));

    std::atomic<bool> stop{false};
    std::atomic<long> hangups{0}, overlong{0}, overlong_kept{0};
    std::vector<std::thread> bad;
    for (int i = 0; i < 3; ++i)
        bad.emplace_back([&, i] {
            const char *partial[] = {"UPDATE f1.kov 1000000", "BATCH\nUPDATE f1.kov 10000",
                                     "STATS\nHEL"};
            for (unsigned j = 0; !stop; ++j) {
                Conn c;
                if (!c.connect_once(sock)) continue;
                c.send_all(partial[(i + j) % 3]);
                ++hangups;
            }
        });
    for (int i = 0; i < 2; ++i)
        bad.emplace_back([&] {
            const std::string junk(9000, 'x');
            while (!stop) {
                Conn c;
                if (!c.connect_once(sock)) continue;
                c.send_all(junk);
                if (c.closed_by_peer(3s))
                    ++overlong;
                else
                    ++overlong_kept;
            }
        });

    FileLedger led;
    led.acked.assign(n + 2, 0);
    Conn good;
    ASSERT_TRUE(good.connect_retry(sock, 5s));
    auto worst = Clock::duration::zero();
    for (int k = 1; k <= n; ++k) {
        auto t = Clock::now();
        ASSERT_TRUE(good.send_all("UPDATE " + file_name(0) + " " + reading_text(0, k) + "\n"));
        auto r = good.line(5s);
        ASSERT_TRUE(r.has_value()) << "no answer to reading " << k;
        EXPECT_EQ(*r, "0 errors, enqueued 1 value(s).");
        led.acked[k] = 1;
        worst = std::max(worst, Clock::now() - t);
        if (k % 30 == 0) {
            Conn fresh;
            auto t2 = Clock::now();
            ASSERT_TRUE(fresh.connect_retry(sock, 2s));
            EXPECT_GE(stat_counter(fresh, "UpdatesReceived"), k);
            worst = std::max(worst, Clock::now() - t2);
        }
        std::this_thread::sleep_for(5ms);
    }
    stop = true;
    for (std::thread &t : bad)
        t.join();
    printf("bad clients: %ld hang-ups mid-line, %ld overlong lines (%ld not closed), %zu "
           "never-reading connections; slowest answer to the good client %ld ms\n",
           hangups.load(), overlong.load(), overlong_kept.load(), unread.size(),
           static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()));
    /* A client held up behind a misbehaving one waits until that one gives
     * up, which takes far longer; the bound only has to separate the two on
     * a loaded two-core machine under the sanitizers. */
    EXPECT_LT(worst, 3s);
    EXPECT_GT(hangups, 0);
    EXPECT_GT(overlong, 0);
    EXPECT_EQ(overlong_kept, 0);

    ASSERT_TRUE(good.send_all("FLUSH " + file_name(0) + "\n"));
    auto flushed = good.line(10s);
    ASSERT_TRUE(flushed.has_value());
    EXPECT_EQ(*flushed, "0 Successfully flushed " + base + "/" + file_name(0) + ".");
    Tally t;
    check_file(base + "/" + file_name(0), 0, n, led, t);
    EXPECT_EQ(t.stored, n) << t.first_problem;
    EXPECT_EQ(t.lost, 0) << t.first_problem;
}

/* A terminating signal ends the daemon in bounded time even while a
 * client that never reads its answers keeps its connection open. */
TEST_F(DaemonLoad, ShutdownEndsWhileAClientNeverReads) {
    Daemon d;
    start(d, {});
    ASSERT_FALSE(HasFatalFailure());
    Conn unread;
    ASSERT_TRUE(open_unread_connection(sock, unread));
    auto t = Clock::now();
    const int status = d.stop(SIGTERM, 5s);
    EXPECT_EQ(status, 0) << "still running 5 s after SIGTERM";
    printf("shutdown with a never-reading client: %ld ms\n", elapsed_ms(t, Clock::now()));
    if (d.running()) {
        /* Whether it was that client's connection that held it. */
        unread.close_now();
        EXPECT_EQ(d.wait_exit(5s), 0) << "still running after the client went away";
    }
}

} // namespace
