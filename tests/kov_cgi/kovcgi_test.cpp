/*
 * kovcgi_test.cpp: runs the real kovcgi as a web server would (a clean
 * environment with REQUEST_METHOD, QUERY_STRING, CONTENT_LENGTH, the body
 * on standard input, the template as its argument, its directory as the
 * working directory) and compares the whole output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "argv.h"
#include "kov.h"
#include "test_dir.h"

namespace {

// Runs the CGI program in a child process and checks the response byte for byte. run_cgi passes
// standard input, output and error through dot files in the test's temporary directory and returns
// them with the exit code; status stays -1 when the child did not exit normally. get writes the
// template page.html and supplies the GET variables, while page builds the header and body that a
// plain response must equal. The table tests start a new process per case, so request and template
// variables do not carry over from one case to the next, though files left in a shared directory
// do.
struct CgiResult {
    std::string out, err;
    int status = -1;
};

using Env = std::map<std::string, std::string>;

/* Runs kovcgi in dir with exactly `env` (plus TZ=UTC unless given). */
CgiResult run_cgi(const kovtest::TempDir &dir, const std::vector<std::string> &args, Env env,
                  const std::string &input = "") {
    // emplace leaves an existing entry alone, so a test that passes its own TZ keeps it; otherwise
    // the formatted times would depend on the machine's zone.
    env.emplace("TZ", "UTC");
    const std::string in_path = dir.path(".stdin"), out_path = dir.path(".stdout"),
                      err_path = dir.path(".stderr");
    // The input goes through a file rather than a pipe, so the parent can simply wait: neither
    // side can block on a full pipe, and the child sees end of file right after the last byte.
    kovtest::write_text(in_path, input);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The three files are opened before chdir, so their paths resolve from the same directory
        // the parent later reads them from. Exit code 127 marks a failed setup, as it does a
        // failed execve below.
        if (in < 0 || out < 0 || err < 0 || chdir(dir.dir().c_str()) != 0) _exit(127);
        // Descriptors 0 to 2 survive execve, so the new program inherits the files as its standard
        // streams.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        kovtest::Argv argv(KOVCGI_PATH, args);
        // These pairs become the complete environment of the new program. Nothing set in the shell
        // that started the tests, such as LANG or HOME, reaches it unless the test lists it.
        std::vector<std::string> pairs;
        for (const auto &[k, v] : env)
            pairs.push_back(k + "=" + v);
        kovtest::Argv envp(std::move(pairs));
        execve(KOVCGI_PATH, argv.argv(), envp.argv());
        // Reached only when execve fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, so the child cannot print test output a second time.
        _exit(127);
    }
    CgiResult r;
    int status = 0;
    // The output files are read only after the child has ended, when they are complete.
    waitpid(pid, &status, 0);
    // Death by a signal gives -1, which no exit code from 0 to 255 can be mistaken for.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = kovtest::read_file(out_path);
    r.err = kovtest::read_file(err_path);
    return r;
}

/* The response to a GET request for a template whose body (after the
 * interpreter line) is `body`. */
CgiResult get(const kovtest::TempDir &dir, const std::string &body, const std::string &query,
              Env env = {}) {
    // The interpreter line is not part of the response, so the expected text and its
    // Content-Length start with the body proper.
    kovtest::write_text(dir.path("page.html"), "#!/usr/bin/kovcgi\n" + body);
    // env is a copy, so these two assignments replace whatever the caller passed under the same
    // names without touching the caller's map.
    env["REQUEST_METHOD"] = "GET";
    env["QUERY_STRING"] = query;
    return run_cgi(dir, {"page.html"}, env);
}

std::string page(const std::string &body) {
    // The length is counted in bytes, newlines included: the body "[1\n3][2]" has five plus three
    // bytes and gives Content-Length 8. Two newlines separate header and body.
    return "Content-Type: text/html\nContent-Length: " + std::to_string(body.size()) + "\n\n" +
           body;
}

