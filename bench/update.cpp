/*
 * update.cpp: what an update costs.  Prints the cost per reading of
 *   (a) one reading per kov_update_r call, 1 data source, 4 archives;
 *   (b) the same readings in batches of 100 strings per call;
 *   (c) one reading per call, round-robin over 1,000 files;
 *   (d) one reading per call on a file of more than 1 GiB, with the peak
 *       resident memory of the updating process;
 *   (e) one reading per call on the held-out shape: 1 GAUGE, AVERAGE
 *       archives of 1440 rows at 60 s, 2016 at 300 s and 8760 at 3600 s;
 * and two floors for each: the mapping floor (open, fstat, mmap, a write
 * lock, two small writes into the mapping, munmap and close of a file of
 * the same size) and the pread floor (open, fstat, a write lock, one read
 * of the header, two small pwrites and close), with the ratio to each.
 * When python3 with the whisper module is present, its single and batched
 * updates are measured in the same run for comparison, on a whisper file
 * with the same four archives as ours (5-minute points for 2,000 rows,
 * 30-minute for 700, 2-hour for 775, daily for 797), one reading per call
 * over 1,000 such files as in (c), and on the held-out shape as in (e);
 * the run ends with the target ratios:
 *   (a)       at least 2.5 x faster than whisper.update, at most 1.3 x the
 *             pread floor;
 *   (c)       at least 2.5 x faster than whisper.update over 1,000 files;
 *   (b)       at least 8 x the readings per second of whisper.update_many;
 *   (e)       reported beside whisper.update on the same archives;
 *   (d)       peak RSS below 16 MiB.
 *
 *     bench_update [work-dir]      (default: a new directory under /tmp)
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "kov.h"

namespace {

using kovbench::Clock;
using kovbench::die;
using kovbench::seconds_since;

constexpr unsigned long kStep = 300;
constexpr int kReadings = 20000;
constexpr time_t kStart = 1000000000;

/* One GAUGE and four archives (4,272 rows). */
void create_small(const std::string &path) {
    const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:2000", "RRA:AVERAGE:0.5:6:700",
                          "RRA:MAX:0.5:24:775", "RRA:MIN:0.5:288:797"};
    if (kov_create_r(path.c_str(), kStep, kStart, 5, defs) != 0) die("create");
}

std::string reading(int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld:%d", static_cast<long long>(kStart) + (i + 1) * 300LL,
                  i % 977);
    return buf;
}

/* Nanoseconds per reading of `count` single-reading updates of path. */
double single_updates(const std::string &path, int count) {
    std::vector<std::string> args;
    for (int i = 0; i < count; i++)
        args.push_back(reading(i));
    const auto t0 = Clock::now();
    for (int i = 0; i < count; i++) {
        const char *a = args[i].c_str();
        if (kov_update_r(path.c_str(), nullptr, 1, &a) != 0) die("update");
    }
    return seconds_since(t0) * 1e9 / count;
}

/* The write lock an update takes on the whole file. */
void write_lock(int fd, const char *what) {
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lk) != 0) die(what);
}

/* The floor: what opening, locking, writing twice and closing costs, on
 * files of the same size as `likes` (separate ones, as the writes land in
 * arbitrary places), `count` times round-robin over them. */
double floor_loop(const std::vector<std::string> &likes, int count) {
    std::vector<std::string> paths;
    for (const std::string &like : likes) {
        struct stat like_st;
        if (stat(like.c_str(), &like_st) != 0) die("floor stat");
        paths.push_back(like + ".floor");
        int fd = open(paths.back().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || ftruncate(fd, like_st.st_size) != 0) die("floor file");
        close(fd);
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < count; i++) {
        int fd = open(paths[static_cast<size_t>(i) % paths.size()].c_str(), O_RDWR);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) die("floor open");
        void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE,
                         MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) die("floor mmap");
        write_lock(fd, "floor lock");
        double v = i;
        auto *bytes = static_cast<char *>(map);
        std::memcpy(bytes + 560, &v, sizeof v); /* within the header */
        std::memcpy(bytes + (static_cast<size_t>(st.st_size) / 2 & ~size_t{7}), &v, sizeof v);
        munmap(map, static_cast<size_t>(st.st_size));
        close(fd);
    }
    const double ns = seconds_since(t0) * 1e9 / count;
    for (const std::string &path : paths)
        std::filesystem::remove(path);
    return ns;
}

