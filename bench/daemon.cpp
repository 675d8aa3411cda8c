/*
 * daemon.cpp: what kovcached takes in and writes out.  It starts the real
 * daemon in the foreground on a private Unix socket and a loopback TCP
 * port and sends 1,000 files x 100 readings (one-minute steps):
 *   - over one connection as plain UPDATE lines, and the same lines inside
 *     BATCH, on the Unix socket and on TCP;
 *   - over 8 connections in parallel (125 files each), plain UPDATE lines;
 * and reports readings accepted per second (until the last answer came
 * back), the time from FLUSHALL until every reading is in its file, and the
 * daemon's CPU time per reading (from /proc/<pid>/stat).  The daemon runs
 * with the database directory as its base directory (-b), so that clients
 * name the files relative to it, as the peer below is sent metric names
 * relative to its storage directory.
 *
 * When Debian's carbon-cache is installed, the same workload goes to it in
 * the same run: started in the foreground with its own configuration file
 * and a fresh storage directory under the work directory, listening on
 * loopback only (plaintext protocol), a one-minute schema and no rate
 * limits.  Its readings count as accepted once it has closed the
 * connection after the client's end of input, and as written once every
 * point is in its whisper file.  Its files are created (with whisper's own
 * create, the schema's archive) before the clock starts, as kovcached's
 * are.  The ratios follow.
 *
 * The 8-connection run is made again with one queue thread (write-out
 * with 4 threads against 1) and with the journal on (CPU per reading).
 * Write-out is measured once more with each file written ten times, with 1
 * and with 4 queue threads.
 * Then UPDATE latency (median and 99th percentile of one request at a
 * time) with 1,000 and with 100,000 files in the cache, the resident
 * memory with 100,000 files cached and none pending; last, the library's
 * client against direct updates (see client() below).
 *
 *     bench_daemon [work-dir [part]]
 *
 * The work directory defaults to a new directory under /tmp; with a part,
 * only the runs whose names contain it are made (unix-plain, unix-batch,
 * unix-par, tcp-plain, tcp-batch, tcp-par, unix-par-1thread,
 * unix-par-journal, write-out, carbon, latency, rss, client), for profiling.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kov.h"
#include "kov_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;
constexpr int kReadings = 100;
constexpr int kStep = 60;
constexpr int kParallel = 8;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "bench_daemon: %s\n", what.c_str());
    std::exit(1);
}

/* User plus system CPU seconds of a process (all of its threads). */
double cpu_seconds(pid_t pid) {
    std::string stat;
    FILE *fh = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (fh == nullptr) return 0;
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf - 1, fh);
    std::fclose(fh);
    buf[n] = '\0';
    /* The fields after the command name, which is in parentheses. */
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr) return 0;
    unsigned long utime = 0, stime = 0;
    std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/* `n` distinct free TCP ports of the loopback address (all held open
 * while they are picked, so that none is handed out twice). */
std::vector<int> free_ports(int n) {
    std::vector<int> fds, ports;
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) die("bind");
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        fds.push_back(fd);
        ports.push_back(ntohs(sa.sin_port));
    }
    for (int fd : fds)
        close(fd);
    return ports;
}

/* A connected socket, retrying for up to `limit` while the server starts;
 * -1 when it never answers. */
int connect_to(const std::string &unix_path, int port,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = Clock::now() + limit;
    do {
        int fd;
        int rc;
        if (!unix_path.empty()) {
            fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            std::strncpy(sa.sun_path, unix_path.c_str(), sizeof sa.sun_path - 1);
            rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        } else {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        }
        if (rc == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < until);
    return -1;
}

void write_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die(std::string("write: ") + std::strerror(errno));
        off += static_cast<size_t>(n);
    }
}

