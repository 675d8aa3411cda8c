/*
 * tool.h: what the parts of kovtool share: the dispatcher of one command
 * (kov_tool.cpp) and the pipe mode that feeds it line by line (pipe.cpp).
 */
#ifndef KOV_TOOL_TOOL_H
#define KOV_TOOL_TOOL_H

#include <cstdio>

namespace kovtool {

/* Set to 1 by pipe mode: enables the remote commands and the line about
 * them in the general usage text. */
extern int RemoteMode;

/*
 * Runs one command: argv[0] the program name, argv[1] the command word.
 * Library failures are reported as "ERROR: <message>" lines on err.
 * Returns 0 on success, else non-zero.
 */
int HandleInputLine(int argc, char **argv, FILE *err);

/*
 * Pipe mode: reads one command per line from standard input and answers
 * on standard output until end of input or "quit".  dir (may be null) is
 * the directory to work in; the super-user is confined to it by a change
 * of root (and then reaches no caching daemon), everyone else only starts
 * there.  Never returns.
 */
[[noreturn]] void run_pipe_mode(char *progname, const char *dir);

/*
 * The remote commands of pipe mode (quit, cd, pwd, mkdir, ls).  Returns
 * true when argv[1] is one of them, with its result in *result.
 */
bool handle_remote_command(int argc, char **argv, int *result);

} // namespace kovtool

#endif
