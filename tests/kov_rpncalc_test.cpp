/*
 * kov_rpncalc_test.cpp: the RPN engine: tokenisation and keyword codes,
 * evaluation with its unknown-value rules and messages, the history
 * operators over a series laid out as the graph engine lays it out, the
 * local time offset, and the stored form of COMPUTE expressions (its
 * bytes, limits, printing and damaged copies).
 */
#include "kov_rpncalc.h"
#include "kov.h"
#include "kov_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using NodeList = kov::malloc_ptr<rpn_node_t>;

// A name's position in this list is its variable index, so the expected texts below depend on the
// order: V0 is a, P1 is PREV(b), V4 is the 255-character name. Append new names at the end, and
// avoid the names the tests need to be unknown, such as c.
std::vector<std::string> g_names = {"a", "b", "nan", "x", std::string(255, 'n')};

// Lookup callback for rpn_parse, which passes its own first argument through as names. It returns
// the index of the first exact match, or -1, which makes the parse fail: "a,max,+" is refused
// because max is neither a keyword in that case nor in the list.
long lookup_names(void *names, const char *name) {
    auto *list = static_cast<std::vector<std::string> *>(names);
    for (size_t i = 0; i < list->size(); i++)
        if ((*list)[i] == name) return static_cast<long>(i);
    return -1;
}

// The returned list owns the nodes, and it is null when the expression does not parse, so a caller
// has to test it before walking the nodes.
NodeList parse(const std::string &expr) {
    return NodeList(rpn_parse(&g_names, expr.c_str(), lookup_names));
}

/* The node list as text: "V0 N2 11" (variable 0, number 2, operator 11). */
std::string describe(const rpn_node_t *n) {
    std::string out;
    // The list carries no length; the RPN_END node is the only stop. A null or unterminated list
    // must not get here.
    for (; n->op != RPN_END; n++) {
        if (!out.empty()) out += ' ';
        if (n->op == RPN_NUMBER) {
            char num[32];
            // %g drops trailing zeros, which is why 1e3 is expected as N1000 and -2 as N-2.
            std::snprintf(num, sizeof num, "N%g", n->val);
            out += num;
        } else if (n->op == RPN_VARIABLE)
            out += "V" + std::to_string(n->var_index);
        else if (n->op == RPN_PREV_OF)
            out += "P" + std::to_string(n->var_index);
        else
            out += std::to_string(n->op);
    }
    return out;
}

