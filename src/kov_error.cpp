/*
 * kov_error.cpp: the error context operations shared by both library
 * variants.  Which context is "in force" is decided by kov_get_context,
 * defined in kov_not_thread_safe.cpp (one per process) or
 * kov_thread_safe.cpp (one per thread).
 */
#include "kov.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

kov_context_t *kov_new_context(void) {
    return static_cast<kov_context_t *>(std::calloc(1, sizeof(kov_context_t)));
}

void kov_free_context(kov_context_t *ctx) {
    std::free(ctx);
}

/* The buffer is emptied before formatting, so an argument that points at the
 * current message formats as an empty string: callers that embed the old
 * text pass a copy.  Formatting goes through a separate buffer so that such
 * an argument never overlaps the destination. */
void kov_set_error(const char *fmt, ...) {
    kov_context_t *ctx = kov_get_context();
    if (ctx == nullptr) return;
    ctx->error_text[0] = '\0';
    char text[sizeof ctx->error_text];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::memcpy(ctx->error_text, text, std::strlen(text) + 1);
}

int kov_test_error(void) {
    kov_context_t *ctx = kov_get_context();
    return ctx != nullptr && ctx->error_text[0] != '\0';
}

void kov_clear_error(void) {
    kov_context_t *ctx = kov_get_context();
    if (ctx != nullptr) ctx->error_text[0] = '\0';
}

const char *kov_get_error(void) {
    kov_context_t *ctx = kov_get_context();
    return ctx != nullptr ? ctx->error_text : "";
}
