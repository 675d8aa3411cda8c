/*
 * kov_not_thread_safe.cpp: the error context of libkov, one for the whole
 * process, and the plain strerror text.
 */
#include "kov.h"

#include <cstring>

static kov_context_t global_ctx;

kov_context_t *kov_get_context(void) {
    return &global_ctx;
}

const char *kov_strerror(int err) {
    return std::strerror(err);
}
