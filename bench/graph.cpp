/*
 * graph.cpp: what a graph costs.  A file of four GAUGE series with one year
 * of 1-minute rows is made once; then
 *   (a) a one-week graph of 800x300 pixels of all four (LINE, AREA, a
 *       stacked AREA, LINE, a legend with GPRINTs) is drawn to a PNG file
 *       and to an SVG file again and again: images per second;
 *   (b) the same picture is drawn by gnuplot's pngcairo terminal from the
 *       same data exported as text with kov_xport (same size, two lines, a
 *       filled and a stacked filled area, a legend), once with all images
 *       drawn by one gnuplot process (its start-up not counted) and once
 *       with one process per image, as a script would run it; the export
 *       is made once and not counted, and the ratio of the images per
 *       second is printed; then `kovtool graph` is run as a process per
 *       image against gnuplot as a process per image;
 *   (c) the peak resident memory of a process that draws one image: the
 *       one-week graph and a one-year graph of the same size, next to the
 *       same process drawing nothing, and of a gnuplot process.
 * Target: at least 2x the images per second of gnuplot; the one-year
 * graph's peak memory within a few MiB of the one-week graph's.
 *
 *     bench_graph [seconds per measurement]      (default 3)
 *     bench_graph --draw week|year|none file image [count [format]]
 *         (draws count images of an existing file, for profiling)
 *
 * gnuplot (Debian's gnuplot-nox) is looked up in PATH; without it (b) is
 * skipped.
 */
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "kov.h"

