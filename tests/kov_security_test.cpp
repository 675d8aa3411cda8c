/*
 * kov_security_test.cpp: hostile input against the real programs.
 *
 * kovcached in base-only mode (-b base -B) must keep every client request
 * inside the base directory, however the name is spelt: quoted, climbing
 * back out through "..", absolute with the base as a mere prefix.  The
 * file outside the base keeps its last update.  A symbolic link inside the
 * base that points outside it is an escape as well and is refused.
 *
 * kovcgi: request values reach tags only through CV, CV::QUOTE and
 * CV::PATH.  None of them, however encoded, may open a tag, climb out of
 * the directory through CV::PATH, become a graph option, a graph file
 * outside the directory, a field separator or an option field of a graph
 * element.  A template whose include files the request picks cannot
 * include itself without end, and no image may replace a graph's own data.
 *
 * kovtool's pipe mode: a session the super-user confines to a directory by
 * a change of root cannot reach the caching daemon outside it by any
 * spelling of an address; an ordinary user's session is bounded by the
 * user's own permissions only.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kov.h"
#include "kov_daemon/daemon_harness.h"
#include "test_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr time_t START = 1000000000;

/* ---- kovcached ------------------------------------------------------- */

using kovtest::Client;
using kovtest::Daemon;
using kovtest::free_port;

/* The counters of the daemon's STATS reply. */
std::map<std::string, unsigned long> daemon_stats(Client &client) {
    std::map<std::string, unsigned long> out;
    std::string all = client.req("STATS");
    for (size_t at = all.find('\n'); at != std::string::npos && at + 1 < all.size();) {
        const size_t end = all.find('\n', at + 1);
        const std::string line = all.substr(at + 1, end - at - 1);
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            out[line.substr(0, colon)] = std::stoul(line.substr(colon + 1));
        at = end;
    }
    return out;
}

/* A daemon confined to dir/base, with a database inside the base, one
 * outside it, and a directory beside the base whose name starts with the
 * base's name. */
class BaseOnly : public ::testing::Test {
  protected:
    void SetUp() override {
        base = dir.path("base");
        outside = dir.path("outside.kov");
        fs::create_directories(base);
        fs::create_directories(dir.path("basex"));
        for (const std::string &f : {base + "/in.kov", outside, dir.path("basex/a.kov")}) {
            const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"};
            ASSERT_EQ(kov_create_r(f.c_str(), 1, START, 2, defs), 0) << kov_get_error();
        }
        sock = dir.path("k.sock");
        daemon = std::make_unique<Daemon>();
        daemon->start(
            {"-g", "-l", "unix:" + sock, "-p", dir.path("k.pid"), "-b", base, "-B", "-w", "3600"},
            dir.path("log.txt"));
        ASSERT_TRUE(client.connect_unix(sock)) << kovtest::read_file(dir.path("log.txt"));
    }
    /* The name must be refused for UPDATE, FLUSH and FORGET, and the file
     * it reaches must keep its last update. */
    void expect_refused(const std::string &name, const std::string &reaches) {
        const std::string denied = std::string("-1 ") + strerror(EACCES) + "\n";
        EXPECT_EQ(client.req("UPDATE " + name + " " + std::to_string(START + 5) + ":1"), denied)
            << name;
        EXPECT_EQ(client.req("FLUSH " + name), denied) << name;
        EXPECT_EQ(client.req("FORGET " + name), denied) << name;
        EXPECT_EQ(kov_last_r(reaches.c_str()), START) << name;
    }
    kovtest::TempDir dir;
    std::string base, outside, sock;
    std::unique_ptr<Daemon> daemon;
    Client client;
};

TEST_F(BaseOnly, EverySpellingOfANameOutsideTheBaseIsRefused) {
    const std::string basex = dir.path("basex/a.kov");
    const std::pair<std::string, std::string> cases[] = {
        {"..\\/outside.kov", outside},   /* quoting undone before the check */
        {".\\.\\/outside.kov", outside}, /* every byte quoted */
        {"./../outside.kov", outside},   /* a harmless step first */
        {"in.kov/../../outside.kov", outside},
        {base + "/../outside.kov", outside}, /* absolute, climbing out of the base */
        {base + "x/a.kov", basex},           /* absolute, the base only a prefix */
        {"../basex/a.kov", basex},
        {"//" + outside.substr(1), outside}, /* absolute with a doubled slash */
    };
    for (const auto &[name, reaches] : cases)
        expect_refused(name, reaches);
    /* the file inside the base is still served */
    EXPECT_EQ(client.req("UPDATE in.kov " + std::to_string(START + 5) + ":1"),
              "0 errors, enqueued 1 value(s).\n");
    EXPECT_EQ(client.req("FLUSH in.kov"), "0 Successfully flushed " + base + "/in.kov.\n");
    EXPECT_EQ(kov_last_r((base + "/in.kov").c_str()), START + 5);
}

