/*
 * naming.cpp: file tokens, partitions and read subjects of a cluster.
 */
#include "naming.h"

#include <cctype>
#include <cstdint>

namespace kov_cluster {

// '=' is itself escaped as =3D, so two different names never share a token. For example,
// "web/a.rrd" becomes "web=2Fa=2Errd".
std::string file_token(const std::string &name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string token;
    for (unsigned char c : name) {
        if (isalnum(c) || c == '_' || c == '-') {
            token += static_cast<char>(c);
        } else {
            token += '=';
            token += hex[c >> 4];
            token += hex[c & 15];
        }
    }
    return token;
}

uint32_t fnv1a(const std::string &text) {
    // Unsigned 32-bit arithmetic wraps on overflow, which the hash depends on. An empty text
    // returns this start value.
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

int partition_of(const std::string &token, int partitions) {
    // The modulo is unsigned, so the result lies in 0 to partitions - 1; partitions must be above
    // 0.
    return static_cast<int>(fnv1a(token) % static_cast<uint32_t>(partitions));
}

std::string read_subject(int p) {
    return "kov.r." + std::to_string(p);
}

} // namespace kov_cluster