namespace {

using kovbench::Clock;
using kovbench::die;
using kovbench::seconds_since;

constexpr time_t kEnd = 1700006400;    /* 2023-11-15 00:00 UTC */
constexpr long kRows = 366L * 24 * 60; /* one year and a day of minutes */
constexpr int kWidth = 800, kHeight = 300;

/* The four series: daily waves with noise from a fixed generator. */
void make_file(const std::string &path) {
    const char *defs[] = {"DS:cpu:GAUGE:120:U:U", "DS:user:GAUGE:120:U:U",
                          "DS:system:GAUGE:120:U:U", "DS:load:GAUGE:120:U:U",
                          "RRA:AVERAGE:0.5:1:527040"};
    const time_t first = kEnd - (kRows - 1) * 60;
    if (kov_create_r(path.c_str(), 60, first - 60, 5, defs) != 0) die("create");
    unsigned long long seed = 42;
    auto noise = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    std::vector<std::string> batch;
    std::vector<const char *> args;
    for (long i = 0; i < kRows; ++i) {
        const time_t t = first + i * 60;
        const double day = 2 * M_PI * static_cast<double>(t % 86400) / 86400;
        const double user = 30 + 20 * std::sin(day) + 5 * noise();
        const double system = 8 + 4 * std::sin(day + 0.5) + 2 * noise();
        char buf[128];
        std::snprintf(buf, sizeof buf, "%lld:%.3f:%.3f:%.3f:%.3f", static_cast<long long>(t),
                      user + system + 3 * noise(), user, system, 1.5 + std::sin(day) + noise());
        batch.push_back(buf);
        if (batch.size() == 2000 || i + 1 == kRows) {
            args.clear();
            for (const std::string &s : batch)
                args.push_back(s.c_str());
            if (kov_update_r(path.c_str(), nullptr, static_cast<int>(args.size()), args.data()) !=
                0)
                die("update");
            batch.clear();
        }
    }
}

std::vector<std::string> graph_words(const std::string &image, const std::string &db,
                                     const char *format, long days) {
    const std::string f = db;
    return {"graph",
            image,
            "-a",
            format,
            "-s",
            std::to_string(kEnd - days * 86400),
            "-e",
            std::to_string(kEnd),
            "-w",
            std::to_string(kWidth),
            "-h",
            std::to_string(kHeight),
            "-t",
            "Four series, one week",
            "-v",
            "percent",
            "DEF:cpu=" + f + ":cpu:AVERAGE",
            "DEF:user=" + f + ":user:AVERAGE",
            "DEF:system=" + f + ":system:AVERAGE",
            "DEF:load=" + f + ":load:AVERAGE",
            "AREA:user#4a90d9:user",
            "AREA:system#f5a623:system:STACK",
            "LINE2:cpu#c00000:cpu",
            "LINE1:load#208020:load\\l",
            "GPRINT:cpu:AVERAGE:cpu avg %5.1lf%%",
            "GPRINT:cpu:MAX:max %5.1lf%%",
            "GPRINT:load:LAST:load now %4.2lf\\l"};
}

void render(std::vector<std::string> words) {
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    char **prdata = nullptr;
    int xs = 0, ys = 0;
    double lo = 0, hi = 0;
    if (kov_graph(static_cast<int>(words.size()), argv.data(), &prdata, &xs, &ys, nullptr, &lo,
                  &hi) != 0)
        die("graph");
    for (char **p = prdata; p != nullptr && *p != nullptr; ++p)
        kov_freemem(*p);
    kov_freemem(prdata);
}

/* Images per second of render(words) over about `seconds`. */
double images_per_second(const std::vector<std::string> &words, double seconds) {
    render(words); /* warm the font caches */
    long n = 0;
    const auto t0 = Clock::now();
    while (n < 3 || seconds_since(t0) < seconds) {
        render(words);
        ++n;
    }
    return static_cast<double>(n) / seconds_since(t0);
}

/* Runs argv to its end; its peak resident memory in KiB, -1 on failure. */
long run_child(std::vector<std::string> args, bool quiet = false) {
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    /* A child that reopens stdout would write what is buffered here. */
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (quiet) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return ru.ru_maxrss;
}

bool have_gnuplot() {
    return std::system("command -v gnuplot >/dev/null 2>&1") == 0;
}

/* Exports the week as "time cpu user system load" lines for gnuplot, at the
 * graph's resolution (one row per pixel column or coarser). */
void export_week(const std::string &db, const std::string &out) {
    std::vector<std::string> words = {"xport",
                                      "-s",
                                      std::to_string(kEnd - 7 * 86400),
                                      "-e",
                                      std::to_string(kEnd),
                                      "-m",
                                      std::to_string(kWidth),
                                      "DEF:cpu=" + db + ":cpu:AVERAGE",
                                      "DEF:user=" + db + ":user:AVERAGE",
                                      "DEF:system=" + db + ":system:AVERAGE",
                                      "DEF:load=" + db + ":load:AVERAGE",
                                      "XPORT:cpu",
                                      "XPORT:user",
                                      "XPORT:system",
                                      "XPORT:load"};
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int rows = 0;
    time_t start = 0, end = 0;
    unsigned long step = 0, cols = 0;
    char **legend = nullptr;
    double *data = nullptr;
    if (kov_xport(static_cast<int>(words.size()), argv.data(), &rows, &start, &end, &step, &cols,
                  &legend, &data) != 0)
        die("xport");
    FILE *f = std::fopen(out.c_str(), "w");
    if (f == nullptr) die("export file");
    for (int r = 0; r < rows; ++r) {
        std::fprintf(f, "%lld",
                     static_cast<long long>(start) + (r + 1LL) * static_cast<long long>(step));
        for (unsigned long c = 0; c < cols; ++c)
            std::fprintf(f, " %.6g", data[r * cols + c]);
        std::fputc('\n', f);
    }
    std::fclose(f);
    for (unsigned long c = 0; c < cols; ++c)
        kov_freemem(legend[c]);
    kov_freemem(legend);
    kov_freemem(data);
}

/* A gnuplot script drawing `count` images of the week (count 1: one). */
std::string gnuplot_script(const std::string &data, const std::string &image, int count) {
    char head[512];
    std::snprintf(head, sizeof head,
                  "set terminal pngcairo size %d,%d font 'DejaVu Sans Mono,8'\n"
                  "set datafile missing 'nan'\nstats '%s' using 2 name 'C' nooutput\n"
                  "set title 'Four series, one week'\nset ylabel 'percent'\n"
                  "set xdata time\nset timefmt '%%s'\nset format x '%%a %%d'\n"
                  "set grid\nset key below horizontal\n",
                  kWidth, kHeight, data.c_str());
    std::string plot = "plot '" + data +
                       "' using 1:3 with filledcurves y1=0 lc rgb '#4a90d9' title 'user', "
                       "'' using 1:3:($3+$4) with filledcurves lc rgb '#f5a623' title 'system', "
                       "'' using 1:2 with lines lw 2 lc rgb '#c00000' "
                       "title sprintf('cpu avg %5.1f%% max %5.1f%%', C_mean, C_max), "
                       "'' using 1:5 with lines lw 1 lc rgb '#208020' title 'load'\n";
    std::string s = head;
    if (count == 1) return s + "set output '" + image + "'\n" + plot;
    return s + "do for [i=1:" + std::to_string(count) + "] {\nset output '" + image + "'\n" + plot +
           "}\n";
}

void write_text(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) die("write script");
}

} // namespace

