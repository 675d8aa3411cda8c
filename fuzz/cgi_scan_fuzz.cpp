/*
 * cgi_scan_fuzz.cpp: feeds arbitrary text to kovcgi's argument splitter
 * and to the template scan, with every tag that touches neither files nor
 * the environment (request variables come from a fixed request), so that
 * quotes, nesting, nested expansion, rescans and the handlers' argument
 * checks meet hostile templates.
 */
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "kov.h"
#include "kov_cgi/request.h"
#include "kov_cgi/scan.h"
#include "kov_cgi/tags.h"

namespace {

/* The tags that neither read files, draw, nor change the environment. */
std::vector<kovcgi::Tag> safe_table(const std::vector<const char *> &names) {
    std::vector<kovcgi::Tag> table;
    for (const char *name : names)
        table.push_back({name, kovcgi::find_handler(name)});
    return table;
}

kovcgiVar var_x{const_cast<char *>("x"), const_cast<char *>("a<b>\"c'd ../e")};
kovcgiVar var_y{const_cast<char *>("y"), const_cast<char *>("<KOV::GETVAR y>")};
kovcgiVar *vars[] = {&var_x, &var_y, nullptr};
kovcgiHandle request{vars};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::vector<kovcgi::Tag> main_tags =
        safe_table({"<KOV::CV", "<KOV::CV::PATH", "<KOV::CV::QUOTE", "<KOV::GETENV", "<KOV::GETVAR",
                    "<KOV::GOODFOR", "<KOV::PRINT", "<KOV::SETCONSTVAR", "<KOV::SETVAR",
                    "<KOV::TIME::NOW", "<KOV::TIME::STRFTIME", "<KOV::INTERNAL"});
    static const std::vector<kovcgi::Tag> nested_tags =
        safe_table({"<KOV::CV", "<KOV::CV::QUOTE", "<KOV::CV::PATH", "<KOV::GETENV", "<KOV::GETVAR",
                    "<KOV::TIME::NOW", "<KOV::TIME::STRFTIME", "<KOV::INTERNAL"});

    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(std::char_traits<char>::length(text.c_str())); /* pages are C strings */
    kovcgi::State st;
    st.nested = nested_tags;
    st.request = &request;
    st.page_limit = size_t(1) << 20;
    try {
        kovcgi::Text page(text, size > 0 && (data[0] & 1));
        kovcgi::Args args = kovcgi::scanargs(st, page, 0);
        if (args.end > page.s.size()) __builtin_trap();
        kovcgi::scan_page(st, page, main_tags);
        for (const kovcgi::Text &arg : args.args)
            if (arg.s.size() != arg.taint.size()) __builtin_trap();
        if (page.s.size() != page.taint.size()) __builtin_trap();
    } catch (const std::bad_alloc &) {}
    kov_clear_error();
    return 0;
}
