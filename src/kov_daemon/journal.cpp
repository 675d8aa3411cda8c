/*
 * journal.cpp: writing, rotating, replaying and removing the journal files
 * of kovcached.
 *
 * Files are named "kov.journal.<seconds>.<microseconds>" in the journal
 * directory, so their names sort by creation time.  Each line is a protocol
 * request ("update", "forget", "wrote") that replay feeds to the handlers
 * without a connection.
 */
#include "journal.h"

#include "protocol.h"
#include "settings.h"
#include "stats.h"

#include "kov.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace kovd {

namespace {

const char JOURNAL_BASE[] = "kov.journal";

struct journal_set_t {
    uint64_t gen = 0;
    std::vector<std::string> files;
};

/* The journal's state.  `lock` guards everything but the two atomics. */
struct journal_state_t {
    std::mutex lock;
    int fd = -1;
    std::string name;                 /* the open file, or the one last tried */
    uint64_t size = 0;                /* bytes in the open file */
    bool active = false;              /* journal_init has set up the sets */
    bool failing = false;             /* the last write or creation failed */
    journal_set_t cur;                /* files of the current generation */
    std::deque<journal_set_t> closed; /* closed generations, oldest first */
    std::atomic<bool> lines_lost{false};
    /* cur.gen, for the readers that need no more than it: set with the lock
     * held, read without it. */
    std::atomic<uint64_t> current_gen{0};
};
journal_state_t journal;

void mark_lines_lost() {
    if (!journal.lines_lost.exchange(true))
        log_msg(LOG_CRIT, "JOURNAL INCOMPLETE: All values will be flushed at shutdown");
}

/* Caller holds journal.lock.  Logs the change of state once: the journal
 * stops or starts taking lines again. */
void set_failing(bool failing, int err) {
    if (failing == journal.failing) return;
    journal.failing = failing;
    if (failing)
        log_msg(LOG_CRIT,
                "cannot write journal %s: %s; updates are refused until it can be written",
                journal.name.c_str(), kov_strerror(err));
    else
        log_msg(LOG_NOTICE, "journal %s written again; updates are accepted", journal.name.c_str());
}

/* Caller holds journal.lock. */
void journal_close() {
    if (journal.fd < 0) return;
    if (close(journal.fd) != 0) log_msg(LOG_ERR, "cannot close journal: %s", kov_strerror(errno));
    journal.fd = -1;
    journal.size = 0;
}

/* Caller holds journal.lock.  Closes the open file and starts a new one in
 * the current generation.  0, or the errno of the failure (no file is open
 * then, and the next line tries again). */
int journal_new_file() {
    journal_close();
    struct timeval now;
    gettimeofday(&now, nullptr);
    char name[1024];
    snprintf(name, sizeof name, "%s/%s.%010d.%06d", journal_dir.c_str(), JOURNAL_BASE,
             static_cast<int>(now.tv_sec), static_cast<int>(now.tv_usec));
    journal.name = name;
    int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    struct stat st;
    journal.size = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    journal.fd = fd;
    log_msg(LOG_DEBUG, "started new journal %s", name);
    journal.cur.files.emplace_back(name);
    return 0;
}

/* Caller holds journal.lock.  Appends whole lines to the open file with
 * one write (so that no kill falls between them), opening a file first if
 * none is open.  A write that fails, or takes only part of the lines, is
 * cut off again, so the file never holds a torn line and the same file is
 * tried by the next write.  0, or the errno of the failure. */
int append_locked(const std::string &lines) {
    if (journal.fd < 0) {
        if (int err = journal_new_file(); err != 0) {
            set_failing(true, err);
            return err;
        }
    }
    size_t done = 0;
    while (done < lines.size()) {
        ssize_t n = write(journal.fd, lines.data() + done, lines.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            if (done > 0 && ftruncate(journal.fd, static_cast<off_t>(journal.size)) != 0) {
                /* The torn line cannot be taken back: go on in a new file,
                 * where the next line starts clean. */
                log_msg(LOG_CRIT, "cannot cut journal %s back: %s", journal.name.c_str(),
                        kov_strerror(errno));
                journal_close();
            }
            set_failing(true, err);
            return err;
        }
        done += static_cast<size_t>(n);
    }
    journal.size += done;
    set_failing(false, 0);
    if (journal.size > JOURNAL_MAX) journal_new_file();
    return 0;
}

void remove_files(const std::vector<std::string> &files) {
    for (const std::string &file : files) {
        log_msg(LOG_DEBUG, "removing old journal %s", file.c_str());
        unlink(file.c_str());
    }
}

/* A hint to the processor that the thread waits in a loop. */
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/* Locks a mutex that is held for short times: a thread that finds it
 * taken tries again for about as long before it sleeps, which costs less
 * than the sleep and the wake-up. */
std::unique_lock<std::mutex> lock_spinning(std::mutex &m) {
    std::unique_lock<std::mutex> lock(m, std::defer_lock);
    for (int spin = 0; spin < 2000 && !lock.try_lock(); ++spin)
        cpu_pause();
    if (!lock.owns_lock()) lock.lock();
    return lock;
}

std::mutex order_lock;

/* Appends the lines; 0 or the errno of the failure.  *gen, when given,
 * receives the generation the lines went into. */
int journal_append(const std::string &lines, uint64_t *gen) {
    if (journal_dir.empty()) {
        if (gen != nullptr) *gen = 0;
        return 0;
    }
    {
        std::unique_lock<std::mutex> lock = lock_spinning(journal.lock);
        if (gen != nullptr) *gen = journal.cur.gen;
        if (int err = append_locked(lines); err != 0) return err;
    }
    count(stats.journal_bytes, lines.size());
    return 0;
}

/* The "update" line texts that journal values[from..] of `file`, each short
 * enough to be replayed. */
std::vector<std::string> reading_lines(const std::string &file,
                                       const std::vector<std::string> &values, size_t from) {
    std::vector<std::string> lines;
    /* "update " + text + newline must fit into a replayable line. */
    const size_t text_max = JOURNAL_LINE_MAX - 1 - (sizeof "update " - 1);
    const std::string prefix = quote_field(file);
    std::string line = prefix;
    for (size_t i = from; i < values.size(); ++i) {
        std::string q = quote_field(values[i]);
        if (line.size() > prefix.size() && line.size() + 1 + q.size() > text_max) {
            lines.push_back(std::move(line));
            line = prefix;
        }
        if (line.size() + 1 + q.size() > text_max) {
            log_msg(LOG_ERR, "journal: reading for %s too long to be replayed", file.c_str());
            mark_lines_lost();
        }
        line += ' ';
        line += q;
    }
    lines.push_back(std::move(line));
    return lines;
}

} // namespace