// The value decodes to a<b>, and both angle brackets come out as underscores, so a request cannot
// bring a tag into the page. The four characters and the template's newline make the five bytes.
TEST(KovCgi, FiveBytePage) {
    kovtest::TempDir dir;
    CgiResult r = get(dir, "<KOV::CV x>\n", "x=a%3Cb%3E");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Content-Type: text/html\nContent-Length: 5\n\na_b_\n");
    EXPECT_EQ(r.err, "");
}

// Repeated names are joined with a newline, a name without '=' has an empty value, and names are
// not decoded, so %7A does not set z. A '%' without two hex digits is dropped. Second decoding,
// traced for x=%252541&x=1&x=2: the first value is stored as %2541, the join with 1 turns it into
// %41, and the join with 2 turns that into A.
TEST(KovCgi, RequestVariablesFromQueryString) {
    struct Case {
        const char *query, *body, *expected;
    } cases[] = {
        {"a=1&b=2&a=3", "[<KOV::CV a>][<KOV::CV b>]", "[1\n3][2]"},
        {"x=a+b%2Bc", "[<KOV::CV x>]", "[a b+c]"},
        {"x=%41%4", "[<KOV::CV x>]", "[A4]"},
        {"x=100%", "[<KOV::CV x>]", "[100]"},
        {"x=%zz%", "[<KOV::CV x>]", "[zz]"},
        {"flag&=5", "[<KOV::CV flag>][<KOV::CV \"\">]", "[][5]"},
        {"%7A=1", "[<KOV::CV %7A>][<KOV::CV z>]", "[1][]"},
        /* The older part of a joined value is decoded a second time. */
        {"x=%2541&x=2", "[<KOV::CV x>]", "[A\n2]"},
        /* ... at every join, as long as a '%' is left in it */
        {"x=%252541&x=1&x=2", "[<KOV::CV x>]", "[A\n1\n2]"},
        {"x=a&x=%2541&x=3", "[<KOV::CV x>]", "[a\nA\n3]"},
        {"x=%25&x=41&x=3", "[<KOV::CV x>]", "[\n41\n3]"},
        {"", "[<KOV::CV x>]", "[]"},
    };
    for (const Case &c : cases) {
        kovtest::TempDir dir;
        CgiResult r = get(dir, c.body, c.query);
        EXPECT_EQ(r.out, page(c.expected)) << c.query;
    }
}

// CONTENT_LENGTH is an upper bound and a newline ends the reading early. Five bytes cover "a=1&b",
// so b is empty. With 100 the first line is taken including its newline, which stays in b, and c=3
// is not read. Without the variable no body is read at all.
TEST(KovCgi, PostReadsOneLineOfContentLength) {
    kovtest::TempDir dir;
    kovtest::write_text(dir.path("page.html"), "#!\n[<KOV::CV a>][<KOV::CV b>]");
    CgiResult r = run_cgi(dir, {"page.html"}, {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "5"}},
                          "a=1&b=2");
    EXPECT_EQ(r.out, page("[1][]"));
    r = run_cgi(dir, {"page.html"}, {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "100"}},
                "a=1&b=2\nc=3");
    EXPECT_EQ(r.out, page("[1][2\n]"));
    r = run_cgi(dir, {"page.html"}, {{"REQUEST_METHOD", "POST"}}, "a=1&b=2");
    EXPECT_EQ(r.out, page("[][]"));
}

// A missing REQUEST_METHOD selects this mode. The prompt precedes the header and is not counted in
// Content-Length. Here newlines separate the pairs and do not end up in the values, unlike in a
// POST body.
TEST(KovCgi, OfflineModePromptsAndReadsLines) {
    kovtest::TempDir dir;
    kovtest::write_text(dir.path("page.html"), "#!\n[<KOV::CV a>][<KOV::CV b>]");
    CgiResult r = run_cgi(dir, {"page.html"}, {}, "a=1\nb=2\n");
    EXPECT_EQ(r.out, "(offline mode: enter name=value pairs on standard input)\n" + page("[1][2]"));
}