// The table shows where spaces and commas are tolerated: blanks may precede a number but not
// follow a name or precede one, and one trailing comma is accepted while two are not. A number
// cannot be the last token, so "a,2" looks up a name 2 and fails, while "a,2,*" parses.
TEST(RpnParse, Tokenisation) {
    struct Case {
        const char *expr;
        const char *nodes; /* nullptr: the parse fails */
    } cases[] = {
        {"a,b,+", "V0 V1 8"},
        {"a,2,*", "V0 N2 11"},
        {"a,2,*,", "V0 N2 11"},
        {"a,2,*,,", nullptr},
        {"a,2", nullptr}, /* the last 2 is a name */
        {"a ,2,*", nullptr},
        {"a, 2,*", "V0 N2 11"},
        {"a,\t-2,*", "V0 N-2 11"},
        {"a, b,+", nullptr},
        {"a,max,+", nullptr},
        {"a,MAX", "V0 27"},
        {"PREV(b),1,+", "P1 N1 8"},
        {"PREV(c),1,+", nullptr},
        {"PREV(b)x,1,+", nullptr},
        {"PREV(),1,+", nullptr},
        {"PREV(b", nullptr},
        {"a,1e3,/", "V0 N1000 12"},
        {"-5,a,-", "N-5 V0 10"},
        {"nan,1,+", "V2 N1 8"}, /* spellings of not-a-number are names */
        {"INF,ISINF", "2 35"},
        {"", nullptr},
        {",", nullptr},
        {"a;b", nullptr},
        {"A,1,+", nullptr}, /* names are case-sensitive */
        {"a,+,", "V0 8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        NodeList nodes = parse(c.expr);
        if (c.nodes == nullptr) {
            EXPECT_EQ(nodes, nullptr);
        } else {
            // ASSERT rather than EXPECT, because describe would dereference a null list on the
            // next line.
            ASSERT_NE(nodes, nullptr);
            EXPECT_EQ(describe(nodes.get()), c.nodes);
        }
    }
}

// The limit applies to the name alone: PREV( and the closing bracket come on top of it, so the
// accepted second token is 261 characters long. One more n makes either form fail.
TEST(RpnParse, NamesUpTo255Characters) {
    const std::string longest(255, 'n');
    NodeList ok = parse(longest + ",PREV(" + longest + "),+");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(describe(ok.get()), "V4 P4 8");
    EXPECT_EQ(parse(longest + "n,1,+"), nullptr);
    EXPECT_EQ(parse("PREV(" + longest + "n),1,+"), nullptr);
}

/* Every keyword with the code it is stored as (the codes are part of the
 * file format). */
const std::vector<std::pair<std::string, int>> all_keywords = {
    {"INF", 2},    {"PREV", 3},     {"NEGINF", 4},   {"UNKN", 5},     {"NOW", 6},
    {"TIME", 7},   {"+", 8},        {"%", 9},        {"-", 10},       {"*", 11},
    {"/", 12},     {"SIN", 13},     {"DUP", 14},     {"EXC", 15},     {"POP", 16},
    {"COS", 17},   {"LOG", 18},     {"EXP", 19},     {"LT", 20},      {"LE", 21},
    {"GT", 22},    {"GE", 23},      {"EQ", 24},      {"IF", 25},      {"MIN", 26},
    {"MAX", 27},   {"LIMIT", 28},   {"FLOOR", 29},   {"CEIL", 30},    {"UN", 31},
    {"LTIME", 33}, {"NE", 34},      {"ISINF", 35},   {"COUNT", 37},   {"ATAN", 38},
    {"SQRT", 39},  {"SORT", 40},    {"REV", 41},     {"TREND", 42},   {"TRENDNAN", 43},
    {"ATAN2", 44}, {"RAD2DEG", 45}, {"DEG2RAD", 46}, {"PREDICT", 47}, {"PREDICTSIGMA", 48},
    {"AVG", 49},   {"ABS", 50},     {"ADDNAN", 51},
};

TEST(RpnParse, EveryKeywordHasItsCode) {
    for (const auto &[kw, code] : all_keywords) {
        SCOPED_TRACE(kw);
        // Parsing does not check stack depth, so a lone operator such as + still gives a list,
        // although evaluating it would underflow.
        NodeList alone = parse(kw);
        ASSERT_NE(alone, nullptr);
        EXPECT_EQ(alone.get()[0].op, code);
        // The keyword sits between two names to show that its code does not depend on being the
        // first or last token; a takes node 0, so the keyword is node 1.
        NodeList in_list = parse("a," + kw + ",b");
        ASSERT_NE(in_list, nullptr);
        EXPECT_EQ(in_list.get()[1].op, code);
        /* a keyword is a whole token: with a suffix it is a name */
        EXPECT_EQ(parse(kw + "Q"), nullptr);
    }
}

TEST(RpnParse, KeywordLookupGoesBothWays) {
    for (const auto &[kw, code] : all_keywords) {
        SCOPED_TRACE(kw);
        EXPECT_EQ(rpn_keyword_op(kw.c_str()), code);
        EXPECT_STREQ(rpn_op_keyword(code), kw.c_str());
    }
    // The lookup takes a whole keyword in its exact case. PREV(a) is a reference to a name, not
    // the keyword PREV, so it has no code here.
    for (const char *word : {"sin", "PREV(a)", "MAXX", "", "a"})
        EXPECT_EQ(rpn_keyword_op(word), -1) << word;
    // Numbers, variables, the end mark and PREV(name) are node kinds without a fixed spelling, so
    // they give null just like codes outside the range. The int braces give the initializer list
    // one element type.
    for (int op :
         {int{RPN_NUMBER}, int{RPN_VARIABLE}, int{RPN_END}, int{RPN_PREV_OF}, RPN_OP_LAST + 1, -1})
        EXPECT_EQ(rpn_op_keyword(op), nullptr) << op;
}

// Result of one evaluation. value means something only when ok is true; otherwise error holds the
// engine's message, or "parse failed" when evaluation was never reached.
struct Outcome {
    bool ok;
    double value;
    std::string error;
};

/* Evaluates expr (no history attached) at output_idx of a series whose
 * earlier results are 10, 11, 12, ... */
Outcome evaluate(const char *expr, int output_idx = 0, long data_time = 0) {
    NodeList nodes = parse(expr);
    // This text differs from the engine's messages, so a typo in a test expression cannot pass for
    // an evaluation error.
    if (!nodes) return {false, 0, "parse failed"};
    // The array ends at the position being computed, with results before it for PREV to read: at
    // output_idx 3 the earlier ones are 10, 11 and 12.
    std::vector<double> out(static_cast<size_t>(output_idx) + 1);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = 10.0 + static_cast<double>(i);
    // No table below expects this value, so finding it unchanged after a failure shows that
    // rpn_calc did not write to the output.
    const double sentinel = -12345.0;
    out[static_cast<size_t>(output_idx)] = sentinel;
    rpn_stack_t stack;
    rpnstack_init(&stack);
    // Clearing first ties the message read below to this evaluation and not to an earlier one.
    kov_clear_error();
    int rc = rpn_calc(nodes.get(), &stack, data_time, out.data(), output_idx);
    // Freed before the result is examined, so the failing and the succeeding path both release the
    // stack.
    rpnstack_free(&stack);
    if (rc != 0) {
        /* a failure leaves the output alone */
        EXPECT_EQ(out[static_cast<size_t>(output_idx)], sentinel) << expr;
        return {false, 0, kov_get_error()};
    }
    return {true, out[static_cast<size_t>(output_idx)], ""};
}

// Unknown values are NaN, which is unequal even to itself, so tests have to use std::isnan instead
// of comparing with U.
constexpr double U = NAN;

// Some rows show rules that are easy to break. An unknown condition in IF picks the last operand,
// like zero does. The remainder takes the sign of the dividend, so -7 % 3 is -1. The AVG count
// loses its fraction: in "1,2,3,2.9,AVG,+" it becomes 2, giving (2 + 3) / 2 = 2.5, and adding 1
// gives 3.5. SORT and REV leave the stack as it is for a count of -1, while AVG answers unknown.
TEST(RpnCalc, OperatorsAndUnknownValues) {
    struct Case {
        const char *expr;
        double expected; /* NAN: unknown */
    } cases[] = {
        {"1,2,+", 3},
        {"5,3,-", 2},
        {"6,4,/", 1.5},
        {"7,3,%", 1},
        {"-7,3,%", -1},
        {"1,0,/", INFINITY},
        {"0,0,/,UN", 1},
        {"UNKN,3,+", U},
        {"UNKN,3,ADDNAN", 3},
        {"3,UNKN,ADDNAN", 3},
        {"UNKN,UNKN,ADDNAN", U},
        {"1,2,ADDNAN", 3},
        {"UNKN,UN", 1},
        {"1,UN", 0},
        {"INF,ISINF", 1},
        {"NEGINF,ISINF", 1},
        {"UNKN,ISINF", 0},
        {"1,2,LT", 1},
        {"2,1,LT", 0},
        {"2,2,LE", 1},
        {"2,1,GT", 1},
        {"2,2,GE", 1},
        {"2,2,EQ", 1},
        {"2,2,NE", 0},
        {"UNKN,0,GT", U},
        {"0,UNKN,LT", U},
        {"UNKN,UNKN,EQ", U},
        {"1,2,MIN", 1},
        {"1,2,MAX", 2},
        {"UNKN,1,MIN", U},
        {"1,UNKN,MAX", U},
        {"0,1,2,IF", 2},
        {"UNKN,1,2,IF", 2},
        {"5,1,2,IF", 1},
        {"5,0,10,LIMIT", 5},
        {"15,0,10,LIMIT", U},
        {"-1,0,10,LIMIT", U},
        {"10,0,10,LIMIT", 10},
        {"5,UNKN,10,LIMIT", U},
        {"5,0,UNKN,LIMIT", U},
        {"UNKN,0,10,LIMIT", U},
        {"1,2,EXC,-", 1},
        {"3,DUP,*", 9},
        {"1,2,POP", 1},
        {"0,1,ATAN2", 0},
        {"1,0,ATAN2", M_PI / 2},
        {"2.5,FLOOR", 2},
        {"2.5,CEIL", 3},
        {"-4,ABS", 4},
        {"16,SQRT", 4},
        {"1,EXP,LOG", 1},
        {"0,SIN,0,COS,+", 1},
        {"1,ATAN", M_PI / 4},
        {"180,DEG2RAD", 180 * 0.0174532952},
        {"3.14159265358979,RAD2DEG", 3.14159265358979 * 57.29577951},
        /* SORT leaves 1, 2, 3 with 3 on top; REV turns 1, 2, 4 into 4, 2, 1 */
        {"3,1,2,3,SORT,-,-", 2},
        {"1,2,4,3,REV,-,/", 4},
        {"1,-1,SORT", 1},
        {"1,-1,REV", 1},
        {"1,UNKN,3,3,AVG", 2},
        {"UNKN,1,AVG", U},
        {"0,AVG", U},
        {"-2,AVG", U},
        {"1,2,3,2.9,AVG,+", 3.5},
        /* without history the shifted windows have nothing to read */
        {"0,1,300,5,PREDICT", U},
        {"0,1,300,5,PREDICTSIGMA", U},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        Outcome r = evaluate(c.expr);
        ASSERT_TRUE(r.ok) << r.error;
        // An expected NaN means unknown, and an equality check would fail even when the result is
        // right.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(r.value)) << r.value;
        else
            EXPECT_DOUBLE_EQ(r.value, c.expected);
    }
    // The engine multiplies by rounded constants: 180 * 0.0174532952 is 3.141593136, not pi, and
    // the tolerance is narrow enough to tell them apart. In the other direction the result stays
    // just under 180. More exact constants would change results and fail here.
    EXPECT_NEAR(evaluate("180,DEG2RAD").value, 3.141593136, 1e-9);
    EXPECT_LT(evaluate("3.14159265358979,RAD2DEG").value, 180.0);
}

// "1,2,TREND" has enough operands but puts a plain number where the working calls put a variable,
// hence its own message. PREDICT takes the value, the window and the count from the top before it
// looks for shifts, so "1,2,3,4,PREDICT" has count 2 and only the 1 left to serve as a shift. A
// step of -0.5 is reported as -1.
TEST(RpnCalc, Messages) {
    struct Case {
        const char *expr;
        const char *message;
    } cases[] = {
        {"1,+", "RPN stack underflow"},
        {"+", "RPN stack underflow"},
        {"DUP", "RPN stack underflow"},
        {"1,2,IF", "RPN stack underflow"},
        {"1,2,3,4,SORT", "RPN stack underflow"},
        {"1,2,3,REV", "RPN stack underflow"},
        {"1,5,AVG", "RPN stack underflow"},
        {"1,2,PREDICT", "RPN stack underflow"},
        {"1,2,3,4,PREDICT", "RPN stack underflow"}, /* 2 shifts, 1 value */
        {"-1,3,4,PREDICT", "RPN stack underflow"},  /* count -1 needs a multiplier */
        {"1,2,", "RPN final stack size != 1"},
        {"3,1,2,3,SORT", "RPN final stack size != 1"},
        {"x", "VDEF made it into rpn_calc... aborting"},
        {"PREV(x)", "VDEF made it into rpn_calc... aborting"},
        {"1,TREND", "RPN stack underflow"},
        {"1,2,TREND", "malformed trend arguments"},
        {"5,1,2,TRENDNAN", "malformed trend arguments"},
        {"-300,1,300,5,PREDICT", "negative shift step not allowed: -300"},
        {"-0.5,-5,300,5,PREDICTSIGMA", "negative shift step not allowed: -1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        Outcome r = evaluate(c.expr);
        // Not an ASSERT, so a row that wrongly succeeds still goes on to print its missing
        // message.
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.message);
    }
}

TEST(RpnCalc, PositionAndTime) {
    // COUNT is one-based: position 4 gives 5.
    EXPECT_EQ(evaluate("COUNT", 4).value, 5);
    // The first position has no earlier result, so PREV is unknown there.
    EXPECT_TRUE(std::isnan(evaluate("PREV", 0).value));
    EXPECT_EQ(evaluate("PREV", 3).value, 12); /* the result at position 2 */
    EXPECT_EQ(evaluate("TIME", 0, 1104537600).value, 1104537600);
    // The clock is read before the evaluation, so it is a lower bound for NOW; the five seconds
    // above it allow for a slow run.
    double now = static_cast<double>(time(nullptr));
    double got = evaluate("NOW").value;
    EXPECT_GE(got, now);
    EXPECT_LE(got, now + 5);
}

TEST(RpnCalc, StackGrowsForLongExpressions) {
    std::string expr;
    // All 450 numbers are pushed before the first addition, so the stack has to hold 450 values at
    // once. The 449 additions then bring it back to the single value an expression must leave.
    for (int i = 0; i < 450; i++)
        expr += "1,";
    for (int i = 0; i < 449; i++)
        expr += "+,";
    NodeList nodes = parse(expr);
    ASSERT_NE(nodes, nullptr);
    rpn_stack_t stack;
    rpnstack_init(&stack);
    double out = 0;
    ASSERT_EQ(rpn_calc(nodes.get(), &stack, 0, &out, 0), 0) << kov_get_error();
    EXPECT_EQ(out, 450);
    // Capacity grows in steps of 100, so a depth of 450 needs at least 500 slots.
    EXPECT_EQ(stack.capacity % 100, 0);
    EXPECT_GE(stack.capacity, 450);
    /* the stack is reused as it is */
    double *items = stack.items;
    ASSERT_EQ(rpn_calc(nodes.get(), &stack, 0, &out, 0), 0);
    // A second run of the same depth must keep the same buffer; evaluate_series relies on one
    // stack serving every position.
    EXPECT_EQ(stack.items, items);
    rpnstack_free(&stack);
    // Freeing resets the capacity too, so the structure no longer claims room it does not have.
    EXPECT_EQ(stack.capacity, 0);
}

/*
 * A series evaluated as the graph engine does: one input array of n + 1
 * values (the last unknown), one cursor per variable node starting at the
 * array, position k computed at time (k + 1) * var_step.
 */
std::vector<double> evaluate_series(const char *expr, std::vector<double> input, long var_step,
                                    long time_step, std::string *error = nullptr) {
    NodeList nodes = parse(expr);
    EXPECT_NE(nodes, nullptr) << expr;
    // EXPECT with an early return, because ASSERT can only be used in functions returning void.
    if (!nodes) return {};
    const size_t n = input.size();
    // The extra element has to be added before data() is taken below, since push_back may move the
    // array and leave the cursors dangling.
    input.push_back(NAN);
    // Each reference gets a cursor of its own, even two references to one variable, as in
    // "x,PREV(x),-". The cursors point into the local input array, so the nodes must not be used
    // after this function returns.
    for (rpn_node_t *p = nodes.get(); p->op != RPN_END; p++) {
        if (p->op != RPN_VARIABLE && p->op != RPN_PREV_OF) continue;
        p->history = input.data();
        p->stride = 1;
        p->var_step = var_step;
    }
    std::vector<double> out(n, -1.0);
    rpn_stack_t stack;
    rpnstack_init(&stack);
    // Positions must run upwards from 0: evaluation moves the cursors along as the time advances,
    // and one position cannot be computed again without resetting them.
    for (size_t k = 0; k < n; k++) {
        if (rpn_calc(nodes.get(), &stack, static_cast<long>(k + 1) * time_step, out.data(),
                     static_cast<int>(k)) != 0) {
            if (error != nullptr) *error = kov_get_error();
            // An empty series marks a failure, which callers detect by its size or through error.
            out.clear();
            break;
        }
    }
    rpnstack_free(&stack);
    return out;
}

/* Compares two series, unknown matching unknown. */
void expect_series(const std::vector<double> &got, const std::vector<double> &want) {
    // Stops before the loop would index past the shorter series; the ASSERT leaves only this
    // helper, not the calling test.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << got[i];
        else
            EXPECT_DOUBLE_EQ(got[i], want[i]);
    }
}