/* Reads whole lines from a socket. */
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}
    /* The next line without its newline; false at the end of input. */
    bool next(std::string *line) {
        for (;;) {
            size_t nl = buf_.find('\n', pos_);
            if (nl != std::string::npos) {
                line->assign(buf_, pos_, nl - pos_);
                pos_ = nl + 1;
                return true;
            }
            buf_.erase(0, pos_);
            pos_ = 0;
            char chunk[65536];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

  private:
    int fd_;
    std::string buf_;
    size_t pos_ = 0;
};

/* One request and its whole response (status line and lines). */
std::vector<std::string> request(int fd, const std::string &line) {
    write_all(fd, line + "\n");
    LineReader r(fd);
    std::vector<std::string> out;
    std::string status;
    if (!r.next(&status)) die("no answer to " + line);
    out.push_back(status);
    for (int i = 0, n = std::atoi(status.c_str()); i < n; ++i) {
        std::string l;
        if (!r.next(&l)) die("short answer to " + line);
        out.push_back(l);
    }
    return out;
}

/* ---- the workload ---------------------------------------------------- */

struct Workload {
    std::string dir;                /* the daemon's base directory (-b) */
    std::vector<std::string> names; /* as the clients send them, below dir */
    std::vector<std::string> files; /* absolute, for reading them back */
    time_t first = 0;               /* timestamp of the first reading */
};

/* Timestamps end a few minutes before now: the peer keeps only points of
 * its retention window, counted back from the present. */
time_t first_timestamp() {
    time_t now = time(nullptr);
    return (now / kStep) * kStep - (kReadings + 5) * kStep;
}

std::string value_text(int file, int k) {
    return std::to_string((file * 7 + k * 13) % 1000) + "." + std::to_string(k % 10);
}

/* 1,000 fresh database files: one GAUGE, one day of one-minute rows. */
Workload make_kov_files(const std::string &dir) {
    Workload w;
    w.dir = dir;
    w.first = first_timestamp();
    fs::create_directories(dir);
    const char *defs[] = {"DS:x:GAUGE:120:U:U", "RRA:AVERAGE:0.5:1:1440"};
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.kov", i);
        w.names.push_back(name);
        w.files.push_back(dir + "/" + name);
        if (kov_create_r(w.files.back().c_str(), kStep, w.first - kStep, 2, defs) != 0)
            die(std::string("create: ") + kov_get_error());
    }
    return w;
}

/* The UPDATE lines of the files [from, to), reading after reading, the
 * files taking turns as a monitoring round would. */
std::string update_lines(const Workload &w, int from, int to) {
    std::string out;
    out.reserve(static_cast<size_t>(to - from) * kReadings * 64);
    for (int k = 0; k < kReadings; ++k)
        for (int f = from; f < to; ++f) {
            out += "UPDATE ";
            out += w.names[f];
            out += ' ';
            out += std::to_string(w.first + static_cast<time_t>(k) * kStep);
            out += ':';
            out += value_text(f, k);
            out += '\n';
        }
    return out;
}

/* ---- kovcached ------------------------------------------------------- */

struct Kovcached {
    pid_t pid = -1;
    std::string sock;
    int port = 0;
};