int journal_write(const char *command, const std::string &text) {
    std::string line = command;
    line += ' ';
    line += text;
    line += '\n';
    return journal_append(line, nullptr);
}

void journal_reading_lines(const std::string &file, const std::vector<std::string> &values,
                           size_t from, std::string *block) {
    if (from >= values.size()) return;
    for (const std::string &line : reading_lines(file, values, from)) {
        *block += "update ";
        *block += line;
        *block += '\n';
    }
}

int journal_write_block(const std::string &block, uint64_t *gen) {
    *gen = journal_generation();
    if (journal_dir.empty() || block.empty()) return 0;
    return journal_append(block, gen);
}

std::unique_lock<std::mutex> journal_order_lock() {
    return std::unique_lock<std::mutex>(order_lock);
}

int journal_readings(const std::string &file, const std::vector<std::string> &values, size_t from,
                     uint64_t *gen) {
    std::string block;
    if (!journal_dir.empty()) journal_reading_lines(file, values, from, &block);
    return journal_write_block(block, gen);
}

uint64_t journal_generation() {
    return journal.current_gen;
}

bool journal_lines_lost() {
    return journal.lines_lost;
}

void journal_rotate(uint64_t keep_from_gen) {
    if (journal_dir.empty()) return;
    log_msg(LOG_DEBUG, "rotating journals");
    count(stats.journal_rotate);
    std::vector<std::string> doomed;
    {
        std::lock_guard<std::mutex> lock(journal.lock);
        journal_close();
        uint64_t closed_gen = journal.cur.gen;
        journal.closed.push_back(std::move(journal.cur));
        journal.cur = journal_set_t{closed_gen + 1, {}};
        journal.current_gen = journal.cur.gen;
        if (int err = journal_new_file(); err != 0) set_failing(true, err);
        /* A generation goes once every reading it records has been written,
         * and not before the rotation after the one that closed it. */
        while (!journal.closed.empty() && journal.closed.front().gen < closed_gen &&
               journal.closed.front().gen < keep_from_gen) {
            for (std::string &f : journal.closed.front().files)
                doomed.push_back(std::move(f));
            journal.closed.pop_front();
        }
    }
    remove_files(doomed);
}

