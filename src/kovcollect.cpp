/*
 * kovcollect.cpp: the kovcollect program, which records this host every
 * step seconds into one database file per subject under a directory: CPU
 * time by state, memory, load averages, and the counters of every network
 * interface, disk and local file system (kovcollect/collect.h).
 *
 *     kovcollect [--step|-s seconds] [--daemon|-d address] [--once]
 *                [--root dir] directory
 *
 * Readings go through kovcached when a daemon address is given (option or
 * KOVCACHED_ADDRESS), else straight into the files.  Rounds start at the
 * multiples of the step.  A reading that fails is reported on standard
 * error and the collector goes on; SIGTERM, SIGINT or SIGHUP end it after
 * the round in progress, with status 0.  Bad options, or a directory that
 * cannot be made, end it with status 1.
 */
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kov.h"
#include "kov_client.h"
#include "kovcollect/collect.h"

namespace {

const char kUsage[] =
    "Usage: kovcollect [options] directory\n"
    "\n"
    "Records this host's CPU, memory, load, network interfaces, disks and\n"
    "local file systems into one file per subject under directory.\n"
    "\n"
    "  -s, --step seconds     seconds between readings (default 10)\n"
    "  -d, --daemon address   send the readings through kovcached\n"
    "                         (default: $KOVCACHED_ADDRESS, else update the files)\n"
    "      --once             take one reading and exit\n"
    "      --root dir         read proc/ and sys/ under dir instead of /\n"
    "  -h, --help             show this text\n";

void report(const std::vector<std::string> &problems) {
    for (const std::string &p : problems)
        std::fprintf(stderr, "kovcollect: %s\n", p.c_str());
    std::fflush(stderr);
}

/* Waits until the wall clock reaches t, or a terminating signal arrives
 * (true then). */
bool wait_until(time_t t, const sigset_t &stop) {
    for (;;) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec >= t) return false;
        struct timespec left {};
        left.tv_sec = t - now.tv_sec - 1;
        left.tv_nsec = 1000000000L - now.tv_nsec;
        if (left.tv_nsec >= 1000000000L) {
            left.tv_sec += 1;
            left.tv_nsec -= 1000000000L;
        }
        const int sig = sigtimedwait(&stop, nullptr, &left);
        if (sig > 0) return true;
        if (sig < 0 && errno != EAGAIN && errno != EINTR) return true;
    }
}

} // namespace

int main(int argc, char **argv) {
    unsigned long step = 10;
    std::string daemon;
    bool once = false;
    kovcollect::Host host;
    static const struct option options[] = {
        {"step", required_argument, nullptr, 's'}, {"daemon", required_argument, nullptr, 'd'},
        {"once", no_argument, nullptr, 'o'},       {"root", required_argument, nullptr, 'r'},
        {"help", no_argument, nullptr, 'h'},       {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int opt; (opt = getopt_long(argc, argv, "s:d:h", options, nullptr)) != -1;) {
        switch (opt) {
        case 's': {
            char *end = nullptr;
            errno = 0;
            const long v = std::strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || v < 1 || v > 86400) {
                std::fprintf(stderr, "kovcollect: invalid step '%s' (1 to 86400 seconds)\n",
                             optarg);
                return 1;
            }
            step = static_cast<unsigned long>(v);
            break;
        }
        case 'd':
            daemon = optarg;
            break;
        case 'o':
            once = true;
            break;
        case 'r':
            host.root = optarg;
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        default:
            std::fprintf(stderr, "kovcollect: unknown option '%s'\n%s", argv[optind - 1], kUsage);
            return 1;
        }
    }
    if (optind + 1 != argc) {
        std::fprintf(stderr, "kovcollect: %s\n%s",
                     optind == argc ? "missing directory" : "only one directory", kUsage);
        return 1;
    }
    if (daemon.empty() && std::getenv(ENV_KOVCACHED_ADDRESS) != nullptr)
        daemon = std::getenv(ENV_KOVCACHED_ADDRESS);

    const char *dir_arg = argv[optind];
    if (kov_mkdir_p(dir_arg, 0755) != 0) {
        std::fprintf(stderr, "kovcollect: cannot make '%s': %s\n", dir_arg,
                     kov_test_error() ? kov_get_error() : std::strerror(errno));
        return 1;
    }
    /* The daemon is given absolute names, whatever its own directory. */
    char real[PATH_MAX];
    if (realpath(dir_arg, real) == nullptr) {
        std::fprintf(stderr, "kovcollect: cannot find '%s': %s\n", dir_arg, std::strerror(errno));
        return 1;
    }

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    kovcollect::Recorder recorder(real, step, daemon);
    time_t last = 0;
    for (;;) {
        const time_t now = std::time(nullptr);
        if (now > last) {
            std::vector<std::string> problems;
            const auto subjects = kovcollect::read_subjects(host, &problems);
            recorder.record(subjects, now, &problems);
            report(problems);
            last = now;
        }
        if (once) break;
        const time_t next =
            (std::time(nullptr) / static_cast<time_t>(step) + 1) * static_cast<time_t>(step);
        if (wait_until(next, stop)) break;
    }
    kovc_disconnect();
    return 0;
}