// Gives 0, 1, 2, ... so that each value equals its position and an expected average shows directly
// which positions were read.
std::vector<double> ramp(int n) {
    std::vector<double> v;
    for (int i = 0; i < n; i++)
        v.push_back(i);
    return v;
}

TEST(RpnHistory, CursorMovesAtMultiplesOfTheVariableStep) {
    /* a 600-second variable read every 300 seconds gives each value twice */
    expect_series(evaluate_series("x", {5, 6, 7}, 600, 300), {5, 5, 6});
    // Each result is the value minus the one before it: 4 - 1 = 3, 9 - 4 = 5, 16 - 9 = 7. The
    // first has no predecessor and is unknown.
    expect_series(evaluate_series("x,PREV(x),-", {1, 4, 9, 16}, 300, 300), {U, 3, 5, 7});
}

TEST(RpnHistory, TrendAveragesTheWindowEndingAtTheCurrentValue) {
    /* 900 s over 300-s steps: three values, once more than 3 positions lie
     * before */
    expect_series(evaluate_series("x,900,TREND", ramp(7), 300, 300), {U, U, U, U, 3, 4, 5});
    /* a partial step still takes a value */
    expect_series(evaluate_series("x,700,TREND", ramp(5), 300, 300), {U, U, U, U, 3});
    // A window of zero seconds still takes the current value, but not at the very first position.
    expect_series(evaluate_series("x,0,TREND", {4, 5}, 300, 300), {U, 5});

    // The gap at position 2 separates the two operators. With a three-value window, position 4
    // covers unknown, 4 and 5: TREND gives unknown, TRENDNAN averages the known ones to 4.5. From
    // position 5 on the gap is outside the window and both agree.
    std::vector<double> gap = {1, 2, U, 4, 5, 6, 7};
    expect_series(evaluate_series("x,600,TREND", gap, 300, 300), {U, U, U, U, 4.5, 5.5, 6.5});
    expect_series(evaluate_series("x,900,TREND", gap, 300, 300), {U, U, U, U, U, 5, 6});
    expect_series(evaluate_series("x,900,TRENDNAN", gap, 300, 300), {U, U, U, U, 4.5, 5, 6});
    // An unknown window length makes the result unknown instead of raising an error.
    expect_series(evaluate_series("x,UNKN,TREND", {3, 4}, 300, 300), {U, U});
}

