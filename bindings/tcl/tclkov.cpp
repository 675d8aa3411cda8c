/*
 * tclkov.cpp: the Tcl extension that provides the package "Kov" (kov's version) with
 * the commands Kov::create, Kov::dump, Kov::flushcached, Kov::last,
 * Kov::lastupdate, Kov::update, Kov::fetch, Kov::graph, Kov::tune,
 * Kov::resize and Kov::restore.  Built against the Tcl 8.6 stub table and
 * linked with libkov_th, so interpreters in different threads each see
 * their own error context.
 *
 * Commands are string-based: each gets its words with the command name in
 * slot 0, copies them and hands them to the library.  A failure becomes a
 * Tcl error whose result is "KOV Error: " and the message; the error context
 * is cleared after that report.  Kov::create and Kov::update scan their own
 * options so that they can call the file-name forms kov_create_r and
 * kov_update_r.  The only exported symbols are Tclkov_Init and
 * Tclkov_SafeInit; commands that write files are not created in a safe
 * interpreter.
 */
#include <tcl.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#include "kov.h"
#include "kov_version.h"

namespace {

/* ---- helpers ------------------------------------------------------------- */

/* The command's words as owned, writable copies with a null-terminated
 * pointer vector for the library's char ** parameters. */
struct Words {
    std::vector<std::string> text;
    std::vector<char *> ptrs;

    Words(int argc, const char *argv[]) : text(argv, argv + argc) { refresh(); }
    explicit Words(std::vector<std::string> words) : text(std::move(words)) { refresh(); }