int main(int argc, char **argv) {
    /* child mode, also for profiling:
     *     bench_graph --draw none|week|year file image [count [format]] */
    if (argc >= 5 && std::strcmp(argv[1], "--draw") == 0) {
        const std::string what = argv[2];
        const long count = argc > 5 ? std::atol(argv[5]) : 1;
        const char *format = argc > 6 ? argv[6] : "PNG";
        for (long i = 0; what != "none" && i < count; ++i)
            render(graph_words(argv[4], argv[3], format, what == "year" ? 366 : 7));
        return 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    setenv("TZ", "UTC", 1);
    char tmpl[] = "/tmp/kovbench_graph.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
    const std::string dir = tmpl;
    const std::string db = dir + "/four.kov";

    auto t0 = Clock::now();
    make_file(db);
    std::printf("file: 4 series, %ld one-minute rows (%.1f MiB), made in %.1f s\n", kRows,
                static_cast<double>(std::filesystem::file_size(db)) / 1048576.0, seconds_since(t0));

    const double png = images_per_second(graph_words(dir + "/g.png", db, "PNG", 7), seconds);
    const double svg = images_per_second(graph_words(dir + "/g.svg", db, "SVG", 7), seconds);
    std::printf("(a) one week, %dx%d, 4 series:  PNG %7.1f images/s (%6.2f ms each)\n", kWidth,
                kHeight, png, 1000 / png);
    std::printf("                                 SVG %7.1f images/s (%6.2f ms each)\n", svg,
                1000 / svg);

    double gp_loop = 0, gp_proc = 0;
    long gp_rss = -1;
    if (have_gnuplot()) {
        const std::string data = dir + "/week.txt", image = dir + "/gp.png";
        export_week(db, data);
        write_text(dir + "/one.gp", gnuplot_script(data, image, 1));
        if (run_child({"gnuplot", dir + "/one.gp"}) < 0) die("gnuplot");
        /* one process: time n images minus one image, so start-up cancels */
        const int n = 40;
        write_text(dir + "/many.gp", gnuplot_script(data, image, n));
        auto t1 = Clock::now();
        gp_rss = run_child({"gnuplot", dir + "/one.gp"});
        const double one = seconds_since(t1);
        t1 = Clock::now();
        if (run_child({"gnuplot", dir + "/many.gp"}) < 0) die("gnuplot");
        const double many = seconds_since(t1);
        gp_loop = (n - 1) / std::max(many - one, 1e-9);
        /* a process per image */
        int m = 0;
        t1 = Clock::now();
        while (m < 3 || seconds_since(t1) < seconds) {
            if (run_child({"gnuplot", dir + "/one.gp"}) < 0) die("gnuplot");
            ++m;
        }
        gp_proc = m / seconds_since(t1);
        std::printf("(b) gnuplot pngcairo, same picture: %7.1f images/s in one process "
                    "(%6.2f ms each), %5.1f images/s one process per image\n",
                    gp_loop, 1000 / gp_loop, gp_proc);
        std::printf("    ratio kov PNG / gnuplot: %.2fx (one process), %.2fx (process per "
                    "image); target >= 2x\n",
                    png / gp_loop, png / gp_proc);
        /* The same comparison as a script sees it: kovtool as a process
         * per image against gnuplot as a process per image. */
        std::vector<std::string> tool = graph_words(dir + "/t.png", db, "PNG", 7);
        tool.insert(tool.begin(), KOVTOOL_PATH);
        int k = 0;
        t1 = Clock::now();
        while (k < 3 || seconds_since(t1) < seconds) {
            if (run_child(tool, true) < 0) die("kovtool graph");
            ++k;
        }
        const double tool_proc = k / seconds_since(t1);
        std::printf("(b) kovtool graph, a process per image: %5.1f images/s (%6.2f ms each); "
                    "ratio to gnuplot, a process per image: %.2fx\n",
                    tool_proc, 1000 / tool_proc, tool_proc / gp_proc);
    } else {
        std::printf("(b) gnuplot not found: comparison skipped (apt-get install gnuplot-nox)\n");
    }

    const std::string self = "/proc/self/exe";
    char exe[4096];
    const ssize_t len = readlink(self.c_str(), exe, sizeof exe - 1);
    if (len <= 0) die("readlink");
    exe[len] = '\0';
    const long base = run_child({exe, "--draw", "none", db, dir + "/c.png"});
    const long week = run_child({exe, "--draw", "week", db, dir + "/c.png"});
    const long year = run_child({exe, "--draw", "year", db, dir + "/c.png"});
    std::printf("(c) peak RSS of one drawing process: nothing drawn %.1f MiB, one week %.1f MiB, "
                "one year %.1f MiB (year - week: %+.1f MiB)",
                base / 1024.0, week / 1024.0, year / 1024.0, (year - week) / 1024.0);
    if (gp_rss > 0) std::printf("; gnuplot %.1f MiB", gp_rss / 1024.0);
    std::printf("\n");

    std::filesystem::remove_all(dir);
    return 0;
}