// Operands are the shifts, their count, the window and the value. Position 0 is never used as a
// source: at position 3 the window reaches positions 1 and 0, yet the expected result is 1, not
// the 0.5 that both would give.
TEST(RpnHistory, PredictOverShiftedWindows) {
    const std::vector<double> v = ramp(11);
    /* shift 600 s, window 300 s: positions 2 and 3 before the current */
    std::vector<double> got = evaluate_series("600,1,300,x,PREDICT", v, 300, 300);
    ASSERT_EQ(got.size(), 11u);
    EXPECT_TRUE(std::isnan(got[2]));
    EXPECT_DOUBLE_EQ(got[3], 1);    /* only position 2 back lies before */
    EXPECT_DOUBLE_EQ(got[10], 7.5); /* (8 + 7) / 2 */
    got = evaluate_series("600,1,300,x,PREDICTSIGMA", v, 300, 300);
    EXPECT_TRUE(std::isnan(got[3])); /* a single value has no deviation */
    // The deviation divides by the number of values less one: for 8 and 7 with mean 7.5 that is
    // (0.25 + 0.25) / 1 = 0.5, and then the root.
    EXPECT_NEAR(got[10], std::sqrt(0.5), 1e-12);

    /* two explicit shifts, and the multiplier form giving the same shifts */
    got = evaluate_series("0,300,2,300,x,PREDICT", v, 300, 300);
    // Shift 0 covers positions 10 and 9, shift 300 covers 9 and 8. Position 9 is counted twice
    // because overlapping windows are not merged.
    EXPECT_DOUBLE_EQ(got[10], (10 + 9 + 9 + 8) / 4.0);
    // A negative count replaces the list of shifts by multiples of one step: 300 with -2 means
    // shifts 0 and 300, so the average is the same.
    got = evaluate_series("300,-2,300,x,PREDICT", v, 300, 300);
    EXPECT_DOUBLE_EQ(got[10], (10 + 9 + 9 + 8) / 4.0);
    /* the window covers w + 1 positions: 900 s at 300-s steps is 4 values */
    got = evaluate_series("0,1,900,x,PREDICT", v, 300, 300);
    EXPECT_DOUBLE_EQ(got[10], (10 + 9 + 8 + 7) / 4.0);

    std::vector<double> gap = ramp(11);
    // At position 10 the window holds 10 and this unknown, which must reduce the divisor as well
    // as the sum; dividing by 2 would give 5.
    gap[9] = U;
    got = evaluate_series("0,1,300,x,PREDICT", gap, 300, 300);
    EXPECT_DOUBLE_EQ(got[10], 10); /* unknown values are left out */
}

