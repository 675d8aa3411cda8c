/*
 * scan.h: the template scanner of kovcgi.  A page is scanned from left to
 * right; at every '<' each tag of a table is tried in table order, and a
 * tag that applies is replaced by its handler's result, which the later
 * tags and the rest of the scan see in turn (while tags apply at one
 * position, the table is tried there again).  Tag arguments are split by
 * scanargs (white space, quotes, nested '<' ... '>'), and an argument that
 * holds a "<KOV::" tag is expanded with the nested table before the outer
 * tag runs.
 *
 * Every byte of a page carries a mark telling whether it came from the
 * request (request variables, request-derived environment variables):
 * handlers that turn an argument into a file name, an environment setting
 * or a graph option refuse request bytes in the positions where they could
 * choose another file or another option.
 */
#ifndef KOV_CGI_SCAN_H
#define KOV_CGI_SCAN_H

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

struct kovcgiHandle;

namespace kovcgi {

/* A text and, byte for byte, whether that byte came from the request
 * (taint[k] == 1) or from the template, the server and the program. */
struct Text {
    std::string s;
    std::string taint;
    /* A handler result that the scan passes over instead of scanning it
     * again (error texts, which may quote a tag). */
    bool verbatim = false;

    Text() = default;
    explicit Text(std::string text, bool from_request = false)
        : s(std::move(text)), taint(s.size(), from_request ? 1 : 0) {}

    bool tainted() const { return taint.find('\1') != std::string::npos; }
    void append(const Text &other) {
        s += other.s;
        taint += other.taint;
    }
    void push_back(char c, char mark) {
        s.push_back(c);
        taint.push_back(mark);
    }
    void replace(size_t pos, size_t len, const Text &with) {
        s.replace(pos, len, with.s);
        taint.replace(pos, len, with.taint);
    }
};

/* One template variable. */
struct Var {
    bool is_const = false;
    std::string name;
    Text value;
};

struct State;

/* A tag handler: the arguments after the tag name; the result replaces the
 * tag (nullopt: the tag vanishes). */
using Handler = std::optional<Text> (*)(State &st, const std::vector<Text> &args);

struct Tag {
    const char *name; /* the tag text, "<KOV::CV" */
    Handler handler;
};

/* Everything one run of the program keeps between tags. */
struct State {
    std::vector<Var> vars;
    long goodfor = 0;
    char **calcpr = nullptr;               /* result lines of the latest GRAPH */
    bool calcpr_tainted = false;           /* ... drawn from request bytes */
    const kovcgiHandle *request = nullptr; /* request variables, or null */
    std::set<std::string> request_env;     /* environment set from request bytes */
    std::span<const Tag> main;             /* the table for the page and included files */
    std::span<const Tag> nested;           /* the table for tag arguments */
    size_t page_limit = size_t(64) << 20;  /* the largest page, included files counted */
    int depth = 0;                         /* nested expansions under way */
    int includes = 0;                      /* included files being scanned */
    size_t outside = 0;                    /* bytes of the pages around the text being scanned */
    size_t here = 0;                       /* size of the text whose tag is being handled */

    State() = default;
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State();
};

/* Arguments deeper than this many nested expansions are left as they are. */
constexpr int kMaxNesting = 32;
/* Rounds of the tag table at one page position. */
constexpr int kMaxRescans = 64;
/* Included files inside included files, the first one counted. */
constexpr int kMaxIncludes = 8;

/* What scanargs found from a position just after a tag name. */
struct Args {
    std::vector<Text> args; /* after the tag name, nested tags expanded */
    size_t end = 0;         /* just after the closing '>', or the page end */
    bool open_quote = false;
};

/* Splits the arguments of the tag whose name ends at `pos` (the white
 * space after it).  Throws std::bad_alloc when memory runs out. */
Args scanargs(State &st, const Text &page, size_t pos);

/* Scans `page` with `table` as described above.  A tag whose result would
 * make the page (with the pages around it, st.outside) larger than
 * st.page_limit is replaced by an error text instead.  Throws
 * std::bad_alloc when memory runs out. */
void scan_page(State &st, Text &page, std::span<const Tag> table);

/* Template variables.  putvar sets name to value unless the name is held
 * by a constant (which counts as done); false when the store cannot grow.
 * getvar yields the value or null. */
bool putvar(State &st, const std::string &name, const Text &value, bool is_const);
const Text *getvar(const State &st, const std::string &name);

/* The text of the parsing-problem message put in place of the '<' of a tag
 * whose arguments end inside an open quote. */
extern const char *const kParsingProblem;
/* The text put in place of a tag whose result would make the page too
 * large. */
extern const char *const kPageTooLarge;

} // namespace kovcgi

#endif
