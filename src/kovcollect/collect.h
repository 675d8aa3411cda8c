/*
 * collect.h: the parts of kovcollect, the collector that records this host
 * into one database file per subject.
 *
 *   proc.cpp     reads the kernel's text files (/proc/stat, /proc/meminfo,
 *                /proc/loadavg, /proc/net/dev, /proc/diskstats,
 *                /proc/mounts) into plain records; every parser takes the
 *                file's text, so tests run it on small copies;
 *   collect.cpp  turns one round of readings into subjects (file name, data
 *                sources, values), creates the files it has not seen yet
 *                and sends one update per file, through the caching daemon
 *                when an address is given, else straight into the file.
 *
 * The program itself (options, the timer, signals) is src/kovcollect.cpp.
 */
#ifndef KOVCOLLECT_COLLECT_H
#define KOVCOLLECT_COLLECT_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kov_client.h"

namespace kovcollect {

/* ---- readings (proc.cpp) ---------------------------------------------- */

/* CPU time of all processors by state, in clock ticks (the "cpu" line). */
struct CpuTimes {
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};

/* Memory in bytes. */
struct Memory {
    uint64_t used = 0, buffers = 0, cache = 0, free = 0, available = 0, swap_used = 0;
};

struct Load {
    double load1 = 0, load5 = 0, load15 = 0;
};

/* One network interface's counters. */
struct NetDev {
    std::string name;
    uint64_t rx_bytes = 0, rx_packets = 0, rx_errors = 0;
    uint64_t tx_bytes = 0, tx_packets = 0, tx_errors = 0;
};

/* One disk's counters: bytes (sectors of 512 bytes) and completed
 * operations. */
struct DiskStat {
    std::string name;
    uint64_t read_bytes = 0, write_bytes = 0, reads = 0, writes = 0;
};

/* One mounted file system. */
struct Mount {
    std::string device, point, type;
};

/* Each parser returns nothing when the text lacks what it needs; *why then
 * says what was missing. */
std::optional<CpuTimes> parse_stat(const std::string &text, std::string *why);
std::optional<Memory> parse_meminfo(const std::string &text, std::string *why);
std::optional<Load> parse_loadavg(const std::string &text, std::string *why);
/* Interfaces in file order; malformed lines are skipped. */
std::vector<NetDev> parse_netdev(const std::string &text);
/* The lines of the whole disks named in disks; the others are skipped. */
std::vector<DiskStat> parse_diskstats(const std::string &text, const std::set<std::string> &disks);
/* The local file systems, one per mount point (the last mount wins), with
 * octal escapes in the mount point decoded. */
std::vector<Mount> parse_mounts(const std::string &text);
/* True for a file system type that is kept on a local disk (overlay
 * included), false for pseudo and network file systems. */
bool is_local_fs(const std::string &type);
/* True for a whole disk worth recording: not a loop, ram or zram device. */
bool is_recorded_disk(const std::string &name);

/* ---- subjects and files (collect.cpp) --------------------------------- */

/* One data source of a subject: its name and whether it is a counter
 * (DERIVE, minimum 0) or a gauge. */
struct Source {
    std::string name;
    bool counter = false;
};

/* One file's reading of a round. */
struct Subject {
    std::string file;                /* the base name, "cpu.kov", "net-eth0.kov", ... */
    std::vector<Source> sources;     /* the data sources, in file order */
    std::vector<std::string> values; /* one text per source ("U" when unknown) */
};

/* Where the kernel's files are read from: root "/" normally; tests point
 * it at a tree of fixture copies (root/proc/..., root/sys/block/...). */
struct Host {
    std::string root = "/";
    /* statvfs of a mount point: (used, free) bytes, or nothing. */
    std::function<std::optional<std::pair<uint64_t, uint64_t>>(const std::string &)> space;
};

/* The file name of a mount point: "/" -> "fs-_.kov", "/var/log" ->
 * "fs-_var_log.kov"; control characters become "_" as well. */
std::string fs_file_name(const std::string &point);

/* Reads every subject of one round.  A file that cannot be read or parsed
 * leaves its subjects out and adds one line to *problems. */
std::vector<Subject> read_subjects(const Host &host, std::vector<std::string> *problems);

/* The definitions kov_create gets for a subject at the given step: the
 * data sources (heartbeat two steps) and the archives: one day at the
 * step, one week at one minute, three months at ten minutes and two years
 * at one day, each AVERAGE, MIN and MAX, rows rounded up so each archive
 * covers at least its span. */
std::vector<std::string> definitions(const Subject &s, unsigned long step);

/* Writes rounds of readings into a directory of files. */
class Recorder {
  public:
    /* daemon empty: the files are updated directly. */
    Recorder(std::string dir, unsigned long step, std::string daemon);

    /* Creates the files not seen yet (an existing file is kept) and sends
     * one update string "time:v:v..." per subject.  Each failure adds one
     * line to *problems and the others go on.  Returns the number of files
     * updated. */
    int record(const std::vector<Subject> &subjects, time_t now,
               std::vector<std::string> *problems);

  private:
    bool ensure_file(const Subject &s, time_t now, std::vector<std::string> *problems);
    /* Sends one update per file as one batch through the daemon. */
    int send_batch(const std::vector<std::pair<std::string, std::string>> &updates,
                   std::vector<std::string> *problems);
    std::string dir_;
    unsigned long step_;
    std::string daemon_;
    std::set<std::string> known_; /* files that exist */
    /* The batch connection to the daemon, opened on first use and again
     * after it broke. */
    std::unique_ptr<kovc_batch_s, void (*)(kovc_batch_s *)> batch_{nullptr, kovc_batch_close};
};

} // namespace kovcollect

#endif
