/*
 * collect.cpp: kovcollect's subjects and files.  One round reads the
 * kernel's files under the host root into subjects (cpu, memory, load, one
 * per network interface, disk and local file system), and the recorder
 * creates the file of each subject it has not seen yet and sends it one
 * update string.  A subject that appears later (a new interface or disk)
 * gets its file in the round that first sees it.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>

#include "kov.h"
#include "kov_client.h"
#include "kovcollect/collect.h"

namespace kovcollect {

namespace {

/* The whole text of a file; false with *why set when it cannot be read. */
bool read_file(const std::string &path, std::string *text, std::string *why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    // The stream is copied to its end rather than by file size, because files under /proc commonly
    // report a size of 0.
    all << in.rdbuf();
    *text = all.str();
    return true;
}

std::string join(const std::string &a, const std::string &b) {
    // A root of "/" gives "/proc" and "/srv" gives "/srv/proc", without a doubled slash after the
    // root.
    if (!a.empty() && a.back() == '/') return a + b;
    return a + "/" + b;
}

// Counters must stay plain digits: they are stored as DERIVE, whose readings are refused if they
// hold anything but digits after an optional minus sign.
std::string num(uint64_t v) {
    return std::to_string(v);
}

std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// The flag selects the data source type in definitions: true becomes DERIVE with a minimum of 0,
// false becomes GAUGE without limits.
Source counter(const char *name) {
    return {name, true};
}
Source gauge(const char *name) {
    return {name, false};
}

/* The whole disks the kernel lists in sys/block. */
std::set<std::string> whole_disks(const std::string &root) {
    std::set<std::string> out;
    DIR *dir = opendir(join(root, "sys/block").c_str());
    // A root without sys/block yields an empty set and no entry in the problem list.
    if (dir == nullptr) return out;
    while (struct dirent *e = readdir(dir))
        if (e->d_name[0] != '.' && is_recorded_disk(e->d_name)) out.insert(e->d_name);
    closedir(dir);
    return out;
}

/* Used and free bytes of the file system at a mount point; free is what
 * an unprivileged user may still write. */
std::optional<std::pair<uint64_t, uint64_t>> statvfs_space(const std::string &point) {
    struct statvfs st {};
    if (statvfs(point.c_str(), &st) != 0) return std::nullopt;
    // The block counts are in units of f_frsize; f_bsize stands in when the file system reports 0
    // there.
    const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    // Used is taken from f_bfree but free from f_bavail, so blocks reserved for the superuser are
    // in neither. With 1000 blocks, 300 free and 250 available, used is 700 units and free 250.
    const uint64_t used = (st.f_blocks - st.f_bfree) * unit;
    return std::make_pair(used, static_cast<uint64_t>(st.f_bavail) * unit);
}

} // namespace

