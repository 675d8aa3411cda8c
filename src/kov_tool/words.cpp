/*
 * words.cpp: the word splitting of kovtool's pipe mode (count_args,
 * create_args).
 *
 * Only bytes 0 to 32 (control characters and the space) count as blanks at
 * the ends of a line; bytes of 128 and more are parts of words, so a word
 * that ends in a multibyte character keeps it.
 */
#include "kov_tool/words.h"

#include <cstring>

namespace kovtool {

namespace {

bool is_blank(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

} // namespace

int count_args(const char *line) {
    int count = 0;
    const char *p = line;
    while (*p == ' ')
        ++p;
    while (*p != '\0') {
        ++count;
        while (*p != '\0' && *p != ' ')
            ++p;
        while (*p == ' ')
            ++p;
    }
    return count;
}

int create_args(char *progname, char *line, std::vector<char *> &argv) {
    argv.clear();
    argv.push_back(progname);

    size_t len = std::strlen(line);
    while (len > 1 && is_blank(line[len - 1]))
        line[--len] = '\0';
    char *p = line;
    while (*p != '\0' && is_blank(*p))
        ++p;

    /* Words are compacted in place: out never passes p, since every
     * dropped quote and separator shortens the text. */
    char *out = p;
    bool open = false;
    char quote = '\0';
    for (; *p != '\0'; ++p) {
        const char c = *p;
        if (quote == '\0' && c == ' ') {
            if (open) *out++ = '\0';
            open = false;
            continue;
        }
        if (quote == '\0' && (c == '"' || c == '\'')) {
            quote = c; /* dropped; it opens a word, possibly an empty one */
        } else if (c == quote) {
            quote = '\0';
            continue;
        } else {
            if (!open) argv.push_back(out);
            *out++ = c;
            open = true;
            continue;
        }
        if (!open) argv.push_back(out);
        open = true;
    }
    *out = '\0';
    if (quote != '\0') return -1;
    return static_cast<int>(argv.size());
}

} // namespace kovtool
