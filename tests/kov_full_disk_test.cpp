/*
 * kov_full_disk_test.cpp: operations that write new files, run on a file
 * system that fills up, and updates of damaged files.
 *
 * Each full-disk case runs in a child process.  The child makes a private
 * mount namespace and mounts a small tmpfs over a directory of its own, so
 * that nothing is left mounted whatever happens; where mounting is not
 * permitted it limits the size of the files it may write (RLIMIT_FSIZE)
 * instead.  Create, restore, resize, dump and graph must then fail with a
 * message naming the system error, leave an existing target byte for byte
 * as it was, and leave neither a partial target nor a ".kovtmp." file.  A
 * file that exists already holds all of its space, so updates of it still
 * succeed on a full file system.  Updates of truncated or foreign files fail
 * with a message and change no byte.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "kov.h"
#include "test_dir.h"

namespace {

/* Size of the small file system, and the file size limit in its place. */
constexpr size_t SMALL_FS_BYTES = 64 * 1024;

enum class Limit { tmpfs, file_size };

/* Gives the child a small file system at dir: a private tmpfs mount, or the
 * file size limit.  Returns how, or nothing when neither is possible. */
bool limit_space(const std::string &dir, Limit how) {
    if (how == Limit::tmpfs) {
        if (unshare(CLONE_NEWNS) != 0) return false;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        const std::string opts = "size=" + std::to_string(SMALL_FS_BYTES);
        return mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    signal(SIGXFSZ, SIG_IGN); /* a write past the limit fails with EFBIG */
    struct rlimit rl = {SMALL_FS_BYTES, SMALL_FS_BYTES};
    return setrlimit(RLIMIT_FSIZE, &rl) == 0;
}

/* Runs fn in a child with the small file system at dir; the child's report
 * ("" when every check held). */
std::string in_child(const std::string &dir, Limit how, const std::function<std::string()> &fn) {
    int report[2];
    if (pipe(report) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(report[0]);
        std::string text = limit_space(dir, how) ? fn() : "cannot limit the space";
        if (write(report[1], text.data(), text.size()) < 0) _exit(2);
        _exit(text.empty() ? 0 : 1);
    }
    close(report[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
    return text;
}

/* The way space is limited here: a tmpfs when this process may mount one. */
Limit available_limit() {
    static const Limit how = [] {
        kovtest::TempDir probe;
        return in_child(probe.dir(), Limit::tmpfs, [] { return std::string(); }).empty()
                   ? Limit::tmpfs
                   : Limit::file_size;
    }();
    return how;
}

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

/* Checks after a write that had to fail: result -1, a message that names
 * the system error, and nothing in dir but `expected`. */
std::string failed_cleanly(int result, const std::string &dir,
                           const std::vector<std::string> &expected, Limit how) {
    if (result == 0) return "succeeded on a full file system";
    const std::string msg = kov_test_error() ? kov_get_error() : "";
    const char *sys = kov_strerror(how == Limit::tmpfs ? ENOSPC : EFBIG);
    if (msg.find(sys) == std::string::npos)
        return "message without '" + std::string(sys) + "': '" + msg + "'";
    if (entries(dir) != expected) {
        std::string got;
        for (const std::string &e : entries(dir))
            got += " " + e;
        return "left behind:" + got;
    }
    return "";
}

/* Fills the file system at dir (writes until the space is gone). */
void fill(const std::string &dir) {
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    std::vector<char> block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {}
    /* what is left, byte by byte */
    while (write(fd, "f", 1) > 0) {}
    close(fd);
}

/* Leaves (almost) no room for new files: fills the file system at dir, or
 * lowers the file size limit to 1 KiB. */
void leave_no_room(const std::string &dir, Limit how) {
    if (how == Limit::tmpfs) {
        fill(dir);
        return;
    }
    struct rlimit rl = {1024, 1024};
    setrlimit(RLIMIT_FSIZE, &rl);
}

class FullDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        how = available_limit();
        RecordProperty("limit", how == Limit::tmpfs ? "tmpfs" : "RLIMIT_FSIZE");
        small = big.path("small");
        ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    }
    Limit how = Limit::tmpfs;
    kovtest::TempDir big; /* ordinary space, for inputs */
    std::string small;    /* the mount point of the small file system */
};

int create_big(const std::string &path) {
    const std::string rra = "RRA:AVERAGE:0.5:1:" + std::to_string(3 * SMALL_FS_BYTES / 8);
    const char *argv[] = {"create",     path.c_str(),         "-b",
                          "1000000000", "DS:x:GAUGE:600:U:U", rra.c_str()};
    return kov_create(6, const_cast<char **>(argv));
}

TEST_F(FullDisk, CreateFailsWithoutPartialTargetAndKeepsAnExistingOne) {
    const Limit l = how;
    const std::string dir = small;
    EXPECT_EQ(in_child(dir, l,
                       [&] {
                           const std::string target = dir + "/a.kov";
                           std::string r = failed_cleanly(create_big(target), dir, {}, l);
                           if (!r.empty()) return "new target: " + r;
                           /* a small file fits; replacing it by a big one fails */
                           kovtest::write_file(target, kovtest::simple_spec());
                           const std::string before = kovtest::read_file(target);
                           r = failed_cleanly(create_big(target), dir, {"a.kov"}, l);
                           if (!r.empty()) return "existing target: " + r;
                           if (kovtest::read_file(target) != before) return std::string("changed");
                           return std::string();
                       }),
              "");
}

TEST_F(FullDisk, RestoreFailsWithoutPartialTargetAndKeepsAnExistingOne) {
    /* a document for a file several times the space: the dump of a small
     * file with its rows repeated */
    const std::string src = big.path("src.kov"), xml = big.path("big.xml");
    kovtest::write_file(src, kovtest::simple_spec());
    ASSERT_EQ(kov_dump_r(src.c_str(), xml.c_str()), 0) << kov_get_error();
    std::string doc = kovtest::read_file(xml);
    const size_t open_tag = doc.find("<database>"), close_tag = doc.find("</database>");
    ASSERT_NE(open_tag, std::string::npos);
    ASSERT_NE(close_tag, std::string::npos);
    std::string rows;
    for (size_t i = 0; i < 3 * SMALL_FS_BYTES / 8; i++)
        rows += "<row><v>1</v></row>\n";
    doc.replace(open_tag + 10, close_tag - open_tag - 10, rows);
    kovtest::write_text(xml, doc);

    const Limit l = how;
    const std::string dir = small;
    EXPECT_EQ(in_child(dir, l,
                       [&] {
                           const std::string target = dir + "/r.kov";
                           const char *argv[] = {"restore", "-f", xml.c_str(), target.c_str()};
                           std::string r = failed_cleanly(kov_restore(4, const_cast<char **>(argv)),
                                                          dir, {}, l);
                           if (!r.empty()) return "new target: " + r;
                           kovtest::write_file(target, kovtest::simple_spec());
                           const std::string before = kovtest::read_file(target);
                           r = failed_cleanly(kov_restore(4, const_cast<char **>(argv)), dir,
                                              {"r.kov"}, l);
                           if (!r.empty()) return "existing target: " + r;
                           if (kovtest::read_file(target) != before) return std::string("changed");
                           return std::string();
                       }),
              "");
}

TEST_F(FullDisk, ResizeFailsWithoutPartialOutput) {
    const std::string src = big.path("in.kov");
    kovtest::write_file(src, kovtest::simple_spec());
    const std::string before = kovtest::read_file(src);
    const Limit l = how;
    const std::string dir = small;
    EXPECT_EQ(in_child(dir, l,
                       [&] {
                           if (chdir(dir.c_str()) != 0) return std::string("chdir");
                           const std::string rows = std::to_string(3 * SMALL_FS_BYTES / 8);
                           const char *argv[] = {"resize", src.c_str(), "0", "GROW", rows.c_str()};
                           return failed_cleanly(kov_resize(5, const_cast<char **>(argv)), dir, {},
                                                 l);
                       }),
              "");
    EXPECT_EQ(kovtest::read_file(src), before);
}

TEST_F(FullDisk, DumpAndGraphFailWithoutPartialOutputAndKeepOlderOnes) {
    /* a file with some readings, on ordinary space */
    const std::string src = big.path("g.kov");
    kovtest::FileSpec spec = kovtest::simple_spec();
    spec.rra = {{"AVERAGE", 300, 1}};
    kovtest::write_file(src, spec);
    std::vector<std::string> updates;
    for (int i = 1; i <= 200; i++)
        updates.push_back(std::to_string(spec.last_update + i * 300) + ":" +
                          std::to_string(i % 37));
    std::vector<const char *> args;
    for (const std::string &u : updates)
        args.push_back(u.c_str());
    ASSERT_EQ(kov_update_r(src.c_str(), nullptr, static_cast<int>(args.size()), args.data()), 0)
        << kov_get_error();

    const Limit l = how;
    const std::string dir = small;
    const std::string def = "DEF:x=" + src + ":x:AVERAGE";
    EXPECT_EQ(
        in_child(dir, l,
                 [&] {
                     /* older outputs that fit, then no room for new ones */
                     const std::string png = dir + "/g.png", xml = dir + "/g.xml";
                     kovtest::write_text(png, "old image");
                     kovtest::write_text(xml, "old dump");
                     leave_no_room(dir, l);
                     const std::vector<std::string> left =
                         l == Limit::tmpfs ? std::vector<std::string>{"filler", "g.png", "g.xml"}
                                           : std::vector<std::string>{"g.png", "g.xml"};

                     std::string r =
                         failed_cleanly(kov_dump_r(src.c_str(), xml.c_str()), dir, left, l);
                     if (!r.empty()) return "dump: " + r;
                     if (kovtest::read_file(xml) != "old dump") return std::string("dump changed");

                     const std::string s = std::to_string(spec.last_update);
                     const std::string e = std::to_string(spec.last_update + 200 * 300);
                     const char *argv[] = {"graph", png.c_str(), "-s",        s.c_str(),
                                           "-e",    e.c_str(),   def.c_str(), "LINE1:x#ff0000:x"};
                     char **prdata = nullptr;
                     int xs = 0, ys = 0;
                     double ymin = 0, ymax = 0;
                     r = failed_cleanly(kov_graph(8, const_cast<char **>(argv), &prdata, &xs, &ys,
                                                  nullptr, &ymin, &ymax),
                                        dir, left, l);
                     if (!r.empty()) return "graph: " + r;
                     if (kovtest::read_file(png) != "old image")
                         return std::string("image changed");
                     return std::string();
                 }),
        "");
}

TEST_F(FullDisk, UpdatesOfAnExistingFileNeedNoSpace) {
    if (how != Limit::tmpfs) GTEST_SKIP() << "needs a file system that can fill up (tmpfs mount)";
    const std::string dir = small;
    EXPECT_EQ(in_child(dir, how,
                       [&] {
                           const std::string target = dir + "/u.kov";
                           kovtest::FileSpec spec = kovtest::simple_spec();
                           spec.rra = {{"AVERAGE", 500, 1}}; /* several pages of rows */
                           const char *def[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:500"};
                           if (kov_create_r(target.c_str(), 300, 1000000200, 2, def) != 0)
                               return std::string("create: ") + kov_get_error();
                           fill(dir);
                           std::vector<std::string> ups;
                           for (int i = 1; i <= 600; i++) /* wraps the ring */
                               ups.push_back(std::to_string(1000000200 + i * 300) + ":" +
                                             std::to_string(i));
                           std::vector<const char *> args;
                           for (const std::string &u : ups)
                               args.push_back(u.c_str());
                           if (kov_update_r(target.c_str(), nullptr, static_cast<int>(args.size()),
                                            args.data()) != 0)
                               return std::string("update: ") + kov_get_error();
                           time_t last;
                           unsigned long n;
                           char **names, **last_ds;
                           if (kov_lastupdate_r(target.c_str(), &last, &n, &names, &last_ds) != 0)
                               return std::string("lastupdate: ") + kov_get_error();
                           std::string r =
                               last == 1000000200 + 600 * 300 && std::string(last_ds[0]) == "600"
                                   ? ""
                                   : "last update not stored";
                           kov_freemem(names[0]);
                           kov_freemem(last_ds[0]);
                           kov_freemem(names);
                           kov_freemem(last_ds);
                           return r;
                       }),
              "");
}

/* A file whose rows are a hole (a sparse copy) has no space behind them:
 * the first row written into the mapping on a full file system raises
 * SIGBUS and kills the updater, the daemon included.  The update must fail
 * with a message instead, which needs the space reserved when the file is
 * opened for writing. */
TEST_F(FullDisk, UpdateOfASparseFileFailsInsteadOfCrashing) {
    if (how != Limit::tmpfs) GTEST_SKIP() << "needs a file system that can fill up (tmpfs mount)";
    const std::string dir = small;
    EXPECT_EQ(in_child(dir, how,
                       [&] {
                           kovtest::FileSpec spec = kovtest::simple_spec();
                           spec.rra = {{"AVERAGE", 2000, 1}};
                           const std::vector<unsigned char> bytes = kovtest::build_file(spec);
                           const std::string target = dir + "/s.kov";
                           int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                           const size_t header = bytes.size() - 2000 * 8;
                           if (write(fd, bytes.data(), header) != static_cast<ssize_t>(header) ||
                               ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
                               return std::string("cannot write the sparse file");
                           close(fd);
                           fill(dir);
                           std::vector<std::string> ups;
                           for (int i = 1; i <= 1500; i++)
                               ups.push_back(std::to_string(spec.last_update + i * 300) + ":1");
                           std::vector<const char *> args;
                           for (const std::string &u : ups)
                               args.push_back(u.c_str());
                           if (kov_update_r(target.c_str(), nullptr, static_cast<int>(args.size()),
                                            args.data()) == 0)
                               return std::string("update succeeded without space");
                           const std::string msg = kov_get_error();
                           if (msg.find(kov_strerror(ENOSPC)) == std::string::npos)
                               return "message: " + msg;
                           return std::string();
                       }),
              "");
}

/* ---- damaged files ------------------------------------------------------ */

TEST(DamagedFile, UpdateFailsCleanlyAndChangesNothing) {
    kovtest::TempDir dir;
    const std::vector<unsigned char> good = kovtest::build_file(kovtest::simple_spec());
    struct Case {
        const char *what;
        std::function<void(std::vector<unsigned char> &)> damage;
        const char *message; /* part of the expected message */
    };
    const Case cases[] = {
        {"empty", [](auto &b) { b.clear(); }, "reached EOF while loading header kov->stat_head"},
        {"cut in the header", [](auto &b) { b.resize(200); }, "reached EOF while loading header"},
        {"one value short", [](auto &b) { b.pop_back(); }, "is too small (should be"},
        {"half the rows", [](auto &b) { b.resize(b.size() - 40); }, "is too small (should be"},
        {"other cookie", [](auto &b) { b[0] = 'X'; }, "is not an KOV file"},
        {"other architecture", [](auto &b) { b[16] ^= 0x40; },
         "This KOV was created on another architecture"},
        {"future version", [](auto &b) { b[7] = '5'; }, "can't handle KOV file version 0005"},
        {"text file",
         [](auto &b) {
             const std::string t(700, 'x');
             b.assign(t.begin(), t.end());
         },
         "is not an KOV file"},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> bytes = good;
        c.damage(bytes);
        const std::string path = dir.path("d.kov");
        kovtest::write_bytes(path, bytes);
        const std::string before = kovtest::read_file(path);
        const char *argv[] = {"1000000500:42"};
        kov_clear_error();
        EXPECT_EQ(kov_update_r(path.c_str(), nullptr, 1, argv), -1) << c.what;
        EXPECT_NE(std::string(kov_get_error()).find(c.message), std::string::npos)
            << c.what << ": " << kov_get_error();
        EXPECT_EQ(kovtest::read_file(path), before) << c.what;
        kov_clear_error();
    }
}

} // namespace
