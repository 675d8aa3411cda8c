/*
 * fetch.cpp: what reading a day of minutes costs.  A file with one GAUGE
 * and three AVERAGE archives (1-minute rows for a day, 5-minute rows for a
 * week, hourly rows for a year) is filled through kov_update_r with a
 * year of readings, one a minute; then the last 24 hours at 1-minute
 * resolution are fetched again and again through kov_fetch, as kovtool
 * would ask for them.  In the same run Debian's python3-whisper does the
 * same fetch (whisper.fetch) on a whisper file with the same archives and
 * the same readings, and the run ends with the ratio of fetches per second
 * (target: at least 30).  The floors show what opening, mapping (or
 * reading with pread) and closing the file costs on this machine, which no
 * fetch can avoid.  Both sides are checked to return the same 1,440 values
 * before they are timed.  Each figure is the median of its rounds of about
 * half a second: three for whisper and each floor, three before and three
 * after the whisper run for kov_fetch.
 *
 *     bench_fetch [work-dir]      (default: a new directory under /tmp)
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "kov.h"

namespace {

using kovbench::Clock;
using kovbench::die;
using kovbench::median;
using kovbench::seconds_since;

constexpr unsigned long kStep = 60;
constexpr time_t kNow = 1700000040;        /* a multiple of 60: the last reading */
constexpr long kReadings = 365L * 24 * 60; /* a year of minutes */
constexpr time_t kFirst = kNow - (kReadings - 1) * 60;
constexpr time_t kFrom = kNow - 86400, kUntil = kNow;

/* The reading at time t, the same on both sides: exact in binary, so that
 * both averages come out the same. */
double reading(time_t t) {
    return static_cast<double>((t / 60) % 1000) * 0.25;
}

void fill(const std::string &path) {
    const char *defs[] = {"DS:x:GAUGE:120:U:U", "RRA:AVERAGE:0.5:1:1440", "RRA:AVERAGE:0.5:5:2016",
                          "RRA:AVERAGE:0.5:60:8760"};
    if (kov_create_r(path.c_str(), kStep, kFirst - 60, 4, defs) != 0) die("create");
    const long batch = 1000;
    std::vector<std::string> args;
    std::vector<const char *> ptrs;
    for (long i = 0; i < kReadings; i += batch) {
        args.clear();
        ptrs.clear();
        for (long k = i; k < std::min(kReadings, i + batch); ++k) {
            const time_t t = kFirst + k * 60;
            char buf[64];
            std::snprintf(buf, sizeof buf, "%lld:%.2f", static_cast<long long>(t), reading(t));
            args.emplace_back(buf);
        }
        for (const std::string &a : args)
            ptrs.push_back(a.c_str());
        if (kov_update_r(path.c_str(), nullptr, static_cast<int>(ptrs.size()), ptrs.data()) != 0)
            die("update");
    }
}

/* One fetch as a front end makes it.  With `sum`, the sum of the known
 * values (for the comparison with whisper) goes to *sum, their count to
 * *known and the rows to *rows; the timed fetches leave the values alone,
 * as the whisper side does. */
void fetch_once(const std::string &path, double *sum, unsigned long *known, unsigned long *rows) {
    std::string start = std::to_string(kFrom), end = std::to_string(kUntil);
    char *argv[] = {const_cast<char *>("fetch"),
                    const_cast<char *>(path.c_str()),
                    const_cast<char *>("AVERAGE"),
                    const_cast<char *>("-r"),
                    const_cast<char *>("60"),
                    const_cast<char *>("-s"),
                    start.data(),
                    const_cast<char *>("-e"),
                    end.data()};
    time_t first = 0, last = 0;
    unsigned long step = 0, ds_cnt = 0;
    char **names = nullptr;
    double *data = nullptr;
    if (kov_fetch(9, argv, &first, &last, &step, &ds_cnt, &names, &data) != 0) die("fetch");
    if (sum != nullptr) {
        const unsigned long n = static_cast<unsigned long>(last - first) / step;
        double s = 0;
        unsigned long k = 0;
        for (unsigned long i = 0; i < n * ds_cnt; ++i)
            if (!std::isnan(data[i])) {
                s += data[i];
                ++k;
            }
        *sum = s;
        *known = k;
        *rows = n;
    }
    for (unsigned long d = 0; d < ds_cnt; ++d)
        kov_freemem(names[d]);
    kov_freemem(names);
    kov_freemem(data);
}

