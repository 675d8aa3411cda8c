/*
 * main.cpp: entry point of kovcached, the caching daemon.
 */
#include "startup.h"

int main(int argc, char **argv) {
    return kovd::kovcached_main(argc, argv);
}
