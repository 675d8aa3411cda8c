/*
 * request.cpp: reading, decoding and looking up the request variables of
 * kovcgi (see request.h).  Every failure, whether a missing body or memory
 * running out, leaves the program with no variables at all, so that every
 * lookup yields null.
 */
#include "kov_cgi/request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

kovcgiHandle *kovcgiArg = nullptr;
char *kovcgiType = nullptr;
char *kovcgiHeaderString = nullptr;
int kovcgiDebugLevel = 0;
int kovcgiDebugStderr = 1;

namespace {

/* The raw request text by REQUEST_METHOD; "" when there is none. */
std::string read_input() {
    const char *method = std::getenv("REQUEST_METHOD");
    std::string input;
    if (method != nullptr && std::strcmp(method, "POST") == 0) {
        const char *length = std::getenv("CONTENT_LENGTH");
        if (length == nullptr) return input;
        long long want = std::atoll(length);
        /* One line of at most `want` bytes, the line feed included. */
        for (int c; want > 0 && (c = std::getchar()) != EOF; --want) {
            input.push_back(static_cast<char>(c));
            if (c == '\n') break;
        }
    } else if (method != nullptr && std::strcmp(method, "GET") == 0) {
        const char *query = std::getenv("QUERY_STRING");
        if (query != nullptr) input = query;
    } else {
        std::fputs("(offline mode: enter name=value pairs on standard input)\n", stdout);
        std::fflush(stdout);
        char piece[100];
        while (std::fgets(piece, sizeof piece, stdin) != nullptr) {
            size_t len = std::strlen(piece);
            if (len > 0 && piece[len - 1] == '\n') piece[len - 1] = '&';
            input.append(piece, len);
        }
        if (!input.empty() && input.back() == '&') input.pop_back();
    }
    /* The input is handled as a C string from here on. */
    input.resize(std::strlen(input.c_str()));
    return input;
}

char *dup_range(const char *start, size_t len) {
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, start, len);
    copy[len] = '\0';
    return copy;
}

void free_vars(kovcgiVar **vars) {
    if (vars == nullptr) return;
    for (kovcgiVar **v = vars; *v != nullptr; ++v) {
        std::free((*v)->name);
        std::free((*v)->value);
        std::free(*v);
    }
    std::free(vars);
}

/* The variables while the input is read: values grow in std::strings, and
 * the names are found through an index, so that reading takes time in
 * proportion to the input however many names it holds. */
struct Collecting {
    struct Entry {
        std::string name, value;
        bool percent = false; /* the value still holds a '%' */
    };
    std::vector<Entry> entries;
    std::unordered_map<std::string_view, size_t> index; /* names inside the input */
};

/* Decodes text from `from` on (see kovcgiDecodeString) and reports whether
 * a '%' is left in that part. */
bool decode_from(std::string &text, size_t from) {
    if (text.find('%', from) == std::string::npos) return false;
    kovcgiDecodeString(text.data() + from);
    text.resize(from + std::strlen(text.c_str() + from));
    return text.find('%', from) != std::string::npos;
}

/* Adds the pair name=raw (name a part of the input, which outlives c), or joins raw to the value of
 * the variable of the same name with a line feed, decoding the whole joined text (the older part a
 * second time).  A line feed cannot be part of an escape, so the older part needs decoding again
 * only while it still holds a '%'. */
