/*
 * collect_test.cpp: kovcollect's readers on fixture copies of the kernel's
 * files (tests/kovcollect/host), the files and archives it creates, rounds
 * of readings written into a directory (an interface that appears later, a
 * counter that wraps, a file that cannot be read) and the program's start
 * and stop.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "argv.h"
#include "kov.h"
#include "kovcollect/collect.h"
#include "test_dir.h"

namespace fs = std::filesystem;
using namespace kovcollect;

namespace {

const std::string kHost = KOVCOLLECT_FIXTURE;

std::string fixture(const std::string &name) {
    return kovtest::read_file(kHost + "/proc/" + name);
}

TEST(ProcReaders, FixtureFiles) {
    std::string why;
    auto cpu = parse_stat(fixture("stat"), &why);
    ASSERT_TRUE(cpu) << why;
    EXPECT_EQ(cpu->user, 246484u);
    EXPECT_EQ(cpu->nice, 18u);
    EXPECT_EQ(cpu->system, 32968u);
    EXPECT_EQ(cpu->idle, 1036069u);
    EXPECT_EQ(cpu->iowait, 1336u);
    EXPECT_EQ(cpu->softirq, 433u);
    EXPECT_EQ(cpu->steal, 3927u);

    auto mem = parse_meminfo(fixture("meminfo"), &why);
    ASSERT_TRUE(mem) << why;
    EXPECT_EQ(mem->free, 4096000ull * 1024);
    EXPECT_EQ(mem->buffers, 512000ull * 1024);
    EXPECT_EQ(mem->cache, (3584000ull + 256000) * 1024); /* reclaimable slab is cache */
    EXPECT_EQ(mem->used, (16384000ull - 4096000 - 512000 - 3840000) * 1024);
    EXPECT_EQ(mem->available, 9000000ull * 1024);
    EXPECT_EQ(mem->swap_used, 1048576ull * 1024);

    auto load = parse_loadavg(fixture("loadavg"), &why);
    ASSERT_TRUE(load) << why;
    EXPECT_DOUBLE_EQ(load->load15, 0.61);

    /* "eth0:4294967000" has no blank after the colon */
    auto net = parse_netdev(fixture("net/dev"));
    ASSERT_EQ(net.size(), 2u);
    EXPECT_EQ(net[1].name, "eth0");
    EXPECT_EQ(net[1].rx_bytes, 4294967000u);
    EXPECT_EQ(net[1].rx_packets, 3000000u);
    EXPECT_EQ(net[1].rx_errors, 2u);
    EXPECT_EQ(net[1].tx_bytes, 987654321u);
    EXPECT_EQ(net[1].tx_packets, 2500000u);
    EXPECT_EQ(net[1].tx_errors, 1u);

    /* partitions and devices that are not whole disks are skipped; an old
     * kernel's short sdb line still has the fields needed */
    auto disks = parse_diskstats(fixture("diskstats"), {"vda", "sdb"});
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].name, "vda");
    EXPECT_EQ(disks[0].reads, 41000u);
    EXPECT_EQ(disks[0].read_bytes, 3000000ull * 512);
    EXPECT_EQ(disks[0].writes, 52000u);
    EXPECT_EQ(disks[0].write_bytes, 8000000ull * 512);
    EXPECT_EQ(disks[1].name, "sdb");

    /* pseudo and network file systems are left out, overlay is kept, the
     * escaped blank is decoded and the last mount of /home wins */
    auto mounts = parse_mounts(fixture("mounts"));
    std::vector<std::string> points;
    for (const Mount &m : mounts)
        points.push_back(m.point + " " + m.type);
    EXPECT_EQ(points, (std::vector<std::string>{"/ ext4", "/var/lib/containers/x overlay",
                                                "/media/usb disk vfat", "/home xfs"}));
}

