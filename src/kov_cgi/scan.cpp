/*
 * scan.cpp: the page scan, the argument splitter with nested expansion,
 * and the template variable store of kovcgi (see scan.h).
 */
#include "kov_cgi/scan.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>

#include "kov.h"

namespace kovcgi {

const char *const kParsingProblem = "[ERROR: Parsing Problem with the following text\n"
                                    " Check original file. This may have been altered by "
                                    "parsing.]\n\n";

const char *const kPageTooLarge = "[ERROR: the page would be larger than 64 MiB]";

State::~State() {
    if (calcpr != nullptr) {
        for (char **line = calcpr; *line != nullptr; ++line)
            kov_freemem(*line);
        kov_freemem(calcpr);
    }
}

namespace {

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* Applies one tag at position i of the page when the text there is the tag
 * name followed by white space; false when it does not apply.  *skip is
 * set to the length of a verbatim result. */
bool apply_tag(State &st, Text &page, size_t i, const Tag &tag, size_t *skip) {
    const size_t len = std::strlen(tag.name);
    if (i + len >= page.s.size() || page.s.compare(i, len, tag.name) != 0 ||
        !is_white(page.s[i + len]))
        return false;
    Args parsed = scanargs(st, page, i + len);
    if (parsed.open_quote) {
        /* The '<' becomes the message; the tag name and its arguments, as
         * far as they were read, follow it. */
        Text rest(kParsingProblem);
        rest.append(Text(page.s.substr(i + 1, len - 1)));
        for (const Text &arg : parsed.args) {
            rest.push_back(' ', 0);
            rest.append(arg);
        }
        page.replace(i, parsed.end - i, rest);
    } else {
        st.here = page.s.size();
        std::optional<Text> result = tag.handler(st, parsed.args);
        const size_t grown = st.outside + page.s.size() - (parsed.end - i);
        if (result && grown + result->s.size() > st.page_limit) {
            result = Text(kPageTooLarge);
            result->verbatim = true;
        }
        page.replace(i, parsed.end - i, result ? *result : Text());
        if (result && result->verbatim) *skip = result->s.size();
    }
    if (st.outside + page.s.size() > st.page_limit) {
        /* Only a parsing-problem text can still get here: cut the page. */
        page.s.resize(st.page_limit - std::min(st.page_limit, st.outside));
        page.taint.resize(page.s.size());
    }
    return true;
}

} // namespace

Args scanargs(State &st, const Text &page, size_t pos) {
    Args out;
    Text cur;
    bool in_arg = false, marked = false;
    char quote = 0;
    int depth = 0;

    auto finish = [&] {
        if (!in_arg) return;
        if (marked && st.depth < kMaxNesting) {
            ++st.depth;
            try {
                scan_page(st, cur, st.nested);
            } catch (...) {
                --st.depth;
                throw;
            }
            --st.depth;
        }
        out.args.push_back(std::move(cur));
        cur = Text();
        in_arg = marked = false;
    };

    const size_t n = page.s.size();
    for (size_t k = pos; k < n; ++k) {
        char c = page.s[k];
        const char mark = page.taint[k];
        if (static_cast<unsigned char>(c) < 32) c = ' ';
        if (quote == 0 && depth == 0) {
            if (c == '>') {
                finish();
                out.end = k + 1;
                return out;
            }
            if (c == ' ') {
                finish();
                continue;
            }
        }
        if (c == '"' || c == '\'') {
            if (quote == 0) {
                quote = c; /* the quote itself is dropped */
                in_arg = true;
                continue;
            }
            if (c == quote) {
                quote = 0;
                continue;
            }
        }
        in_arg = true;
        cur.push_back(c, mark);
        if (c == '<') {
            ++depth;
            if (page.s.compare(k + 1, 5, "KOV::") == 0) marked = true;
        } else if (c == '>' && depth > 0) {
            --depth;
        }
    }
    /* The page ended before the closing '>'. */
    if (quote != 0) {
        out.open_quote = true;
        if (in_arg) out.args.push_back(std::move(cur));
    } else {
        finish();
    }
    out.end = n;
    return out;
}

void scan_page(State &st, Text &page, std::span<const Tag> table) {
    for (size_t i = 0; i < page.s.size(); ++i) {
        /* After a tag has been replaced, the text now at i is tried against
         * the whole table again: a tag that yields nothing must not hide
         * the tag right after it, nor may a result that begins with a tag
         * lose it.  A text that keeps yielding tags at one position is left
         * after kMaxRescans rounds. */
        for (int round = 0; round < kMaxRescans && i < page.s.size() && page.s[i] == '<'; ++round) {
            bool applied = false;
            size_t skip = 0;
            for (const Tag &tag : table) {
                if (i >= page.s.size() || skip > 0) break;
                if (apply_tag(st, page, i, tag, &skip)) applied = true;
            }
            if (skip > 0) {
                i += skip - 1;
                break;
            }
            if (!applied) break;
        }
    }
}

bool putvar(State &st, const std::string &name, const Text &value, bool is_const) {
    for (Var &var : st.vars) {
        if (var.name != name) continue;
        if (!var.is_const) {
            var.is_const = is_const;
            var.value = value;
        }
        return true;
    }
    try {
        if (st.vars.size() == st.vars.capacity())
            st.vars.reserve(st.vars.empty() ? 10 : st.vars.size() * 2);
        st.vars.push_back(Var{is_const, name, value});
    } catch (const std::bad_alloc &) {
        std::fputs("ERROR: Unable to realloc variable heap\n", stderr);
        return false;
    }
    return true;
}

const Text *getvar(const State &st, const std::string &name) {
    for (const Var &var : st.vars)
        if (var.name == name) return &var.value;
    return nullptr;
}

} // namespace kovcgi