// PATH turns a leading slash and the two dots of a parent step into underscores, while slashes
// further in stay. QUOTE wraps the value in double quotes and writes an inner one as "'"'"', which
// closes the string, adds a single-quoted double quote and opens the string again. A variable that
// is present but empty gives "", an absent one gives nothing.
TEST(KovCgi, RequestValueTags) {
    struct Case {
        const char *query, *body, *expected;
    } cases[] = {
        {"p=../../etc/passwd", "<KOV::CV::PATH p>", "__/__/etc/passwd"},
        {"p=/etc/passwd", "<KOV::CV::PATH p>", "_etc/passwd"},
        {"p=//x", "<KOV::CV::PATH p>", "__x"},
        {"p=...", "<KOV::CV::PATH p>", "__."},
        {"p=%3Ca%3E", "<KOV::CV::PATH p>", "_a_"},
        {"q=say+%22hi%22+it's%3E", "<KOV::CV::QUOTE q>", "\"say \"'\"'\"hi\"'\"'\" it's_\""},
        {"q=", "[<KOV::CV::QUOTE q>][<KOV::CV::QUOTE none>]", "[\"\"][]"},
        /* A quoted value read back by the argument splitter is one
         * argument equal to the value. */
        {"q=say+%22hi%22+it's",
         "<KOV::SETVAR t \"<KOV::SETVAR w <KOV::CV::QUOTE q>>\">"
         "<KOV::GETVAR t>[<KOV::GETVAR w>]",
         "[say \"hi\" it's]"},
        /* Expanded inside another tag's arguments; its '>' does not end
         * the outer tag. */
        {"x=1", "<KOV::SETVAR v a<KOV::CV x>b>[<KOV::GETVAR v>]", "[a1b]"},
        {"x=1", "<KOV::CV >|<KOV::CV::PATH >|<KOV::CV::QUOTE >",
         "[ERROR: not enough arguments for KOV::CV]|"
         "[ERROR: not enough arguments for KOV::CV::PATH]|"
         "[ERROR: not enough argument for KOV::CV::QUOTE]"},
    };
    for (const Case &c : cases) {
        kovtest::TempDir dir;
        CgiResult r = get(dir, c.body, c.query);
        EXPECT_EQ(r.out, page(c.expected)) << c.body;
    }
}

