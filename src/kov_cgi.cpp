/*
 * kov_cgi.cpp: kovcgi, the CGI program that fills HTML templates holding
 * KOV:: tags.  A web server runs it with the template's file name (usually
 * as the interpreter named on the template's first line); it reads the
 * request variables, reads the template without its first line, replaces
 * the tags, and writes the page after its HTTP header.  With -f/--filter it
 * processes a template outside a web server: no request variables, the
 * request and environment tags stay in the page, no header.
 *
 *     kovcgi [-f|--filter] template-file
 */
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <locale.h>
#include <new>
#include <string>

#include "kov.h"
#include "kov_cgi/request.h"
#include "kov_cgi/scan.h"
#include "kov_cgi/tags.h"

namespace {

/* An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") with English names,
 * whatever the environment's locale says. */
std::string http_date(time_t t) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    struct tm tm;
    char text[64] = "";
    if (gmtime_r(&t, &tm) == nullptr) return text;
    if (c_locale != nullptr)
        strftime_l(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm, c_locale);
    else
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

/* now + seconds, held at the ends of the range gmtime can write. */
time_t later(time_t now, unsigned long seconds) {
    const unsigned long kMax = 253402300799UL; /* 9999-12-31 23:59:59 */
    if (now < 0 || static_cast<unsigned long>(now) >= kMax) return now;
    if (seconds > kMax - static_cast<unsigned long>(now)) return static_cast<time_t>(kMax);
    return now + static_cast<time_t>(seconds);
}

void write_header(long goodfor, size_t length) {
    std::printf("Content-Type: text/html\nContent-Length: %zd\n", static_cast<ssize_t>(length));
    if (goodfor != 0) {
        const unsigned long seconds = goodfor < 0 ? 0UL - static_cast<unsigned long>(goodfor)
                                                  : static_cast<unsigned long>(goodfor);
        const time_t now = std::time(nullptr);
        std::printf("Last-Modified: %s\n", http_date(now).c_str());
        std::printf("Expires: %s\n", http_date(later(now, seconds)).c_str());
        if (goodfor < 0) std::printf("Refresh: %lu\n", seconds);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
    static const struct option long_options[] = {{"filter", no_argument, nullptr, 'f'},
                                                 {nullptr, 0, nullptr, 0}};
    bool filter = false;
    opterr = 0;
    for (int opt; (opt = getopt_long(argc, argv, "f", long_options, nullptr)) != -1;) {
        if (opt == 'f') {
            filter = true;
        } else {
            std::printf("unknown commandline option '%s'\n", argv[optind - 1]);
            return 255;
        }
    }

    kovcgi::State st;
    st.main = kovcgi::main_table(filter);
    st.nested = kovcgi::nested_table();
    if (!filter) {
        kovcgiDebug(0, 0);
        kovcgiArg = kovcgiInit();
        st.request = kovcgiArg;
    }
    if (optind >= argc) {
        std::fputs("ERROR: expected a filename\n", stderr);
        return 1;
    }
    std::optional<std::string> text = kovcgi::readfile(argv[optind], true);
    if (!text) {
        std::fprintf(stderr, "ERROR: %s\n", kov_get_error());
        return 1;
    }

    kovcgi::Text page(std::move(*text));
    try {
        kovcgi::scan_page(st, page, st.main);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        std::perror("Realoc buf:");
        return 1;
    }

    if (!filter) write_header(st.goodfor, page.s.size());
    std::fwrite(page.s.data(), 1, page.s.size(), stdout);
    std::fflush(stdout);
    kovcgiFree(kovcgiArg);
    kovcgiArg = nullptr;
    return 0;
}
