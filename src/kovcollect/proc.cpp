/*
 * proc.cpp: kovcollect's readers of the kernel's text files.  Each parser
 * takes the whole text of one file and returns plain records; numbers are
 * read as unsigned 64-bit integers (kB fields of /proc/meminfo become
 * bytes, disk sectors become bytes at 512 each).  Lines that do not have
 * the expected shape are skipped, so a kernel that adds fields or lines
 * does not stop the collector.
 */
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>

#include "kovcollect/collect.h"

namespace kovcollect {

namespace {

/* The whitespace-separated words of a line. */
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

/* A whole word of decimal digits as an unsigned number. */
bool to_u64(const std::string &w, uint64_t *out) {
    if (w.empty() || w.size() > 20) return false;
    for (char c : w)
        if (c < '0' || c > '9') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(w.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

/* "\040" and the other octal escapes of /proc/mounts. */
std::string unescape_octal(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out +=
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

std::optional<CpuTimes> parse_stat(const std::string &text, std::string *why) {
    for (const std::string &l : lines(text)) {
        std::vector<std::string> w = words(l);
        if (w.empty() || w[0] != "cpu") continue;
        /* user nice system idle, then iowait irq softirq steal on kernels
         * that have them */
        uint64_t v[8] = {};
        if (w.size() < 5) break;
        for (size_t i = 0; i < 8 && i + 1 < w.size(); ++i)
            if (!to_u64(w[i + 1], &v[i])) {
                *why = "bad number '" + w[i + 1] + "' in the cpu line";
                return std::nullopt;
            }
        CpuTimes t;
        t.user = v[0];
        t.nice = v[1];
        t.system = v[2];
        t.idle = v[3];
        t.iowait = v[4];
        t.irq = v[5];
        t.softirq = v[6];
        t.steal = v[7];
        return t;
    }
    *why = "no cpu line";
    return std::nullopt;
}

std::optional<Memory> parse_meminfo(const std::string &text, std::string *why) {
    std::map<std::string, uint64_t> kb;
    for (const std::string &l : lines(text)) {
        std::vector<std::string> w = words(l);
        uint64_t v = 0;
        if (w.size() < 2 || w[0].size() < 2 || w[0].back() != ':' || !to_u64(w[1], &v)) continue;
        kb[w[0].substr(0, w[0].size() - 1)] = v;
    }
    for (const char *need : {"MemTotal", "MemFree"})
        if (kb.count(need) == 0) {
            *why = std::string("no ") + need + " line";
            return std::nullopt;
        }
    auto get = [&](const char *key) { return kb.count(key) ? kb[key] * 1024 : 0; };
    Memory m;
    const uint64_t total = get("MemTotal");
    m.free = get("MemFree");
    m.buffers = get("Buffers");
    m.cache = get("Cached") + get("SReclaimable");
    const uint64_t taken = m.free + m.buffers + m.cache;
    m.used = total > taken ? total - taken : 0;
    m.available = kb.count("MemAvailable") ? get("MemAvailable") : taken;
    const uint64_t swap_total = get("SwapTotal"), swap_free = get("SwapFree");
    m.swap_used = swap_total > swap_free ? swap_total - swap_free : 0;
    return m;
}

std::optional<Load> parse_loadavg(const std::string &text, std::string *why) {
    std::vector<std::string> w = words(text);
    Load l;
    double *out[3] = {&l.load1, &l.load5, &l.load15};
    if (w.size() < 3) {
        *why = "fewer than three load averages";
        return std::nullopt;
    }
    for (int i = 0; i < 3; ++i) {
        char *end = nullptr;
        *out[i] = std::strtod(w[static_cast<size_t>(i)].c_str(), &end);
        if (end == w[static_cast<size_t>(i)].c_str() || *end != '\0' || !(*out[i] >= 0)) {
            *why = "bad load average '" + w[static_cast<size_t>(i)] + "'";
            return std::nullopt;
        }
    }
    return l;
}

std::vector<NetDev> parse_netdev(const std::string &text) {
    std::vector<NetDev> out;
    for (const std::string &l : lines(text)) {
        const size_t colon = l.find(':');
        if (colon == std::string::npos) continue; /* the two header lines */
        std::vector<std::string> name = words(l.substr(0, colon));
        std::vector<std::string> w = words(l.substr(colon + 1));
        if (name.size() != 1 || w.size() < 11) continue;
        /* receive: bytes packets errs drop fifo frame compressed multicast,
         * then transmit: bytes packets errs ... */
        NetDev d;
        d.name = name[0];
        if (!to_u64(w[0], &d.rx_bytes) || !to_u64(w[1], &d.rx_packets) ||
            !to_u64(w[2], &d.rx_errors) || !to_u64(w[8], &d.tx_bytes) ||
            !to_u64(w[9], &d.tx_packets) || !to_u64(w[10], &d.tx_errors))
            continue;
        out.push_back(d);
    }
    return out;
}

std::vector<DiskStat> parse_diskstats(const std::string &text, const std::set<std::string> &disks) {
    std::vector<DiskStat> out;
    for (const std::string &l : lines(text)) {
        /* major minor name reads merged sectors ms writes merged sectors ... */
        std::vector<std::string> w = words(l);
        if (w.size() < 10 || disks.count(w[2]) == 0) continue;
        DiskStat d;
        d.name = w[2];
        uint64_t rs = 0, ws = 0;
        if (!to_u64(w[3], &d.reads) || !to_u64(w[5], &rs) || !to_u64(w[7], &d.writes) ||
            !to_u64(w[9], &ws))
            continue;
        d.read_bytes = rs * 512;
        d.write_bytes = ws * 512;
        out.push_back(d);
    }
    return out;
}

bool is_local_fs(const std::string &type) {
    static const std::set<std::string> not_local = {
        /* pseudo file systems: kernel state, memory, containers of others */
        "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "ramfs", "cgroup", "cgroup2", "securityfs",
        "debugfs", "tracefs", "pstore", "bpf", "mqueue", "hugetlbfs", "configfs", "fusectl",
        "autofs", "binfmt_misc", "rpc_pipefs", "nsfs", "efivarfs", "selinuxfs", "nfsd", "rootfs",
        "squashfs", "iso9660", "fuse.gvfsd-fuse", "fuse.portal", "fuse.lxcfs",
        /* network file systems */
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs",
        "fuse.glusterfs", "fuse.sshfs", "fuse.rclone", "9p", "lustre", "gfs2", "ocfs2", "fuse.s3fs",
        "davfs", "fuse.davfs"};
    return !type.empty() && not_local.count(type) == 0;
}

bool is_recorded_disk(const std::string &name) {
    for (const char *skip : {"loop", "ram", "zram"})
        if (name.rfind(skip, 0) == 0) return false;
    return !name.empty();
}

std::vector<Mount> parse_mounts(const std::string &text) {
    std::vector<Mount> out;
    for (const std::string &l : lines(text)) {
        std::vector<std::string> w = words(l);
        if (w.size() < 3 || !is_local_fs(w[2])) continue;
        Mount m{unescape_octal(w[0]), unescape_octal(w[1]), w[2]};
        if (m.point.empty() || m.point[0] != '/') continue;
        bool replaced = false;
        for (Mount &old : out)
            if (old.point == m.point) {
                old = m;
                replaced = true;
            }
        if (!replaced) out.push_back(m);
    }
    return out;
}

} // namespace kovcollect