/* The floor of one fetch: what the file access layer's open and close of
 * a reader cost (open, fstat, mmap, the paging advice, munmap, close) with
 * the header and the day's rows copied out of the mapping in between. */
void floor_once(const std::string &path, std::vector<double> *buf) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) die("floor open");
    const size_t len = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, fd, 0);
    if (map == MAP_FAILED) die("floor mmap");
    madvise(map, len, MADV_RANDOM);
    const size_t want = std::min(len, buf->size() * sizeof(double));
    std::memcpy(buf->data(), map, want);
    munmap(map, len);
    close(fd);
}

/* The pread floor of one fetch: open, fstat, one read of the header and
 * one of the day's rows, close. */
void pread_floor_once(const std::string &path, std::vector<double> *buf) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) die("pread floor open");
    if (pread(fd, buf->data(), 4096, 0) <= 0 ||
        pread(fd, buf->data(), 1440 * sizeof(double), 4096) <= 0)
        die("pread floor read");
    close(fd);
}

/* Appends the fetches per second of three rounds of about half a second. */
void kov_rounds(const std::string &path, std::vector<double> *rounds) {
    for (int r = 0; r < 3; ++r) {
        long count = 0;
        const auto t0 = Clock::now();
        double elapsed = 0;
        do {
            for (int k = 0; k < 200; ++k)
                fetch_once(path, nullptr, nullptr, nullptr);
            count += 200;
        } while ((elapsed = seconds_since(t0)) < 0.5);
        rounds->push_back(count / elapsed);
    }
}

double floor_rate(const std::string &path,
                  void (*once)(const std::string &, std::vector<double> *)) {
    std::vector<double> rounds, buf(1440 + 512);
    for (int r = 0; r < 3; ++r) {
        long count = 0;
        const auto t0 = Clock::now();
        double elapsed = 0;
        do {
            for (int k = 0; k < 200; ++k)
                once(path, &buf);
            count += 200;
        } while ((elapsed = seconds_since(t0)) < 0.5);
        rounds.push_back(count / elapsed);
    }
    return median(rounds);
}

/* The whisper side, run by Debian's python3 (where python3-whisper puts
 * the module): false when it is not there, else true with its fetches per
 * second and the rows, known values and sum of its answer. */