double floor_loop(const std::string &like, int count) {
    return floor_loop(std::vector<std::string>{like}, count);
}

/* The pread floor: what an update through pread/pwrite cannot avoid (open,
 * fstat, the write lock, one read of the header, a row and the state
 * written, close), on copies of the files `likes`, `count` times
 * round-robin over them. */
double pread_floor(const std::vector<std::string> &likes, int count) {
    std::vector<std::string> paths;
    for (const std::string &like : likes) {
        paths.push_back(like + ".pfloor");
        std::filesystem::copy_file(like, paths.back(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    char header[4096];
    const auto t0 = Clock::now();
    for (int i = 0; i < count; i++) {
        int fd = open(paths[static_cast<size_t>(i) % paths.size()].c_str(), O_RDWR);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) die("pread floor open");
        write_lock(fd, "pread floor lock");
        if (pread(fd, header, sizeof header, 0) <= 0) die("pread floor read");
        double v = i;
        if (pwrite(fd, &v, sizeof v, static_cast<off_t>(st.st_size / 2 & ~off_t{7})) != 8 ||
            pwrite(fd, header + 560, 400, 560) != 400)
            die("pread floor write");
        close(fd);
    }
    const double ns = seconds_since(t0) * 1e9 / count;
    for (const std::string &path : paths)
        std::filesystem::remove(path);
    return ns;
}

double pread_floor(const std::string &like, int count) {
    return pread_floor(std::vector<std::string>{like}, count);
}

/* The held-out shape: one GAUGE, AVERAGE over a day of minutes, a week of
 * 5 minutes and a year of hours. */
void create_heldout(const std::string &path) {
    const char *defs[] = {"DS:x:GAUGE:120:U:U", "RRA:AVERAGE:0.5:1:1440", "RRA:AVERAGE:0.5:5:2016",
                          "RRA:AVERAGE:0.5:60:8760"};
    if (kov_create_r(path.c_str(), 60, kStart, 4, defs) != 0) die("create held-out");
}

void report(const char *what, double ns, double floor_ns, double pread_ns) {
    std::printf("%-48s %10.0f ns/reading   %5.2f x mapping floor  %5.2f x pread floor\n", what, ns,
                ns / floor_ns, ns / pread_ns);
}

/* The whisper comparison, run by python3 in this process run: false when
 * it is not available, else true with nanoseconds per reading of single
 * and batched updates, of single updates over 1,000 files and on the
 * held-out shape. */
bool whisper_comparison(const std::string &dir, double *single, double *batch, double *many,
                        double *heldout) {
    /* Debian's interpreter, where python3-whisper installs the module. */
    const std::string python =
        access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    if (std::system((python + " -c 'import whisper' >/dev/null 2>&1").c_str()) != 0) {
        std::printf("%-48s not available (python3-whisper not installed)\n", "whisper");
        return false;
    }
    const std::string script = dir + "/whisper_bench.py";
    FILE *f = std::fopen(script.c_str(), "w");
    if (f == nullptr) return false;
    /* Whisper keeps one aggregation method per file (average) where our
     * archives are AVERAGE, AVERAGE, MAX and MIN; the geometry is the same. */
    std::fprintf(f, R"PY(import os, sys, time, whisper
d, n = sys.argv[1], int(sys.argv[2])
arch = [(300, 2000), (1800, 700), (7200, 775), (86400, 797)]
now = int(time.time()); start = now - n * 300
def fresh(name, a=arch):
    p = os.path.join(d, name)
    if os.path.exists(p): os.remove(p)
    whisper.create(p, a)
    return p
p = fresh("single.wsp")
t0 = time.perf_counter()
for i in range(n): whisper.update(p, i %% 977, start + (i + 1) * 300)
single = (time.perf_counter() - t0) * 1e9 / n
p = fresh("batch.wsp")
pts = [(start + (i + 1) * 300, i %% 977) for i in range(n)]
t0 = time.perf_counter()
for i in range(0, n, 100): whisper.update_many(p, pts[i:i + 100])
batch = (time.perf_counter() - t0) * 1e9 / n
files = [fresh("many%%d.wsp" %% k) for k in range(1000)]
rounds = n // 1000
t0 = time.perf_counter()
for r in range(rounds):
    for p in files: whisper.update(p, r %% 977, start + (r + 1) * 300)
many = (time.perf_counter() - t0) * 1e9 / (rounds * 1000)
for p in files: os.remove(p)
p = fresh("heldout.wsp", [(60, 1440), (300, 2016), (3600, 8760)])
start60 = now - n * 60
t0 = time.perf_counter()
for i in range(n): whisper.update(p, i %% 977, start60 + (i + 1) * 60)
heldout = (time.perf_counter() - t0) * 1e9 / n
print(single, batch, many, heldout)
)PY");
    std::fclose(f);
    const std::string cmd = python + " " + script + " " + dir + " " + std::to_string(kReadings);
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%lf %lf %lf %lf", single, batch, many, heldout) != 4) {
        std::printf("%-48s failed to run\n", "whisper");
        if (p != nullptr) pclose(p);
        return false;
    }
    pclose(p);
    std::printf("%-48s %10.0f ns/reading\n", "whisper (python3), one reading per call", *single);
    std::printf("%-48s %10.0f ns/reading\n", "whisper (python3), batches of 100", *batch);
    std::printf("%-48s %10.0f ns/reading\n", "whisper (python3), 1 per call, 1,000 files", *many);
    std::printf("%-48s %10.0f ns/reading\n", "whisper (python3), 1 per call, held-out shape",
                *heldout);
    return true;
}

/* One target line: the measured ratio, the target and whether it is met. */
void target(const char *what, double ratio, const char *unit, bool at_most, double limit) {
    const bool met = at_most ? ratio <= limit : ratio >= limit;
    std::printf("%-48s %8.2f %-6s (target %s %.1f)  %s\n", what, ratio, unit,
                at_most ? "<=" : ">=", limit, met ? "met" : "NOT met");
}

} // namespace

