/*
 * dump_restore.cpp: what dump and restore cost on large files.  For files
 * of one GAUGE and one AVERAGE archive of 100,000 and of 1,000,000 rows
 * (filled through kov_update_r, so every row holds a different value), it
 * prints the time and the peak resident memory of
 *   - kov_dump_r writing the XML document to a file,
 *   - kov_restore reading that document back into a new file,
 * each run in a child process of its own so that the peak is the
 * operation's, next to the peak of a child that does nothing.  Both ways
 * stream the document, so the peaks must not grow with the file: the run
 * ends with the growth from 100,000 to 1,000,000 rows (target: below
 * 4 MiB) and the times for 1,000,000 rows (targets: dump below 3 s,
 * restore below 1.5 s).  The restored file is compared with the dumped
 * one.
 *
 *     bench_dump_restore [work-dir]      (default: a new directory under /tmp)
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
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

constexpr unsigned long kStep = 60;
constexpr time_t kStart = 1000000020; /* a multiple of 60 */

/* What a child reports: its run time, its peak RSS and whether it worked. */
struct ChildRun {
    double seconds = 0;
    double rss_mib = 0;
    bool ok = false;
};

/* Runs `work` in a child process; its time is measured inside the child,
 * its peak RSS taken from wait4. */
ChildRun in_child(const std::function<bool()> &work) {
    int pipefd[2];
    if (pipe(pipefd) != 0) die("pipe");
    const pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        close(pipefd[0]);
        const auto t0 = Clock::now();
        const bool ok = work();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!ok) std::fprintf(stderr, "bench_dump_restore: %s\n", kov_get_error());
        double msg[2] = {s, ok ? 1.0 : 0.0};
        (void)!write(pipefd[1], msg, sizeof msg);
        _exit(ok ? 0 : 1);
    }
    close(pipefd[1]);
    double msg[2] = {0, 0};
    const bool got = read(pipefd[0], msg, sizeof msg) == static_cast<ssize_t>(sizeof msg);
    close(pipefd[0]);
    int status = 0;
    struct rusage ru {};
    wait4(child, &status, 0, &ru);
    ChildRun r;
    r.seconds = msg[0];
    r.ok = got && msg[1] == 1.0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.rss_mib = ru.ru_maxrss / 1024.0;
    return r;
}

/* A file of `rows` rows, every one filled by a reading of its own. */
bool make_file(const std::string &path, unsigned long rows) {
    const std::string rra = "RRA:AVERAGE:0.5:1:" + std::to_string(rows);
    const char *defs[] = {"DS:x:GAUGE:120:U:U", rra.c_str()};
    if (kov_create_r(path.c_str(), kStep, kStart, 2, defs) != 0) return false;
    const unsigned long batch = 1000;
    std::vector<std::string> args;
    std::vector<const char *> ptrs;
    for (unsigned long i = 0; i < rows; i += batch) {
        args.clear();
        ptrs.clear();
        for (unsigned long k = i; k < std::min(rows, i + batch); ++k) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%lld:%.3f",
                          static_cast<long long>(kStart + static_cast<time_t>((k + 1) * kStep)),
                          static_cast<double>(k % 100003) / 7.0);
            args.emplace_back(buf);
        }
        for (const std::string &a : args)
            ptrs.push_back(a.c_str());
        if (kov_update_r(path.c_str(), nullptr, static_cast<int>(ptrs.size()), ptrs.data()) != 0)
            return false;
    }
    return true;
}

bool restore(const std::string &xml, const std::string &out) {
    std::string a0 = "restore", a1 = "-f", a2 = xml, a3 = out;
    char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data()};
    return kov_restore(4, argv) == 0;
}

bool same_bytes(const std::string &a, const std::string &b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

double mib(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size / 1048576.0 : 0;
}

struct SizeRun {
    ChildRun dump, restore;
};

SizeRun run_size(const std::string &dir, unsigned long rows) {
    const std::string name = dir + "/rows" + std::to_string(rows);
    const std::string kov = name + ".kov", xml = name + ".xml", back = name + ".back.kov",
                      xml2 = name + ".back.xml";
    const ChildRun fill = in_child([&] { return make_file(kov, rows); });
    if (!fill.ok) die("fill");
    SizeRun r;
    r.dump = in_child([&] { return kov_dump_r(kov.c_str(), xml.c_str()) == 0; });
    r.restore = in_child([&] { return restore(xml, back); });
    if (!r.dump.ok || !r.restore.ok) die("dump or restore");
    /* The restored file dumps to the same document. */
    if (kov_dump_r(back.c_str(), xml2.c_str()) != 0) die("dump of the restored file");
    const bool same = same_bytes(xml, xml2);
    std::printf("%8lu rows  file %6.1f MiB  XML %6.1f MiB  round trip %s\n", rows, mib(kov),
                mib(xml), same ? "identical" : "DIFFERENT");
    std::printf("          dump    %7.2f s  %7.1f MiB peak RSS\n", r.dump.seconds, r.dump.rss_mib);
    std::printf("          restore %7.2f s  %7.1f MiB peak RSS\n", r.restore.seconds,
                r.restore.rss_mib);
    for (const std::string &p : {kov, xml, back, xml2})
        std::filesystem::remove(p);
    return r;
}

void target(const char *what, double v, const char *unit, double limit) {
    std::printf("%-44s %8.2f %-4s (target < %.1f)  %s\n", what, v, unit, limit,
                v < limit ? "met" : "NOT met");
}

} // namespace

int main(int argc, char **argv) {
    unsetenv("KOVCACHED_ADDRESS");
    std::string dir;
    if (argc > 1) {
        dir = argv[1];
    } else {
        char tmpl[] = "/tmp/kov_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return 1;
        dir = tmpl;
    }
    const ChildRun idle = in_child([] { return true; });
    std::printf("child that does nothing            %7.1f MiB peak RSS\n", idle.rss_mib);
    const SizeRun small = run_size(dir, 100000);
    const SizeRun large = run_size(dir, 1000000);

    std::printf("\ntargets\n");
    target("dump peak RSS growth, 100,000 -> 1,000,000", large.dump.rss_mib - small.dump.rss_mib,
           "MiB", 4);
    target("restore peak RSS growth, 100,000 -> 1,000,000",
           large.restore.rss_mib - small.restore.rss_mib, "MiB", 4);
    target("dump of 1,000,000 rows", large.dump.seconds, "s", 3);
    target("restore of 1,000,000 rows", large.restore.seconds, "s", 1.5);
    if (argc <= 1) std::filesystem::remove_all(dir);
    return 0;
}
