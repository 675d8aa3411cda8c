/*
 * settings.cpp: storage of the daemon's settings and run state, and the
 * logging helper that mirrors messages on standard error in the foreground.
 */
#include "settings.h"

#include "journal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace kovd {

// Keeps the daemon's defaults twice, as initial values and again in reset_settings, so a changed
// default must be edited in both places. Log text is formatted once into a stack buffer and then
// sent to up to two outputs. Syslog output is gated by a private flag that log_open sets and
// log_close clears.
std::atomic<int> state{RUNNING};

bool stay_foreground = false;
int64_t config_flush_interval = 3600;
int64_t config_write_interval = 300;
int64_t config_write_jitter = 0;
int config_queue_threads = 4;
int config_max_connections = 0;
bool config_write_base_only = false;
std::string config_base_dir;
std::string config_pid_file;
std::atomic<bool> config_flush_at_shutdown{false};
uid_t daemon_uid = geteuid();
std::string journal_dir;

namespace {
std::atomic<bool> syslog_open{false};
}

void reset_settings() {
    state = RUNNING;
    stay_foreground = false;
    config_flush_interval = 3600;
    config_write_interval = 300;
    config_write_jitter = 0;
    config_queue_threads = 4;
    // Zero means no -M was given; read_options then replaces it with a limit derived from the
    // descriptor limit.
    config_max_connections = 0;
    config_write_base_only = false;
    config_base_dir.clear();
    config_pid_file.clear();
    config_flush_at_shutdown = false;
    journal_dir.clear();
}

bool flush_required_at_shutdown() {
    // SIGUSR2 clears only the first condition, so a missing journal or lost lines still force the
    // flush.
    return config_flush_at_shutdown || journal_dir.empty() || journal_lines_lost();
}

void log_msg(int priority, const char *fmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 4095 characters plus the terminator.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    /* A few messages carry their own newline; the mirror adds one. */
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
    if (syslog_open) syslog(priority, "%s", text);
    if (stay_foreground) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        struct tm tm;
        localtime_r(&now.tv_sec, &tm);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        // Microseconds are truncated to milliseconds: 45678 prints as .045.
        fprintf(stderr, "%s.%03d %s\n", stamp, static_cast<int>(now.tv_usec / 1000), text);
    }
}

void log_open() {
    openlog("kovcached", LOG_PID, LOG_DAEMON);
    syslog_open = true;
}

void log_close() {
    // The exchange lets only one caller close an open log.
    if (syslog_open.exchange(false)) closelog();
}

} // namespace kovd