void add_pair(Collecting &c, std::string_view name, std::string_view raw) {
    auto found = c.index.find(name);
    if (found != c.index.end()) {
        Collecting::Entry &e = c.entries[found->second];
        const size_t old_len = e.value.size();
        e.value += '\n';
        e.value += raw;
        e.percent = decode_from(e.value, e.percent ? 0 : old_len + 1);
        return;
    }
    Collecting::Entry e;
    e.name.assign(name);
    e.value.assign(raw);
    e.percent = decode_from(e.value, 0);
    if (kovcgiDebugLevel > 0) {
        if (kovcgiDebugStderr)
            std::fprintf(stderr, "%s: %s\n", e.name.c_str(), e.value.c_str());
        else
            std::printf("<h3>Variable %s</h3>\n<pre>\n%s\n</pre>\n\n", e.name.c_str(),
                        e.value.c_str());
    }
    c.index.emplace(name, c.entries.size());
    c.entries.push_back(std::move(e));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

kovcgiVar **kovcgiReadVariables(void) {
    std::string input;
    try {
        input = read_input();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (kovcgiDebugLevel > 0) {
        if (kovcgiDebugStderr)
            std::fprintf(stderr, "Received cgi input: %s\n", input.c_str());
        else
            std::printf("<b>Received cgi input</b><br>\n<pre>\n--\n%s\n--\n</pre>\n\n",
                        input.c_str());
    }
    for (char &c : input)
        if (c == '+') c = ' ';

    int count = 0;
    if (!input.empty()) {
        count = 1;
        for (char c : input)
            if (c == '&') ++count;
    }
    if (kovcgiDebugLevel > 0) {
        if (kovcgiDebugStderr)
            std::fprintf(stderr, "%d cgi variables found.\n", count);
        else
            std::printf("%d cgi variables found.<br>\n", count);
    }
    if (count == 0) return nullptr;

    Collecting collected;
    try {
        const char *text = input.c_str();
        const char *end = text + input.size();
        for (const char *piece = text; piece <= end;) {
            const char *amp = static_cast<const char *>(std::memchr(piece, '&', end - piece));
            const char *stop = amp != nullptr ? amp : end;
            const char *eq = static_cast<const char *>(std::memchr(piece, '=', stop - piece));
            if (eq != nullptr)
                add_pair(collected, std::string_view(piece, eq - piece),
                         std::string_view(eq + 1, stop - eq - 1));
            if (amp == nullptr) break;
            piece = amp + 1;
        }
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (collected.entries.empty()) return nullptr;

    auto **vars =
        static_cast<kovcgiVar **>(std::calloc(collected.entries.size() + 1, sizeof(kovcgiVar *)));
    if (vars == nullptr) return nullptr;
    size_t used = 0;
    for (const Collecting::Entry &e : collected.entries) {
        kovcgiVar *var = static_cast<kovcgiVar *>(std::calloc(1, sizeof *var));
        if (var == nullptr) {
            free_vars(vars);
            return nullptr;
        }
        vars[used++] = var;
        var->name = dup_range(e.name.data(), e.name.size());
        var->value = dup_range(e.value.data(), e.value.size());
        if (var->name == nullptr || var->value == nullptr) {
            free_vars(vars);
            return nullptr;
        }
    }
    return vars;
}

kovcgiHandle *kovcgiInit(void) {
    kovcgiVar **vars = kovcgiReadVariables();
    if (vars == nullptr) return nullptr;
    auto *handle = static_cast<kovcgiHandle *>(std::malloc(sizeof(kovcgiHandle)));
    if (handle == nullptr) {
        free_vars(vars);
        return nullptr;
    }
    handle->vars = vars;
    return handle;
}

char *kovcgiDecodeString(char *text) {
    char *out = text;
    const char *in = text;
    while (*in != '\0') {
        if (*in == '%') {
            int high = hex_digit(in[1]);
            int low = high < 0 ? -1 : hex_digit(in[2]);
            if (high >= 0 && low >= 0) {
                *out++ = static_cast<char>(high * 16 + low);
                in += 3;
            } else {
                ++in; /* a stray '%' is dropped */
            }
        } else {
            *out++ = *in++;
        }
    }
    /* The bytes freed at the end are cleared. */
    std::memset(out, 0, in - out);
    return text;
}

const char *kovcgiGetValue(const kovcgiHandle *handle, const char *name) {
    if (handle == nullptr || handle->vars == nullptr) return nullptr;
    for (kovcgiVar **v = handle->vars; *v != nullptr; ++v) {
        if (std::strcmp((*v)->name, name) != 0) continue;
        if (kovcgiDebugLevel > 0) {
            if (kovcgiDebugStderr)
                std::fprintf(stderr, "%s found as %s\n", name, (*v)->value);
            else
                std::printf("%s found as %s<br>\n", name, (*v)->value);
        }
        return (*v)->value;
    }
    if (kovcgiDebugLevel > 0) {
        if (kovcgiDebugStderr)
            std::fprintf(stderr, "%s not found\n", name);
        else
            std::printf("%s not found<br>\n", name);
    }
    return nullptr;
}

void kovcgiDebug(int level, int where) {
    kovcgiDebugLevel = level < 0 ? 0 : level;
    kovcgiDebugStderr = where == 0 ? 1 : 0;
}

void kovcgiHeader(void) {
    std::printf("Content-type: %s\n", kovcgiType != nullptr ? kovcgiType : "text/html");
    if (kovcgiHeaderString != nullptr) std::printf("%s", kovcgiHeaderString);
    std::printf("\n");
}

void kovcgiFree(kovcgiHandle *handle) {
    if (handle == nullptr) return;
    free_vars(handle->vars);
    std::free(handle);
    std::free(kovcgiHeaderString);
    kovcgiHeaderString = nullptr;
    std::free(kovcgiType);
    kovcgiType = nullptr;
}

void kovcgiFreeList(char **list) {
    if (list == nullptr) return;
    for (char **s = list; *s != nullptr; ++s)
        std::free(*s);
    std::free(list);
}
