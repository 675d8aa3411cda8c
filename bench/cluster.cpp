/*
 * cluster.cpp: readings acknowledged per second through kovcached's cluster
 * mode, against one plain kovcached in the same run.
 *
 * It starts, on loopback only and in a private work directory, 3
 * nats-server processes (own store directories and routes), 3 gateways
 * (kovcached -r gateway) and 3 storage nodes (which apply the readings
 * meanwhile), and one plain kovcached
 * (journal on, files below its -b).  Client threads, each on its own
 * connection and file, send UPDATE lines one at a time with 1 or 30 readings
 * per line for a fixed time, through 1 or 3 gateways; a reading counts when
 * its "enqueued" answer came back, that is once it is stored on a quorum of
 * the NATS servers (for the plain daemon: once it is in its cache and
 * journal).  A last cluster run sends BATCHes of 16 lines (30 readings
 * each, 16 files per client) through 3 gateways, answered at their end:
 * the gateway publishes the lines of a batch together.  The files are
 * created first (through the cluster, or directly for the plain daemon).  Printed per run:
 * readings/s, lines/s, and the p50 and p99 latency of one answer; last the ratios against the plain
 * daemon.
 *
 *     bench_cluster [seconds-per-run [clients-per-gateway [partitions]]]
 *
 * Every process it started is ended by its pid.  Skipped (exit 0 with a
 * note) when nats-server is not installed.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kov.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::vector<pid_t> started;

pid_t spawn(const std::vector<std::string> &args, const std::string &log) {
    pid_t pid = fork();
    if (pid == 0) {
        FILE *f = fopen(log.c_str(), "a");
        if (f != nullptr) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
        }
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    started.push_back(pid);
    return pid;
}

void stop_all() {
    for (pid_t p : started)
        kill(p, SIGTERM);
    for (pid_t p : started)
        waitpid(p, nullptr, 0);
    started.clear();
}

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

int connect_port(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool wait_port(int port, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        int s = connect_port(port);
        if (s >= 0) {
            close(s);
            return true;
        }
        usleep(50000);
    }
    return false;
}

bool wait_log(const std::string &log, const char *text, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        std::ifstream f(log);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (all.find(text) != std::string::npos) return true;
        usleep(50000);
    }
    return false;
}

/* One line, one answer; false when the connection broke. */
bool ask(int fd, const std::string &line, std::string *answer) {
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    answer->clear();
    char c;
    while (read(fd, &c, 1) == 1) {
        if (c == '\n') return true;
        *answer += c;
    }
    return false;
}

struct result_t {
    double readings_per_s = 0, lines_per_s = 0, p50_ms = 0, p99_ms = 0;
    long errors = 0;
};

/* Creates the files drive() will write, through the cluster (a gateway
 * takes updates only for files created through it): `files_per_client`
 * for each client. */
bool create_files(const std::vector<int> &ports, int clients_per_port, const std::string &prefix,
                  int files_per_client = 1) {
    const size_t n = ports.size() * static_cast<size_t>(clients_per_port) *
                     static_cast<size_t>(files_per_client);
    /* Eight connections per gateway create in parallel: each create waits
     * until a replica has made the file. */
    constexpr size_t per_port = 8;
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (size_t c = 0; c < ports.size() * per_port; ++c) {
        threads.emplace_back([&, c] {
            int fd = connect_port(ports[c % ports.size()]);
            std::string answer;
            for (size_t i = c; i < n && ok; i += ports.size() * per_port) {
                const std::string line = "create " + prefix + std::to_string(i) +
                                         ".kov --start 1700000000 --step 1 "
                                         "DS:v:GAUGE:100000:U:U RRA:LAST:0.5:1:1000\n";
                if (fd < 0 || !ask(fd, line, &answer) || answer.rfind("0 ", 0) != 0) {
                    fprintf(stderr, "create %s%zu: %s\n", prefix.c_str(), i, answer.c_str());
                    ok = false;
                }
            }
            if (fd >= 0) close(fd);
        });
    }
    for (std::thread &t : threads)
        t.join();
    return ok;
}

/* Each client sends `per_request` lines at a time: alone as UPDATE lines
 * one after the other (1), or as one BATCH over as many files of its own,
 * answered once at its end.  The latency is that of one answer. */
