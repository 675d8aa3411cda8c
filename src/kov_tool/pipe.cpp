/*
 * pipe.cpp: kovtool's pipe mode: one command per input line, each answered
 * on standard output and ended by an "OK u:… s:… r:…" line (user and
 * system CPU seconds of the process, wall-clock seconds since the start) or
 * by an "ERROR: " line; and the remote commands quit, cd, pwd, mkdir, ls.
 *
 * Confinement.  Started with a directory, the session works in it.  The
 * super-user changes the root directory to it, so nothing outside exists
 * for the session.  Anyone else cannot change the root, so the session is
 * held inside by checks instead: "cd" and "mkdir" refuse (as "Permission
 * denied") a directory whose resolved path lies outside, and a command
 * whose words name an absolute path or climb with ".." is refused before
 * the library sees it.  Symbolic links that point outside can only have
 * been made by the owner of the directory (no command creates links), and
 * "cd" resolves them before it checks.
 */
#include "kov_tool/tool.h"
#include "kov_tool/words.h"

#include <cerrno>
#include <climits>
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

namespace kovtool {

namespace {

/* The resolved directory a session without a change of root is held in;
 * empty when there is none (no directory given, or the root changed). */
std::string session_root;

/* True when the resolved path lies inside session_root. */
bool inside_root(const std::string &resolved) {
    if (session_root.empty()) return true;
    return resolved == session_root ||
           (resolved.size() > session_root.size() &&
            resolved.compare(0, session_root.size(), session_root) == 0 &&
            resolved[session_root.size()] == '/');
}

/* The resolved form of path, or "" when it cannot be resolved. */
std::string resolve(const std::string &path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) return {};
    return buf;
}

/* A path that would leave the directory it is taken from: absolute, or
 * with a ".." component. */
bool climbs_out(const std::string &path) {
    if (!path.empty() && path[0] == '/') return true;
    size_t from = 0;
    for (;;) {
        size_t slash = path.find('/', from);
        if (path.compare(from, slash == std::string::npos ? std::string::npos : slash - from,
                         "..") == 0)
            return true;
        if (slash == std::string::npos) return false;
        from = slash + 1;
    }
}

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

double seconds(const struct timeval &tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

/* In a confined session, whether dir resolves to a place inside; false
 * with errno set (EACCES for a place outside) otherwise.  Unconfined
 * sessions may go anywhere. */
bool allowed(const std::string &dir) {
    if (session_root.empty()) return true;
    const std::string resolved = resolve(dir);
    if (resolved.empty()) return false;
    if (inside_root(resolved)) return true;
    errno = EACCES;
    return false;
}

int remote_cd(const char *dir) {
    if (!allowed(dir) || chdir(dir) != 0) {
        std::printf("ERROR: chdir %s %s\n", dir, kov_strerror(errno));
        return 1;
    }
    return 0;
}

/* The parent directory of the new directory must be inside. */
int remote_mkdir(const char *dir) {
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string parent =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (!allowed(parent) || mkdir(dir, 0777) != 0) {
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
    } else if (std::strcmp(word, "cd") == 0) {
        if (words != 1) {
            std::printf("ERROR: invalid parameter count for cd\n");
            *result = 1;
        } else {
            *result = remote_cd(argv[2]);
        }
    } else if (std::strcmp(word, "pwd") == 0) {
        if (words != 0) {
            std::printf("ERROR: invalid parameter count for pwd\n");
            *result = 1;
        } else {
            *result = remote_pwd();
        }
    } else if (std::strcmp(word, "mkdir") == 0) {
        if (words != 1) {
            std::printf("ERROR: invalid parameter count for mkdir\n");
            *result = 1;
        } else {
            *result = remote_mkdir(argv[2]);
        }
    } else if (std::strcmp(word, "ls") == 0) {
        if (words != 0) {
            std::printf("ERROR: invalid parameter count for ls\n");
            *result = 1;
        } else {
            *result = remote_ls();
        }
    } else {
        return false;
    }
    return true;
}

const char *word_outside_session(int argc, char **argv) {
    if (session_root.empty()) return nullptr;
    for (int i = 2; i < argc; ++i) {
        /* Path names also stand after "=" (DEF:v=file, --opt=file) and ":". */
        const std::string word = argv[i];
        size_t from = 0;
        for (;;) {
            size_t sep = word.find_first_of("=:", from);
            if (climbs_out(word.substr(from, sep == std::string::npos ? sep : sep - from)))
                return argv[i];
            if (sep == std::string::npos) break;
            from = sep + 1;
        }
    }
    return nullptr;
}

void run_pipe_mode(char *progname, const char *dir) {
    struct timeval start;
    gettimeofday(&start, nullptr);
    RemoteMode = 1;

    const char *workdir = nullptr;
    bool rooted = false;
    if (dir != nullptr && *dir != '\0') {
        if (getuid() == 0) {
            if (chroot(dir) != 0) {
                const int err = errno;
                std::fprintf(stderr, "ERROR: chroot %s: %s\n", dir, kov_strerror(err));
                std::exit(err);
            }
            rooted = true;
            workdir = "/";
        } else {
            workdir = dir;
        }
    }
    if (workdir != nullptr && chdir(workdir) != 0) {
        const int err = errno;
        std::fprintf(stderr, "ERROR: chdir %s %s\n", workdir, kov_strerror(err));
        std::exit(err);
    }
    if (workdir != nullptr && !rooted) {
        session_root = resolve(".");
        if (session_root == "/") session_root.clear(); /* nothing lies outside "/" */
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