/* A link inside the base naming a file outside it lets a client update
 * any database the daemon can write. */
TEST_F(BaseOnly, SymbolicLinksOutOfTheBaseAreRefused) {
    fs::create_symlink(outside, base + "/link.kov");
    fs::create_directory_symlink(dir.dir(), base + "/up");
    expect_refused("link.kov", outside);
    expect_refused(base + "/link.kov", outside);
    expect_refused("up/outside.kov", outside);
}

/* ---- kovcgi ---------------------------------------------------------- */

/* kovcgi on a GET request for a template with `body`, run in dir; the page
 * without its header. */
std::string cgi_page(const kovtest::TempDir &dir, const std::string &body,
                     const std::string &query) {
    kovtest::write_text(dir.path("page.html"), "#!/usr/bin/kovcgi\n" + body);
    const std::string out_path = dir.path(".out");
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDWR);
        if (out < 0 || null < 0 || chdir(dir.dir().c_str()) != 0) _exit(127);
        dup2(null, 0);
        dup2(out, 1);
        dup2(null, 2);
        const std::string q = "QUERY_STRING=" + query;
        const char *envp[] = {"REQUEST_METHOD=GET", q.c_str(), "TZ=UTC", nullptr};
        const char *argv[] = {KOVCGI_PATH, "page.html", nullptr};
        execve(KOVCGI_PATH, const_cast<char **>(argv), const_cast<char **>(envp));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text = kovtest::read_file(out_path);
    size_t body_start = text.find("\n\n");
    return body_start == std::string::npos ? text : text.substr(body_start + 2);
}

class KovcgiHostile : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *defs[] = {"DS:v:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"};
        ASSERT_EQ(kov_create_r(dir.path("a.kov").c_str(), 300, START, 2, defs), 0)
            << kov_get_error();
        kovtest::write_text(dir.path("part.html"), "part\n");
    }
    /* Every file in dir (sorted), so that a test sees what a page wrote. */
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir.dir()))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    kovtest::TempDir dir;
};