// SETCONSTVAR freezes a variable, so the later SETVAR has no effect and 2 remains. A value from
// the environment has its angle brackets replaced, so the tag in HOLD is shown and not run,
// whereas a tag from GETVAR is run. In the last case 1104541200 is 01:00 UTC, which Tokyo, nine
// hours ahead, shows as 10:00.
TEST(KovCgi, TemplateVariablesAndEnvironment) {
    struct Case {
        const char *body, *expected;
    } cases[] = {
        {"<KOV::SETVAR a 1>\n<KOV::SETCONSTVAR a 2>\n<KOV::SETVAR a 3>\n<KOV::GETVAR a>",
         "\n\n\n2"},
        /* Tags right after a tag that yields nothing are processed too. */
        {"<KOV::SETVAR a 1><KOV::SETCONSTVAR a 2><KOV::SETVAR a 3><KOV::GETVAR a>", "2"},
        {"<KOV::GETVAR never>", "[ERROR:_getvar_'never'_failed"},
        {"<KOV::GETVAR >|<KOV::GETVAR a b>|<KOV::SETVAR a>|<KOV::SETCONSTVAR >",
         "[ERROR: getvar failed because it did not get 1 argument only]|"
         "[ERROR: getvar failed because it did not get 1 argument only]|"
         "[ERROR: putvar failed because not enough arguments were defined]|"
         "[ERROR: putvar failed because not enough arguments were defined]"},
        /* A tag held in a template variable is processed in turn. */
        {"<KOV::SETVAR t \"<KOV::SETVAR u 7>\"><KOV::GETVAR t>[<KOV::GETVAR u>]", "[7]"},
        {"<KOV::GETENV HOLD>", "_KOV::INCLUDE /etc/hostname_"},
        {"<KOV::GETENV NOT_SET_HERE>|<KOV::GETENV >|<KOV::GETENV A B>",
         "[ERROR:_getenv_'NOT_SET_HERE'_failed|"
         "[ERROR: getenv failed because it did not get 1 argument only]|"
         "[ERROR: getenv failed because it did not get 1 argument only]"},
        {"<KOV::SETENV MINE hello>[<KOV::GETENV MINE>]<KOV::SETENV MINE>|<KOV::SETENV A=B c>",
         "[hello][ERROR: setenv failed because not enough arguments were defined]|"
         "[ERROR: failed to do putenv]"},
        /* SETENV moves the later time tags. */
        {"<KOV::TIME::STRFTIME START 1104537600 1104541200 \"%Y-%m-%d %H:%M\">|"
         "<KOV::SETENV TZ Asia/Tokyo><KOV::TIME::STRFTIME END 1104537600 1104541200 %H:%M>",
         "2005-01-01 00:00|10:00"},
    };
    for (const Case &c : cases) {
        kovtest::TempDir dir;
        CgiResult r = get(dir, c.body, "", {{"HOLD", "<KOV::INCLUDE /etc/hostname>"}});
        EXPECT_EQ(r.out, page(c.expected)) << c.body;
    }
}

// The included file sees the variable set earlier in the page as well as the request variables,
// and its final newline is kept, which is why one stands before the closing parenthesis.
TEST(KovCgi, IncludeProcessesTheTagsOfTheFile) {
    kovtest::TempDir dir;
    kovtest::write_text(dir.path("part.html"), "<KOV::GETVAR a>+<KOV::CV x>\n");
    CgiResult r = get(dir,
                      "<KOV::SETVAR a A>(<KOV::INCLUDE part.html>)<KOV::INCLUDE >|"
                      "<KOV::INCLUDE missing.html>",
                      "x=X");
    EXPECT_EQ(r.out, page("(A+X\n)[ERROR: No Inclue file defined]|"
                          "[ERROR: opening 'missing.html': No such file or directory]"));
}