// With two billion shifts, a loop over every one of them would take far too long, so the
// calculation has to group or skip shifts. The expected values show that doing so keeps the exact
// weights.
TEST(RpnHistory, PredictWithHugeShiftCountsStaysCheap) {
    const std::vector<double> v = ramp(11);
    /* shifts 0, 300, 600, ...: every shift before the start adds nothing */
    std::vector<double> got = evaluate_series("300,-2000000000,300,x,PREDICT", v, 300, 300);
    ASSERT_EQ(got.size(), 11u);
    // Ten shifts still reach the data. Their current positions 10 to 1 add up to 55, the ones
    // before them, 9 to 1, to 45, which makes 100 over 10 + 9 = 19 values. Position 0 is again
    // left out.
    EXPECT_DOUBLE_EQ(got[10], 100.0 / 19.0);
    /* all shifts 0: the same window counted again and again */
    got = evaluate_series("0,-2000000000,300,x,PREDICT", v, 300, 300);
    // Each repetition adds the same 10 and 9, so the average is 9.5 whatever the count.
    EXPECT_DOUBLE_EQ(got[10], 9.5);
    /* shifts of half a second: runs of equal steps */
    got = evaluate_series("0.5,-2000000000,0,x,PREDICT", v, 300, 300);
    // At 300 seconds per position, 600 consecutive half-second shifts span a single step. Only a
    // known, finite result is required here, not a particular value.
    EXPECT_TRUE(std::isfinite(got[10]));
    std::string error;
    // The sign check on the step also holds for the multiplier form, and the message must reach
    // the caller through error.
    evaluate_series("-300,-3,300,x,PREDICT", v, 300, 300, &error);
    EXPECT_EQ(error, "negative shift step not allowed: -300");
}

