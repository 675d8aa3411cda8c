/*
 * settings.h: the daemon's process-wide settings, its run state and its
 * logging.
 *
 * The settings are filled in by option parsing (startup.cpp) before any
 * thread starts and only read afterwards, except the run state and the
 * flush-at-shutdown flag, which the signal thread changes while the daemon
 * runs.  Every run-time message goes
 * through log_msg: to syslog once it has been opened, and to standard error
 * as well while the daemon stays in the foreground.
 */
#ifndef KOV_DAEMON_SETTINGS_H
#define KOV_DAEMON_SETTINGS_H

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <syslog.h>

namespace kovd {

/* Run state, shared by all threads. */
enum run_state_t { RUNNING = 0, FLUSHING = 1, SHUTDOWN = 2 };
extern std::atomic<int> state;

extern bool stay_foreground;
extern int64_t config_flush_interval;
extern int64_t config_write_interval;
extern int64_t config_write_jitter;
extern int config_queue_threads;
/* Most connections served at once (-M); those past it are refused. */
extern int config_max_connections;
extern bool config_write_base_only;
/* Base directory without trailing slashes; empty when none was given. */
extern std::string config_base_dir;
extern std::string config_pid_file;
extern std::atomic<bool> config_flush_at_shutdown;
/* The effective user at start-up: journal files must belong to it. */
extern uid_t daemon_uid;
/* Canonical journal directory; empty when journaling is off. */
extern std::string journal_dir;

/* The default pid file, used when -p was not given. */
constexpr const char *DEFAULT_PID_FILE = "/usr/local/var/run/kovcached.pid";

/* Whether shutdown must write every pending reading: asked for (-F, SIGUSR1),
 * or needed because no journal holds them (no journal directory, or a
 * journal line that could not be written). */
bool flush_required_at_shutdown();

/* Logs one message at the given syslog level (and on standard error in the
 * foreground, after the local time).  The text needs no newline. */
void log_msg(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Opens the syslog connection; log_msg writes to syslog from now on. */
void log_open();
void log_close();

/* Puts every setting back to its default (used before option parsing). */
void reset_settings();

} // namespace kovd

#endif