// A value keeps its origin in the request through a template variable and inside a longer
// argument, so prefixing "./" does not get "../" accepted. CV::PATH rewrites the value first, and
// its result may name a file. For SETENV the request may not choose the name, and of the values
// tried only the zone name for TZ is accepted; START is then 09 in Tokyo.
TEST(KovCgi, RequestValuesCannotPickFilesOrEnvironment) {
    kovtest::TempDir dir;
    kovtest::write_text(dir.path("part.html"), "part\n");
    const std::string refused = "[ERROR: file name from the request refused]";
    struct Case {
        const char *body, *expected;
    } cases[] = {
        {"<KOV::INCLUDE <KOV::CV up>>", "[ERROR: file name from the request refused]"},
        {"<KOV::INCLUDE <KOV::CV abs>>", "[ERROR: file name from the request refused]"},
        {"<KOV::INCLUDE <KOV::CV dash>>", "[ERROR: file name from the request refused]"},
        {"<KOV::INCLUDE ./<KOV::CV up>>", "[ERROR: file name from the request refused]"},
        /* A path from CV::PATH stays below the directory. */
        {"<KOV::INCLUDE <KOV::CV::PATH up>>",
         "[ERROR: opening '__/__/etc/passwd': No such file or directory]"},
        {"<KOV::INCLUDE <KOV::CV::PATH page>>", "part\n"},
        /* The template's own prefix may be absolute. */
        {"<KOV::INCLUDE <KOV::GETENV HERE>/<KOV::CV::PATH page>>", "part\n"},
        /* The same through a template variable. */
        {"<KOV::SETVAR f <KOV::CV abs>><KOV::INCLUDE <KOV::GETVAR f>>",
         "[ERROR: file name from the request refused]"},
        {"<KOV::TIME::LAST <KOV::CV abs> %s>", "[ERROR: file name from the request refused]"},
        {"<KOV::SETENV <KOV::CV name> x>", "[ERROR: setenv from request values refused]"},
        {"<KOV::SETENV KOVCACHED_ADDRESS <KOV::CV addr>>",
         "[ERROR: setenv from request values refused]"},
        {"<KOV::SETENV TZ <KOV::CV abs>>", "[ERROR: setenv from request values refused]"},
        {"<KOV::SETENV TZ <KOV::CV tz>><KOV::TIME::STRFTIME START 1104537600 now %H>", "09"},
        {"<KOV::GRAPH <KOV::CV abs> DEF:v=a.kov:v:AVERAGE>",
         "[ERROR: graph argument from the request refused]"},
        {"<KOV::GRAPH x.png DEF:v=<KOV::CV up>:v:AVERAGE>",
         "[ERROR: graph argument from the request refused]"},
        {"<KOV::GRAPH x.png <KOV::CV opt> DEF:v=a.kov:v:AVERAGE>",
         "[ERROR: graph argument from the request refused]"},
    };
    for (const Case &c : cases) {
        // All cases share one query string and pick the variable they need from it. HERE holds the
        // absolute path of the test directory, for the case where the template itself supplies the
        // prefix.
        CgiResult r =
            get(dir, c.body,
                "up=../../etc/passwd&abs=/etc/passwd&dash=-&page=part.html&name=LD_PRELOAD&"
                "addr=evil:42217&tz=Asia/Tokyo&opt=--daemon=evil",
                {{"HERE", dir.dir()}});
        EXPECT_EQ(r.out, page(c.expected)) << c.body;
    }
}

/* The date texts of the header: "Last-Modified: <date>" and the others. */
time_t header_time(const std::string &out, const char *key) {
    std::smatch m;
    // The pattern wants English-style abbreviations, a capital and two small letters, and captures
    // the date without the trailing GMT.
    std::regex re(std::string(key) +
                  ": ([A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8}) GMT\n");
    // A missing or malformed header gives -1. The caller's comparison with the time before the
    // request then fails, so no separate check for presence is needed.
    if (!std::regex_search(out, m, re)) return -1;
    struct tm tm = {};
    if (strptime(m[1].str().c_str(), "%a, %d %b %Y %H:%M:%S", &tm) == nullptr) return -1;
    // timegm reads the fields as UTC, which is what GMT in the header means; mktime would shift
    // them by the local zone of the test process.
    return timegm(&tm);
}

// The sign of the argument matters: -300 gives a lifetime of 300 seconds plus a Refresh line,
// while 60 gives the lifetime alone. The tag itself yields no text, so the body is just "xy". The
// German LANG must not change the date format.
TEST(KovCgi, GoodforWritesTheCacheLines) {
    kovtest::TempDir dir;
    // Taken before the request, so it is a lower bound for Last-Modified.
    const time_t before = time(nullptr);
    CgiResult r = get(dir, "x<KOV::GOODFOR -300>y", "", {{"LANG", "de_DE.UTF-8"}});
    const time_t modified = header_time(r.out, "Last-Modified");
    ASSERT_GE(modified, before) << r.out;
    EXPECT_EQ(header_time(r.out, "Expires"), modified + 300);
    /* The whole response, with the two dates in place. */
    std::string expected = "Content-Type: text/html\nContent-Length: 2\nLast-Modified: D\n"
                           "Expires: D\nRefresh: 300\n\nxy";
    // The dates vary from run to run, so they become D once their values have been checked; all
    // other bytes, and the order of the header lines, are then compared exactly.
    std::string got = std::regex_replace(r.out, std::regex("[A-Z][a-z]{2}, [^\n]* GMT"), "D");
    EXPECT_EQ(got, expected);

    r = get(dir, "<KOV::GOODFOR 60>", "");
    EXPECT_EQ(header_time(r.out, "Expires") - header_time(r.out, "Last-Modified"), 60);
    EXPECT_EQ(r.out.find("Refresh"), std::string::npos);

    // A rejected argument must leave the header without cache lines, which the comparison with
    // page shows.
    r = get(dir, "<KOV::GOODFOR 0>|<KOV::GOODFOR >|<KOV::GOODFOR 1 2>", "");
    EXPECT_EQ(r.out, page("[ERROR: goodfor value must not be 0]|"
                          "[ERROR: goodfor expected 1 argument]|"
                          "[ERROR: goodfor expected 1 argument]"));
}

