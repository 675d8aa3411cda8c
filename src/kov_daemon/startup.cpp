/*
 * startup.cpp: options, usage text, pid file, detaching, signals, and the
 * start and orderly end of kovcached.
 *
 * Terminating signals are blocked in every thread and taken by one thread
 * that waits for them with sigwait, so that the shutdown is begun in
 * ordinary thread context: the run state changes (an atomic) and the
 * waiting threads are woken with their condition variables.
 */
#include "startup.h"

#include "cache.h"
#include "files.h"
#include "cluster/cluster.h"
#include "journal.h"
#include "open_files.h"
#include "protocol.h"
#include "settings.h"
#include "sockets.h"

#include "kov.h"
#include "kov_version.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <libgen.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kovd {

std::vector<listen_socket_t> config_listen_address_list;

namespace {

const char VERSION[] = KOV_VERSION_TEXT;
const char DEFAULT_SOCKET[] = "unix:/tmp/kovcached.sock";

void print_usage() {
    printf("KOVCacheD %s\n\n", VERSION);
    fputs("Usage: kovcached [options]\n"
          "\n"
          "Valid options are:\n"
          "  -l <address>  Socket address to listen to.\n"
          "  -P <perms>    Sets the permissions to assign to all following sockets\n"
          "  -w <seconds>  Interval in which to write data.\n"
          "  -z <delay>    Delay writes up to <delay> seconds to spread load\n"
          "  -t <threads>  Number of write threads.\n"
          "  -M <count>    Most connections served at once; others are refused.\n"
          "  -f <seconds>  Interval in which to flush dead data.\n"
          "  -p <file>     Location of the PID-file.\n"
          "  -b <dir>      Base directory to change to.\n"
          "  -B            Restrict file access to paths within -b <dir>\n"
          "  -g            Do not fork and run in the foreground.\n"
          "  -j <dir>      Directory in which to create the journal files.\n"
          "  -F            Always flush all updates at shutdown\n"
          "  -s <id|name>  Group owner of all following UNIX sockets\n"
          "                (the socket will also have read/write permissions for that group)\n"
          "  -m <mode>     File permissions (octal) of all following UNIX sockets\n",
          stdout);
    fputs(cluster::USAGE, stdout);
    fputs("\n"
          "For more information and a detailed description of all options please refer\n"
          "to the kovcached(1) manual page.\n",
          stdout);
    fflush(stdout);
}

/* Splits a -P argument at commas and spaces. */
std::vector<std::string> split_permissions(const char *text) {
    std::vector<std::string> names;
    std::string cur;
    for (const char *p = text;; ++p) {
        if (*p == ',' || *p == ' ' || *p == '\0') {
            if (!cur.empty()) names.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return names;
}

void strip_trailing_slashes(std::string &s) {
    while (!s.empty() && s.back() == '/')
        s.pop_back();
}

std::string absolute_path(const char *path) {
    if (path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

/* -b: 0, or the exit status with its message printed. */
int set_base_dir(const char *arg) {
    std::string text = arg;
    if (kov_mkdir_p(text.c_str(), 0777) != 0) {
        fprintf(stderr, "Failed to create base directory '%s': %s\n", arg, kov_strerror(errno));
        return 3;
    }
    char real[PATH_MAX];
    if (realpath(text.c_str(), real) == nullptr) {
        fprintf(stderr, "Failed to canonicalize the base directory '%s': %s\n", arg,
                kov_strerror(errno));
        return 5;
    }
    strip_trailing_slashes(text);
    if (text.empty()) {
        fprintf(stderr, "Invalid base directory: %s\n", arg);
        return 4;
    }
    std::string canonical = real;
    strip_trailing_slashes(canonical);
    if (strncmp(text.c_str(), canonical.c_str(), 1024) != 0) {
        fprintf(stderr,
                "Base directory (-b) resolved via file system links!\n"
                "Please consult kovcached '-b' documentation!\n"
                "Consider specifying the real directory (%s)\n",
                canonical.c_str());
        return 5;
    }
    config_base_dir = text;
    return 0;
}

/* -j: 0, or the exit status with its message printed.  The directory is
 * created first, so that a new one can be resolved. */
int set_journal_dir(const char *arg) {
    if (kov_mkdir_p(arg, 0777) != 0) {
        fprintf(stderr, "Failed to create journal directory '%s': %s\n", arg, kov_strerror(errno));
        return 6;
    }
    char real[PATH_MAX];
    errno = 0;
    if (realpath(arg, real) == nullptr || access(real, R_OK | W_OK | X_OK) != 0) {
        fprintf(stderr, "Must specify a writable directory with -j! (%s)\n",
                errno != 0 ? kov_strerror(errno) : "");
        return 6;
    }
    journal_dir = real;
    return 0;
}

/* -s: an argument that starts with a positive number is a group id. */
bool lookup_group(const char *arg, gid_t *gid) {
    long number = strtol(arg, nullptr, 10);
    struct group *grp = number > 0 ? getgrgid(static_cast<gid_t>(number)) : getgrnam(arg);
    if (grp == nullptr) return false;
    *gid = grp->gr_gid;
    return true;
}

/* -m: the whole argument is an octal number up to 07777. */
bool parse_mode(const char *arg, mode_t *mode) {
    if (arg[0] < '0' || arg[0] > '7') return false;
    char *end;
    errno = 0;
    long value = strtol(arg, &end, 8);
    if (errno != 0 || *end != '\0' || value < 0 || value > 07777) return false;
    *mode = static_cast<mode_t>(value);
    return true;
}

/* The count given with option -opt, which must be at least 1: false (and
 * a message) otherwise. */
bool read_count(const char *what, int opt, int *count) {
    const int v = atoi(optarg);
    if (v < 1) {
        fprintf(stderr, "Invalid %s: -%c %s\n", what, opt, optarg);
        return false;
    }
    *count = v;
    return true;
}

/* Without -M: what the descriptor limit leaves after the listeners, the
 * journal, the queue threads' files and some to spare, at most 4096. */
int default_connection_limit() {
    struct rlimit rl;
    long long fds = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
        fds = rl.rlim_cur == RLIM_INFINITY ? LLONG_MAX / 2 : static_cast<long long>(rl.rlim_cur);
    const long long kept_open = static_cast<long long>(open_files_bound());
    return static_cast<int>(
        std::clamp<long long>(fds - 64 - config_queue_threads - kept_open, 1, 4096));
}

/* The startup line: what this daemon listens on and writes to. */
std::string startup_summary() {
    std::string text = "starting up; listening on";
    for (const listen_socket_t &ls : listen_fds)
        text += " " + (ls.family == PF_UNIX ? "unix:" + ls.addr : ls.addr);
    text += "; journal " + (journal_dir.empty() ? std::string("none") : journal_dir);
    text += "; base directory " + (config_base_dir.empty() ? std::string("none") : config_base_dir);
    if (config_write_base_only && !config_base_dir.empty()) text += " (files only below it)";
    text += "; at most " + std::to_string(config_max_connections) + " connections";
    return text;
}

/* ---- pid file -------------------------------------------------------- */

const char *pid_file_path() {
    return config_pid_file.empty() ? DEFAULT_PID_FILE : config_pid_file.c_str();
}

int open_pidfile(const char *action, int oflag) {
    std::string path = pid_file_path();
    std::string dir_copy = path;
    const char *dir = dirname(dir_copy.data());
    if (kov_mkdir_p(dir, 0777) != 0) {
        fprintf(stderr, "Failed to create pidfile directory '%s': %s\n", dir, kov_strerror(errno));
        return -1;
    }
    /* A link in the pid file's place is never followed. */
    int fd = open(path.c_str(), oflag | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "kovcached: can't %s pid file '%s' (%s)\n", action, path.c_str(),
                kov_strerror(errno));
        return -1;
    }
    return fd;
}

/* A daemon holds an exclusive lock on its pid file from the moment it
 * claims it until it exits, so a lock that can be taken means that the
 * file's daemon is gone, also when it was killed before it wrote its pid
 * (an empty file) or when its pid now names another process. */
bool lock_pidfile(int fd) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

/* Reuses a pid file whose daemon is gone: its descriptor (locked), or -1. */
int check_pidfile() {
    int fd = open_pidfile("open", O_RDWR);
    if (fd < 0) return -1;
    char buf[17];
    ssize_t n = read(fd, buf, 16);
    buf[n > 0 ? n : 0] = '\0';
    const long pid = strtol(buf, nullptr, 10);
    if (!lock_pidfile(fd)) {
        fprintf(stderr, "FATAL: Another kovcached daemon is running?? (pid %d)\n",
                static_cast<int>(pid));
        close(fd);
        return -1;
    }
    if (lseek(fd, 0, SEEK_SET) != 0 || ftruncate(fd, 0) != 0) {
        fprintf(stderr, "FATAL: Faild to truncate stale PID file. (pid %d)\n",
                static_cast<int>(pid));
        close(fd);
        return -1;
    }
    fprintf(stderr,
            "kovcached: removed stale PID file (no kovcached on pid %d)\n"
            "kovcached: starting normally.\n",
            static_cast<int>(pid));
    return fd;
}

/* Writes the pid; the descriptor stays open, and its lock held, until the
 * daemon exits. */
int write_pidfile(int fd) {
    if (dprintf(fd, "%i\n", static_cast<int>(getpid())) < 0) {
        log_msg(LOG_ERR, "write_pidfile: cannot write the pid: %s", kov_strerror(errno));
        close(fd);
        return -1;
    }
    return 0;
}

void remove_pidfile() {
    unlink(pid_file_path());
}

/* ---- signals ------------------------------------------------------------ */

sigset_t terminating_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return set;
}

void sig_common(int sig) {
    const char *name = sig == SIGINT    ? "INT"
                       : sig == SIGTERM ? "TERM"
                       : sig == SIGUSR1 ? "USR1"
                                        : "USR2";
    log_msg(LOG_NOTICE, "caught SIG%s", name);
    if (sig == SIGUSR1) config_flush_at_shutdown = true;
    if (sig == SIGUSR2) config_flush_at_shutdown = false;
    int running = RUNNING;
    state.compare_exchange_strong(running, FLUSHING);
    wake_all_waiters();
    listen_wakeup();
}

void signal_thread_main(sigset_t set) {
    for (;;) {
        int sig;
        if (sigwait(&set, &sig) == 0) sig_common(sig);
    }
}

/* Blocks the terminating signals in this and every later thread and starts
 * the thread that takes them; SIGPIPE is ignored. */
bool install_signal_handlers() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set = terminating_signals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    try {
        std::thread(signal_thread_main, set).detach();
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

/* ---- start and end ------------------------------------------------------ */

int daemonize() {
    daemon_uid = geteuid();

    int pid_fd = open_pidfile("create", O_CREAT | O_EXCL | O_WRONLY);
    if (pid_fd < 0) {
        pid_fd = check_pidfile();
    } else if (!lock_pidfile(pid_fd)) {
        /* Another daemon found the new file first and took it. */
        fprintf(stderr, "FATAL: Another kovcached daemon is running?? (pid %d)\n", 0);
        close(pid_fd);
        return -1;
    }
    if (pid_fd < 0) return -1;

    if (config_listen_address_list.empty()) {
        listen_socket_t rec;
        rec.addr = DEFAULT_SOCKET;
        socket_permission_set_all(&rec);
        config_listen_address_list.push_back(rec);
    }
    bool in_use = false;
    for (const listen_socket_t &rec : config_listen_address_list)
        if (open_listen_socket(rec) == SOCKET_IN_USE) in_use = true;
    config_listen_address_list.clear();
    if (in_use) {
        close_listen_sockets();
        close(pid_fd);
        remove_pidfile();
        return -1;
    }
    if (listen_fds.empty()) {
        fprintf(stderr, "kovcached: FATAL: cannot open any listen sockets\n");
        close(pid_fd);
        remove_pidfile();
        return -1;
    }

    if (!stay_foreground) {
        fflush(nullptr);
        pid_t child = fork();
        if (child < 0) {
            fprintf(stderr, "daemonize: fork(2) failed.\n");
            close(pid_fd);
            remove_pidfile();
            return -1;
        }
        if (child > 0) _exit(0);
        setsid();
        close(0);
        close(1);
        close(2);
        open("/dev/null", O_RDWR);
        if (dup(0) < 0 || dup(0) < 0) log_msg(LOG_ERR, "faild to run dup.\n");
    }

    if (!open_base_dir()) {
        fprintf(stderr, "kovcached: cannot open the base directory %s: %s\n",
                config_base_dir.c_str(), kov_strerror(errno));
        close(pid_fd);
        remove_pidfile();
        close_listen_sockets();
        return -1;
    }
    const char *dir = config_base_dir.empty() ? "/tmp" : config_base_dir.c_str();
    if (chdir(dir) != 0) {
        fprintf(stderr, "daemonize: chdir (%s) failed.\n", dir);
        close(pid_fd);
        remove_pidfile();
        return -1;
    }

    if (!listen_wakeup_init() || !install_signal_handlers()) {
        fprintf(stderr, "daemonize: cannot set up signal handling.\n");
        close(pid_fd);
        remove_pidfile();
        return -1;
    }
    log_open();
    log_msg(LOG_INFO, "%s", startup_summary().c_str());

    return write_pidfile(pid_fd);
}

/* Ends the worker threads in order and releases everything.  Also used
 * after a failed thread start, with only the threads that did start. */
void cleanup(std::thread *flush_thread, std::vector<std::thread> &queue_threads) {
    if (flush_thread != nullptr && flush_thread->joinable()) {
        wake_all_waiters();
        flush_thread->join();
    }
    state = SHUTDOWN;
    /* No connection is left: readings that arrived after the flush
     * thread's last pass are queued now. */
    if (flush_required_at_shutdown()) flush_old_values(-1);
    wake_all_waiters();
    queue_threads_finish();
    for (std::thread &t : queue_threads)
        if (t.joinable()) t.join();

    /* A file that could not be written leaves its readings, and so the
     * journal, for the next start. */
    const bool all_written = flush_required_at_shutdown() && !cache_holds_readings();
    if (all_written) log_msg(LOG_INFO, "clean shutdown; all KOVs flushed");
    cache_destroy();
    journal_done(all_written);
    log_msg(LOG_INFO, "goodbye");
    log_close();
    remove_pidfile();
}

} // namespace

int read_options(int argc, char **argv) {
    int status = 0;
    bool have_perms = false;
    std::vector<std::string> perms;
    gid_t socket_group = static_cast<gid_t>(-1);
    mode_t socket_mode = static_cast<mode_t>(-1);

    cluster::reset_options();
    optind = 0;
    opterr = 1;
    int opt;
    while ((opt = getopt(argc, argv, "gl:s:m:P:f:w:z:t:M:Bb:p:Fj:C:r:N:I:h?")) != -1) {
        switch (opt) {
        case 'g':
            stay_foreground = true;
            break;
        case 'l': {
            listen_socket_t rec;
            rec.addr = std::string(optarg).substr(0, 1024);
            rec.socket_group = socket_group;
            rec.socket_permissions = socket_mode;
            if (!have_perms) {
                socket_permission_set_all(&rec);
            } else {
                for (const std::string &name : perms) {
                    if (socket_permission_add(&rec, name.c_str()) != 0) {
                        fprintf(stderr,
                                "read_options: Adding permission \"%s\" to socket failed. Most "
                                "likely, this permission doesn't exist. Check your command "
                                "line.\n",
                                name.c_str());
                        status = 4;
                    }
                }
            }
            config_listen_address_list.push_back(std::move(rec));
            break;
        }
        case 'P':
            perms = split_permissions(optarg);
            have_perms = true;
            break;
        case 's':
            if (!lookup_group(optarg, &socket_group)) {
                fprintf(stderr, "read_options: couldn't map \"%s\" to a group, Sorry\n", optarg);
                return 5;
            }
            break;
        case 'm':
            if (!parse_mode(optarg, &socket_mode)) {
                fprintf(stderr, "read_options: Invalid file mode \"%s\".\n", optarg);
                return 5;
            }
            break;
        case 'w': {
            int v = atoi(optarg);
            if (v < 1) {
                fprintf(stderr, "Invalid write interval: %s\n", optarg);
                status = 2;
            } else {
                config_write_interval = v;
            }
            break;
        }
        case 'z': {
            int v = atoi(optarg);
            if (v < 1) {
                fprintf(stderr, "Invalid write jitter: -z %s\n", optarg);
                status = 2;
            } else {
                config_write_jitter = v;
            }
            break;
        }
        case 't':
            if (!read_count("thread count", opt, &config_queue_threads)) return 1;
            break;
        case 'M':
            if (!read_count("connection limit", opt, &config_max_connections)) return 1;
            break;
        case 'f': {
            int v = atoi(optarg);
            if (v < 1) {
                fprintf(stderr, "Invalid flush interval: %s\n", optarg);
                status = 3;
            } else {
                config_flush_interval = v;
            }
            break;
        }
        case 'p':
            /* Kept absolute: the daemon changes its working directory. */
            config_pid_file = absolute_path(optarg);
            break;
        case 'b': {
            int r = set_base_dir(optarg);
            if (r != 0) return r;
            break;
        }
        case 'B':
            config_write_base_only = true;
            break;
        case 'F':
            config_flush_at_shutdown = true;
            break;
        case 'C':
        case 'r':
        case 'N':
        case 'I':
            if (int r = cluster::set_option(opt, optarg); r != 0) return r;
            break;
        case 'j': {
            cluster::set_option(opt, optarg);
            int r = set_journal_dir(optarg);
            if (r != 0) return r;
            break;
        }
        case 'h':
            print_usage();
            status = -1;
            break;
        default:
            print_usage();
            status = 1;
            break;
        }
    }

    if (config_flush_interval < 2 * config_write_interval)
        fprintf(stderr,
                "WARNING: flush interval (-f) should be at least 2x write interval (-w) !\n");
    if (config_write_jitter > config_write_interval)
        fprintf(stderr,
                "WARNING: write delay (-z) should NOT be larger than write interval (-w) !\n");
    if (config_write_base_only && config_base_dir.empty())
        fprintf(stderr, "WARNING: -B does not make sense without -b!\n"
                        "  Consult the kovcached documentation\n");
    if (status == 0)
        if (int r = cluster::check_options(); r != 0) return r;
    if (journal_dir.empty()) config_flush_at_shutdown = true;
    if (config_max_connections == 0) config_max_connections = default_connection_limit();
    return status;
}

int kovcached_main(int argc, char **argv) {
    int status = read_options(argc, argv);
    if (status != 0) return status == -1 ? 0 : status;
    if (daemonize() != 0) {
        fprintf(stderr, "kovcached: daemonize failed, exiting.\n");
        return 1;
    }
    /* Replayed readings are written at once where the daemon would write
     * everything before it ends anyway. */
    if (journal_init() > 0 && config_flush_at_shutdown) flush_old_values(-1);
    if (cluster::start() != 0) {
        std::vector<std::thread> none;
        cleanup(nullptr, none);
        return 1;
    }

    std::vector<std::thread> queue_threads;
    std::thread flush_thread;
    try {
        queue_threads.reserve(static_cast<size_t>(config_queue_threads));
    } catch (const std::exception &) {
        log_msg(LOG_ERR, "FATAL: cannot calloc queue threads");
        cleanup(nullptr, queue_threads);
        return 1;
    }
    for (int i = 0; i < config_queue_threads; ++i) {
        try {
            queue_threads.emplace_back(queue_thread_main);
        } catch (const std::system_error &) {
            log_msg(LOG_ERR, "FATAL: cannot create queue thread");
            cleanup(nullptr, queue_threads);
            return 1;
        }
    }
    try {
        flush_thread = std::thread(flush_thread_main);
    } catch (const std::system_error &) {
        log_msg(LOG_ERR, "FATAL: cannot create flush thread");
        cleanup(nullptr, queue_threads);
        return 1;
    }

    listen_thread_main();
    cluster::stop();
    cleanup(&flush_thread, queue_threads);
    return 0;
}

} // namespace kovd
