/*
 * tags.cpp: the handlers of the KOV:: tags and the two tag tables.
 *
 * Handlers see the arguments after the tag name and return the text that
 * replaces the tag, or nothing.  Errors never stop the page: each becomes
 * a bracketed "[ERROR: ...]" text, and a message taken from the error
 * context is cleared.  Request bytes keep their mark through every
 * handler; the handlers that name files (INCLUDE, TIME::LAST, GRAPH) or
 * change the environment (SETENV) refuse them where they would let the
 * request choose another file, an option or a variable.
 */
#include "kov_cgi/tags.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <strings.h>

#include "kov.h"
#include "kov_cgi/request.h"
#include "kov_engine.h"
#include "kov_version.h"

namespace kovcgi {

namespace {

bool any_tainted(const std::vector<Text> &args) {
    for (const Text &a : args)
        if (a.tainted()) return true;
    return false;
}

/* A value with every '<' and '>' replaced by '_', so that it can never
 * open or close a tag. */
std::string strip_angles(const char *value) {
    std::string out(value);
    for (char &c : out)
        if (c == '<' || c == '>') c = '_';
    return out;
}

/* An error text: final, never scanned for tags. */
Text error_text(std::string text, bool tainted = false) {
    Text out(std::move(text), tainted);
    out.verbatim = true;
    return out;
}

/* "[ERROR: %s]" with the error context's message, which is cleared. */
Text context_error(bool tainted) {
    std::string text = std::string("[ERROR: ") + kov_get_error() + "]";
    kov_clear_error();
    return error_text(text, tainted);
}

/* Formats t in local time; nullopt when the text does not fit in `size`
 * bytes (or is empty). */
std::optional<std::string> format_local(time_t t, const char *format, size_t size) {
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
    std::string buf(size, '\0');
    size_t len = std::strftime(buf.data(), size, format, &tm);
    if (len == 0) return std::nullopt;
    buf.resize(len);
    return buf;
}

const char *const kUnsafeFile = "[ERROR: file name from the request refused]";

/* Environment variables whose values a client sends or chooses. */
bool request_env_name(const State &st, const std::string &name) {
    static const char *const kNames[] = {
        "QUERY_STRING", "PATH_INFO",    "PATH_TRANSLATED", "REQUEST_URI",
        "DOCUMENT_URI", "CONTENT_TYPE", "CONTENT_LENGTH",  "AUTH_TYPE",
        "REMOTE_USER",  "REMOTE_IDENT", "REMOTE_HOST",
    };
    if (name.compare(0, 5, "HTTP_") == 0) return true;
    for (const char *n : kNames)
        if (name == n) return true;
    return st.request_env.count(name) != 0;
}

/* ---- request variables --------------------------------------------- */

/* The request variable named by the first argument, stripped of angle
 * brackets, or nullopt when there is none. */
std::optional<std::string> request_value(const State &st, const std::vector<Text> &args) {
    const char *value = kovcgiGetValue(st.request, args[0].s.c_str());
    if (value == nullptr) return std::nullopt;
    return strip_angles(value);
}

std::optional<Text> cgi_cv(State &st, const std::vector<Text> &args) {
    if (args.empty()) return error_text("[ERROR: not enough arguments for KOV::CV]");
    auto value = request_value(st, args);
    if (!value) return std::nullopt;
    return Text(*value, true);
}

/* The value in double quotes; each double quote inside becomes "'"'" so
 * that the argument splitter reads the whole back as one argument. */
std::optional<Text> cgi_cv_quote(State &st, const std::vector<Text> &args) {
    if (args.empty()) return error_text("[ERROR: not enough argument for KOV::CV::QUOTE]");
    auto value = request_value(st, args);
    if (!value) return std::nullopt;
    std::string out = "\"";
    for (char c : *value) {
        if (c == '"')
            out += "\"'\"'\"";
        else
            out.push_back(c);
    }
    out.push_back('"');
    return Text(out, true);
}

/* The value as a relative path that cannot climb: every ".." becomes "__",
 * then the leading slashes become underscores. */
std::optional<Text> cgi_cv_path(State &st, const std::vector<Text> &args) {
    if (args.empty()) return error_text("[ERROR: not enough arguments for KOV::CV::PATH]");
    auto value = request_value(st, args);
    if (!value) return std::nullopt;
    std::string &path = *value;
    for (size_t k = 0; k + 1 < path.size(); ++k) {
        if (path[k] == '.' && path[k + 1] == '.') {
            path[k] = path[k + 1] = '_';
            ++k;
        }
    }
    for (size_t k = 0; k < path.size() && path[k] == '/'; ++k)
        path[k] = '_';
    return Text(path, true);
}

std::optional<Text> cgi_getenv(State &st, const std::vector<Text> &args) {
    if (args.size() != 1)
        return error_text("[ERROR: getenv failed because it did not get 1 argument only]");
    const bool tainted = args[0].tainted() || request_env_name(st, args[0].s);
    const char *value = std::getenv(args[0].s.c_str());
    if (value == nullptr) {
        char text[128];
        std::snprintf(text, sizeof text, "[ERROR:_getenv_'%s'_failed", args[0].s.c_str());
        return error_text(text, args[0].tainted());
    }
    return Text(strip_angles(value), tainted);
}

/* ---- template variables -------------------------------------------- */

std::optional<Text> cgi_getvar(State &st, const std::vector<Text> &args) {
    if (args.size() != 1)
        return error_text("[ERROR: getvar failed because it did not get 1 argument only]");
    const Text *value = getvar(st, args[0].s);
    if (value == nullptr) {
        char text[128];
        std::snprintf(text, sizeof text, "[ERROR:_getvar_'%s'_failed", args[0].s.c_str());
        return error_text(text, args[0].tainted());
    }
    Text out = *value;
    if (args[0].tainted()) out.taint.assign(out.s.size(), 1);
    return out;
}

std::optional<Text> set_variable(State &st, const std::vector<Text> &args, bool is_const) {
    if (args.size() < 2)
        return error_text("[ERROR: putvar failed because not enough arguments were defined]");
    if (!putvar(st, args[0].s, args[1], is_const)) return error_text("[ERROR: putvar failed]");
    return std::nullopt;
}

std::optional<Text> cgi_setvar(State &st, const std::vector<Text> &args) {
    return set_variable(st, args, false);
}

std::optional<Text> cgi_setconstvar(State &st, const std::vector<Text> &args) {
    return set_variable(st, args, true);
}

/* ---- environment and page settings --------------------------------- */

bool valid_env_name(const std::string &name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9')))
            return false;
    return true;
}

/* A time zone a request may choose: a zone name or rule, never a file
 * outside the zone database. */
bool safe_request_tz(const std::string &value) {
    if (value.find("..") != std::string::npos) return false;
    size_t k = value[0] == ':' ? 1 : 0;
    return k >= value.size() || value[k] != '/';
}

/* Sets an environment variable for the later tags (a changed TZ moves the
 * time tags).  The name must come from the template; a value holding
 * request bytes may only set TZ. */
std::optional<Text> cgi_setenv(State &st, const std::vector<Text> &args) {
    if (args.size() < 2)
        return error_text("[ERROR: setenv failed because not enough arguments were defined]");
    const std::string &name = args[0].s;
    const Text &value = args[1];
    if (!valid_env_name(name)) return error_text("[ERROR: failed to do putenv]");
    if (args[0].tainted() || (value.tainted() && (name != "TZ" || !safe_request_tz(value.s))))
        return error_text("[ERROR: setenv from request values refused]");
    if (::setenv(name.c_str(), value.s.c_str(), 1) != 0) {
        if (errno == ENOMEM) return error_text("[ERROR: allocating setenv buffer]");
        return error_text("[ERROR: failed to do putenv]");
    }
    if (value.tainted())
        st.request_env.insert(name);
    else
        st.request_env.erase(name);
    return std::nullopt;
}

std::optional<Text> cgi_goodfor(State &st, const std::vector<Text> &args) {
    if (args.size() != 1) return error_text("[ERROR: goodfor expected 1 argument]");
    long seconds = std::strtol(args[0].s.c_str(), nullptr, 10);
    if (seconds == 0) return error_text("[ERROR: goodfor value must not be 0]");
    st.goodfor = seconds;
    return std::nullopt;
}

/* The file's text with its tags processed.  It is scanned here, as a page
 * of its own inside the page, so that files included by included files are
 * counted (kMaxIncludes levels) and the page with every included text stays
 * within st.page_limit; the result is not scanned again. */
std::optional<Text> cgi_include(State &st, const std::vector<Text> &args) {
    if (args.empty()) return error_text("[ERROR: No Inclue file defined]");
    if (unsafe_path(args[0])) return error_text(kUnsafeFile);
    if (st.includes >= kMaxIncludes)
        return error_text("[ERROR: included files nested deeper than " +
                          std::to_string(kMaxIncludes) + " levels]");
    std::optional<std::string> content = readfile(args[0].s.c_str(), false);
    if (!content) return context_error(args[0].tainted());
    const size_t around = st.outside + st.here;
    if (around + content->size() > st.page_limit) return error_text(kPageTooLarge);
    /* The file's text is the server's own, whoever picked the file. */
    Text text(std::move(*content));
    struct Inside { /* the state of the including page, back on any exit */
        State &st;
        const size_t outside;
        ~Inside() {
            --st.includes;
            st.outside = outside;
        }
    } inside{st, st.outside};
    st.outside = around;
    ++st.includes;
    scan_page(st, text, st.main);
    text.verbatim = true;
    return text;
}

std::optional<Text> cgi_internal(State &, const std::vector<Text> &args) {
    if (args.size() != 1) return error_text("[ERROR: internal expected 1 argument]");
    if (strcasecmp(args[0].s.c_str(), "VERSION") == 0) return Text(KOV_VERSION_TEXT);
    if (strcasecmp(args[0].s.c_str(), "COMPILETIME") == 0) return Text(__DATE__ " " __TIME__);
    return error_text("[ERROR: internal unknown argument]");
}

/* ---- times ---------------------------------------------------------- */

std::optional<Text> cgi_time_now(State &, const std::vector<Text> &args) {
    if (args.empty()) return error_text("[ERROR: too few arguments for KOV::TIME::NOW]");
    if (args.size() > 1) return error_text("[ERROR: not enough arguments for KOV::TIME::NOW]");
    auto text = format_local(std::time(nullptr), args[0].s.c_str(), 254);
    if (!text) return std::nullopt;
    return Text(*text, args[0].tainted());
}

std::optional<Text> cgi_time_last(State &, const std::vector<Text> &args) {
    if (args.size() != 2)
        return error_text("[ERROR: expected <KOV::TIME::LAST file.kov strftime-format>]");
    if (unsafe_path(args[0])) return error_text(kUnsafeFile);
    const bool tainted = any_tainted(args);
    std::string file = args[0].s;
    char label[] = "kovcgi";
    char *argv[] = {label, file.data(), nullptr};
    kov_clear_error();
    time_t last = kov_last(2, argv);
    if (last == -1 && kov_test_error()) return context_error(tainted);
    kov_clear_error();
    auto text = format_local(last, args[1].s.c_str(), 254);
    if (!text) return std::nullopt;
    return Text(*text, tainted);
}

std::optional<Text> cgi_time_strftime(State &, const std::vector<Text> &args) {
    const bool tainted = any_tainted(args);
    auto fail = [tainted](const std::string &message) {
        kov_clear_error();
        return error_text("[ERROR: " + message + "]", tainted);
    };
    if (args.size() != 4) return fail("wrong number of args " + std::to_string(args.size()));
    kov_parsed_time_t start_tv, end_tv;
    if (const char *msg = kov_parsetime(args[1].s.c_str(), &start_tv))
        return fail(std::string("start time: ") + msg);
    if (const char *msg = kov_parsetime(args[2].s.c_str(), &end_tv))
        return fail(std::string("end time: ") + msg);
    time_t start, end;
    if (kov_proc_start_end(&start_tv, &end_tv, &start, &end) == -1) return fail(kov_get_error());
    time_t chosen;
    if (strcasecmp(args[0].s.c_str(), "START") == 0)
        chosen = start;
    else if (strcasecmp(args[0].s.c_str(), "END") == 0)
        chosen = end;
    else
        return fail("start/end not found in '" + args[0].s + "'");
    auto text = format_local(chosen, args[3].s.c_str(), 256);
    if (!text) return fail("strftime failed");
    return Text(*text, tainted);
}

/* ---- graphs ---------------------------------------------------------- */

/* Whether request bytes in the part from `from` to `to` make it climb: a
 * leading '/' or a ".." component holding a request byte. */
bool climbs(const Text &text, size_t from, size_t to) {
    to = std::min(to, text.s.size());
    if (from >= to) return false;
    if (text.taint[from] && text.s[from] == '/') return true;
    for (size_t k = from; k < to;) {
        size_t stop = std::min(text.s.find('/', k), to);
        if (stop - k == 2 && text.s.compare(k, 2, "..") == 0 &&
            (text.taint[k] || text.taint[k + 1]))
            return true;
        k = stop + 1;
    }
    return false;
}

/* In a graph element, whether request bytes make or hide a field
 * separator (a ':' of theirs, escaped or not, or a backslash of theirs
 * before a ':'), or stand in an option field: a field after the second
 * that has the form name=value, or any field of a DEF after its CF (step=,
 * start=, daemon=, ...). */
bool unsafe_element_fields(const Text &word) {
    const std::string &s = word.s;
    for (size_t k = 0; k < s.size(); ++k)
        if (word.taint[k] && (s[k] == ':' || (s[k] == '\\' && k + 1 < s.size() && s[k + 1] == ':')))
            return true;
    const bool def = s.compare(0, 4, "DEF:") == 0;
    size_t field = 0, from = 0;
    for (size_t k = 0; k <= s.size(); ++k) {
        if (k < s.size() && !(s[k] == ':' && !(k > 0 && s[k - 1] == '\\'))) continue;
        const bool from_request = word.taint.find('\1', from) < k;
        const bool has_value = s.find('=', from) < k;
        if (from_request && ((field >= 2 && has_value) || (def && field >= 4))) return true;
        ++field;
        from = k + 1;
    }
    return false;
}

/* A graph word that request bytes turn into an option (a leading '-' not
 * followed by a digit, so "-86400" stays a time), into a file name outside
 * the directory in any of its ':' or '=' separated fields (the image name,
 * a DEF file), or into another field structure or option field of an
 * element. */
bool unsafe_graph_word(const Text &word) {
    if (!word.tainted()) return false;
    const std::string &s = word.s;
    if (!s.empty() && word.taint[0] && s[0] == '-' && !(s.size() > 1 && s[1] >= '0' && s[1] <= '9'))
        return true;
    if (kov_graph_is_element(s.c_str()) != 0 && unsafe_element_fields(word)) return true;
    size_t from = 0;
    for (size_t k = 0; k <= s.size(); ++k) {
        if (k < s.size() && !((s[k] == ':' || s[k] == '=') && !(k > 0 && s[k - 1] == '\\')))
            continue;
        if (climbs(word, from, k)) return true;
        from = k + 1;
    }
    return false;
}

/* The image name inside the IMG element that kovcgi asks for is an
 * attribute value: quotes, '<', '>' and '&' in it are written as character
 * references, so a name cannot end the attribute and add markup of its own
 * (the browser still requests the file by its real name). */
void escape_image_name(char **calcpr, int xsize, int ysize) {
    const std::string line = calcpr[0];
    const std::string head = "<IMG SRC=\"./";
    const std::string tail =
        "\" WIDTH=\"" + std::to_string(xsize) + "\" HEIGHT=\"" + std::to_string(ysize) + "\">";
    if (line.size() < head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return;
    const std::string name = line.substr(head.size(), line.size() - head.size() - tail.size());
    std::string escaped;
    for (char c : name) {
        switch (c) {
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '&':
            escaped += "&amp;";
            break;
        default:
            escaped += c;
        }
    }
    if (escaped == name) return;
    char *copy = strdup((head + escaped + tail).c_str());
    if (copy == nullptr) return;
    kov_freemem(calcpr[0]);
    calcpr[0] = copy;
}

void release_graph(State &st) {
    if (st.calcpr == nullptr) return;
    for (char **line = st.calcpr; *line != nullptr; ++line)
        kov_freemem(*line);
    kov_freemem(st.calcpr);
    st.calcpr = nullptr;
}

/* Draws the graph the arguments describe; the result is its image
 * information line, by default an IMG element for the image. */
std::optional<Text> cgi_graph(State &st, const std::vector<Text> &args) {
    for (const Text &arg : args)
        if (unsafe_graph_word(arg))
            return error_text("[ERROR: graph argument from the request refused]");
    std::vector<std::string> words;
    bool has_info = false;
    for (const Text &arg : args) {
        words.push_back(arg.s);
        if (arg.s == "--imginfo" || arg.s == "-f" || arg.s.compare(0, 10, "--imginfo=") == 0)
            has_info = true;
    }
    if (!has_info) {
        words.push_back("--imginfo");
        words.push_back("<IMG SRC=\"./%s\" WIDTH=\"%lu\" HEIGHT=\"%lu\">");
    }
    release_graph(st);
    st.calcpr_tainted = any_tainted(args);

    char label[] = "kovcgi";
    std::vector<char *> argv{label};
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int xsize = 0, ysize = 0;
    double ymin = 0, ymax = 0;
    kov_clear_error();
    if (kov_graph(static_cast<int>(argv.size() - 1), argv.data(), &st.calcpr, &xsize, &ysize,
                  nullptr, &ymin, &ymax) != 0) {
        st.calcpr = nullptr;
        if (kov_test_error()) return context_error(st.calcpr_tainted);
        return std::nullopt;
    }
    if (st.calcpr == nullptr || st.calcpr[0] == nullptr) return std::nullopt;
    if (!has_info) escape_image_name(st.calcpr, xsize, ysize);
    return Text(st.calcpr[0], st.calcpr_tainted);
}

/* The n-th PRINT value of the latest graph, counted from 0. */
std::optional<Text> cgi_print(State &st, const std::vector<Text> &args) {
    const Text error = error_text("[ERROR: KOV::PRINT argument error]");
    if (st.calcpr == nullptr || args.size() != 1) return error;
    long n = std::strtol(args[0].s.c_str(), nullptr, 10);
    long values = 0;
    while (st.calcpr[0] != nullptr && st.calcpr[values + 1] != nullptr)
        ++values;
    if (n < 0 || n >= values) return error;
    return Text(st.calcpr[n + 1], st.calcpr_tainted || args[0].tainted());
}

/* ---- tables ---------------------------------------------------------- */

/* The page table, in the order in which the tags are tried at each '<'.
 * The first four read the request and the environment and are left out in
 * filter mode. */
const Tag kMainTable[] = {
    {"<KOV::CV", cgi_cv},
    {"<KOV::CV::PATH", cgi_cv_path},
    {"<KOV::CV::QUOTE", cgi_cv_quote},
    {"<KOV::GETENV", cgi_getenv},
    {"<KOV::GETVAR", cgi_getvar},
    {"<KOV::GOODFOR", cgi_goodfor},
    {"<KOV::GRAPH", cgi_graph},
    {"<KOV::INCLUDE", cgi_include},
    {"<KOV::PRINT", cgi_print},
    {"<KOV::SETCONSTVAR", cgi_setconstvar},
    {"<KOV::SETENV", cgi_setenv},
    {"<KOV::SETVAR", cgi_setvar},
    {"<KOV::TIME::LAST", cgi_time_last},
    {"<KOV::TIME::NOW", cgi_time_now},
    {"<KOV::TIME::STRFTIME", cgi_time_strftime},
    {"<KOV::INTERNAL", cgi_internal},
};
constexpr size_t kFilterSkips = 4;

/* The table for tag arguments (filter mode included). */
const Tag kNestedTable[] = {
    {"<KOV::CV", cgi_cv},
    {"<KOV::CV::QUOTE", cgi_cv_quote},
    {"<KOV::CV::PATH", cgi_cv_path},
    {"<KOV::GETENV", cgi_getenv},
    {"<KOV::GETVAR", cgi_getvar},
    {"<KOV::TIME::LAST", cgi_time_last},
    {"<KOV::TIME::NOW", cgi_time_now},
    {"<KOV::TIME::STRFTIME", cgi_time_strftime},
    {"<KOV::INTERNAL", cgi_internal},
};

} // namespace

std::span<const Tag> main_table(bool filter) {
    std::span<const Tag> all(kMainTable);
    return filter ? all.subspan(kFilterSkips) : all;
}

std::span<const Tag> nested_table() {
    return std::span<const Tag>(kNestedTable);
}

Handler find_handler(const char *name) {
    for (const Tag &tag : kMainTable)
        if (std::strcmp(tag.name, name) == 0) return tag.handler;
    return nullptr;
}

bool unsafe_path(const Text &text, size_t from, size_t to) {
    if (from < text.s.size() && text.taint[from] && text.s[from] == '-') return true;
    return climbs(text, from, to);
}

std::optional<std::string> readfile(const char *name, bool skip_first_line) {
    FILE *in = stdin;
    if (std::strcmp(name, "-") != 0) {
        in = std::fopen(name, "r");
        if (in == nullptr) {
            kov_set_error("opening '%s': %s", name, kov_strerror(errno));
            return std::nullopt;
        }
    }
    std::string text;
    bool failed = false;
    try {
        int c = 0;
        if (skip_first_line)
            while ((c = std::getc(in)) != EOF && c != '\n') {}
        if (c != EOF) {
            char chunk[4096];
            size_t got;
            while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
                text.append(chunk, got);
        }
        failed = std::ferror(in) != 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        std::perror("Allocate Buffer:");
        std::exit(1);
    }
    const int err = errno;
    if (in != stdin) std::fclose(in);
    if (failed) {
        kov_set_error("reading '%s': %s", name, kov_strerror(err));
        return std::nullopt;
    }
    text.resize(std::strlen(text.c_str()));
    return text;
}

} // namespace kovcgi