// The file is created with start time 1104537000 and never updated, so its last update is that
// time, 2004-12-31 23:50:00 UTC. "end-1h" is resolved against the other time: 1104541200 - 3600 =
// 1104537600. A tag name needs white space after it; <KOV::CV> has none and is copied as it
// stands.
TEST(KovCgi, TimeAndInternalTags) {
    kovtest::TempDir dir;
    // kov_create takes non-const strings, hence the arrays instead of literals. The count of 6
    // passed below leaves out the closing null pointer.
    char label[] = "create", file[] = "a.kov", start[] = "--start", t0[] = "1104537000",
         ds[] = "DS:v:GAUGE:600:U:U", rra[] = "RRA:AVERAGE:0.5:1:10";
    char *argv[] = {label, file, start, t0, ds, rra, nullptr};
    // This moves the test process itself, so that the relative name a.kov lands in the directory
    // the child will run in.
    ASSERT_EQ(chdir(dir.dir().c_str()), 0);
    ASSERT_EQ(kov_create(6, argv), 0) << kov_get_error();
    struct Case {
        const char *body, *expected;
    } cases[] = {
        {"<KOV::TIME::LAST a.kov \"%Y-%m-%d %H:%M:%S\">", "2004-12-31 23:50:00"},
        {"<KOV::TIME::LAST a.kov>", "[ERROR: expected <KOV::TIME::LAST file.kov strftime-format>]"},
        {"<KOV::TIME::LAST none.kov %s>", "[ERROR: opening 'none.kov': No such file or directory]"},
        {"<KOV::TIME::STRFTIME end 1104537600 1104541200 %s>", "1104541200"},
        {"<KOV::TIME::STRFTIME START end-1h 1104541200 %s>", "1104537600"},
        {"<KOV::TIME::STRFTIME START 1 2>", "[ERROR: wrong number of args 3]"},
        {"<KOV::TIME::STRFTIME MIDDLE 1104537600 1104541200 %s>",
         "[ERROR: start/end not found in 'MIDDLE']"},
        {"<KOV::TIME::STRFTIME START 1104537600 1104541200 \"\">", "[ERROR: strftime failed]"},
        {"<KOV::TIME::NOW >|<KOV::TIME::NOW %Y %m>",
         "[ERROR: too few arguments for KOV::TIME::NOW]|"
         "[ERROR: not enough arguments for KOV::TIME::NOW]"},
        {"<KOV::INTERNAL version>|<KOV::INTERNAL what>|<KOV::INTERNAL >",
         "1.4.4|[ERROR: internal unknown argument]|[ERROR: internal expected 1 argument]"},
        {"<KOV::CV>|<KOV::GETVAR>", "<KOV::CV>|<KOV::GETVAR>"},
    };
    for (const Case &c : cases) {
        CgiResult r = get(dir, c.body, "");
        EXPECT_EQ(r.out, page(c.expected)) << c.body;
    }
    CgiResult r = get(dir, "<KOV::TIME::STRFTIME START nonsense now %s>", "");
    // The wording after "start time: " is left open. The check is that the message stands at the
    // very first byte of the body, right after the blank line.
    EXPECT_EQ(r.out.find("[ERROR: start time: "), r.out.find("\n\n") + 2) << r.out;
    r = get(dir, "<KOV::TIME::NOW %Y>", "");
    char year[8];
    time_t now = time(nullptr);
    // gmtime matches the TZ=UTC that run_cgi gives the child.
    strftime(year, sizeof year, "%Y", gmtime(&now));
    EXPECT_EQ(r.out, page(year));
}