std::string fs_file_name(const std::string &point) {
    /* Control characters (a mount point may hold a line feed) would break
     * the daemon's line protocol and the pages that name the file. */
    std::string name = point;
    // "/home" becomes "fs-_home.kov". The cast matters where char is signed: bytes of UTF-8 names
    // from 0x80 up would otherwise be negative and be replaced as control characters.
    for (char &c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    return "fs-" + name + ".kov";
}

std::vector<Subject> read_subjects(const Host &host, std::vector<std::string> *problems) {
    std::vector<Subject> out;
    const std::string proc = join(host.root, "proc");
    // Both lambdas below share these two strings. Each read replaces text, so a file must be
    // parsed before the next one is read.
    std::string text, why;

    /* The text of a file below /proc, or null after noting why it cannot
     * be read. */
    auto proc_file = [&](const char *name) -> const std::string * {
        if (read_file(join(proc, name), &text, &why)) return &text;
        problems->push_back(why);
        return nullptr;
    };
    /* What parse makes of a file below /proc, or nothing after noting why. */
    auto parse_proc = [&](const char *name, auto parse) -> decltype(parse(text, &why)) {
        // The empty braces build the parser's own return type, an empty value that the callers' if
        // statements skip. A file that fails thus costs its subject for this round, not the
        // others.
        if (proc_file(name) == nullptr) return {};
        auto value = parse(text, &why);
        if (!value) problems->push_back(std::string("/proc/") + name + ": " + why);
        return value;
    };

    // Sources and values are paired by position alone. Files that already exist keep the order
    // they were created with, so inserting or reordering entries would send values to the wrong
    // data source.
    if (auto t = parse_proc("stat", parse_stat))
        out.push_back({"cpu.kov",
                       {counter("user"), counter("nice"), counter("system"), counter("iowait"),
                        counter("irq"), counter("softirq"), counter("steal"), counter("idle")},
                       {num(t->user), num(t->nice), num(t->system), num(t->iowait), num(t->irq),
                        num(t->softirq), num(t->steal), num(t->idle)}});

    if (auto m = parse_proc("meminfo", parse_meminfo))
        out.push_back({"memory.kov",
                       {gauge("used"), gauge("buffers"), gauge("cache"), gauge("free"),
                        gauge("available"), gauge("swap_used")},
                       {num(m->used), num(m->buffers), num(m->cache), num(m->free),
                        num(m->available), num(m->swap_used)}});

    if (auto l = parse_proc("loadavg", parse_loadavg))
        out.push_back({"load.kov",
                       {gauge("load1"), gauge("load5"), gauge("load15")},
                       {num(l->load1), num(l->load5), num(l->load15)}});

    if (proc_file("net/dev"))
        for (const NetDev &d : parse_netdev(text))
            out.push_back({"net-" + d.name + ".kov",
                           {counter("rx_bytes"), counter("tx_bytes"), counter("rx_packets"),
                            counter("tx_packets"), counter("rx_errors"), counter("tx_errors")},
                           {num(d.rx_bytes), num(d.tx_bytes), num(d.rx_packets), num(d.tx_packets),
                            num(d.rx_errors), num(d.tx_errors)}});

    if (proc_file("diskstats"))
        for (const DiskStat &d : parse_diskstats(text, whole_disks(host.root)))
            out.push_back({"disk-" + d.name + ".kov",
                           {counter("read_bytes"), counter("write_bytes"), counter("reads"),
                            counter("writes")},
                           {num(d.read_bytes), num(d.write_bytes), num(d.reads), num(d.writes)}});

    // Mount points are listed as absolute paths, so with another root they are looked up below it.
    // A space function set in the host replaces statvfs altogether.
    if (proc_file("mounts")) {
        for (const Mount &m : parse_mounts(text)) {
            auto space = host.space
                             ? host.space(m.point)
                             : statvfs_space(host.root == "/" ? m.point : join(host.root, m.point));
            // One mount point that cannot be read is noted and passed over; the remaining ones are
            // still recorded.
            if (!space) {
                problems->push_back("cannot read the space of " + m.point + ": " +
                                    std::strerror(errno));
                continue;
            }
            out.push_back({fs_file_name(m.point),
                           {gauge("used"), gauge("free")},
                           {num(space->first), num(space->second)}});
        }
    }
    return out;
}

std::vector<std::string> definitions(const Subject &s, unsigned long step) {
    std::vector<std::string> defs;
    // Two steps let one missed round pass: with step 10 the heartbeat is 20, so a reading 20
    // seconds after the last still counts, while one after 30 seconds becomes unknown.
    const unsigned long heartbeat = 2 * step;
    // DERIVE with minimum 0 turns a counter reset into an unknown stretch. A fall from 1000 to 40
    // in 10 seconds is a rate of -96, below the minimum, whereas COUNTER would take it for a wrap
    // and add 2^32.
    for (const Source &src : s.sources)
        defs.push_back("DS:" + src.name + ":" + (src.counter ? "DERIVE" : "GAUGE") + ":" +
                       std::to_string(heartbeat) + ":" + (src.counter ? "0" : "U") + ":U");
    /* resolution and span of each archive, in seconds */
    const unsigned long archives[][2] = {
        {step, 86400}, {60, 7 * 86400}, {600, 92 * 86400}, {86400, 731 * 86400}};
    for (const auto &a : archives) {
        // Steps per row, rounded down but at least 1: step 10 gives 1, 6, 60 and 8640, and step
        // 300 gives 1 for the 60-second archive.
        const unsigned long pdp = std::max(1UL, a[0] / step);
        // Rounding up makes the rows cover the whole span. With step 7 the first archive gets
        // (86400 + 6) / 7 = 12343 rows, which is 86401 seconds.
        const unsigned long rows = (a[1] + pdp * step - 1) / (pdp * step);
        for (const char *cf : {"AVERAGE", "MIN", "MAX"})
            defs.push_back(std::string("RRA:") + cf + ":0.5:" + std::to_string(pdp) + ":" +
                           std::to_string(rows));
    }
    return defs;
}

Recorder::Recorder(std::string dir, unsigned long step, std::string daemon)
    : dir_(std::move(dir)), step_(step), daemon_(std::move(daemon)) {}

bool Recorder::ensure_file(const Subject &s, time_t now, std::vector<std::string> *problems) {
    const std::string path = join(dir_, s.file);
    // Each file name is looked up on disk until it is once found or created; later rounds rely on
    // this set.
    if (known_.count(s.file)) return true;
    struct stat st {};
    // An existing file is taken as it is, without comparing its step or data sources, so a changed
    // step option shapes only files created afterwards.
    if (stat(path.c_str(), &st) == 0) {
        known_.insert(s.file);
        return true;
    }
    std::vector<std::string> defs = definitions(s, step_);
    // These pointers borrow the text held in defs, which must stay alive and unchanged until
    // kov_create_r returns.
    std::vector<const char *> argv;
    for (const std::string &d : defs)
        argv.push_back(d.c_str());
    kov_clear_error();
    // The start time lies one step back, so that the first reading comes a full step after it: at
    // time 1000 with step 10 the file starts at 990.
    if (kov_create_r(path.c_str(), step_, now - static_cast<time_t>(step_),
                     static_cast<int>(argv.size()), argv.data()) != 0) {
        // The name is not added to known_ here, so the next round that sees the subject tries
        // again.
        problems->push_back("cannot create " + path + ": " + kov_get_error());
        kov_clear_error();
        return false;
    }
    known_.insert(s.file);
    return true;
}

int Recorder::send_batch(const std::vector<std::pair<std::string, std::string>> &updates,
                         std::vector<std::string> *problems) {
    // The batch stays open from round to round and is opened only when there is none. The paths
    // below that reset it rely on this to reconnect in the next round.
    if (!batch_) {
        batch_.reset(kovc_batch_open(daemon_.c_str()));
        if (!batch_) {
            /* An unreachable daemon is one problem per round. */
            problems->push_back(kov_test_error() ? kov_get_error() : "cannot reach " + daemon_);
            kov_clear_error();
            return 0;
        }
    }
    // Only accepted updates are listed, so positions here match the daemon's numbering even when
    // an earlier update was turned down. The pointers refer into updates, which outlives them.
    std::vector<const std::string *> sent; /* the file of each update the batch holds */
    for (const auto &[path, reading] : updates) {
        const char *args[] = {reading.c_str()};
        kov_clear_error();
        const int rc = kovc_batch_update(batch_.get(), path.c_str(), 1, args);
        if (rc == 0) {
            sent.push_back(&path);
            continue;
        }
        problems->push_back(path + ": " +
                            (kov_test_error() ? std::string(kov_get_error())
                                              : std::string(kov_strerror(rc > 0 ? rc : EIO))));
        kov_clear_error();
        // After -1 or ENOBUFS only this update is lost and the loop goes on. Any other code gives
        // up the rest of the round and counts nothing as updated, since the batch was never ended.
        if (rc != -1 && rc != ENOBUFS) { /* the connection broke: next round anew */
            batch_.reset();
            return 0;
        }
    }
    // With nothing accepted there is no batch to end; the connection is kept for the next round.
    if (sent.empty()) return 0;
    kovc_batch_error_t *errors = nullptr;
    kov_clear_error();
    const int rc = kovc_batch_end(batch_.get(), &errors);
    // Without an answer it is unknown which updates were applied, so none is counted.
    if (rc != 0) {
        problems->push_back(std::string("the daemon did not answer the batch: ") +
                            (kov_test_error() ? kov_get_error() : kov_strerror(rc > 0 ? rc : EIO)));
        kov_clear_error();
        batch_.reset();
        return 0;
    }
    int refused = 0;
    // Errors are numbered from 1. An index outside the list, 0 included because it wraps to a huge
    // value, is reported under "?" but still counted as refused.
    for (const kovc_batch_error_t *e = errors; e != nullptr; e = e->next, ++refused) {
        const size_t i = static_cast<size_t>(e->index - 1);
        problems->push_back((i < sent.size() ? *sent[i] : std::string("?")) + ": " +
                            (e->message != nullptr ? e->message : "refused"));
    }
    // The messages have been copied into problems by now, so the list can go.
    kovc_batch_errors_free(errors);
    return static_cast<int>(sent.size()) - refused;
}

int Recorder::record(const std::vector<Subject> &subjects, time_t now,
                     std::vector<std::string> *problems) {
    std::vector<std::pair<std::string, std::string>> updates; /* file, reading */
    for (const Subject &s : subjects) {
        // A subject whose file cannot be created is left out; the others still get their readings.
        if (!ensure_file(s, now, problems)) continue;
        // An update string is the time followed by the values in source order, such as "1000:5:7".
        // Every subject of a round carries the same time.
        std::string reading = std::to_string(static_cast<long long>(now));
        for (const std::string &v : s.values)
            reading += ":" + v;
        updates.emplace_back(join(dir_, s.file), std::move(reading));
    }
    // An empty address means the files are updated directly, one call per file, and a failure
    // affects only its own file.
    if (!daemon_.empty()) return send_batch(updates, problems);
    int updated = 0;
    for (const auto &[path, reading] : updates) {
        const char *args[] = {reading.c_str()};
        kov_clear_error();
        // No template is passed, so the values rely on the order of the data sources in the file.
        if (kov_update_r(path.c_str(), nullptr, 1, args) != 0) {
            problems->push_back(path + ": " + kov_get_error());
            kov_clear_error();
            continue;
        }
        ++updated;
    }
    return updated;
}

} // namespace kovcollect
