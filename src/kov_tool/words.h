/*
 * words.h: splitting a pipe-mode input line into an argument vector, as a
 * shell splits a simple command line (spaces separate words, single and
 * double quotes group them).  Kept free of any other part of kovtool so
 * that a fuzz target can drive it alone.
 */
#ifndef KOV_TOOL_WORDS_H
#define KOV_TOOL_WORDS_H

#include <vector>

namespace kovtool {

/* The number of runs of characters other than the space character (32)
 * in line, after leading spaces; a line feed counts as a character. */
int count_args(const char *line);

/*
 * Splits line in place: blanks (bytes 0 to 32) are cut from both ends (the
 * first byte is never cut from the end), then words are separated by
 * spaces outside quotes; a quote outside quotes opens a quoted stretch and
 * is dropped, the same quote closes it, the other quote inside it is an
 * ordinary character; quoted and unquoted text next to each other make one
 * word ("" alone is an empty word).  argv receives progname and then a
 * pointer into line for each word.  Returns argv.size(), or -1 (argv then
 * holds what was split so far) when the line ends inside a quote.
 */
int create_args(char *progname, char *line, std::vector<char *> &argv);

} // namespace kovtool

#endif
