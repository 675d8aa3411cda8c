/*
 * rpn_fuzz.cpp: drives the RPN engine with arbitrary input in two ways.
 *
 * - As expression text: parse it with three known names, evaluate it over
 *   a short series with history attached the way the graph engine attaches
 *   it, then store it (compact), expand the stored form, check that it
 *   compacts to the same bytes again, and print it.
 * - As a stored form: the first 80 bytes are taken as a COMPUTE source's
 *   params (what a damaged file may hold), printed, expanded and evaluated
 *   the way the update engine evaluates them.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kov.h"
#include "kov_rpncalc.h"

namespace {

const char *const names[] = {"a", "b", "x"};
constexpr int series_len = 8;

long lookup(void *, const char *name) {
    for (long i = 0; i < 3; i++)
        if (std::strcmp(names[i], name) == 0) return i;
    return -1;
}

void evaluate_series(rpn_node_t *nodes) {
    /* one array per variable node, one value more than positions, the last
     * unknown, as the graph engine lays them out */
    std::vector<std::vector<double>> inputs;
    for (rpn_node_t *n = nodes; n->op != RPN_END; n++) {
        if (n->op != RPN_VARIABLE && n->op != RPN_PREV_OF) continue;
        inputs.emplace_back(series_len + 1, NAN);
        std::vector<double> &v = inputs.back();
        for (int i = 0; i < series_len; i++)
            v[i] = (i % 3 == 2) ? NAN : i * (n->var_index + 1.5);
        n->history = v.data();
        n->stride = 1;
        n->var_step = 300;
    }
    double out[series_len];
    rpn_stack_t stack;
    rpnstack_init(&stack);
    for (int k = 0; k < series_len; k++)
        if (rpn_calc(nodes, &stack, (k + 1) * 300L, out, k) != 0) break;
    rpnstack_free(&stack);
    kov_clear_error();
}

void store_and_print(const rpn_node_t *nodes, const ds_def_t *ds) {
    rpn_compact_t *compact = nullptr;
    short count = 0;
    if (rpn_compact(nodes, &compact, &count) != 0) {
        kov_clear_error();
        return;
    }
    if (count < 1 || count > RPN_COMPACT_MAX) __builtin_trap();
    rpn_cdefds_t stored{};
    std::memcpy(stored.el, compact, static_cast<size_t>(count) * sizeof(rpn_compact_t));
    std::free(compact);

    rpn_node_t *expanded = rpn_expand(stored.el);
    if (expanded == nullptr) __builtin_trap(); /* what compact built must expand */
    rpn_compact_t *again = nullptr;
    short count2 = 0;
    if (rpn_compact(expanded, &again, &count2) != 0 || count2 != count ||
        std::memcmp(again, stored.el, static_cast<size_t>(count) * sizeof(rpn_compact_t)) != 0)
        __builtin_trap();
    std::free(again);
    std::free(expanded);

    char *text = nullptr;
    if (rpn_compact2str_n(&stored, ds, 3, &text) != 0) __builtin_trap();
    std::free(text);
}

void stored_form(const uint8_t *data, const ds_def_t *ds) {
    rpn_cdefds_t stored;
    std::memcpy(&stored, data, sizeof stored);
    char *text = nullptr;
    rpn_compact2str_n(&stored, ds, 3, &text);
    std::free(text);
    kov_clear_error();

    rpn_node_t *nodes = rpn_expand(stored.el);
    if (nodes == nullptr) {
        kov_clear_error();
        return;
    }
    /* the update engine's view: every variable becomes its new value */
    for (rpn_node_t *n = nodes; n->op != RPN_END; n++) {
        if (n->op == RPN_VARIABLE) {
            n->op = RPN_NUMBER;
            n->val = n->var_index * 0.5;
        }
    }
    double pdp[3] = {1, 2, 3};
    rpn_stack_t stack;
    rpnstack_init(&stack);
    rpn_calc(nodes, &stack, 0, pdp, 2);
    rpnstack_free(&stack);
    std::free(nodes);
    kov_clear_error();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ds_def_t ds[3]{};
    for (int i = 0; i < 3; i++)
        std::strcpy(ds[i].ds_name, names[i]);

    if (size >= sizeof(rpn_cdefds_t) + 1 && data[0] == 0xff) {
        stored_form(data + 1, ds);
        return 0;
    }
    std::string expr(reinterpret_cast<const char *>(data), size); /* stops at a NUL */
    rpn_node_t *nodes = rpn_parse(nullptr, expr.c_str(), lookup);
    if (nodes == nullptr) return 0;
    evaluate_series(nodes);
    store_and_print(nodes, ds);
    std::free(nodes);
    return 0;
}