result_t drive(const std::vector<int> &ports, int clients_per_port, int per_line, double seconds,
               const std::string &prefix, int per_request = 1) {
    std::atomic<long> readings{0}, lines{0}, errors{0};
    std::vector<std::vector<double>> lat(ports.size() * static_cast<size_t>(clients_per_port));
    std::vector<std::thread> threads;
    const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
    for (size_t i = 0; i < lat.size(); ++i) {
        threads.emplace_back([&, i] {
            int fd = connect_port(ports[i % ports.size()]);
            if (fd < 0) {
                ++errors;
                return;
            }
            long t = 1700000000;
            std::string answer;
            while (clock_type::now() < end) {
                std::string request = per_request > 1 ? "batch\n" : "";
                const long t_line = t;
                for (int k = 0; k < per_request; ++k) {
                    t = t_line;
                    const size_t file_index = i * static_cast<size_t>(per_request) + k;
                    request += "update " + prefix + std::to_string(file_index) + ".kov";
                    for (int r = 0; r < per_line; ++r) {
                        ++t;
                        request += " " + std::to_string(t) + ":" + std::to_string(t % 1000);
                    }
                    request += "\n";
                }
                if (per_request > 1) request += ".\n";
                const auto t0 = clock_type::now();
                /* A batch is answered twice: "Go ahead", then its errors. */
                if (!ask(fd, request, &answer)) break;
                if (per_request > 1 && !ask(fd, "", &answer)) break;
                lat[i].push_back(
                    std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
                if (answer.rfind("0 ", 0) == 0) {
                    readings += per_line * per_request;
                    lines += per_request;
                } else {
                    ++errors;
                    if (per_request > 1) break; /* its error lines are not read */
                }
            }
            close(fd);
        });
    }
    for (std::thread &t : threads)
        t.join();
    std::vector<double> all;
    for (auto &v : lat)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    result_t r;
    r.readings_per_s = readings / seconds;
    r.lines_per_s = lines / seconds;
    r.errors = errors;
    if (!all.empty()) {
        r.p50_ms = all[all.size() / 2];
        r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return r;
}

void print(const char *name, const result_t &r) {
    printf("%-34s %10.0f readings/s %8.0f lines/s  p50 %6.2f ms  p99 %6.2f ms  errors %ld\n", name,
           r.readings_per_s, r.lines_per_s, r.p50_ms, r.p99_ms, r.errors);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 5;
    const int clients = argc > 2 ? atoi(argv[2]) : 32;
    const int partitions = argc > 3 ? atoi(argv[3]) : 16;
    /* The batch run: fewer clients, each with a BATCH of lines over files
     * of its own. */
    const int batch_clients = std::max(1, clients / 4), batch_lines = 16;
    if (system("command -v nats-server >/dev/null") != 0) {
        printf("bench_cluster: nats-server is not installed; skipped\n");
        return 0;
    }
    char tmpl[] = "/tmp/kov-bench-cluster-XXXXXX";
    const std::string work = mkdtemp(tmpl);
    printf("bench_cluster: %u cores, %.0f s per run, %d clients per gateway (BATCH run: %d "
           "clients of %d lines), %d partitions, work %s\n",
           std::thread::hardware_concurrency(), seconds, clients, batch_clients, batch_lines,
           partitions, work.c_str());

    int cport[3], rport[3];
    for (int i = 0; i < 3; ++i) {
        cport[i] = free_port();
        rport[i] = free_port();
    }
    std::string routes, urls;
    for (int i = 0; i < 3; ++i) {
        routes +=
            (i ? ", " : "") + std::string("nats-route://127.0.0.1:") + std::to_string(rport[i]);
        urls += (i ? "," : "") + std::string("nats://127.0.0.1:") + std::to_string(cport[i]);
    }
    for (int i = 0; i < 3; ++i) {
        const std::string conf = work + "/n" + std::to_string(i + 1) + ".conf";
        std::ofstream f(conf);
        f << "server_name: n" << i + 1 << "\nlisten: 127.0.0.1:" << cport[i]
          << "\njetstream { store_dir: \"" << work << "/nats" << i + 1
          << "\", max_memory_store: 64MB, max_file_store: 4GB }\n"
          << "cluster { name: kovb, listen: 127.0.0.1:" << rport[i] << ", routes: [ " << routes
          << " ] }\n";
        f.close();
        spawn({"nats-server", "-c", conf}, work + "/n" + std::to_string(i + 1) + ".log");
    }
    for (int i = 0; i < 3; ++i)
        if (!wait_port(cport[i], 30)) {
            fprintf(stderr, "nats-server %d did not start\n", i + 1);
            stop_all();
            return 1;
        }

    const std::string tune =
        "partitions=" + std::to_string(partitions) + ",publish-wait=10,checkpoint=10";
    std::vector<int> gw_ports;
    for (int i = 0; i < 3; ++i) {
        const std::string dir = work + "/s" + std::to_string(i + 1);
        const std::string log = dir + ".log";
        mkdir(dir.c_str(), 0755);
        spawn({KOVCACHED_PATH, "-g", "-C", urls, "-r", "storage", "-N", "s" + std::to_string(i + 1),
               "-b", dir, "-B", "-l", "unix:" + dir + ".sock", "-p", dir + ".pid", "-I", tune},
              log);
        if (!wait_log(log, "joined as", 60)) {
            fprintf(stderr, "storage node %d did not start (%s)\n", i + 1, log.c_str());
            stop_all();
            return 1;
        }
    }
    for (int i = 0; i < 3; ++i) {
        const std::string dir = work + "/g" + std::to_string(i + 1);
        mkdir(dir.c_str(), 0755);
        const int port = free_port();
        spawn({KOVCACHED_PATH, "-g", "-C", urls, "-r", "gateway", "-N", "g" + std::to_string(i + 1),
               "-b", dir, "-B", "-l", "127.0.0.1:" + std::to_string(port), "-p", dir + ".pid", "-I",
               tune},
              dir + ".log");
        if (!wait_log(dir + ".log", "joined as", 60)) {
            fprintf(stderr, "gateway %d did not start\n", i + 1);
            stop_all();
            return 1;
        }
        gw_ports.push_back(port);
    }

    /* The plain daemon, with a file per client. */
    const std::string plain = work + "/plain";
    const std::string journal = work + "/journal";
    mkdir(plain.c_str(), 0755);
    mkdir(journal.c_str(), 0755);
    const char *defs[] = {"DS:v:GAUGE:100000:U:U", "RRA:LAST:0.5:1:1000"};
    for (int i = 0; i < 3 * clients; ++i)
        for (const char *prefix : {"p1-", "p30-"})
            kov_create_r((plain + "/" + prefix + std::to_string(i) + ".kov").c_str(), 1, 1700000000,
                         2, defs);
    const int plain_port = free_port();
    spawn({KOVCACHED_PATH, "-g", "-b", plain, "-B", "-j", journal, "-w", "30", "-f", "60", "-l",
           "127.0.0.1:" + std::to_string(plain_port), "-p", work + "/plain.pid"},
          work + "/plain.log");
    if (!wait_port(plain_port, 30)) {
        fprintf(stderr, "kovcached did not start\n");
        stop_all();
        return 1;
    }

    const std::vector<int> one_gw = {gw_ports[0]};
    if (!create_files(one_gw, clients, "a1-") || !create_files(one_gw, clients, "a30-") ||
        !create_files(gw_ports, clients, "b1-") || !create_files(gw_ports, clients, "b30-") ||
        !create_files(gw_ports, batch_clients, "c30-", batch_lines)) {
        stop_all();
        return 1;
    }
    const result_t c1_1 = drive(one_gw, clients, 1, seconds, "a1-");
    print("cluster, 1 gateway, 1 reading/line", c1_1);
    const result_t c1_30 = drive(one_gw, clients, 30, seconds, "a30-");
    print("cluster, 1 gateway, 30 readings/line", c1_30);
    const result_t c3_1 = drive(gw_ports, clients, 1, seconds, "b1-");
    print("cluster, 3 gateways, 1 reading/line", c3_1);
    const result_t c3_30 = drive(gw_ports, clients, 30, seconds, "b30-");
    print("cluster, 3 gateways, 30 readings/line", c3_30);
    const result_t c3_batch = drive(gw_ports, batch_clients, 30, seconds, "c30-", batch_lines);
    print("cluster, 3 gateways, 30/line, BATCH", c3_batch);
    const std::vector<int> p = {plain_port, plain_port, plain_port};
    const result_t p1 = drive(p, clients, 1, seconds, "p1-");
    print("plain kovcached, 1 reading/line", p1);
    const result_t p30 = drive(p, clients, 30, seconds, "p30-");
    print("plain kovcached, 30 readings/line", p30);
    if (p1.readings_per_s > 0 && p30.readings_per_s > 0)
        printf("ratio cluster (3 gateways) / plain kovcached: %.2f at 1 reading/line, %.2f at 30\n",
               c3_1.readings_per_s / p1.readings_per_s, c3_30.readings_per_s / p30.readings_per_s);
    stop_all();
    std::string rm = "rm -rf '" + work + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", work.c_str());
    return 0;
}
