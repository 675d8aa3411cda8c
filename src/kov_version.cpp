/*
 * kov_version.cpp: kov_version, the library's version as a number.
 */
#include "kov.h"
#include "kov_version.h"

/* The version written as major "." minor followed by the patch number in
 * three digits ("%d.%d%03d"), read as a double.  Never fails and leaves the
 * error context alone. */
double kov_version(void) {
    return KOV_VERSION_NUMBER;
}
