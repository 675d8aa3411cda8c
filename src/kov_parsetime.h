/*
 * kov_parsetime.h: the time parser's internal entry point (C++ only, not
 * part of the public interface).  kov_parsetime is parsetime_at with the
 * current time; tests and callers that already hold "now" pass it in.
 */
#ifndef KOV_PARSETIME_H
#define KOV_PARSETIME_H

#include <ctime>

#include "kov.h"

namespace kov {

/* Parses spec as kov_parsetime does, with "now" taken to be the given
 * instant.  Returns nullptr on success, else a message in a per-thread
 * buffer that stays valid until this thread's next parse. */
const char *parsetime_at(const char *spec, time_t now, kov_parsed_time_t *ptv);

} // namespace kov

#endif