Kovcached start_kovcached(const std::string &dir, const std::vector<std::string> &extra = {}) {
    Kovcached k;
    k.sock = dir + "/k.sock";
    k.port = free_ports(1)[0];
    std::vector<std::string> args{KOVCACHED_PATH, "-g",
                                  "-l",           "unix:" + k.sock,
                                  "-l",           "127.0.0.1:" + std::to_string(k.port),
                                  "-p",           dir + "/k.pid"};
    args.insert(args.end(), extra.begin(), extra.end());
    k.pid = fork();
    if (k.pid < 0) die("fork");
    if (k.pid == 0) {
        int log = open((dir + "/kovcached.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(log, 1);
        dup2(log, 2);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(KOVCACHED_PATH, argv.data());
        _exit(127);
    }
    int fd = connect_to(k.sock, 0);
    if (fd < 0) die("kovcached does not answer (see " + dir + "/kovcached.log)");
    close(fd);
    return k;
}

void stop(pid_t pid, int sig) {
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
}

uint64_t stats_value(int ctl, const std::string &key) {
    for (const std::string &line : request(ctl, "STATS"))
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    die("no " + key + " in STATS");
}

struct Figures {
    double accept_s = 0; /* from the first byte sent until every reading was accepted */
    double flush_s = 0;  /* from the end of acceptance until every reading was written */
    double cpu_accept_s = 0;
    double cpu_total_s = 0;
    bool ok = true;
};

double per_second(double s) {
    return kFiles * kReadings / s;
}

void print_figures(const char *label, const Figures &f) {
    const double n = kFiles * kReadings;
    std::printf("%-40s %10.0f/s accepted  %7.3f s to disk (%9.0f/s overall)  "
                "CPU %6.2f us/reading accepted, %6.2f us/reading in all%s\n",
                label, per_second(f.accept_s), f.flush_s, per_second(f.accept_s + f.flush_s),
                f.cpu_accept_s * 1e6 / n, f.cpu_total_s * 1e6 / n, f.ok ? "" : "  [CHECK FAILED]");
    std::fflush(stdout);
}

enum class Mode { Plain, Batch };

/* Sends the lines over one connection and waits until every reading has
 * been answered as accepted.  False when an answer says otherwise. */
bool send_and_confirm(int fd, const std::string &lines, int count, Mode mode) {
    std::thread sender([&] {
        if (mode == Mode::Batch)
            write_all(fd, "BATCH\n" + lines + ".\n");
        else
            write_all(fd, lines);
    });
    LineReader r(fd);
    std::string line;
    bool ok = true;
    if (mode == Mode::Batch) {
        ok = r.next(&line) && line.rfind("0 Go ahead.", 0) == 0;
        ok = r.next(&line) && line == "0 errors" && ok;
    } else {
        for (int i = 0; i < count; ++i)
            if (!r.next(&line) || line != "0 errors, enqueued 1 value(s).") {
                ok = false;
                break;
            }
    }
    sender.join();
    return ok;
}

/* One run of the workload against a fresh daemon and fresh files, with
 * `threads` queue threads and, when asked, a journal. */
Figures run_kov(const std::string &work, const char *name, bool tcp, Mode mode, int conns,
                int threads, bool journal) {
    const std::string dir = work + "/" + name;
    Workload w = make_kov_files(dir + "/db");
    std::vector<std::string> args{"-b", w.dir, "-t", std::to_string(threads)};
    if (journal) {
        fs::create_directories(dir + "/journal");
        args.insert(args.end(), {"-j", dir + "/journal"});
    }
    Kovcached k = start_kovcached(dir, args);
    int ctl = connect_to(k.sock, 0);

    std::vector<std::string> payload(static_cast<size_t>(conns));
    std::vector<int> fds(static_cast<size_t>(conns));
    for (int c = 0; c < conns; ++c) {
        payload[c] = update_lines(w, kFiles * c / conns, kFiles * (c + 1) / conns);
        fds[c] = tcp ? connect_to("", k.port) : connect_to(k.sock, 0);
        if (fds[c] < 0) die("connect");
    }
    Figures f;
    const double cpu0 = cpu_seconds(k.pid);
    const auto t0 = Clock::now();
    std::atomic<bool> ok{true};
    std::vector<std::thread> clients;
    for (int c = 0; c < conns; ++c)
        clients.emplace_back([&, c] {
            const int count = (kFiles * (c + 1) / conns - kFiles * c / conns) * kReadings;
            if (!send_and_confirm(fds[c], payload[c], count, mode)) ok = false;
        });
    for (std::thread &t : clients)
        t.join();
    f.accept_s = seconds_since(t0);
    f.cpu_accept_s = cpu_seconds(k.pid) - cpu0;

    const auto t1 = Clock::now();
    request(ctl, "FLUSHALL");
    const uint64_t want = static_cast<uint64_t>(kFiles) * kReadings;
    while (stats_value(ctl, "DataSetsWritten") < want) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (seconds_since(t1) > 300) die("kovcached did not write everything");
    }
    f.flush_s = seconds_since(t1);
    f.cpu_total_s = cpu_seconds(k.pid) - cpu0;

    const time_t last = w.first + static_cast<time_t>(kReadings - 1) * kStep;
    for (const std::string &file : w.files)
        if (kov_last_r(file.c_str()) != last) ok = false;
    f.ok = ok;
    for (int fd : fds)
        close(fd);
    close(ctl);
    stop(k.pid, SIGTERM);
    fs::remove_all(dir);
    return f;
}

/* Write-out alone, each file written several times: the readings of the
 * workload go in kRounds rounds over one connection (kReadings / kRounds
 * readings per file each), and after each round FLUSHALL and a wait until
 * all of them are in their files.  The sum of those waits, so that what a
 * queue thread keeps from one write of a file to the next shows (a single
 * write per file, as in the runs above, cannot show it). */
constexpr int kRounds = 10;

double write_out_rounds(const std::string &work, int threads) {
    const std::string dir = work + "/write-out-" + std::to_string(threads);
    const Workload w = make_kov_files(dir + "/db");
    Kovcached k = start_kovcached(dir, {"-b", w.dir, "-t", std::to_string(threads)});
    int ctl = connect_to(k.sock, 0);
    int fd = connect_to(k.sock, 0);
    const int per_round = kReadings / kRounds;
    double total = 0;
    for (int r = 0; r < kRounds; ++r) {
        std::string lines;
        for (int i = r * per_round; i < (r + 1) * per_round; ++i)
            for (int f = 0; f < kFiles; ++f)
                lines += "UPDATE " + w.names[f] + " " +
                         std::to_string(w.first + static_cast<time_t>(i) * kStep) + ":" +
                         value_text(f, i) + "\n";
        if (!send_and_confirm(fd, lines, kFiles * per_round, Mode::Plain)) die("write-out round");
        const auto t0 = Clock::now();
        request(ctl, "FLUSHALL");
        const uint64_t want = static_cast<uint64_t>(kFiles) * per_round * (r + 1);
        while (stats_value(ctl, "DataSetsWritten") < want) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (seconds_since(t0) > 300) die("kovcached did not write everything");
        }
        total += seconds_since(t0);
    }
    const time_t last = w.first + static_cast<time_t>(kRounds * per_round - 1) * kStep;
    for (const std::string &file : w.files)
        if (kov_last_r(file.c_str()) != last) die("write-out: a file misses readings");
    close(fd);
    close(ctl);
    stop(k.pid, SIGTERM);
    fs::remove_all(dir);
    return total;
}

