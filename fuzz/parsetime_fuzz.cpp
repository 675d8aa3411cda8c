/*
 * parsetime_fuzz.cpp: feeds arbitrary text to the time parser with a fixed
 * "now" and resolves the result against an absolute partner, so that the
 * scanner, every form and the start/end arithmetic meet hostile input.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "kov.h"
#include "kov_parsetime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    /* The parser reads up to a NUL, as C callers pass it. */
    std::string spec(reinterpret_cast<const char *>(data), size);
    kov_parsed_time_t tv;
    if (kov::parsetime_at(spec.c_str(), 1104537600, &tv) != nullptr) return 0;
    kov_parsed_time_t other;
    if (kov::parsetime_at("now", 1104537600, &other) != nullptr) __builtin_trap();
    time_t start, end;
    if (tv.type == PT_FROM_END)
        kov_proc_start_end(&tv, &other, &start, &end);
    else
        kov_proc_start_end(&other, &tv, &start, &end);
    kov_clear_error();
    return 0;
}