/* Runs body with TZ set to zone, restoring the previous zone. */
template <typename F> void with_zone(const char *zone, F body) {
    const char *old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer getenv returned; after that, old is only
    // tested for null.
    std::string saved = old != nullptr ? old : "";
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ value; it is needed again after the restore.
    tzset();
    body();
    // An unset TZ and an empty one are different states, so the unset case is restored with
    // unsetenv.
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Around New Year the local and the UTC date differ in day, month and year, so an offset taken
// from the hours alone would be wrong: 21:00 against 02:00 must give -5 hours, not +19. In POSIX
// zone strings the sign is reversed: EST5 lies west of UTC, JST-9 east.
TEST(RpnTime, LocalOffsetAcrossTheDateLine) {
    with_zone("EST5", [] {
        /* 21:00 local on 31 December 2004 is 02:00 UTC on 1 January */
        EXPECT_EQ(tzoffset(1104544800), -18000);
        // Midnight UTC is the first second of the new year, while local time is still 19:00 on the
        // old day.
        EXPECT_EQ(tzoffset(1104537600), -18000);
        // LTIME is the data time plus the zone offset, so it goes through the same calculation.
        EXPECT_EQ(evaluate("LTIME", 0, 1104544800).value, 1104544800 - 18000);
    });
    with_zone("JST-9", [] {
        /* 23:00 UTC on 31 December is 08:00 local on 1 January */
        EXPECT_EQ(tzoffset(1104534000), 32400);
    });
    with_zone("UTC0", [] { EXPECT_EQ(tzoffset(1104534000), 0); });
}

/* A two-source record in memory, plus a COMPUTE source at index 2. */
struct Record {
    stat_head_t head{};
    ds_def_t ds[3]{};
    kov_t kov{};
    Record() {
        // The count includes the COMPUTE source itself, so lookup_DS can find sum; keeping an
        // expression from using its own source is left to parseCDEF_DS.
        head.ds_count = 3;
        std::strcpy(ds[0].ds_name, "a");
        std::strcpy(ds[1].ds_name, "b");
        std::strcpy(ds[2].ds_name, "sum");
        std::strcpy(ds[2].ds_type, "COMPUTE");
        // kov points into this same object, so a copied or moved Record would still refer to the
        // first one. The tests construct each Record in place.
        kov.stat_head = &head;
        kov.ds_def = ds;
    }
    const rpn_cdefds_t *stored() const {
        // The compact expression lies inside the source's params, starting at DS_CDEF; this is a
        // view of that storage and is valid as long as the Record.
        return reinterpret_cast<const rpn_cdefds_t *>(&ds[2].params[DS_CDEF]);
    }
    std::vector<unsigned char> stored_bytes(size_t n) const {
        auto p = reinterpret_cast<const unsigned char *>(&ds[2].params[DS_CDEF]);
        return std::vector<unsigned char>(p, p + n);
    }
};

TEST(RpnLookup, FirstExactName) {
    Record r;
    // Makes the name a occur twice, so the first assertion shows that the lower index wins.
    std::strcpy(r.ds[2].ds_name, "a");
    EXPECT_EQ(lookup_DS(&r.kov, "a"), 0);
    EXPECT_EQ(lookup_DS(&r.kov, "b"), 1);
    EXPECT_EQ(lookup_DS(&r.kov, "A"), -1);
    EXPECT_EQ(lookup_DS(&r.kov, "ab"), -1);
    EXPECT_EQ(lookup_DS(&r.kov, ""), -1);
    /* a name filling the whole field without a NUL */
    std::memset(r.ds[1].ds_name, 'z', DS_NAM_SIZE);
    EXPECT_EQ(lookup_DS(&r.kov, std::string(DS_NAM_SIZE, 'z').c_str()), 1);
    EXPECT_EQ(lookup_DS(&r.kov, std::string(DS_NAM_SIZE + 1, 'z').c_str()), -1);
}

TEST(RpnCompute, StoresTheCompactFormInLittleEndianOrder) {
    Record r;
    kov_clear_error();
    parseCDEF_DS("a,b,+", &r.kov, 2);
    ASSERT_FALSE(kov_test_error()) << kov_get_error();
    // Each element takes four bytes: the operator code, a zero byte, then a 16-bit argument with
    // the low byte first. Here code 1 is a variable with its index, 8 is + and 0x20 the end mark.
    const std::vector<unsigned char> want = {0x01, 0, 0x00, 0, 0x01, 0, 0x01, 0,
                                             0x08, 0, 0x00, 0, 0x20, 0, 0x00, 0};
    EXPECT_EQ(r.stored_bytes(16), want);

    parseCDEF_DS("a,-2,*", &r.kov, 2);
    // A number has code 0 and its value as the argument: -2 in two's complement is 0xfffe, stored
    // as fe ff.
    const std::vector<unsigned char> neg = {0x01, 0, 0, 0, 0x00, 0, 0xfe, 0xff, 0x0b, 0, 0, 0};
    EXPECT_EQ(r.stored_bytes(12), neg);
}

TEST(RpnCompute, RefusedDefinitionsLeaveTheParamsAlone) {
    struct Case {
        std::string expr;
        const char *message;
    } cases[] = {
        {"a,TIME,+", "operators time, ltime, prev and count not supported with DS COMPUTE"},
        {"a,LTIME,+", "operators time, ltime, prev and count not supported with DS COMPUTE"},
        {"PREV,1,+", "operators time, ltime, prev and count not supported with DS COMPUTE"},
        {"COUNT", "operators time, ltime, prev and count not supported with DS COMPUTE"},
        {"a,c,+", "failed to parse computed data source"},
        {"", "failed to parse computed data source"},
        {"a,32768,+", "constants must be integers in the interval (-32768, 32767)"},
        {"a,-32768.5,+", "constants must be integers in the interval (-32768, 32767)"},
        {"a,1e300,+", "constants must be integers in the interval (-32768, 32767)"},
        /* the expression's own source, and expressions no update can evaluate */
        {"sum,1,+", "failed to parse computed data source"},
        {"+,+,+", "RPN stack underflow in '+,+,+'"},
        {"a,b,+,+", "RPN stack underflow in 'a,b,+,+'"},
        {"a,b", "RPN final stack size != 1 in 'a,b'"},
        {"a,b,IF", "RPN stack underflow in 'a,b,IF'"},
        {"a,b,3,SORT", "RPN stack underflow in 'a,b,3,SORT'"},
        {"a,b,2,AVG,a", "RPN final stack size != 1 in 'a,b,2,AVG,a'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        Record r;
        // A valid expression is stored first, so that cleared or half-written params can be told
        // from untouched ones.
        parseCDEF_DS("b,a,-", &r.kov, 2);
        // 80 bytes are the full 20 elements of four bytes, so a change behind the end mark would
        // be noticed too.
        const auto before = r.stored_bytes(80);
        kov_clear_error();
        parseCDEF_DS(c.expr.c_str(), &r.kov, 2);
        EXPECT_STREQ(kov_get_error(), c.message);
        EXPECT_EQ(r.stored_bytes(80), before);
    }
}

/* parse -> compact -> expand -> print */
std::string round_trip(const std::string &expr, std::string *error = nullptr) {
    Record r;
    kov_clear_error();
    parseCDEF_DS(expr.c_str(), &r.kov, 2);
    if (kov_test_error()) {
        if (error != nullptr) *error = kov_get_error();
        return "(refused)";
    }
    NodeList expanded(rpn_expand(r.stored()->el));
    EXPECT_NE(expanded, nullptr);
    rpn_compact_t *again = nullptr;
    short count = 0;
    EXPECT_EQ(rpn_compact(expanded.get(), &again, &count), 0);
    EXPECT_EQ(std::memcmp(again, r.stored(), static_cast<size_t>(count) * 4), 0);
    // Both the compact array and the printed text are allocated for the caller, who releases them
    // with free.
    std::free(again);
    char *text = nullptr;
    EXPECT_EQ(rpn_compact2str_n(r.stored(), r.ds, 3, &text), 0);
    std::string printed = text != nullptr ? text : "(null)";
    std::free(text);
    return printed;
}

// Storing can change how an expression reads. Constants are rounded down, so 2.7 becomes 2 and
// -1.5 becomes -2; a trailing comma disappears; PREV(b) prints as b in this form.
TEST(RpnStoredForm, RoundTrip) {
    struct Case {
        std::string expr;
        std::string printed;
    } cases[] = {
        {"a,b,+", "a,b,+"},
        {"a,2.7,*", "a,2,*"},
        {"a,-1.5,*", "a,-2,*"},
        {"a,-32768,+", "a,-32768,+"},
        {"a,32767,+,", "a,32767,+"},
        {"a,PREV(b),+", "a,b,+"},
        {"a,b,MAX,UNKN,ADDNAN,1800,TRENDNAN", "a,b,MAX,UNKN,ADDNAN,1800,TRENDNAN"},
        {"a,0,LT,INF,NEGINF,IF,a,b,LIMIT", "a,0,LT,INF,NEGINF,IF,a,b,LIMIT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        EXPECT_EQ(round_trip(c.expr), c.printed);
    }
}

/* Operand counts known only at evaluation are left to it. */
TEST(RpnCompute, StackDepthIsCheckedAsFarAsItIsKnown) {
    // The counts may be literals or come from a source, as in "a,b,a,SORT,+", where the value of a
    // decides how many operands are needed. The definition has to be accepted in both cases.
    for (const char *expr : {"a,b,2,AVG", "a,b,2,SORT,+", "a,b,a,SORT,+", "a,b,a,b,a,PREDICT"}) {
        SCOPED_TRACE(expr);
        Record r;
        kov_clear_error();
        parseCDEF_DS(expr, &r.kov, 2);
        EXPECT_STREQ(kov_get_error(), "");
    }
}

/* Each operator's operand count serves both the definition's depth check
 * and the evaluation: one operand short underflows in both, a full set in
 * neither.  The operators that take a counted run are checked by the
 * evaluation alone. */
TEST(RpnCalc, OperandCountsAgreeBetweenTheDepthCheckAndTheEvaluation) {
    // For the operators that take a run, the number is only their fixed operands: one for the
    // count of SORT, REV and AVG, three for the count, window and value of PREDICT.
    const std::vector<std::pair<int, std::vector<std::string>>> by_count = {
        {1,
         {"SIN", "COS", "LOG", "EXP", "FLOOR", "CEIL", "ATAN", "SQRT", "ABS", "RAD2DEG", "DEG2RAD",
          "UN", "ISINF", "DUP", "POP", "SORT", "REV", "AVG"}},
        {2,
         {"+", "-", "*", "/", "%", "ATAN2", "ADDNAN", "LT", "LE", "GT", "GE", "EQ", "NE", "MIN",
          "MAX", "EXC", "TREND", "TRENDNAN"}},
        {3, {"IF", "LIMIT", "PREDICT", "PREDICTSIGMA"}},
    };
    const std::vector<std::string> counted_run = {"SORT", "REV", "AVG", "PREDICT", "PREDICTSIGMA"};
    for (const auto &[count, keywords] : by_count) {
        for (const std::string &kw : keywords) {
            SCOPED_TRACE(kw);
            // short_one receives one zero fewer than the operator needs and full exactly enough:
            // for + they become "0,+" and "0,0,+". full must copy the zeros before the keyword is
            // appended to short_one.
            std::string short_one, full = "0,";
            for (int i = 1; i < count; i++)
                short_one += "0,";
            full += short_one;
            short_one += kw;
            full += kw;
            EXPECT_EQ(evaluate(short_one.c_str()).error, "RPN stack underflow");
            // Only underflow is ruled out, since a full set may fail otherwise: "0,POP" leaves an
            // empty stack, and TREND refuses plain numbers.
            EXPECT_NE(evaluate(full.c_str()).error, "RPN stack underflow");
            if (std::find(counted_run.begin(), counted_run.end(), kw) != counted_run.end())
                continue;
            Record r;
            kov_clear_error();
            parseCDEF_DS(short_one.c_str(), &r.kov, 2);
            EXPECT_EQ(kov_get_error(), "RPN stack underflow in '" + short_one + "'");
            kov_clear_error();
            parseCDEF_DS(full.c_str(), &r.kov, 2);
            // The definition's message includes the expression, so the word is searched for
            // instead of comparing the whole text.
            EXPECT_EQ(std::string(kov_get_error()).find("underflow"), std::string::npos);
        }
    }
}

TEST(RpnStoredForm, TwentyElementLimit) {
    std::string nineteen = "a";
    // Nine rounds of two nodes after the first a make 19. The end mark takes the twentieth
    // element, so one more operator no longer fits.
    for (int i = 0; i < 9; i++)
        nineteen += ",1,+";
    EXPECT_EQ(round_trip(nineteen), nineteen);
    std::string error;
    EXPECT_EQ(round_trip(nineteen + ",DUP", &error), "(refused)");
    EXPECT_EQ(error, "Maximum 20 RPN nodes permitted");
}

// Expansion restores codes, indexes and numbers but no data. Whoever evaluates the list has to set
// history, stride and var_step on its variable nodes first, as evaluate_series does.
TEST(RpnStoredForm, ExpandGivesNodesWithoutHistory) {
    Record r;
    parseCDEF_DS("a,5,*", &r.kov, 2);
    NodeList nodes(rpn_expand(r.stored()->el));
    ASSERT_NE(nodes, nullptr);
    const rpn_node_t *n = nodes.get();
    EXPECT_EQ(n[0].op, RPN_VARIABLE);
    EXPECT_EQ(n[0].var_index, 0);
    EXPECT_EQ(n[1].op, RPN_NUMBER);
    EXPECT_EQ(n[1].val, 5.0);
    EXPECT_EQ(n[2].op, RPN_MUL);
    EXPECT_EQ(n[3].op, RPN_END);
    // Four nodes, since the end mark must have cleared fields as well.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(n[i].history, nullptr);
        EXPECT_EQ(n[i].stride, 0);
        EXPECT_EQ(n[i].var_step, 0);
    }
}

TEST(RpnStoredForm, EveryStoredOperatorPrintsItsKeyword) {
    // A single blank source is enough, because plain operators never refer to a data source.
    ds_def_t ds[1]{};
    for (const auto &[kw, code] : all_keywords) {
        if (code == RPN_COUNT) continue; /* never stored, has no text */
        SCOPED_TRACE(kw);
        rpn_cdefds_t stored{};
        stored.el[0].op = static_cast<int8_t>(code);
        // The end mark must be set explicitly; a zeroed element would read as the number 0.
        stored.el[1].op = RPN_END;
        char *text = nullptr;
        ASSERT_EQ(rpn_compact2str(&stored, ds, &text), 0);
        EXPECT_STREQ(text, kw.c_str());
        std::free(text);
    }
}

TEST(RpnStoredForm, DamagedCopiesAreRefused) {
    Record r;
    rpn_cdefds_t no_end{};
    // Fills every element, so there is no end mark and the readers have to stop at the array's
    // size.
    for (auto &el : no_end.el)
        el.op = RPN_DUP;
    rpn_cdefds_t bad_op{};
    bad_op.el[0].op = RPN_VARIABLE;
    // The variable before it is valid, so the text printed up to the bad code is "a,".
    bad_op.el[1].op = 99;
    bad_op.el[2].op = RPN_END;
    rpn_cdefds_t bad_index{};
    bad_index.el[0].op = RPN_VARIABLE;
    bad_index.el[1].op = RPN_VARIABLE;
    // With three sources the valid indexes are 0 to 2, so 3 is the first one out of range.
    bad_index.el[1].arg = 3;
    bad_index.el[2].op = RPN_ADD;
    bad_index.el[3].op = RPN_END;

    struct Case {
        const rpn_cdefds_t *stored;
        const char *message;
        const char *partial;
        bool expands;
    } cases[] = {
        {&no_end, "Maximum 20 RPN nodes permitted",
         "DUP,DUP,DUP,DUP,DUP,DUP,DUP,DUP,DUP,DUP,DUP,DUP,DUP,DUP,DUP,DUP,DUP,DUP,DUP,DUP", false},
        {&bad_op, "unknown RPN operator code 99", "a,", false},
        {&bad_index, "data source index 3 out of range in the stored expression", "a,", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        kov_clear_error();
        char *text = nullptr;
        EXPECT_EQ(rpn_compact2str_n(c.stored, r.ds, 3, &text), -1);
        EXPECT_STREQ(kov_get_error(), c.message);
        // Printing hands back the text produced so far even when it fails, so it must be freed on
        // this path too.
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.partial);
        std::free(text);
        // Expansion is not given the number of sources, so it accepts the bad index, which only
        // printing detects. A list from rpn_expand may therefore still hold an index that is out
        // of range.
        NodeList nodes(rpn_expand(c.stored->el));
        EXPECT_EQ(nodes != nullptr, c.expands);
    }
}

/* The info report shows a previous-value reference as a bare name and
 * COUNT as nothing; the restorable form (dump, tune) reads back as the same
 * stored form, so PREV(name) stays and COUNT is damage. */
TEST(RpnStoredForm, TheRestorableFormKeepsPreviousValueReferences) {
    Record r;
    rpn_cdefds_t stored{};
    stored.el[0].op = RPN_VARIABLE;
    stored.el[1].op = RPN_PREV_OF;
    stored.el[1].arg = 1;
    stored.el[2].op = RPN_ADD;
    stored.el[3].op = RPN_COUNT;
    stored.el[4].op = RPN_END;
    std::string text;
    EXPECT_EQ(kov::rpn_text(stored, r.ds, 3, false, &text).kind, kov::RpnProblem::none);
    // COUNT adds no text but its separator is already there, which leaves the comma at the end.
    EXPECT_EQ(text, "a,b,+,");
    // text still holds the previous result; the call replaces it instead of appending. On a
    // problem it keeps the part before the bad element, and detail carries the operator code.
    kov::RpnProblem problem = kov::rpn_text(stored, r.ds, 3, true, &text);
    EXPECT_EQ(problem.kind, kov::RpnProblem::bad_op);
    EXPECT_EQ(problem.detail, RPN_COUNT);
    EXPECT_EQ(text, "a,PREV(b),+,");
    // Ends the expression before COUNT; the old end mark behind it is no longer reached.
    stored.el[3].op = RPN_END;
    EXPECT_EQ(kov::rpn_text(stored, r.ds, 3, true, &text).kind, kov::RpnProblem::none);
    EXPECT_EQ(text, "a,PREV(b),+");
}

TEST(RpnCompact, NumbersOutsideTheRangeAreRefused) {
    // NaN compares false with both bounds, so a test for being below or above the range would let
    // it through. The casts give all the values one type for the initializer list.
    for (double v : {32768.0, -32769.0, 1e300, (double)NAN, (double)INFINITY}) {
        SCOPED_TRACE(v);
        rpn_node_t nodes[2]{};
        nodes[0].op = RPN_NUMBER;
        nodes[0].val = v;
        nodes[1].op = RPN_END;
        rpn_compact_t *out = nullptr;
        short count = 0;
        kov_clear_error();
        EXPECT_EQ(rpn_compact(nodes, &out, &count), -1);
        // On refusal the output pointer stays null, so the caller has nothing to free.
        EXPECT_EQ(out, nullptr);
        EXPECT_STREQ(kov_get_error(), "constants must be integers in the interval (-32768, 32767)");
    }
}

} // namespace
