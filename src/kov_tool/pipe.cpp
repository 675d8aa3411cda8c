/*
 * pipe.cpp: kovtool's pipe mode: one command per input line, each answered
 * on standard output and ended by an "OK u:… s:… r:…" line (user and
 * system CPU seconds of the process, wall-clock seconds since the start) or
 * by an "ERROR: " line; and the remote commands quit, cd, pwd, mkdir, ls.
 *
 * Confinement.  Started with a directory, the session works in it.  The
 * super-user changes the root directory to it, so nothing outside exists
 * for the session, and the session reaches no caching daemon either (the
 * daemon lives outside the new root and would write there for it): every
 * daemon address is refused and KOVCACHED_ADDRESS is ignored.  Anyone else
 * only changes into the directory: file names are not restricted, and the
 * user's own permissions are the boundary.
 */
#include "kov_tool/tool.h"
#include "kov_tool/words.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "kov.h"
#include "kov_client.h"

namespace kovtool {

namespace {

/* One line of any length, the line feed included; a last line without a
 * line feed is returned too.  False at end of input. */
bool fgetslong(std::string *line) {
    char *buf = nullptr;
    size_t size = 0;
    errno = 0;
    ssize_t n = getline(&buf, &size, stdin);
    if (n < 0) {
        std::free(buf);
        if (errno == ENOMEM) {
            perror("fgetslong: realloc");
            std::exit(1);
        }
        return false;
    }
    line->assign(buf, static_cast<size_t>(n));
    std::free(buf);
    return true;
}

/* A session inside a changed root reaches no caching daemon: the library
 * refuses every address given to it (-d, --daemon, a DEF's daemon= field),
 * and the address in the environment is dropped with one notice. */
void refuse_daemon() {
    kovc_refuse_connections();
    if (std::getenv(ENV_KOVCACHED_ADDRESS) != nullptr) {
        std::fprintf(stderr,
                     "NOTICE: %s is ignored: a session confined to a directory does not reach "
                     "the caching daemon\n",
                     ENV_KOVCACHED_ADDRESS);
        unsetenv(ENV_KOVCACHED_ADDRESS);
    }
}

double seconds(const struct timeval &tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

int remote_cd(const char *dir) {
    if (chdir(dir) != 0) {
        std::printf("ERROR: chdir %s %s\n", dir, kov_strerror(errno));
        return 1;
    }
    return 0;
}

int remote_mkdir(const char *dir) {
    if (mkdir(dir, 0777) != 0) {
        std::printf("ERROR: mkdir %s: %s\n", dir, kov_strerror(errno));
        return 1;
    }
    return 0;
}

int remote_pwd() {
    char buf[1024];
    if (getcwd(buf, sizeof buf) == nullptr) {
        std::printf("ERROR: getcwd %s\n", kov_strerror(errno));
        return 1;
    }
    std::printf("%s\n", buf);
    return 0;
}

bool is_database_name(const char *name) {
    const size_t len = std::strlen(name);
    return len > 4 &&
           (std::strcmp(name + len - 4, ".kov") == 0 || std::strcmp(name + len - 4, ".KOV") == 0);
}

/* Directories (with "." and "..") as "d name", database files as
 * "- name", in directory order; returns errno when "." cannot be read. */
int remote_ls() {
    DIR *d = opendir(".");
    if (d == nullptr) {
        const int err = errno;
        std::printf("ERROR: opendir .: %s\n", kov_strerror(err));
        return err;
    }
    while (struct dirent *e = readdir(d)) {
        struct stat sb;
        if (stat(e->d_name, &sb) != 0) continue;
        if (S_ISDIR(sb.st_mode))
            std::printf("d %s\n", e->d_name);
        else if (S_ISREG(sb.st_mode) && is_database_name(e->d_name))
            std::printf("- %s\n", e->d_name);
    }
    closedir(d);
    return 0;
}

/* The commands of a pipe session that are not library commands, each with
 * the number of words it takes after the command word. */
struct RemoteCommand {
    const char *word;
    int words;
    int (*run)(char **args);
};

const RemoteCommand kRemoteCommands[] = {
    {"cd", 1, [](char **args) { return remote_cd(args[0]); }},
    {"pwd", 0, [](char **) { return remote_pwd(); }},
    {"mkdir", 1, [](char **args) { return remote_mkdir(args[0]); }},
    {"ls", 0, [](char **) { return remote_ls(); }},
};

} // namespace

bool handle_remote_command(int argc, char **argv, int *result) {
    const char *word = argv[1];
    const int words = argc - 2;
    if (std::strcmp(word, "quit") == 0) {
        if (words == 0) {
            std::fflush(stdout);
            std::exit(0);
        }
        std::printf("ERROR: invalid parameter count for quit\n");
        *result = 1;
        return true;
    }
    for (const RemoteCommand &c : kRemoteCommands) {
        if (std::strcmp(word, c.word) != 0) continue;
        if (words != c.words) {
            std::printf("ERROR: invalid parameter count for %s\n", c.word);
            *result = 1;
        } else {
            *result = c.run(argv + 2);
        }
        return true;
    }
    return false;
}

void run_pipe_mode(char *progname, const char *dir) {
    struct timeval start;
    gettimeofday(&start, nullptr);
    RemoteMode = 1;

    const char *workdir = nullptr;
    if (dir != nullptr && *dir != '\0') {
        if (getuid() == 0) {
            if (chroot(dir) != 0) {
                const int err = errno;
                std::fprintf(stderr, "ERROR: chroot %s: %s\n", dir, kov_strerror(err));
                std::exit(err);
            }
            workdir = "/";
            refuse_daemon();
        } else {
            workdir = dir;
        }
    }
    if (workdir != nullptr && chdir(workdir) != 0) {
        const int err = errno;
        std::fprintf(stderr, "ERROR: chdir %s %s\n", workdir, kov_strerror(err));
        std::exit(err);
    }
    std::string line;
    std::vector<char *> argv;
    while (fgetslong(&line)) {
        if (count_args(line.c_str()) == 0) {
            std::printf("ERROR: not enough arguments\n");
            std::fflush(stdout);
            continue;
        }
        try {
            int argc = create_args(progname, line.data(), argv);
            argv.push_back(nullptr);
            if (argc == -1) {
                std::printf("ERROR: creating arguments\n");
            } else if (HandleInputLine(argc, argv.data(), stdout) == 0) {
                struct rusage usage;
                struct timeval now;
                getrusage(RUSAGE_SELF, &usage);
                gettimeofday(&now, nullptr);
                const double elapsed = static_cast<double>(now.tv_sec - start.tv_sec) +
                                       static_cast<double>(now.tv_usec - start.tv_usec) / 1000000.0;
                std::printf("OK u:%1.2f s:%1.2f r:%1.2f\n", seconds(usage.ru_utime),
                            seconds(usage.ru_stime), elapsed);
            }
        } catch (const std::bad_alloc &) {
            perror("malloc");
            std::exit(1);
        }
        std::fflush(stdout);
    }
    std::exit(0);
}

} // namespace kovtool
