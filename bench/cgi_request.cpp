/*
 * cgi_request.cpp: what reading a request's variables costs kovcgi.  The
 * real program is run on POST bodies of 10,000 and 100,000 distinct names
 * (about 90 kB and 1 MB) and of 10,000 and 100,000 repetitions of one name,
 * with a template that reads one variable; each figure is the median CPU
 * time (user + system) of three runs.  Reading takes time in proportion to
 * the body, so the ratio of the large to the small body is at most about 10
 * (less while starting the program weighs in); it would be about 100 if
 * each name were looked up among all earlier ones.
 *
 *     bench_cgi_request [work-dir]      (default: a new directory under /tmp)
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

/* The CPU seconds of one kovcgi run on `body` given as a POST request. */
double run_once(const std::string &dir, const std::string &body) {
    const std::string body_path = dir + "/body";
    FILE *f = std::fopen(body_path.c_str(), "w");
    if (f == nullptr || std::fwrite(body.data(), 1, body.size(), f) != body.size()) std::exit(1);
    std::fclose(f);
    const std::string length = "CONTENT_LENGTH=" + std::to_string(body.size());
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(body_path.c_str(), O_RDONLY);
        int null = open("/dev/null", O_WRONLY);
        if (in < 0 || null < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(null, 1);
        const char *envp[] = {"REQUEST_METHOD=POST", length.c_str(), nullptr};
        const char *argv[] = {KOVCGI_PATH, "page.html", nullptr};
        execve(KOVCGI_PATH, const_cast<char **>(argv), const_cast<char **>(envp));
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "kovcgi failed\n");
        std::exit(1);
    }
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median_of_three(const std::string &dir, const std::string &body) {
    std::vector<double> t;
    for (int i = 0; i < 3; ++i)
        t.push_back(run_once(dir, body));
    std::sort(t.begin(), t.end());
    return t[1];
}

std::string distinct_names(int n) {
    std::string body;
    for (int i = 0; i < n; ++i)
        body += (i ? "&n" : "n") + std::to_string(i) + "=1";
    return body;
}

std::string one_name(int n) {
    std::string body;
    for (int i = 0; i < n; ++i)
        body += i ? "&n=12" : "n=12";
    return body;
}

} // namespace

int main(int argc, char **argv) {
    std::string dir;
    if (argc > 1) {
        dir = argv[1];
    } else {
        char tmpl[] = "/tmp/kov-bench-cgi-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return 1;
        dir = tmpl;
    }
    FILE *page = std::fopen((dir + "/page.html").c_str(), "w");
    if (page == nullptr) return 1;
    std::fputs("#!/usr/bin/kovcgi\n<KOV::CV n5>\n", page);
    std::fclose(page);

    std::printf("%-34s %10s %10s\n", "request body", "bytes", "CPU s");
    struct Pair {
        const char *what;
        std::string small, large;
    } pairs[] = {
        {"distinct names", distinct_names(10000), distinct_names(100000)},
        {"one name repeated", one_name(10000), one_name(100000)},
    };
    for (const Pair &p : pairs) {
        const double small = median_of_three(dir, p.small);
        const double large = median_of_three(dir, p.large);
        std::printf("%-34s %10zu %10.3f\n", (std::string(p.what) + ", 10,000").c_str(),
                    p.small.size(), small);
        std::printf("%-34s %10zu %10.3f\n", (std::string(p.what) + ", 100,000").c_str(),
                    p.large.size(), large);
        std::printf("ratio 100,000 / 10,000 (%s): %.1f (linear: at most about 10)\n", p.what,
                    small > 0 ? large / small : 0.0);
    }
    if (argc <= 1) {
        unlink((dir + "/page.html").c_str());
        unlink((dir + "/body").c_str());
        rmdir(dir.c_str());
    }
    return 0;
}
