/*
 * kov_thread_safe.cpp: the error context of libkov_th.  Each thread gets its
 * own context on first use, released when the thread ends; kov_strerror
 * formats into that context's syserr_text, so the text stays valid until
 * the same thread's next call.
 */
#include "kov.h"

#include <cstring>

namespace {

struct ContextOwner {
    kov_context_t *ctx = nullptr;
    ~ContextOwner() { kov_free_context(ctx); }
};

thread_local ContextOwner thread_ctx;

} // namespace

kov_context_t *kov_get_context(void) {
    if (thread_ctx.ctx == nullptr) thread_ctx.ctx = kov_new_context();
    return thread_ctx.ctx;
}

const char *kov_strerror(int err) {
    kov_context_t *ctx = kov_get_context();
    if (ctx == nullptr) return "unknown error (out of memory)";
    /* The GNU strerror_r may return a static text instead of filling the
     * buffer; both are safe to hand out. */
    const char *text = strerror_r(err, ctx->syserr_text, sizeof(ctx->syserr_text));
    return text;
}