TEST(ProcReaders, RefuseTextWithoutWhatTheyNeed) {
    struct Case {
        const char *file, *text, *why;
    } cases[] = {
        {"stat", "intr 1 2\nctxt 5\n", "no cpu line"},
        {"stat", "cpu  1 2 x 4\n", "bad number 'x' in the cpu line"},
        {"stat", "cpu  1 2 3\n", "no cpu line"},
        {"meminfo", "MemFree: 10 kB\n", "no MemTotal line"},
        {"meminfo", "", "no MemTotal line"},
        {"loadavg", "0.5 0.4\n", "fewer than three load averages"},
        {"loadavg", "0.5 nan 0.3 1/2 3\n", "bad load average 'nan'"},
    };
    for (const Case &c : cases) {
        std::string why;
        bool parsed = std::string(c.file) == "stat"      ? parse_stat(c.text, &why).has_value()
                      : std::string(c.file) == "meminfo" ? parse_meminfo(c.text, &why).has_value()
                                                         : parse_loadavg(c.text, &why).has_value();
        EXPECT_FALSE(parsed) << c.file << ": " << c.text;
        EXPECT_EQ(why, c.why) << c.file << ": " << c.text;
    }
    /* a line cut short or with a bad number is skipped, the others stay */
    auto net = parse_netdev("h\nh\n  eth0: 1 2 3\n  eth1: 1 2 3 4 5 6 7 8 9 10 -1 0\n"
                            "  eth2: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
    ASSERT_EQ(net.size(), 1u);
    EXPECT_EQ(net[0].name, "eth2");
    EXPECT_EQ(net[0].tx_errors, 11u);
}

TEST(Collect, NamesDisksAndArchives) {
    EXPECT_EQ(fs_file_name("/"), "fs-_.kov");
    EXPECT_EQ(fs_file_name("/var/log"), "fs-_var_log.kov");
    /* a line feed (\012 in /proc/mounts) must not reach the daemon's lines */
    EXPECT_EQ(fs_file_name(parse_mounts("/dev/x /mnt/a\\012UPDATE ext4 rw 0 0\n")[0].point),
              "fs-_mnt_a_UPDATE.kov");
    for (const char *name : {"loop0", "ram1", "zram0", ""})
        EXPECT_FALSE(is_recorded_disk(name)) << name;
    for (const char *name : {"vda", "nvme0n1", "sda", "dm-0", "md0"})
        EXPECT_TRUE(is_recorded_disk(name)) << name;

    Subject s{"x.kov", {{"in", true}, {"level", false}}, {"1", "2"}};
    for (unsigned long step : {10UL, 7UL, 3600UL}) {
        std::vector<std::string> defs = definitions(s, step);
        ASSERT_EQ(defs.size(), 2u + 12u);
        const std::string hb = std::to_string(2 * step);
        EXPECT_EQ(defs[0], "DS:in:DERIVE:" + hb + ":0:U");
        EXPECT_EQ(defs[1], "DS:level:GAUGE:" + hb + ":U:U");
        /* every archive covers at least its span; resolution as close to
         * the aimed one as whole steps allow */
        const unsigned long spans[] = {86400, 7 * 86400, 92 * 86400, 731 * 86400};
        const unsigned long res[] = {step, 60, 600, 86400};
        for (int a = 0; a < 4; ++a)
            for (int c = 0; c < 3; ++c) {
                const std::string &rra = defs[2 + static_cast<size_t>(a * 3 + c)];
                unsigned long pdp = 0, rows = 0;
                char cf[16];
                ASSERT_EQ(std::sscanf(rra.c_str(), "RRA:%15[A-Z]:0.5:%lu:%lu", cf, &pdp, &rows), 3)
                    << rra;
                EXPECT_STREQ(cf, c == 0 ? "AVERAGE" : c == 1 ? "MIN" : "MAX");
                EXPECT_EQ(pdp, std::max(1UL, res[a] / step)) << rra;
                EXPECT_GE(rows * pdp * step, spans[a]) << rra;
                EXPECT_LT((rows - 1) * pdp * step, spans[a]) << rra;
            }
    }
}

/* A copy of the fixture host whose files a test may change, with fixed
 * file system space. */
struct TestHost {
    kovtest::TempDir tmp;
    Host host;
    std::string data;
    TestHost() {
        fs::copy(kHost, tmp.path("host"), fs::copy_options::recursive);
        host.root = tmp.path("host");
        host.space = [](const std::string &) {
            return std::optional<std::pair<uint64_t, uint64_t>>({1000, 3000});
        };
        data = tmp.path("data");
        fs::create_directory(data);
    }
    void write(const std::string &name, const std::string &text) {
        kovtest::write_text(host.root + "/proc/" + name, text);
    }
    int round(Recorder &r, time_t t, std::vector<std::string> *problems) {
        return r.record(read_subjects(host, problems), t, problems);
    }
};

std::string net_dev(const std::string &ifaces) {
    return "Inter-|   Receive  |  Transmit\n face |bytes packets|bytes packets\n" + ifaces;
}

std::string iface(const char *name, uint64_t rx) {
    return std::string("  ") + name + ": " + std::to_string(rx) +
           " 10 0 0 0 0 0 0 5000 10 0 0 0 0 0 0\n";
}

/* Rows of the step-seconds AVERAGE archive of one data source. */
std::vector<double> rows(const std::string &file, time_t from, time_t to, int column) {
    kovtest::Argv args({"fetch", file, "AVERAGE", "-r", "10", "-s", std::to_string(from), "-e",
                        std::to_string(to)});
    time_t start = 0, end = 0;
    unsigned long step = 0, cnt = 0;
    char **names = nullptr;
    double *data = nullptr;
    EXPECT_EQ(kov_fetch(args.argc(), args.argv(), &start, &end, &step, &cnt, &names, &data), 0)
        << kov_get_error();
    std::vector<double> out;
    for (unsigned long i = 0; i < (end - start) / step; ++i)
        out.push_back(data[i * cnt + static_cast<unsigned long>(column)]);
    for (unsigned long i = 0; i < cnt; ++i)
        kov_freemem(names[i]);
    kov_freemem(names);
    kov_freemem(data);
    return out;
}

TEST(Collect, RoundsPickUpNewInterfacesAndWrappedCountersStayUnknown) {
    TestHost h;
    Recorder rec(h.data, 10, "");
    std::vector<std::string> problems;
    const time_t t0 = 1700000000;
    h.write("net/dev", net_dev(iface("eth0", 4294967000ull)));
    EXPECT_EQ(h.round(rec, t0, &problems), 10);
    std::vector<std::string> files;
    for (const auto &e : fs::directory_iterator(h.data))
        files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"cpu.kov", "disk-sdb.kov", "disk-vda.kov",
                                               "fs-_.kov", "fs-_home.kov", "fs-_media_usb disk.kov",
                                               "fs-_var_lib_containers_x.kov", "load.kov",
                                               "memory.kov", "net-eth0.kov"}));

    /* a second interface appears; then eth0's 32-bit counter wraps */
    h.write("net/dev", net_dev(iface("eth0", 4294967000ull + 1000) + iface("eth1", 50)));
    h.round(rec, t0 + 10, &problems);
    EXPECT_TRUE(fs::exists(h.data + "/net-eth1.kov"));
    h.write("net/dev", net_dev(iface("eth0", 200) + iface("eth1", 150)));
    h.round(rec, t0 + 20, &problems);
    h.write("net/dev", net_dev(iface("eth0", 700) + iface("eth1", 250)));
    h.round(rec, t0 + 30, &problems);
    EXPECT_EQ(problems, std::vector<std::string>{});

    std::vector<double> eth0 = rows(h.data + "/net-eth0.kov", t0, t0 + 30, 0);
    ASSERT_EQ(eth0.size(), 3u);
    EXPECT_DOUBLE_EQ(eth0[0], 100);   /* 1000 bytes in 10 s */
    EXPECT_TRUE(std::isnan(eth0[1])); /* the wrap: no reading, not a spike */
    EXPECT_DOUBLE_EQ(eth0[2], 50);    /* counting goes on after it */
    std::vector<double> eth1 = rows(h.data + "/net-eth1.kov", t0, t0 + 30, 0);
    EXPECT_DOUBLE_EQ(eth1.back(), 10);
    /* the file made in the first round was not made again */
    EXPECT_EQ(kov_last_r((h.data + "/cpu.kov").c_str()), t0 + 30);
}

