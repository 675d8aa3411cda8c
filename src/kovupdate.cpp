/*
 * kovupdate.cpp: the kovupdate program.  It hands its whole command line to
 * kov_update; on failure it prints the banner, the usage text and the
 * message on standard output and exits with status 1, else it prints
 * nothing and exits with 0.
 */
#include <cstdio>

#include "kov.h"
#include "kov_version.h"

int main(int argc, char **argv) {
    const int rc = kov_update(argc, argv);
    if (rc == 0 && !kov_test_error()) return 0;
    std::printf("KOVtool " KOV_VERSION_TEXT "\n\n");
    std::printf("Usage: kovupdate filename\n"
                "\t\t\t[--template|-t ds-name:ds-name:...]\n"
                "\t\t\ttime|N:value[:value...]\n\n"
                "\t\t\tat-time@value[:value...]\n\n"
                "\t\t\t[ time:value[:value...] ..]\n\n");
    std::printf("ERROR: %s\n", kov_get_error());
    kov_clear_error();
    return 1;
}