/* The width and height of a PNG file, from its header. */
std::pair<unsigned long, unsigned long> png_size(const std::string &bytes) {
    auto be32 = [&](size_t at) {
        // The most significant byte comes first: 00 00 01 90 gives 400. The cast keeps bytes from
        // 0x80 up from being sign-extended where char is signed, and at() throws when the data is
        // too short.
        unsigned long v = 0;
        for (size_t k = 0; k < 4; ++k)
            v = v << 8 | static_cast<unsigned char>(bytes.at(at + k));
        return v;
    };
    // A PNG starts with an eight-byte signature, then four bytes of chunk length and four of chunk
    // type, so the width lies at offset 16 and the height at 20.
    return {be32(16), be32(20)};
}

// PRINT n refers to the results of the latest GRAPH before it. It is an error ahead of the first
// graph, for 2, -1 or no number, and again after the second graph, which prints nothing. The
// values are 1 to 30, one a minute. The graph starts at the time of value 10 and covers 11 to 30,
// so the average is 410 / 20 = 20.5 and the maximum 30.
TEST(KovCgi, GraphThenPrint) {
    kovtest::TempDir dir;
    ASSERT_EQ(chdir(dir.dir().c_str()), 0);
    char label[] = "create", file[] = "a.kov", start[] = "--start", t0[] = "1104537000",
         step[] = "--step", s60[] = "60", ds[] = "DS:v:GAUGE:120:U:U",
         rra[] = "RRA:AVERAGE:0.5:1:100";
    char *argv[] = {label, file, start, t0, step, s60, ds, rra, nullptr};
    ASSERT_EQ(kov_create(8, argv), 0) << kov_get_error();
    std::vector<std::string> updates;
    for (int k = 1; k <= 30; ++k)
        updates.push_back(std::to_string(1104537000 + k * 60) + ":" + std::to_string(k));
    // The pointers refer into the strings of updates, so updates must be neither changed nor
    // destroyed before kov_update_r has returned.
    std::vector<const char *> up;
    for (auto &u : updates)
        up.push_back(u.c_str());
    ASSERT_EQ(kov_update_r("a.kov", nullptr, static_cast<int>(up.size()), up.data()), 0)
        << kov_get_error();

    CgiResult r = get(dir,
                      "<KOV::PRINT 0>\n"
                      "<KOV::GRAPH g.png --start 1104537600 --end 1104538800 DEF:v=a.kov:v:AVERAGE "
                      "LINE1:v#ff0000 PRINT:v:AVERAGE:%.1lf PRINT:v:MAX:%.0lf>\n"
                      "<KOV::PRINT 0> <KOV::PRINT 1> <KOV::PRINT 2> <KOV::PRINT -1> <KOV::PRINT >\n"
                      "<KOV::GRAPH h.png --imginfo \"%s\" DEF:v=a.kov:v:AVERAGE LINE1:v#ff0000>\n"
                      "<KOV::PRINT 0>\n"
                      "<KOV::GRAPH i.png DEF:v=none.kov:v:AVERAGE LINE1:v#ff0000>\n",
                      "");
    // The expected WIDTH and HEIGHT come from the picture just written, since the full image is
    // larger than the plot area by an amount that depends on fonts and labels. The size check must
    // come first because png_size reads up to byte 23.
    const std::string png = kovtest::read_file(dir.path("g.png"));
    ASSERT_GT(png.size(), 24u);
    auto [width, height] = png_size(png);
    const std::string err = "[ERROR: KOV::PRINT argument error]";
    EXPECT_EQ(r.out, page(err + "\n<IMG SRC=\"./g.png\" WIDTH=\"" + std::to_string(width) +
                          "\" HEIGHT=\"" + std::to_string(height) + "\">\n20.5 30 " + err + " " +
                          err + " " + err + "\nh.png\n" + err +
                          "\n[ERROR: opening 'none.kov': No such file or directory]\n"));
}

