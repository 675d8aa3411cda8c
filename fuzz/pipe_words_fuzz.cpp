/*
 * pipe_words_fuzz.cpp: feeds arbitrary lines to the word splitting of
 * kovtool's pipe mode and checks what holds for every line: each word lies
 * inside the line buffer, there are never more words than space-separated
 * runs, and a line without quotes splits exactly as the plain rule says
 * (blanks cut at both ends, words between spaces).
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kov_tool/words.h"

namespace {

/* The plain rule for a line without quotes. */
std::vector<std::string> reference_split(std::string line) {
    while (line.size() > 1 && static_cast<unsigned char>(line.back()) <= 32)
        line.pop_back();
    size_t from = 0;
    while (from < line.size() && static_cast<unsigned char>(line[from]) <= 32)
        ++from;
    std::vector<std::string> words;
    std::string word;
    bool open = false;
    for (size_t i = from; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (open) words.push_back(word);
            word.clear();
            open = false;
        } else {
            word += line[i];
            open = true;
        }
    }
    if (open) words.push_back(word);
    return words;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    /* Lines reach the splitter as C strings. */
    const std::string text(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), size));
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    char progname[] = "kovtool";
    std::vector<char *> argv;
    const int runs = kovtool::count_args(text.c_str());
    const int argc = kovtool::create_args(progname, buffer.data(), argv);

    if (argv.empty() || argv[0] != progname) __builtin_trap();
    if (static_cast<int>(argv.size()) > runs + 1) __builtin_trap();
    const char *begin = buffer.data();
    const char *end = begin + buffer.size();
    for (size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] < begin || argv[i] >= end) __builtin_trap();
        if (std::memchr(argv[i], '\0', static_cast<size_t>(end - argv[i])) == nullptr)
            __builtin_trap();
    }
    if (argc != -1 && argc != static_cast<int>(argv.size())) __builtin_trap();

    if (text.find_first_of("\"'") == std::string::npos) {
        if (argc == -1) __builtin_trap();
        const std::vector<std::string> expected = reference_split(text);
        if (expected.size() + 1 != argv.size()) __builtin_trap();
        for (size_t i = 0; i < expected.size(); ++i)
            if (expected[i] != argv[i + 1]) __builtin_trap();
    }
    return 0;
}