TEST_F(KovcgiHostile, CvPathNeverClimbsAndCvNeverOpensATag) {
    struct Case {
        const char *body, *query, *page;
    } cases[] = {
        {"<KOV::INCLUDE <KOV::CV::PATH p>>", "p=%2e%2e/%2E%2E/etc/passwd",
         "[ERROR: opening '__/__/etc/passwd': No such file or directory]"},
        {"<KOV::INCLUDE <KOV::CV::PATH p>>", "p=//etc/passwd",
         "[ERROR: opening '__etc/passwd': No such file or directory]"},
        {"<KOV::INCLUDE <KOV::CV::PATH p>>", "p=.../..../x",
         "[ERROR: opening '__./____/x': No such file or directory]"},
        {"<KOV::INCLUDE <KOV::CV::PATH p>>", "p=part.html/../../etc/passwd",
         "[ERROR: opening 'part.html/__/__/etc/passwd': Not a directory]"},
        {"<KOV::INCLUDE <KOV::CV::PATH p>>", "p=part.html", "part\n"},
        /* a value cannot open a tag, nor hide one in an encoding */
        {"<KOV::CV p>", "p=<KOV::GETENV PATH>", "_KOV::GETENV PATH_"},
        {"<KOV::CV p>", "p=%3CKOV::INCLUDE /etc/passwd%3E", "_KOV::INCLUDE /etc/passwd_"},
        {"<KOV::CV::QUOTE p>", "p=%3C%3E", "\"__\""},
        {"<KOV::CV::PATH p>", "p=<KOV::CV p>", "_KOV::CV p_"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cgi_page(dir, c.body, c.query), c.page) << c.body << " ? " << c.query;
}

TEST_F(KovcgiHostile, RequestValuesNeverBecomeGraphOptionsOrOutsideFiles) {
    const std::string refused = "[ERROR: graph argument from the request refused]";
    const std::string lines = " DEF:v=a.kov:v:AVERAGE LINE1:v#ff0000>";
    struct Case {
        std::string body, query, page;
    } cases[] = {
        /* an option as the whole value, through every CV form */
        {"<KOV::GRAPH <KOV::CV::PATH p>" + lines, "p=--daemon=127.0.0.1:1", refused},
        {"<KOV::GRAPH x.png <KOV::CV p>" + lines, "p=-a%0aSVG", refused},
        /* in double quotes it is no option either: the quotes stay part of the word */
        {"<KOV::GRAPH x.png <KOV::CV::QUOTE p>" + lines, "p=--imginfo=x",
         "[ERROR: unknown element '\"--imginfo=x\"']"},
        /* spaces and quotes in a value keep it one word: a file name */
        {"<KOV::GRAPH <KOV::CV::PATH p>" + lines, "p=y.png%20--daemon=x",
         "<IMG SRC=\"./y.png --daemon=x\" WIDTH=\"460\" HEIGHT=\"137\">"},
        /* a time value may start with a minus and a digit, and stays a time */
        {"<KOV::GRAPH x.png -s <KOV::CV p>" + lines, "p=-1--daemon=x",
         "[ERROR: start time: offset number 1 must be followed by a unit word, not "
         "'--daemon=x']"},
        /* file names from CV outside the directory */
        {"<KOV::GRAPH <KOV::CV p>" + lines, "p=/tmp/evil.png", refused},
        {"<KOV::GRAPH x.png DEF:v=<KOV::CV p>:v:AVERAGE LINE1:v#ff0000>", "p=../a.kov", refused},
        {"<KOV::GRAPH x.png DEF:v=<KOV::CV p>:v:AVERAGE LINE1:v#ff0000>", "p=sub/../../a.kov",
         refused},
        /* quoting bytes are kept as they are: no climbing through them */
        {"<KOV::GRAPH x.png DEF:v=<KOV::CV p>:v:AVERAGE LINE1:v#ff0000>", "p=..%5C/a.kov",
         "[ERROR: opening '..\\/a.kov': No such file or directory]"},
        /* CV::PATH output climbs nowhere, even in the image name */
        {"<KOV::GRAPH <KOV::CV::PATH p>.png" + lines, "p=../../tmp/evil",
         "[ERROR: cannot create '__/__/tmp/evil.png': No such file or directory]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cgi_page(dir, c.body, c.query), c.page) << c.body << " ? " << c.query;
    /* the only image written is the one the template allowed the name of */
    EXPECT_EQ(files(), (std::vector<std::string>{".out", "a.kov", "page.html", "part.html",
                                                 "y.png --daemon=x"}));
}

/* A double quote from the request must not end the SRC attribute of the
 * image line and open an attribute of the client's choice in the page. */
TEST_F(KovcgiHostile, ImageNamesFromTheRequestCannotAddHtmlAttributes) {
    const std::string page =
        cgi_page(dir, "<KOV::GRAPH <KOV::CV::PATH p> DEF:v=a.kov:v:AVERAGE LINE1:v#ff0000>",
                 "p=x.png%22%20onerror=%22alert(1)");
    EXPECT_EQ(page.find("\" onerror=\""), std::string::npos) << page;
    EXPECT_NE(page.find("<IMG SRC=\"./x.png&quot; onerror=&quot;alert(1)\" WIDTH="),
              std::string::npos)
        << page;
}

/* A request value must not add a field to a graph element, fill an option
 * field, or hide a separator behind its own backslash. */
TEST_F(KovcgiHostile, RequestValuesNeverFormElementFieldsOrOptions) {
    const std::string refused = "[ERROR: graph argument from the request refused]";
    const std::string sock = dir.path("k.sock");
    struct Case {
        std::string body, query, page;
    } cases[] = {
        {"<KOV::GRAPH x.png DEF:v=a.kov:v:<KOV::CV cf> LINE1:v#ff0000>",
         "cf=AVERAGE:daemon=127.0.0.1%5C:1", refused},
        {"<KOV::GRAPH x.png DEF:v=a.kov:v:<KOV::CV cf> LINE1:v#ff0000>",
         "cf=AVERAGE%3Adaemon%3Dunix%5C%3A" + sock, refused},
        /* an escaped separator of the request's own */
        {"<KOV::GRAPH x.png DEF:v=a.kov:v:<KOV::CV cf> LINE1:v#ff0000>", "cf=AVE%5C:RAGE", refused},
        /* a backslash of the request's own hides the template's separator */
        {"<KOV::GRAPH x.png DEF:v=<KOV::CV f>:v:AVERAGE LINE1:v#ff0000>", "f=a.kov%5C", refused},
        /* filling an option field the template opened */
        {"<KOV::GRAPH x.png DEF:v=a.kov:v:AVERAGE:step=<KOV::CV s> LINE1:v#ff0000>", "s=300",
         refused},
        {"<KOV::GRAPH x.png DEF:v=a.kov:v:AVERAGE LINE1:v#ff0000:<KOV::CV l>>", "l=dashes=1",
         refused},
        /* a whole element from the request */
        {"<KOV::GRAPH x.png DEF:v=a.kov:v:AVERAGE <KOV::CV e>>", "e=LINE1:v%23ff0000", refused},
        /* a plain value in a field of its own stays allowed */
        {"<KOV::GRAPH x.png DEF:v=a.kov:v:<KOV::CV cf> LINE1:v#ff0000:<KOV::CV l>>",
         "cf=AVERAGE&l=load", "<IMG SRC=\"./x.png\" WIDTH=\"460\" HEIGHT=\"157\">"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cgi_page(dir, c.body, c.query), c.page) << c.body << " ? " << c.query;
}

/* A request that picks the included file makes the template include
 * itself: the nesting ends at 8 levels, and a page that would outgrow
 * 64 MiB gets an error text instead of the last include. */
TEST_F(KovcgiHostile, IncludedFilesAreBoundedInDepthAndSize) {
    const std::string page = cgi_page(dir, "<KOV::INCLUDE <KOV::CV::PATH f>>", "f=page.html");
    std::string expected;
    for (int i = 0; i < 8; ++i)
        expected += "#!/usr/bin/kovcgi\n";
    expected += "[ERROR: included files nested deeper than 8 levels]";
    EXPECT_EQ(page, expected);

    kovtest::write_text(dir.path("big.html"), std::string(20 << 20, 'x'));
    const std::string big = cgi_page(dir,
                                     "<KOV::INCLUDE big.html><KOV::INCLUDE big.html>"
                                     "<KOV::INCLUDE big.html><KOV::INCLUDE big.html>",
                                     "");
    EXPECT_EQ(big.size(), (size_t(60) << 20) + 45);
    EXPECT_EQ(big.substr(big.size() - 45), "[ERROR: the page would be larger than 64 MiB]");
}

/* The image name is the graph's own database, in any spelling. */
TEST_F(KovcgiHostile, AGraphNeverOverwritesItsOwnDatabase) {
    const std::string before = kovtest::read_file(dir.path("a.kov"));
    fs::create_symlink(dir.path("a.kov"), dir.path("link.kov"));
    ASSERT_EQ(link(dir.path("a.kov").c_str(), dir.path("hard.kov").c_str()), 0);
    for (const char *name : {"a.kov", ".//a.kov", "link.kov", "hard.kov"}) {
        const std::string page =
            cgi_page(dir, "<KOV::GRAPH <KOV::CV::PATH p> DEF:v=a.kov:v:AVERAGE LINE1:v#ff0000>",
                     std::string("p=") + name);
        EXPECT_EQ(page,
                  std::string("[ERROR: '") + name + "' is the database 'a.kov' of the graph]");
    }
    EXPECT_EQ(kovtest::read_file(dir.path("a.kov")), before);
}

/* ---- kovtool pipe mode ----------------------------------------------- */

struct Outcome {
    std::string out, err;
    int status = -1;
};

/* kovtool with `args`, `input` on standard input and exactly the
 * environment `env` (sanitizer settings passed on); as the user 65534 when
 * `nobody`. */
Outcome run_kovtool(const kovtest::TempDir &dir, const std::vector<std::string> &args,
                    const std::string &input, std::vector<std::string> env, bool nobody = false) {
    kovtest::write_text(dir.path(".in"), input);
    for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *v = getenv(name)) /* a changed root hides /proc from the leak checker */
            env.push_back(std::string(name) + "=" + v +
                          (std::strcmp(name, "ASAN_OPTIONS") == 0 ? ":detect_leaks=0" : ""));
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(dir.path(".in").c_str(), O_RDONLY);
        int out = open(dir.path(".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int err = open(dir.path(".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        std::vector<char *> argv{const_cast<char *>(KOVTOOL_PATH)}, envp;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        execve(KOVTOOL_PATH, argv.data(), envp.data());
        _exit(127);
    }
    Outcome o;
    waitpid(pid, &o.status, 0);
    o.out = kovtest::read_file(dir.path(".out"));
    o.err = kovtest::read_file(dir.path(".err"));
    return o;
}

/* pipe mode's replies with the figures of the OK lines left out */
std::string replies(std::string out) {
    std::string kept;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end - at);
        kept += line.rfind("OK u:", 0) == 0 ? "OK" : line;
        kept += '\n';
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return kept;
}

/* The daemon runs outside the changed root and would write for the
 * session wherever its base directory says; a confined session reaches it
 * by no address, and the address in the environment is ignored. */
TEST(PipeModeRoot, AConfinedSessionNeverReachesTheDaemon) {
    if (getuid() != 0) GTEST_SKIP() << "needs the super-user (change of root)";
    kovtest::TempDir dir;
    fs::create_directories(dir.path("jail"));
    fs::create_directories(dir.path("base"));
    const char *defs[] = {"DS:v:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"};
    for (const char *f : {"jail/x.kov", "base/secret.kov"})
        ASSERT_EQ(kov_create_r(dir.path(f).c_str(), 300, START, 2, defs), 0) << kov_get_error();
    const std::string sock = dir.path("k.sock");
    const std::string tcp = "127.0.0.1:" + std::to_string(free_port());
    Daemon daemon;
    daemon.start({"-g", "-l", "unix:" + sock, "-l", tcp, "-p", dir.path("k.pid"), "-b",
                  dir.path("base"), "-w", "3600"},
                 dir.path("log.txt"));
    Client client;
    ASSERT_TRUE(client.connect_unix(sock)) << kovtest::read_file(dir.path("log.txt"));

    const std::string t = std::to_string(START + 300);
    const std::string lines[] = {
        "update -d " + tcp + " secret.kov " + t + ":1",
        "update --daemon=unix:" + sock + " secret.kov " + t + ":1",
        "update -dunix:" + sock + " secret.kov " + t + ":1",
        "update --daem " + sock + " secret.kov " + t + ":1",
        "flushcached -d " + tcp + " secret.kov",
        "fetch x.kov AVERAGE -d unix:" + sock,
        "graph g.png DEF:v=x.kov:v:AVERAGE:daemon=" + tcp.substr(0, 9) + "\\:" + tcp.substr(10) +
            " LINE1:v#ff0000",
    };
    const std::string addresses[] = {tcp, "unix:" + sock, "unix:" + sock, sock, tcp, "unix:" + sock,
                                     tcp};
    std::string input, expected;
    for (size_t i = 0; i < std::size(lines); ++i) {
        input += lines[i] + "\n";
        expected += "ERROR: Unable to connect to kovcached: connections to '" + addresses[i] +
                    "' are refused in this process\n";
    }
    /* the address in the environment is not used: the update is local */
    input += "update x.kov " + t + ":1\nlast x.kov\n";
    expected += "OK\n" + t + "\nOK\n";
    const Outcome o =
        run_kovtool(dir, {"-", dir.path("jail")}, input, {"KOVCACHED_ADDRESS=unix:" + sock});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(replies(o.out), expected);
    EXPECT_EQ(o.err, "NOTICE: KOVCACHED_ADDRESS is ignored: a session confined to a directory "
                     "does not reach the caching daemon\n");
    const auto stats = daemon_stats(client);
    EXPECT_EQ(stats.at("UpdatesReceived"), 0u);
    EXPECT_EQ(stats.at("FlushesReceived"), 0u);
    EXPECT_EQ(kov_last_r(dir.path("base/secret.kov").c_str()), START);
}

/* An ordinary user's session starts in the directory and may name any
 * file the user may read: climbing names, absolute names and links all
 * work, and the directory commands move freely.  What the user may not
 * read stays unreadable. */
TEST(PipeModeUser, NamesAreBoundedByTheUsersOwnPermissions) {
    kovtest::TempDir dir;
    ASSERT_EQ(chmod(dir.dir().c_str(), 0755), 0);
    fs::create_directories(dir.path("jail/sub"));
    const char *defs[] = {"DS:v:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"};
    for (const char *f : {"outside.kov", "private.kov", "jail/real.kov"})
        ASSERT_EQ(kov_create_r(dir.path(f).c_str(), 300, START, 2, defs), 0) << kov_get_error();
    ASSERT_EQ(chmod(dir.path("private.kov").c_str(), 0600), 0);
    fs::create_symlink("../outside.kov", dir.path("jail/link.kov"));
    const bool as_nobody = getuid() == 0;
    const std::string last = std::to_string(START) + "\nOK\n";
    std::string input = "last ../outside.kov\nlast " + dir.path("outside.kov") +
                        "\nlast sub/../real.kov\nlast link.kov\ncd sub\nlast ../real.kov\n"
                        "cd ..\ncd ..\npwd\nlast jail/real.kov\n";
    std::string expected =
        last + last + last + last + "OK\n" + last + "OK\nOK\n" + dir.dir() + "\nOK\n" + last;
    if (as_nobody) {
        input += "last private.kov\n";
        expected += "-1\nERROR: opening 'private.kov': Permission denied\n";
    }
    const Outcome o = run_kovtool(dir, {"-", dir.path("jail")}, input, {}, as_nobody);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(replies(o.out), expected);
    EXPECT_EQ(o.err, "");
}

} // namespace