int main(int argc, char **argv) {
    std::string dir;
    if (argc > 1) {
        dir = argv[1];
    } else {
        char tmpl[] = "/tmp/kov_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return 1;
        dir = tmpl;
    }

    /* (a) */
    const std::string small = dir + "/small.kov";
    create_small(small);
    const double floor_small = floor_loop(small, kReadings);
    const double pfloor_small = pread_floor(small, kReadings);
    const double a = single_updates(small, kReadings);
    std::printf("%-48s %10.0f ns/call\n", "mapping floor (open..close), 34 KiB file", floor_small);
    std::printf("%-48s %10.0f ns/call\n", "pread floor (open..close), 34 KiB file", pfloor_small);
    report("(a) 1 reading per call, 1 DS, 4 archives", a, floor_small, pfloor_small);

    /* (b) */
    double b = 0, c = 0, e = 0, rss_mib = 0, pfloor_many = 0;
    create_small(small);
    {
        std::vector<std::string> args;
        for (int i = 0; i < kReadings; i++)
            args.push_back(reading(i));
        std::vector<const char *> ptrs;
        for (const std::string &s : args)
            ptrs.push_back(s.c_str());
        const auto t0 = Clock::now();
        for (int i = 0; i < kReadings; i += 100)
            if (kov_update_r(small.c_str(), nullptr, 100, ptrs.data() + i) != 0) die("update");
        b = seconds_since(t0) * 1e9 / kReadings;
        report("(b) batches of 100 strings per call", b, floor_small, pfloor_small);
    }

    /* (c) */
    {
        const int files = 1000, rounds = kReadings / files;
        std::vector<std::string> paths;
        for (int f = 0; f < files; f++) {
            paths.push_back(dir + "/many" + std::to_string(f) + ".kov");
            create_small(paths.back());
        }
        std::vector<std::string> args;
        for (int i = 0; i < rounds; i++)
            args.push_back(reading(i));
        const auto t0 = Clock::now();
        for (int r = 0; r < rounds; r++) {
            const char *arg = args[r].c_str();
            for (const std::string &p : paths)
                if (kov_update_r(p.c_str(), nullptr, 1, &arg) != 0) die("update");
        }
        c = seconds_since(t0) * 1e9 / kReadings;
        /* Going round 1,000 files costs more than one file in the kernel's
         * and the processor's caches alone; these floors show how much. */
        const double floor_many = floor_loop(paths, kReadings);
        pfloor_many = pread_floor(paths, kReadings);
        std::printf("%-48s %10.0f ns/call\n", "mapping floor (open..close) across 1,000 files",
                    floor_many);
        std::printf("%-48s %10.0f ns/call\n", "pread floor (open..close) across 1,000 files",
                    pfloor_many);
        report("(c) 1 reading per call across 1,000 files", c, floor_many, pfloor_many);
        for (const std::string &p : paths)
            std::filesystem::remove(p);
    }

    /* (e) */
    {
        const std::string heldout = dir + "/heldout.kov";
        create_heldout(heldout);
        const double floor_h = floor_loop(heldout, kReadings);
        const double pfloor_h = pread_floor(heldout, kReadings);
        std::vector<std::string> args;
        for (int i = 0; i < kReadings; i++) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%lld:%d",
                          static_cast<long long>(kStart) + (i + 1) * 60LL, i % 977);
            args.push_back(buf);
        }
        const auto t0 = Clock::now();
        for (int i = 0; i < kReadings; i++) {
            const char *arg = args[i].c_str();
            if (kov_update_r(heldout.c_str(), nullptr, 1, &arg) != 0) die("update");
        }
        e = seconds_since(t0) * 1e9 / kReadings;
        report("(e) 1 reading per call, held-out shape", e, floor_h, pfloor_h);
        std::filesystem::remove(heldout);
    }

    /* (d) 134,217,728 + 1,000 rows of 8 bytes: just over 1 GiB. */
    {
        const std::string big = dir + "/big.kov";
        const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:134217728",
                              "RRA:AVERAGE:0.5:6:1000"};
        if (kov_create_r(big.c_str(), kStep, kStart, 3, defs) != 0) die("create big");
        const int count = 2000;
        const double floor_big = floor_loop(big, count);
        const double pfloor_big = pread_floor(big, count);
        /* The updates run in a child so that its peak memory is its own. */
        int pipefd[2];
        if (pipe(pipefd) != 0) return 1;
        const pid_t child = fork();
        if (child == 0) {
            const double ns = single_updates(big, count);
            (void)!write(pipefd[1], &ns, sizeof ns);
            _exit(0);
        }
        double ns = 0;
        (void)!read(pipefd[0], &ns, sizeof ns);
        int status = 0;
        struct rusage ru {};
        wait4(child, &status, 0, &ru);
        struct stat st;
        stat(big.c_str(), &st);
        std::printf("%-48s %10.0f ns/call\n", "mapping floor (open..close), 1 GiB file", floor_big);
        std::printf("%-48s %10.0f ns/call\n", "pread floor (open..close), 1 GiB file", pfloor_big);
        report("(d) 1 reading per call, 1 GiB file", ns, floor_big, pfloor_big);
        rss_mib = ru.ru_maxrss / 1024.0;
        std::printf("%-48s %10.1f MiB peak RSS (file %.0f MiB)\n", "(d) updating process", rss_mib,
                    st.st_size / 1048576.0);
        std::filesystem::remove(big);
    }

    double whisper_single = 0, whisper_batch = 0, whisper_many = 0, whisper_heldout = 0;
    const bool whisper =
        whisper_comparison(dir, &whisper_single, &whisper_batch, &whisper_many, &whisper_heldout);

    std::printf("\ntargets\n");
    target("(a) time / pread floor", a / pfloor_small, "x", true, 1.3);
    target("(c) time / pread floor across 1,000 files", c / pfloor_many, "x", true, 1.3);
    if (whisper) {
        target("(a) whisper.update time / (a) time", whisper_single / a, "x", false, 2.5);
        target("(c) whisper over 1,000 files / (c) time", whisper_many / c, "x", false, 2.5);
        target("(b) readings/s / whisper.update_many's", whisper_batch / b, "x", false, 8);
        std::printf("%-48s %8.2f x\n", "(e) whisper.update time / (e) time", whisper_heldout / e);
    }
    target("(d) peak RSS", rss_mib, "MiB", true, 16);
    if (argc <= 1) std::filesystem::remove_all(dir);
    return 0;
}
