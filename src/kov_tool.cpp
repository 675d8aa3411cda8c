/*
 * kov_tool.cpp: the kovtool program.  main chooses between the usage
 * texts, pipe mode (kov_tool/pipe.cpp) and one command; HandleInputLine
 * runs one command through the command table below and prints its result
 * in kovtool's text forms, with library failures as "ERROR: <message>".
 *
 * The program uses only the public header of the library.
 */
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <libintl.h>
#include <string>

#include "kov.h"
#include "kov_cluster/read.h"
#include "kov_tool/tool.h"
#include "kov_tool/usage.h"

namespace kovtool {

int RemoteMode = 0;

namespace {

/* Each handler gets the words from the command word on (the command word
 * is the library's argv[0]) and prints what the command prints on
 * success; failures are left in the error context. */

/* The commands whose library call prints all they print; the status is
 * read from the error context. */
template <int (*Call)(int, char **)> void run_quiet(int argc, char **argv) {
    Call(argc, argv);
}

/* An info list as kov_info_print shows it; a null list prints nothing. */
void print_list(kov_info_t *list) {
    if (list == nullptr) return;
    kov_info_print(list);
    kov_info_free(list);
}

void run_info(int argc, char **argv) {
    print_list(kov_info(argc, argv));
}
void run_updatev(int argc, char **argv) {
    print_list(kov_update_v(argc, argv));
}
void run_version(int, char **) {
    print_version_line();
}

/* last and first print the result whatever it is, -1 included. */
void run_last(int argc, char **argv) {
    std::printf("%ld\n", static_cast<long>(kov_last(argc, argv)));
}
void run_first(int argc, char **argv) {
    std::printf("%ld\n", static_cast<long>(kov_first(argc, argv)));
}

/* The rows between start and end at step seconds: (end - start) / step,
 * whatever the values (a damaged file can give any step). */
unsigned long row_count(time_t start, time_t end, unsigned long step) {
    if (step == 0 || end <= start) return 0;
    return (static_cast<unsigned long>(end) - static_cast<unsigned long>(start)) / step;
}

/* The time of row `row` (from 0): start + (row + 1) * step; false when it
 * lies beyond what a time can hold. */
bool row_time(time_t start, unsigned long step, unsigned long row, time_t *t) {
    unsigned long offset = 0;
    long long sum = 0;
    if (__builtin_mul_overflow(row + 1, step, &offset) ||
        offset > static_cast<unsigned long>(std::numeric_limits<time_t>::max()) ||
        __builtin_add_overflow(static_cast<long long>(start), static_cast<long long>(offset), &sum))
        return false;
    *t = static_cast<time_t>(sum);
    return true;
}

/* The fetch table: the names right-aligned in 20 columns after 11 spaces,
 * an empty line, then one line per row time with its values. */
void run_fetch(int argc, char **argv) {
    time_t start = 0, end = 0;
    unsigned long step = 0, ds_cnt = 0;
    char **names = nullptr;
    double *data = nullptr;
    if (kov_fetch(argc, argv, &start, &end, &step, &ds_cnt, &names, &data) == -1) return;
    std::printf("           ");
    for (unsigned long i = 0; i < ds_cnt; ++i)
        std::printf("%20s", names[i]);
    std::printf("\n\n");
    const unsigned long rows = row_count(start, end, step);
    const double *value = data;
    time_t t = 0;
    for (unsigned long row = 0; row < rows && row_time(start, step, row, &t) && t <= end; ++row) {
        std::printf("%10lu:", static_cast<unsigned long>(t));
        for (unsigned long i = 0; i < ds_cnt; ++i)
            std::printf(" %0.10e", *value++);
        std::printf("\n");
    }
    for (unsigned long i = 0; i < ds_cnt; ++i)
        kov_freemem(names[i]);
    kov_freemem(names);
    kov_freemem(data);
}

/* The export document in the form --format names (kov_xport_print). */
void run_xport(int argc, char **argv) {
    kov_xport_print(argc, argv, stdout);
}

/* graph: the size line unless the image went to standard output or image
 * information was asked for; then the result lines, unless the image went
 * to standard output. */
void run_graph(int argc, char **argv) {
    const bool to_stdout = argc > 1 && std::strcmp(argv[1], "-") == 0;
    bool imginfo = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--imginfo") == 0 || std::strcmp(argv[i], "-f") == 0)
            imginfo = true;
    char **lines = nullptr;
    int xsize = 0, ysize = 0;
    double ymin = 0, ymax = 0;
    if (kov_graph(argc, argv, &lines, &xsize, &ysize, nullptr, &ymin, &ymax) == -1) return;
    if (!to_stdout && !imginfo) std::printf("%dx%d\n", xsize, ysize);
    if (lines == nullptr) return;
    for (char **line = lines; *line != nullptr; ++line) {
        if (!to_stdout) std::printf("%s\n", *line);
        kov_freemem(*line);
    }
    kov_freemem(lines);
}

void run_graphv(int argc, char **argv) {
    print_list(kov_graph_v(argc, argv));
}

/*
 * The command table, searched in order for the exact command word:
 *   word  the command word as typed (case-sensitive);
 *   run   its handler.
 */
struct Command {
    const char *word;
    void (*run)(int argc, char **argv);
};

const Command kCommands[] = {
    {"create", run_quiet<kov_create>},
    {"dump", run_quiet<kov_dump>},
    {"info", run_info},
    {"updatev", run_updatev},
    {"--version", run_version},
    {"version", run_version},
    {"v", run_version},
    {"-v", run_version},
    {"-version", run_version},
    {"restore", run_quiet<kov_restore>},
    {"resize", run_quiet<kov_resize>},
    {"last", run_last},
    {"lastupdate", run_quiet<kov_lastupdate>},
    {"first", run_first},
    {"update", run_quiet<kov_update>},
    {"fetch", run_fetch},
    {"xport", run_xport},
    {"graph", run_graph},
    {"graphv", run_graphv},
    {"tune", run_quiet<kov_tune>},
    {"flushcached", run_quiet<kov_flushcached>},
    {"cluster", [](int argc, char **argv) { kov_cluster::print_status(argc, argv); }},
};

bool is_help_word(const char *word) {
    for (const char *h : {"help", "--help", "-help", "-?", "-h"})
        if (std::strcmp(word, h) == 0) return true;
    return false;
}

} // namespace

int HandleInputLine(int argc, char **argv, FILE *err) {
    if (RemoteMode && argc >= 2) {
        int result = 0;
        if (handle_remote_command(argc, argv, &result)) return result;
    }
    if (argc < 3 || is_help_word(argv[1])) {
        print_usage("", RemoteMode != 0);
        return 0;
    }
    const Command *command = nullptr;
    for (const Command &c : kCommands)
        if (std::strcmp(c.word, argv[1]) == 0) {
            command = &c;
            break;
        }
    if (command == nullptr) {
        kov_set_error("unknown function '%s'", argv[1]);
    } else {
        /* cluster:<name> files are read from a copy sent by a replica;
         * pipe sessions, which may be confined to a directory, get none. */
        kov_cluster::local_copies cluster(argc, argv, RemoteMode == 0);
        if (cluster.ok()) command->run(argc - 1, cluster.argv() + 1);
    }
    std::fflush(stdout);
    if (kov_test_error()) {
        /* One message is one line, whatever text it quotes. */
        std::string message = kov_get_error();
        for (char &c : message)
            if (c == '\n' || c == '\r') c = ' ';
        std::fprintf(err, "ERROR: %s\n", message.c_str());
        kov_clear_error();
        return 1;
    }
    return 0;
}

} // namespace kovtool

int main(int argc, char **argv) {
    std::setlocale(LC_ALL, "");
    textdomain("kovtool");

    if (argc == 1) {
        kovtool::print_usage("", false);
        return 0;
    }
    if (std::strcmp(argv[1], "-") == 0 && argc <= 3)
        kovtool::run_pipe_mode(argv[0], argc == 3 ? argv[2] : nullptr);
    if (argc == 2) {
        kovtool::print_usage(argv[1], false);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "help") == 0) {
        kovtool::print_usage(argv[2], false);
        return 0;
    }
    return kovtool::HandleInputLine(argc, argv, stderr);
}
