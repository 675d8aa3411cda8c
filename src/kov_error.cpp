/*
 * kov_error.cpp: the error context operations shared by both library
 * variants.  Which context is "in force" is decided by kov_get_context,
 * defined in kov_not_thread_safe.cpp (one per process) or
 * kov_thread_safe.cpp (one per thread).
 */
#include "kov.h"
#include "kov_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

kov_context_t *kov_new_context(void) {
    return static_cast<kov_context_t *>(std::calloc(1, sizeof(kov_context_t)));
}

void kov_free_context(kov_context_t *ctx) {
    std::free(ctx);
}

namespace {

bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

/* Fits a message of len bytes into size - 1 bytes by cutting the middle of
 * its longest quoted stretch ('...') and putting "…" there, so that the text
 * around the name (the reason above all) is kept; the cut never splits a
 * UTF-8 sequence.  False when no quoted stretch is long enough. */
bool shorten_quoted(const char *text, size_t len, char *out, size_t size) {
    static const char kEllipsis[] = "\xe2\x80\xa6";
    const size_t mark = sizeof kEllipsis - 1;
    size_t best_from = 0, best_len = 0;
    for (const char *open = std::strchr(text, '\''); open != nullptr;) {
        const char *close = std::strchr(open + 1, '\'');
        if (close == nullptr) break;
        if (static_cast<size_t>(close - open - 1) > best_len) {
            best_from = static_cast<size_t>(open + 1 - text);
            best_len = static_cast<size_t>(close - open - 1);
        }
        open = std::strchr(close + 1, '\'');
    }
    const size_t excess = len - (size - 1) + mark;
    if (best_len < excess + 2) return false;
    size_t head = best_from + (best_len - excess) / 2;
    size_t tail = head + excess;
    while (head > best_from && continuation(text[head]))
        --head;
    while (tail < best_from + best_len && continuation(text[tail]))
        ++tail;
    if (head + mark + (len - tail) > size - 1) return false;
    std::memcpy(out, text, head);
    std::memcpy(out + head, kEllipsis, mark);
    std::memcpy(out + head + mark, text + tail, len - tail);
    out[head + mark + len - tail] = '\0';
    return true;
}

} // namespace

/* The buffer is emptied before formatting, so an argument that points at the
 * current message formats as an empty string: callers that embed the old
 * text pass a copy.  Formatting goes through a separate buffer so that such
 * an argument never overlaps the destination.  A message too long for the
 * buffer loses the middle of its longest quoted name, else its end. */
void kov_set_error(const char *fmt, ...) {
    kov_context_t *ctx = kov_get_context();
    if (ctx == nullptr) return;
    ctx->error_text[0] = '\0';
    char text[sizeof ctx->error_text];
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n >= static_cast<int>(sizeof text)) {
        try {
            const std::string whole = kov::vformat(fmt, again);
            shorten_quoted(whole.c_str(), whole.size(), text, sizeof text);
        } catch (const std::bad_alloc &) {
            /* the message keeps its first part */
        }
    }
    va_end(again);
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