    void refresh() {
        ptrs.clear();
        for (std::string &w : text)
            ptrs.push_back(w.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    char **argv() { return ptrs.data(); }
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

/* Reports a text of the module itself: "KOV Error: " and the text. */
int module_error(Tcl_Interp *interp, const std::string &text) {
    Tcl_AppendResult(interp, "KOV Error: ", text.c_str(), nullptr);
    return TCL_ERROR;
}

/* Reports the error context's message and clears the context. */
int library_error(Tcl_Interp *interp) {
    Tcl_AppendResult(interp, "KOV Error: ", kov_get_error(), nullptr);
    kov_clear_error();
    return TCL_ERROR;
}

void free_strings(char **strings, unsigned long count) {
    if (strings == nullptr) return;
    for (unsigned long i = 0; i < count; i++)
        kov_freemem(strings[i]);
    kov_freemem(strings);
}

/* ---- module-side option scan of Kov::create and Kov::update ---------------- */

/* One option the module knows: its long and short spelling. */
struct KnownOption {
    const char *long_name;
    const char *short_name;
};

/* Scans the words after the command name left to right.  A known option
 * takes the next word as its value and both are removed; on_value sees the
 * option's index in known and the value and returns an error text or "".
 * "--" is removed and ends the scan; any other word beginning with '-' is an
 * unknown option.  What remains stays in order in rest.  Returns "" or the
 * error text (without the "KOV Error: " prefix). */
template <typename OnValue>
std::string scan_options(int argc, const char *argv[], const std::vector<KnownOption> &known,
                         OnValue on_value, std::vector<std::string> &rest) {
    int i = 1;
    for (; i < argc; i++) {
        std::string_view word = argv[i];
        if (word == "--") {
            i++;
            break;
        }
        size_t which = known.size();
        for (size_t k = 0; k < known.size(); k++) {
            if (word == known[k].long_name || word == known[k].short_name) which = k;
        }
        if (which < known.size()) {
            if (i + 1 >= argc) return format("option '%s' needs an argument", argv[i]);
            std::string err = on_value(which, argv[i + 1]);
            if (!err.empty()) return err;
            i++;
        } else if (word.starts_with('-')) {
            return format("unknown option '%s'", argv[i]);
        } else {
            rest.emplace_back(word);
        }
    }
    for (; i < argc; i++)
        rest.emplace_back(argv[i]);
    if (rest.empty()) return "needs kov filename";
    return "";
}

/* The start time of Kov::create: a time that is not relative
 * to a start or end, at or after 1980.  Returns "" or the error text. */
std::string parse_start(const char *word, time_t &start) {
    kov_parsed_time_t pt;
    if (kov_parsetime(word, &pt) != nullptr) return format("invalid time format: '%s'", word);
    if (pt.type != PT_ABSOLUTE) {
        return "specifying time relative to the 'start' or 'end' makes no sense here";
    }
    start = static_cast<time_t>(mktime(&pt.tm) + pt.offset);
    if (start < 315360000) return "the first entry to the KOV should be after 1980";
    return "";
}

/* The step of Kov::create: a decimal integer of at least one second; text
 * that is not a whole number counts as below one. */
std::string parse_step(const char *word, unsigned long &step) {
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(word, &end, 10);
    if (end == word || *end != '\0' || errno == ERANGE || value < 1) {
        return "step size should be no less than one second";
    }
    step = static_cast<unsigned long>(value);
    return "";
}

/* ---- the commands -------------------------------------------------------- */

/* Kov::create ?options? filename definitions...: options --start/-b time
 * and --step/-s seconds anywhere.  Empty result. */
int cmd_create(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    time_t start = time(nullptr) - 10;
    unsigned long step = 300;
    std::vector<std::string> rest;
    std::string err = scan_options(
        argc, argv, {{"--start", "-b"}, {"--step", "-s"}},
        [&](size_t which, const char *value) {
            return which == 0 ? parse_start(value, start) : parse_step(value, step);
        },
        rest);
    if (!err.empty()) return module_error(interp, err);

    std::vector<const char *> defs;
    for (size_t i = 1; i < rest.size(); i++)
        defs.push_back(rest[i].c_str());
    defs.push_back(nullptr);
    kov_create_r(rest[0].c_str(), step, start, static_cast<int>(rest.size() - 1), defs.data());
    if (kov_test_error()) return library_error(interp);
    return TCL_OK;
}

/* Kov::update ?--template|-t names? filename readings...  Empty result. */
int cmd_update(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    std::string tmplt;
    bool have_template = false;
    std::vector<std::string> rest;
    std::string err = scan_options(
        argc, argv, {{"--template", "-t"}},
        [&](size_t, const char *value) {
            tmplt = value;
            have_template = true;
            return std::string();
        },
        rest);
    if (!err.empty()) return module_error(interp, err);

    std::vector<const char *> readings;
    for (size_t i = 1; i < rest.size(); i++)
        readings.push_back(rest[i].c_str());
    readings.push_back(nullptr);
    kov_update_r(rest[0].c_str(), have_template ? tmplt.c_str() : nullptr,
                 static_cast<int>(rest.size() - 1), readings.data());
    if (kov_test_error()) return library_error(interp);
    return TCL_OK;
}

/* Kov::dump filename: the XML form on standard output; further words are
 * ignored. */
int cmd_dump(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    if (argc < 2) return module_error(interp, "needs kov filename");
    std::string file = argv[1];
    kov_dump_r(file.c_str(), nullptr);
    if (kov_test_error()) return library_error(interp);
    return TCL_OK;
}

/* Kov::flushcached ?--daemon address? filename...: the whole word list goes
 * to kov_flushcached. */
int cmd_flushcached(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    if (argc < 2) return module_error(interp, "needs kov filename");
    Words words(argc, argv);
    kov_flushcached(words.argc(), words.argv());
    if (kov_test_error()) return library_error(interp);
    return TCL_OK;
}

/* Kov::last filename: the last-update time as a 32-bit integer. */
int cmd_last(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    if (argc < 2) return module_error(interp, "needs kov filename");
    std::string file = argv[1];
    time_t last = kov_last_r(file.c_str());
    if (kov_test_error()) return library_error(interp);
    Tcl_SetObjResult(interp, Tcl_NewIntObj(static_cast<int>(last)));
    return TCL_OK;
}

/* Kov::lastupdate filename: a list of " %28s" per data source name, then
 * "\n\n%10lu:" with the time, " %s" per last value and "\n". */
int cmd_lastupdate(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    if (argc != 2) return module_error(interp, "needs a single kov filename");
    std::string file = argv[1];
    time_t last_update = 0;
    unsigned long ds_cnt = 0;
    char **names = nullptr;
    char **values = nullptr;
    if (kov_lastupdate_r(file.c_str(), &last_update, &ds_cnt, &names, &values) != 0) {
        return library_error(interp);
    }
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    auto append = [&](const std::string &piece) {
        Tcl_ListObjAppendElement(interp, list,
                                 Tcl_NewStringObj(piece.data(), static_cast<int>(piece.size())));
    };
    for (unsigned long i = 0; i < ds_cnt; i++)
        append(format(" %28s", names[i]));
    append(format("\n\n%10lu:", static_cast<unsigned long>(last_update)));
    for (unsigned long i = 0; i < ds_cnt; i++)
        append(format(" %s", values[i]));
    append("\n");
    free_strings(names, ds_cnt);
    free_strings(values, ds_cnt);
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* Kov::fetch filename CF ?options?: every value of every row, "%.2f", as one
 * flat list. */
int cmd_fetch(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    Words words(argc, argv);
    time_t start = 0, end = 0;
    unsigned long step = 0, ds_cnt = 0;
    char **names = nullptr;
    double *data = nullptr;
    kov_fetch(words.argc(), words.argv(), &start, &end, &step, &ds_cnt, &names, &data);
    if (kov_test_error()) {
        free_strings(names, ds_cnt);
        kov_freemem(data);
        return library_error(interp);
    }
    unsigned long rows =
        (step == 0 || end <= start) ? 0 : static_cast<unsigned long>(end - start) / step;
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (unsigned long i = 0; i < rows * ds_cnt; i++) {
        std::string text = format("%.2f", data[i]);
        Tcl_ListObjAppendElement(interp, list,
                                 Tcl_NewStringObj(text.data(), static_cast<int>(text.size())));
    }
    free_strings(names, ds_cnt);
    kov_freemem(data);
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* Opens a stdio stream on a duplicate of a writable channel's descriptor
 * after flushing the channel.  Returns null after appending the reason to
 * the interpreter result. */
FILE *channel_stream(Tcl_Interp *interp, Tcl_Channel chan, int mode, const char *name) {
    if (!(mode & TCL_WRITABLE)) {
        Tcl_AppendResult(interp, "channel \"", name, "\" wasn't opened for writing", nullptr);
        return nullptr;
    }
    if (Tcl_Flush(chan) != TCL_OK) {
        Tcl_AppendResult(interp, "flush failed for \"", name, "\": ", kov_strerror(Tcl_GetErrno()),
                         nullptr);
        return nullptr;
    }
    ClientData handle = nullptr;
    if (Tcl_GetChannelHandle(chan, TCL_WRITABLE, &handle) != TCL_OK) {
        Tcl_AppendResult(interp, "cannot get file descriptor associated with \"", name, "\"",
                         nullptr);
        return nullptr;
    }
    int fd = dup(static_cast<int>(reinterpret_cast<intptr_t>(handle)));
    if (fd < 0) {
        Tcl_AppendResult(interp, "dup() failed for file descriptor associated with \"", name,
                         "\": ", kov_strerror(errno), nullptr);
        return nullptr;
    }
    FILE *stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        int err = errno;
        close(fd);
        Tcl_AppendResult(interp, "fdopen() failed for file descriptor associated with \"", name,
                         "\": ", kov_strerror(err), nullptr);
        return nullptr;
    }
    return stream;
}

/* Kov::graph imagename|channel graph-words...: draws the image into the
 * named file or into the open channel; the result is "width height". */
int cmd_graph(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    Words words(argc, argv);
    FILE *stream = nullptr;
    if (argc > 1) {
        int mode = 0;
        Tcl_Channel chan = Tcl_GetChannel(interp, argv[1], &mode);
        if (chan != nullptr) {
            stream = channel_stream(interp, chan, mode, argv[1]);
            if (stream == nullptr) return TCL_ERROR;
            words.text[1] = "-";
            words.refresh();
        } else {
            Tcl_ResetResult(interp);
        }
    }
    char **lines = nullptr;
    int xsize = 0, ysize = 0;
    double ymin = 0, ymax = 0;
    kov_graph(words.argc(), words.argv(), &lines, &xsize, &ysize, stream, &ymin, &ymax);
    bool close_failed = stream != nullptr && fclose(stream) != 0;
    int close_errno = errno;
    if (lines != nullptr) {
        for (char **p = lines; *p != nullptr; p++)
            kov_freemem(*p);
        kov_freemem(lines);
    }
    if (kov_test_error()) return library_error(interp);
    if (close_failed) {
        return module_error(
            interp, format("writing the image to \"%s\": %s", argv[1], kov_strerror(close_errno)));
    }
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("%d %d", xsize, ysize));
    return TCL_OK;
}

/* Kov::tune, Kov::resize, Kov::restore: the words go to the operation as
 * they are; empty result. */
template <int (*Op)(int, char **)>
int cmd_plain(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    Words words(argc, argv);
    Op(words.argc(), words.argv());
    if (kov_test_error()) return library_error(interp);
    return TCL_OK;
}

/* The command table in registration order.  unsafe: 1 for the commands that
 * write files (they are not created in a safe interpreter). */
struct Command {
    const char *name;
    Tcl_CmdProc *proc;
    int unsafe;
};

const Command commands[] = {
    {"Kov::create", cmd_create, 1},
    {"Kov::dump", cmd_dump, 0},
    {"Kov::flushcached", cmd_flushcached, 0},
    {"Kov::last", cmd_last, 0},
    {"Kov::lastupdate", cmd_lastupdate, 0},
    {"Kov::update", cmd_update, 1},
    {"Kov::fetch", cmd_fetch, 0},
    {"Kov::graph", cmd_graph, 1},
    {"Kov::tune", cmd_plain<kov_tune>, 1},
    {"Kov::resize", cmd_plain<kov_resize>, 1},
    {"Kov::restore", cmd_plain<kov_restore>, 1},
};

/* Requires Tcl 8.6: any 8.6 patch level is accepted (a plain exact request
 * for "8.6" would refuse every one of them, since the interpreter announces
 * itself as 8.6.N). */
bool require_tcl_86(Tcl_Interp *interp) {
    const char *have = Tcl_PkgRequire(interp, "Tcl", "8.6", 0);
    if (have == nullptr) return false;
    if (std::strncmp(have, "8.6", 3) != 0 || (have[3] != '\0' && have[3] != '.')) {
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, "version conflict for package \"Tcl\": have ", have, ", need 8.6",
                         nullptr);
        return false;
    }
    return true;
}

int init(Tcl_Interp *interp, bool safe) {
    if (Tcl_InitStubs(interp, "8.6", 0) == nullptr) return TCL_ERROR;
    if (!require_tcl_86(interp)) return TCL_ERROR;
    Tcl_SetVar2(interp, "kov", "version", KOV_VERSION_TEXT, TCL_GLOBAL_ONLY);
    for (const Command &c : commands) {
        Tcl_CmdInfo info;
        if (Tcl_GetCommandInfo(interp, c.name, &info)) {
            Tcl_AppendResult(interp, "command \"", c.name, "\" already exists", nullptr);
            return TCL_ERROR;
        }
        if (safe && c.unsafe) continue;
        Tcl_CreateCommand(interp, c.name, c.proc, nullptr, nullptr);
    }
    return Tcl_PkgProvide(interp, "Kov", KOV_VERSION_TEXT);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int Tclkov_Init(Tcl_Interp *interp) {
    return init(interp, false);
}

__attribute__((visibility("default"))) int Tclkov_SafeInit(Tcl_Interp *interp) {
    return init(interp, true);
}

} // extern "C"