// Either kind of quote protects the other kind and white space, and quoted parts join with the
// text touching them: x"y z"w is one argument, xy zw. Balanced angle brackets inside a tag do not
// end it. Arguments after the value of SETVAR are ignored. An unclosed quote gives the problem
// text followed by the arguments with their quotes removed.
TEST(KovCgi, ScannerEdges) {
    kovtest::TempDir dir;
    const std::string problem = "[ERROR: Parsing Problem with the following text\n"
                                " Check original file. This may have been altered by "
                                "parsing.]\n\n";
    struct Case {
        const char *body;
        std::string expected;
    } cases[] = {
        {"a<KOV::CV>b<KOV::CV::PATH>c", "a<KOV::CV>b<KOV::CV::PATH>c"},
        {"<KOV::SETVAR v \"a b\" 'c\"d'>[<KOV::GETVAR v>]", "[a b]"},
        {"<KOV::SETVAR v 'c\"d' x>[<KOV::GETVAR v>]", "[c\"d]"},
        {"<KOV::SETVAR v x\"y z\"w>[<KOV::GETVAR v>]", "[xy zw]"},
        {"<KOV::SETVAR v <b>bold</b>>[<KOV::GETVAR v>]", "[<b>bold</b>]"},
        {"<KOV::SETVAR\tv\n1  >[<KOV::GETVAR v>]", "[1]"},
        /* No closing '>': the tag takes the rest of the page. */
        {"x<KOV::SETVAR v 1", "x"},
        {"x <KOV::CV::PATH \"a\" 'un closed", "x " + problem + "KOV::CV::PATH a un closed"},
    };
    for (const Case &c : cases) {
        CgiResult r = get(dir, c.body, "a=1");
        EXPECT_EQ(r.out, page(c.expected)) << c.body;
    }
}

// In this mode CV and GETENV tags are copied unchanged, even though x and HOME are set, while
// SETVAR, GETVAR and GOODFOR yield nothing. No header is written, so the output is compared
// without page. The interpreter line is dropped here too.
TEST(KovCgi, FilterMode) {
    kovtest::TempDir dir;
    kovtest::write_text(dir.path("t.html"),
                        "#!/usr/bin/kovcgi --filter\n<KOV::CV x> <KOV::GETENV HOME> "
                        "<KOV::SETVAR a <KOV::CV x>>[<KOV::GETVAR a>] <KOV::GOODFOR 10>\n");
    for (const char *option : {"-f", "--filter"}) {
        CgiResult r = run_cgi(dir, {option, "t.html"},
                              {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "x=1"}, {"HOME", "/h"}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "<KOV::CV x> <KOV::GETENV HOME> [] \n") << option;
    }
}

// An unknown option is reported on standard output with exit code 255. A missing or unreadable
// template gives code 1 and a message on standard error, with standard output left empty, so not
// even a header has been sent by then.
TEST(KovCgi, CommandLineErrors) {
    kovtest::TempDir dir;
    CgiResult r = run_cgi(dir, {"--bogus", "t.html"}, {{"REQUEST_METHOD", "GET"}});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "unknown commandline option '--bogus'\n");
    r = run_cgi(dir, {}, {{"REQUEST_METHOD", "GET"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: expected a filename\n");
    r = run_cgi(dir, {"none.html"}, {{"REQUEST_METHOD", "GET"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: opening 'none.html': No such file or directory\n");
}

} // namespace