bool whisper_rate(const std::string &dir, double *rate, double *sum, unsigned long *known,
                  unsigned long *rows) {
    const std::string python =
        access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    if (std::system((python + " -c 'import whisper' >/dev/null 2>&1").c_str()) != 0) {
        std::printf("%-44s not available (python3-whisper not installed)\n", "whisper");
        return false;
    }
    const std::string script = dir + "/whisper_fetch.py";
    FILE *f = std::fopen(script.c_str(), "w");
    if (f == nullptr) return false;
    /* The file is made afresh each run, filled a day at a time (oldest
     * first, as update_many wants points within one archive's reach). */
    std::fprintf(f, R"PY(import os, sys, time, whisper
d, now, first, n, frm, until = sys.argv[1], *map(int, sys.argv[2:])
p = os.path.join(d, "fetch.wsp")
if os.path.exists(p): os.remove(p)
whisper.create(p, [(60, 1440), (300, 2016), (3600, 8760)], 0.5, "average")
def reading(t): return ((t // 60) %% 1000) * 0.25
for i in range(0, n, 1440):
    t_now = first + min(n - 1, i + 1439) * 60
    pts = [(first + k * 60, reading(first + k * 60)) for k in range(i, min(n, i + 1440))]
    whisper.update_many(p, pts, now=t_now)
(_, _, step), vals = whisper.fetch(p, frm, until, now=now)
known = [v for v in vals if v is not None]
rates = []
for r in range(3):
    count = 0
    t0 = time.perf_counter()
    while True:
        for k in range(20): whisper.fetch(p, frm, until, now=now)
        count += 20
        el = time.perf_counter() - t0
        if el >= 0.5: break
    rates.append(count / el)
rates.sort()
print(rates[1], len(vals), len(known), sum(known))
)PY");
    std::fclose(f);
    char args[256];
    std::snprintf(args, sizeof args, " %lld %lld %ld %lld %lld", static_cast<long long>(kNow),
                  static_cast<long long>(kFirst), kReadings, static_cast<long long>(kFrom),
                  static_cast<long long>(kUntil));
    const std::string cmd = python + " " + script + " " + dir + args;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%lf %lu %lu %lf", rate, rows, known, sum) != 4) {
        std::printf("%-44s failed to run\n", "whisper");
        if (p != nullptr) pclose(p);
        return false;
    }
    pclose(p);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    /* Nothing may go to a daemon. */
    unsetenv("KOVCACHED_ADDRESS");
    std::string dir;
    if (argc > 1) {
        dir = argv[1];
    } else {
        char tmpl[] = "/tmp/kov_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return 1;
        dir = tmpl;
    }
    const std::string path = dir + "/fetch.kov";
    std::filesystem::remove(path);
    auto t0 = Clock::now();
    fill(path);
    std::printf("%-44s %10.2f s (%ld readings)\n", "fill through kov_update_r", seconds_since(t0),
                kReadings);

    double sum = 0;
    unsigned long known = 0, rows = 0;
    fetch_once(path, &sum, &known, &rows);
    std::printf("%-44s %10lu rows, %lu known, sum %.2f\n", "kov_fetch answer", rows, known, sum);
    /* Rounds before and after the whisper run, so that a change in the
     * machine's load during the run weighs on both sides alike. */
    std::vector<double> kov_rates;
    kov_rounds(path, &kov_rates);
    const double floor = floor_rate(path, floor_once);
    const double pfloor = floor_rate(path, pread_floor_once);

    double w_rate = 0, w_sum = 0;
    unsigned long w_known = 0, w_rows = 0;
    const bool whisper = whisper_rate(dir, &w_rate, &w_sum, &w_known, &w_rows);
    kov_rounds(path, &kov_rates);
    const double rate = median(kov_rates);
    std::printf("%-44s %10.0f fetches/s  (%.1f us each)\n", "kov_fetch, last 24 h at 60 s", rate,
                1e6 / rate);
    std::printf("%-44s %10.0f per s      (%.1f us each; fetch %.2f x floor)\n",
                "mapping floor (open, fstat, mmap, copy, munmap, close)", floor, 1e6 / floor,
                floor / rate);
    std::printf("%-44s %10.0f per s      (%.1f us each; fetch %.2f x floor)\n",
                "pread floor (open, fstat, 2 preads, close)", pfloor, 1e6 / pfloor, pfloor / rate);
    if (whisper) {
        std::printf("%-44s %10lu rows, %lu known, sum %.2f%s\n", "whisper.fetch answer", w_rows,
                    w_known, w_sum,
                    w_rows == rows && w_known == known && w_sum == sum ? "" : "  (DIFFERENT)");
        std::printf("%-44s %10.0f fetches/s  (%.1f us each)\n", "whisper.fetch (python3)", w_rate,
                    1e6 / w_rate);
        const double ratio = rate / w_rate;
        std::printf("\ntargets\n%-44s %8.2f x    (target >= 30.0)  %s\n",
                    "kov_fetch fetches/s / whisper.fetch's", ratio,
                    ratio >= 30 ? "met" : "NOT met");
    }
    if (argc <= 1) std::filesystem::remove_all(dir);
    return 0;
}