TEST(Collect, ABadReadingIsReportedAndTheOthersGoOn) {
    TestHost h;
    Recorder rec(h.data, 10, "");
    std::vector<std::string> problems;
    const time_t t0 = 1700000000;
    fs::remove(h.host.root + "/proc/meminfo");
    h.write("loadavg", "garbage\n");
    const int first = h.round(rec, t0, &problems);
    EXPECT_GT(first, 3);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("cannot read " + h.host.root + "/proc/meminfo"), std::string::npos)
        << problems[0];
    EXPECT_EQ(problems[1], "/proc/loadavg: fewer than three load averages");
    EXPECT_TRUE(fs::exists(h.data + "/cpu.kov"));
    EXPECT_FALSE(fs::exists(h.data + "/memory.kov"));

    /* a reading the files refuse (time not after the last one) is one
     * problem per file; the round still ends */
    problems.clear();
    EXPECT_EQ(h.round(rec, t0, &problems), 0);
    ASSERT_EQ(problems.size(), 2u + static_cast<size_t>(first));
    EXPECT_NE(problems[2].find("illegal attempt to update"), std::string::npos) << problems[2];

    /* an unreachable daemon is one problem per round */
    Recorder through(h.data, 10, "unix:" + h.tmp.path("no.sock"));
    problems.clear();
    EXPECT_EQ(h.round(through, t0 + 10, &problems), 0);
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[2].rfind("Unable to connect to kovcached", 0), 0u) << problems[2];
}

TEST(KovcollectProgram, UsageErrorsAndSigterm) {
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {{{"--step", "0", "d"}, 1},
                 {{"--bogus", "d"}, 1},
                 {{}, 1},
                 {{"a", "b"}, 1},
                 {{"--help"}, 0}};
    for (const Case &c : cases) {
        std::string cmd = std::string(KOVCOLLECT_PATH);
        for (const std::string &a : c.args)
            cmd += " '" + a + "'";
        const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
        EXPECT_EQ(WEXITSTATUS(rc), c.status) << cmd;
    }

    TestHost h;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(KOVCOLLECT_PATH, "kovcollect", "--step", "1", "--root", h.host.root.c_str(),
              h.data.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    /* wait for two rounds, then ask it to stop */
    const std::string cpu = h.data + "/cpu.kov";
    time_t first = 0;
    for (int i = 0; i < 600; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kov_clear_error();
        const time_t last = fs::exists(cpu) ? kov_last_r(cpu.c_str()) : -1;
        if (last > 0 && first == 0) first = last;
        if (first > 0 && last > first) break;
    }
    kov_clear_error();
    EXPECT_GT(kov_last_r(cpu.c_str()), first);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
