/*
 * A program built against an installed kov: it creates the file named on
 * the command line and prints its last update time, which must be the
 * start time given.  Built through pkg-config and through the CMake package
 * by the install test.
 */
#include <stdio.h>

#include <kov.h>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    char *create[] = {
        "create", argv[1], "--start", "1700000100", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10",
        NULL};
    char *last[] = {"last", argv[1], NULL};
    if (kov_create(6, create) != 0) {
        fprintf(stderr, "ERROR: %s\n", kov_get_error());
        return 1;
    }
    time_t t = kov_last(2, last);
    if (t == -1) {
        fprintf(stderr, "ERROR: %s\n", kov_get_error());
        return 1;
    }
    printf("%lld\n", (long long)t);
    return 0;
}