/* ---- carbon-cache ---------------------------------------------------- */

const char kCarbon[] = "/usr/bin/carbon-cache";

struct Carbon {
    pid_t pid = -1;
    int port = 0;
    std::string data_dir;
};

void write_text(const std::string &path, const std::string &text) {
    FILE *fh = std::fopen(path.c_str(), "w");
    if (fh == nullptr) die("cannot write " + path);
    std::fputs(text.c_str(), fh);
    std::fclose(fh);
}

/* Starts carbon-cache in the foreground with a configuration of its own:
 * loopback only, plaintext receiver, a one-minute schema of one day, no
 * rate limits, storage under `dir`. */
Carbon start_carbon(const std::string &dir) {
    Carbon c;
    const std::vector<int> ports = free_ports(3);
    c.port = ports[0];
    c.data_dir = dir + "/whisper";
    for (const char *sub : {"/whisper", "/conf", "/log", "/lists"})
        fs::create_directories(dir + sub);
    const std::string conf = dir + "/conf/carbon.conf";
    write_text(conf, "[cache]\n"
                     "STORAGE_DIR = " +
                         dir +
                         "/\n"
                         "LOCAL_DATA_DIR = " +
                         c.data_dir +
                         "/\n"
                         "WHITELISTS_DIR = " +
                         dir +
                         "/lists/\n"
                         "CONF_DIR = " +
                         dir +
                         "/conf/\n"
                         "LOG_DIR = " +
                         dir +
                         "/log/\n"
                         "PID_DIR = " +
                         dir +
                         "/\n"
                         "USER =\n"
                         "DATABASE = whisper\n"
                         "ENABLE_LOGROTATION = False\n"
                         "MAX_CACHE_SIZE = inf\n"
                         "MAX_UPDATES_PER_SECOND = inf\n"
                         "MAX_CREATES_PER_MINUTE = inf\n"
                         "LINE_RECEIVER_INTERFACE = 127.0.0.1\n"
                         "LINE_RECEIVER_PORT = " +
                         std::to_string(c.port) +
                         "\n"
                         "ENABLE_UDP_LISTENER = False\n"
                         "PICKLE_RECEIVER_INTERFACE = 127.0.0.1\n"
                         "PICKLE_RECEIVER_PORT = " +
                         std::to_string(ports[1]) +
                         "\n"
                         "CACHE_QUERY_INTERFACE = 127.0.0.1\n"
                         "CACHE_QUERY_PORT = " +
                         std::to_string(ports[2]) +
                         "\n"
                         "LOG_UPDATES = False\n"
                         "LOG_CREATES = False\n"
                         "LOG_CACHE_HITS = False\n"
                         "CACHE_WRITE_STRATEGY = sorted\n"
                         "WHISPER_AUTOFLUSH = False\n"
                         "WHISPER_FALLOCATE_CREATE = True\n"
                         "CARBON_METRIC_INTERVAL = 0\n");
    write_text(dir + "/conf/storage-schemas.conf", "[bench]\npattern = .*\nretentions = 60s:1d\n");
    write_text(dir + "/conf/storage-aggregation.conf",
               "[bench]\npattern = .*\nxFilesFactor = 0.5\naggregationMethod = average\n");
    c.pid = fork();
    if (c.pid < 0) die("fork");
    if (c.pid == 0) {
        int log = open((dir + "/log/console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(log, 1);
        dup2(log, 2);
        const std::string config = "--config=" + conf;
        const std::string pidfile = "--pidfile=" + dir + "/carbon.pid";
        const std::string logdir = "--logdir=" + dir + "/log";
        execl(kCarbon, kCarbon, config.c_str(), pidfile.c_str(), logdir.c_str(), "--nodaemon",
              "start", static_cast<char *>(nullptr));
        _exit(127);
    }
    int fd = connect_to("", c.port, std::chrono::seconds(60));
    if (fd < 0) die("carbon-cache does not answer (see " + dir + "/log)");
    close(fd);
    return c;
}

uint32_t be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

/* Points of a whisper file with timestamps in [first, last]; 0 while the
 * file is missing. */
int whisper_points(const std::string &path, time_t first, time_t last) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    std::vector<unsigned char> buf(64 * 1024);
    ssize_t n = read(fd, buf.data(), buf.size());
    close(fd);
    if (n < 28) return 0;
    /* Header: aggregation, max retention, xff, archive count; then per
     * archive offset, seconds per point, points; points are (uint32 time,
     * double value), all big-endian. */
    const uint32_t offset = be32(&buf[16]), points = be32(&buf[24]);
    int count = 0;
    for (uint32_t i = 0; i < points; ++i) {
        size_t at = offset + i * 12u;
        if (at + 12 > static_cast<size_t>(n)) break;
        time_t t = be32(&buf[at]);
        if (t >= first && t <= last) ++count;
    }
    return count;
}

Figures run_carbon(const std::string &work, const char *name, int conns) {
    const std::string dir = work + "/" + name;
    fs::create_directories(dir);
    /* The files exist before the clock starts, as kovcached's do: neither
     * side's figures include creating them. */
    const std::string wsp = dir + "/whisper/bench";
    fs::create_directories(wsp);
    const std::string create = "/usr/bin/python3 -c 'import sys, whisper\n"
                               "for i in range(" +
                               std::to_string(kFiles) +
                               "): whisper.create(\"%s/f%04d.wsp\" % (sys.argv[1], i), "
                               "[(60, 1440)], 0.5, \"average\", useFallocate=True)' " +
                               wsp;
    if (std::system(create.c_str()) != 0) die("creating the whisper files");
    Carbon c = start_carbon(dir);
    const time_t first = first_timestamp();
    std::vector<std::string> payload(static_cast<size_t>(conns));
    std::vector<int> fds(static_cast<size_t>(conns));
    for (int k = 0; k < conns; ++k) {
        std::string &out = payload[k];
        const int from = kFiles * k / conns, to = kFiles * (k + 1) / conns;
        for (int r = 0; r < kReadings; ++r)
            for (int f = from; f < to; ++f) {
                char metric[32];
                std::snprintf(metric, sizeof metric, "bench.f%04d ", f);
                out += metric;
                out += value_text(f, r);
                out += ' ';
                out += std::to_string(first + static_cast<time_t>(r) * kStep);
                out += '\n';
            }
        fds[k] = connect_to("", c.port);
        if (fds[k] < 0) die("connect carbon-cache");
    }
    Figures f;
    const double cpu0 = cpu_seconds(c.pid);
    const auto t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int k = 0; k < conns; ++k)
        clients.emplace_back([&, k] {
            write_all(fds[k], payload[k]);
            /* Every line before the end of input is taken in before the
             * server closes the connection. */
            shutdown(fds[k], SHUT_WR);
            char sink[256];
            while (read(fds[k], sink, sizeof sink) > 0) {}
        });
    for (std::thread &t : clients)
        t.join();
    f.accept_s = seconds_since(t0);
    f.cpu_accept_s = cpu_seconds(c.pid) - cpu0;

    const auto t1 = Clock::now();
    const time_t last = first + static_cast<time_t>(kReadings - 1) * kStep;
    std::vector<int> left(kFiles);
    for (int i = 0; i < kFiles; ++i)
        left[i] = i;
    while (!left.empty()) {
        std::vector<int> still;
        for (int i : left) {
            char path[64];
            std::snprintf(path, sizeof path, "/bench/f%04d.wsp", i);
            if (whisper_points(c.data_dir + path, first, last) < kReadings) still.push_back(i);
        }
        left.swap(still);
        if (left.empty()) break;
        if (seconds_since(t1) > 120) {
            f.ok = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    f.flush_s = seconds_since(t1);
    f.cpu_total_s = cpu_seconds(c.pid) - cpu0;
    for (int fd : fds)
        close(fd);
    stop(c.pid, SIGTERM);
    fs::remove_all(dir);
    return f;
}

/* ---- latency with many files in the cache ----------------------------- */

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

/* `count` copies of one small database (one GAUGE, one row) last updated
 * at 1000000000, 1,000 to a directory below `dir`. */
std::vector<std::string> small_files(const std::string &dir, int count) {
    fs::create_directories(dir);
    const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:1"};
    const std::string model = dir + "/model.kov";
    if (kov_create_r(model.c_str(), 1, 1000000000, 2, defs) != 0) die("create " + model);
    std::ifstream in(model, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> files;
    for (int d = 0; d < count / 1000; ++d) {
        const std::string sub = dir + "/d" + std::to_string(d);
        fs::create_directories(sub);
        for (int i = 0; i < 1000; ++i) {
            files.push_back(sub + "/f" + std::to_string(i) + ".kov");
            int fd = open(files.back().c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd < 0 ||
                write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                die("create " + files.back());
            close(fd);
        }
    }
    return files;
}

/* Resident memory of a process in KiB (VmRSS). */
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

void latency(const std::string &work) {
    constexpr int kMany = 100000, kFew = 1000, kProbes = 20000;
    const std::string dir = work + "/latency";
    /* UPDATE reads a file's header once; nothing is written here (the
     * daemon is killed at the end), so every file is a copy of one small
     * database. */
    const std::vector<std::string> files = small_files(dir, kMany);
    Kovcached k = start_kovcached(dir);
    int fd = connect_to(k.sock, 0);
    std::vector<long> next(files.size(), 1000000001);
    auto fill = [&](int from, int to) {
        std::string lines;
        for (int i = from; i < to; ++i)
            lines += "UPDATE " + files[i] + " " + std::to_string(next[i]++) + ":1\n";
        if (!send_and_confirm(fd, lines, to - from, Mode::Plain)) die("fill");
    };
    std::mt19937 rng(42);
    auto probe = [&](int cached) {
        std::uniform_int_distribution<int> pick(0, cached - 1);
        std::vector<double> us;
        LineReader r(fd);
        std::string line;
        for (int p = 0; p < kProbes; ++p) {
            int i = pick(rng);
            const std::string req = "UPDATE " + files[i] + " " + std::to_string(next[i]++) + ":1\n";
            const auto t0 = Clock::now();
            write_all(fd, req);
            if (!r.next(&line)) die("probe");
            us.push_back(seconds_since(t0) * 1e6);
        }
        return std::make_pair(percentile(us, 0.5), percentile(us, 0.99));
    };
    fill(0, kFew);
    auto few = probe(kFew);
    fill(kFew, kMany);
    int ctl = connect_to(k.sock, 0);
    const uint64_t nodes = stats_value(ctl, "TreeNodesNumber");
    auto many = probe(kMany);
    std::printf("UPDATE latency, %6d files cached:  median %6.1f us  p99 %6.1f us\n", kFew,
                few.first, few.second);
    std::printf("UPDATE latency, %6llu files cached:  median %6.1f us  p99 %6.1f us  "
                "(ratio %.2f / %.2f)\n",
                static_cast<unsigned long long>(nodes), many.first, many.second,
                many.first / few.first, many.second / few.second);
    close(ctl);
    close(fd);
    stop(k.pid, SIGKILL);
    fs::remove_all(dir);
}

/* Resident memory with 100,000 files in the cache and no reading pending:
 * one reading to each, all written (FLUSHALL), then VmRSS. */
void rss(const std::string &work) {
    constexpr int kMany = 100000;
    const std::string dir = work + "/rss";
    const std::vector<std::string> files = small_files(dir, kMany);
    Kovcached k = start_kovcached(dir);
    const long idle = rss_kib(k.pid);
    int fd = connect_to(k.sock, 0);
    std::string lines;
    for (const std::string &f : files)
        lines += "UPDATE " + f + " 1000000001:1\n";
    if (!send_and_confirm(fd, lines, kMany, Mode::Plain)) die("rss fill");
    request(fd, "FLUSHALL");
    const auto t0 = Clock::now();
    while (stats_value(fd, "DataSetsWritten") < static_cast<uint64_t>(kMany) ||
           stats_value(fd, "QueueLength") != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (seconds_since(t0) > 300) die("kovcached did not write everything");
    }
    const uint64_t nodes = stats_value(fd, "TreeNodesNumber");
    const long cached = rss_kib(k.pid);
    std::printf("kovcached RSS, %llu files cached, none pending: %.1f MiB (%.1f MiB at start; "
                "target <= 64 MiB)\n",
                static_cast<unsigned long long>(nodes), cached / 1024.0, idle / 1024.0);
    close(fd);
    stop(k.pid, SIGTERM);
    fs::remove_all(dir);
}

/* ---- the library's client --------------------------------------------- */

/* One reading per call through the daemon with the library's client
 * (kov_update --daemon: each call waits for the daemon's answer to its
 * reading), the same readings pipelined with a batch connection, and one
 * reading per kov_update_r call on the files themselves, each per reading
 * over the 1,000 files.  The daemon is killed afterwards: what it would
 * write is the write-out figures' business. */
void client(const std::string &work) {
    constexpr int kRounds = 20;
    const Workload w = make_kov_files(work + "/client");
    const Workload direct = make_kov_files(work + "/client-direct");
    Kovcached k = start_kovcached(w.dir);
    std::string address = "unix:" + k.sock;
    const double n = static_cast<double>(kFiles) * kRounds;
    auto reading = [&](int f, int r) {
        return std::to_string(w.first + static_cast<time_t>(r) * kStep) + ":" + value_text(f, r);
    };

    auto cpu_now = [] {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    const double cpu0 = cpu_now(), daemon_cpu0 = cpu_seconds(k.pid);
    auto t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r)
        for (int f = 0; f < kFiles; ++f) {
            std::string a0 = "update", a1 = "--daemon", a2 = address, a3 = w.files[f],
                        a4 = reading(f, r);
            char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data()};
            if (kov_update(5, argv) != 0) die(std::string("client update: ") + kov_get_error());
        }
    const double through = seconds_since(t0) * 1e9 / n;
    const double client_cpu = (cpu_now() - cpu0) * 1e9 / n;
    const double daemon_cpu = (cpu_seconds(k.pid) - daemon_cpu0) * 1e9 / n;
    kovc_disconnect();

    kovc_batch_t *batch = kovc_batch_open(address.c_str());
    if (batch == nullptr) die(std::string("batch: ") + kov_get_error());
    t0 = Clock::now();
    for (int r = kRounds; r < 2 * kRounds; ++r)
        for (int f = 0; f < kFiles; ++f) {
            const std::string text = reading(f, r);
            const char *v = text.c_str();
            if (kovc_batch_update(batch, w.files[f].c_str(), 1, &v) != 0)
                die(std::string("batch update: ") + kov_get_error());
        }
    kovc_batch_error_t *errors = nullptr;
    if (kovc_batch_end(batch, &errors) != 0 || errors != nullptr) die("batch refused");
    const double batched = seconds_since(t0) * 1e9 / n;
    kovc_batch_close(batch);
    stop(k.pid, SIGKILL);

    t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r)
        for (int f = 0; f < kFiles; ++f) {
            const std::string text = reading(f, r);
            const char *v = text.c_str();
            if (kov_update_r(direct.files[f].c_str(), nullptr, 1, &v) != 0)
                die(std::string("direct update: ") + kov_get_error());
        }
    const double on_file = seconds_since(t0) * 1e9 / n;
    std::printf("library client, 1 reading per kov_update --daemon  %8.0f ns/reading  "
                "(CPU: client %.0f ns, daemon %.0f ns)\n",
                through, client_cpu, daemon_cpu);
    std::printf("library client, batch connection                  %8.0f ns/reading\n", batched);
    std::printf("kov_update_r on the file, 1 reading per call       %8.0f ns/reading\n", on_file);
    std::printf("  through the daemon / direct   %5.2fx  (target <= 0.5x)%s\n", through / on_file,
                through / on_file <= 0.5 ? "" : "  MISSED");
    std::printf("  batch connection / direct     %5.2fx\n", batched / on_file);
    fs::remove_all(w.dir);
    fs::remove_all(direct.dir);
}

} // namespace

int main(int argc, char **argv) {
    std::string work;
    if (argc > 1) {
        work = argv[1];
        fs::create_directories(work);
    } else {
        char tmpl[] = "/tmp/bench_daemon.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
        work = tmpl;
    }
    const std::string part = argc > 2 ? argv[2] : "";
    auto wanted = [&](const char *name) { return std::strstr(name, part.c_str()) != nullptr; };
    signal(SIGPIPE, SIG_IGN);
    std::printf("kovcached: %d files x %d readings, %d queue threads\n", kFiles, kReadings, 4);

    struct Run {
        const char *name, *label;
        bool tcp;
        Mode mode;
        int conns;
        int threads = 4;
        bool journal = false;
        Figures f;
    } runs[] = {
        {"unix-plain", "kovcached unix, 1 conn, UPDATE", false, Mode::Plain, 1, 4, false, {}},
        {"unix-batch", "kovcached unix, 1 conn, BATCH", false, Mode::Batch, 1, 4, false, {}},
        {"unix-par",
         "kovcached unix, 8 conns, UPDATE",
         false,
         Mode::Plain,
         kParallel,
         4,
         false,
         {}},
        {"tcp-plain", "kovcached tcp, 1 conn, UPDATE", true, Mode::Plain, 1, 4, false, {}},
        {"tcp-batch", "kovcached tcp, 1 conn, BATCH", true, Mode::Batch, 1, 4, false, {}},
        {"tcp-par", "kovcached tcp, 8 conns, UPDATE", true, Mode::Plain, kParallel, 4, false, {}},
        {"unix-par-1thread",
         "kovcached unix, 8 conns, 1 queue thread",
         false,
         Mode::Plain,
         kParallel,
         1,
         false,
         {}},
        {"unix-par-journal",
         "kovcached unix, 8 conns, journal on",
         false,
         Mode::Plain,
         kParallel,
         4,
         true,
         {}},
    };
    for (Run &r : runs)
        if (wanted(r.name)) {
            r.f = run_kov(work, r.name, r.tcp, r.mode, r.conns, r.threads, r.journal);
            print_figures(r.label, r.f);
        }
    const Figures &tcp_plain = runs[3].f, &tcp_batch = runs[4].f, &tcp_par = runs[5].f;
    const Figures &unix_plain = runs[0].f, &unix_par = runs[2].f, &one_thread = runs[6].f,
                  &journaled = runs[7].f;
    if (unix_par.accept_s > 0 || journaled.accept_s > 0)
        std::printf("scaling (%u cores online):\n", std::thread::hardware_concurrency());
    if (unix_plain.accept_s > 0 && unix_par.accept_s > 0)
        std::printf("  accepted/s, 8 connections / 1 connection   %5.2fx  (target >= 3x)\n",
                    unix_plain.accept_s / unix_par.accept_s);
    if (unix_par.flush_s > 0 && one_thread.flush_s > 0)
        std::printf("  write-out, 4 queue threads / 1             %5.2fx  (target >= 2.5x)\n",
                    one_thread.flush_s / unix_par.flush_s);
    if (journaled.cpu_total_s > 0)
        std::printf("  CPU per reading, 8 connections, journal on %5.2f us  (target <= 0.5 us)\n",
                    journaled.cpu_total_s * 1e6 / (kFiles * kReadings));
    if (wanted("write-out")) {
        const double one = write_out_rounds(work, 1), four = write_out_rounds(work, 4);
        std::printf("write-out in %d rounds (each file written %d times): 1 queue thread %.3f s, "
                    "4 queue threads %.3f s\n",
                    kRounds, kRounds, one, four);
        std::printf("  write-out, 4 queue threads / 1, %d rounds %5.2fx  (target >= 2.5x)\n",
                    kRounds, one / four);
    }

    if (!wanted("carbon") || !wanted("tcp-plain") || !wanted("tcp-batch") || !wanted("tcp-par")) {
        if (wanted("carbon")) {
            print_figures("carbon-cache tcp, 1 conn", run_carbon(work, "carbon-1", 1));
            print_figures("carbon-cache tcp, 8 conns", run_carbon(work, "carbon-8", kParallel));
        }
    } else if (access(kCarbon, X_OK) == 0) {
        const Figures c1 = run_carbon(work, "carbon-1", 1);
        print_figures("carbon-cache tcp, 1 conn", c1);
        const Figures c8 = run_carbon(work, "carbon-8", kParallel);
        print_figures("carbon-cache tcp, 8 conns", c8);
        auto ratio = [](const char *what, double kov, double peer, double target) {
            std::printf("  %-44s %7.1fx  (target %gx)%s\n", what, kov / peer, target,
                        kov / peer >= target ? "" : "  MISSED");
        };
        std::printf("ratios to carbon-cache (TCP; higher is better):\n");
        ratio("accepted/s, 1 connection", per_second(tcp_plain.accept_s), per_second(c1.accept_s),
              5);
        ratio("accepted/s, 1 connection, BATCH", per_second(tcp_batch.accept_s),
              per_second(c1.accept_s), 5);
        ratio("accepted/s, 8 connections", per_second(tcp_par.accept_s), per_second(c8.accept_s),
              10);
        ratio("to disk/s, 1 connection", per_second(tcp_plain.accept_s + tcp_plain.flush_s),
              per_second(c1.accept_s + c1.flush_s), 10);
        ratio("to disk/s, 8 connections", per_second(tcp_par.accept_s + tcp_par.flush_s),
              per_second(c8.accept_s + c8.flush_s), 10);
        ratio("writing after acceptance, 1 connection", 1 / tcp_plain.flush_s, 1 / c1.flush_s, 10);
        ratio("CPU per reading (carbon / kovcached), 1 conn", c1.cpu_total_s, tcp_plain.cpu_total_s,
              1);
        ratio("CPU per reading (carbon / kovcached), 8 conns", c8.cpu_total_s, tcp_par.cpu_total_s,
              1);
    } else {
        std::printf(
            "carbon-cache not installed (apt-get install graphite-carbon): no comparison\n");
    }

    if (wanted("latency")) latency(work);
    if (wanted("rss")) rss(work);
    if (wanted("client")) client(work);
    if (argc <= 1) fs::remove_all(work);
    return 0;
}