int journal_replay(const std::string &file) {
    struct stat st;
    const char *reason = nullptr;
    int err = 0;
    if (stat(file.c_str(), &st) != 0) {
        reason = "stat error";
        err = errno;
    } else {
        if (!S_ISREG(st.st_mode)) {
            reason = "not a regular file";
            err = EPERM;
        }
        if (st.st_uid != daemon_uid) {
            reason = "not owned by daemon user";
            err = EACCES;
        }
        if (st.st_mode & (S_IWGRP | S_IWOTH)) {
            reason = "must not be user/group writable";
            err = EACCES;
        }
    }
    if (reason != nullptr) {
        log_msg(LOG_ERR, "journal_replay: %s : %s (%s)", file.c_str(), kov_strerror(err), reason);
        return 0;
    }

    FILE *fh = fopen(file.c_str(), "re");
    if (fh == nullptr) {
        if (errno != ENOENT)
            log_msg(LOG_ERR, "journal_replay: cannot open journal file: '%s' (%s)", file.c_str(),
                    kov_strerror(errno));
        return 0;
    }
    log_msg(LOG_NOTICE, "replaying from journal: %s", file.c_str());
    const int64_t now = time(nullptr);
    char line[JOURNAL_LINE_MAX + 1];
    unsigned long line_no = 0;
    int entries = 0, failures = 0;
    while (fgets(line, sizeof line, fh) != nullptr) {
        size_t len = strlen(line);
        if (len == 0) continue;
        ++line_no;
        if (line[len - 1] != '\n') {
            log_msg(LOG_NOTICE, "Malformed journal entry at line %lu", line_no);
            ++failures;
            continue;
        }
        line[len - 1] = '\0';
        if (handle_request(nullptr, now, line, len) == 0)
            ++entries;
        else
            ++failures;
    }
    fclose(fh);
    log_msg(LOG_INFO, "Replayed %d entries (%d failures)", entries, failures);
    return entries > 0 ? 1 : 0;
}

int journal_init() {
    if (journal_dir.empty()) return 0;
    log_msg(LOG_INFO, "checking for journal files");
    const std::pair<const char *, const char *> old_names[] = {
        {"kov.journal.old", "kov.journal.0000"}, {"kov.journal", "kov.journal.0001"}};
    for (const auto &[from, to] : old_names) {
        std::string old_path = journal_dir + "/" + from;
        std::string new_path = journal_dir + "/" + to;
        rename(old_path.c_str(), new_path.c_str());
    }

    std::vector<std::string> files;
    DIR *dir = opendir(journal_dir.c_str());
    if (dir == nullptr) {
        log_msg(LOG_CRIT, "journal_init: opendir(%s) failed\n", journal_dir.c_str());
        return 0;
    }
    while (struct dirent *ent = readdir(dir)) {
        if (strncmp(ent->d_name, JOURNAL_BASE, sizeof JOURNAL_BASE - 1) != 0) continue;
        files.push_back(journal_dir + "/" + ent->d_name);
    }
    closedir(dir);
    std::sort(files.begin(), files.end(), [](const std::string &a, const std::string &b) {
        return strcmp(a.c_str(), b.c_str()) < 0;
    });

    int replayed = 0;
    for (const std::string &file : files)
        replayed += journal_replay(file);

    {
        std::lock_guard<std::mutex> lock(journal.lock);
        journal.cur = journal_set_t{0, std::move(files)};
        journal.current_gen = 0;
        journal.closed.clear();
        journal.active = true;
        if (int err = journal_new_file(); err != 0) set_failing(true, err);
    }
    log_msg(LOG_INFO, "journal processing complete");
    return replayed;
}

void journal_done(bool all_written) {
    std::vector<std::string> doomed;
    {
        std::lock_guard<std::mutex> lock(journal.lock);
        if (!journal.active) return;
        journal_close();
        if (all_written) {
            log_msg(LOG_INFO, "removing journals");
            for (journal_set_t &set : journal.closed)
                for (std::string &f : set.files)
                    doomed.push_back(std::move(f));
            for (std::string &f : journal.cur.files)
                doomed.push_back(std::move(f));
        } else {
            log_msg(LOG_INFO, "expedited shutdown; journals will be used at next startup");
        }
        journal.closed.clear();
        journal.cur = journal_set_t{};
        journal.current_gen = 0;
        journal.active = false;
    }
    remove_files(doomed);
}

} // namespace kovd
