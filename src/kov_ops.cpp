/*
 * kov_ops.cpp: option scanning, number parsing and the daemon flush shared
 * by the library operations.
 */
#include "kov_ops.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kov_client.h"

std::mutex &kov::ops_lock() {
    static std::mutex lock;
    return lock;
}

namespace kov {

OptionScanner::OptionScanner(int argc, char **argv, const char *shortopts,
                             const struct option *longopts)
    : guard_(ops_lock()), argc_(argc), argv_(argv), shortopts_(std::string("-:") + shortopts),
      longopts_(longopts) {
    optind = 0; /* glibc reinitialises completely */
    opterr = 0;
}

int OptionScanner::next() {
    long_index_ = -1;
    if (after_dashdash_) {
        if (optind >= argc_) return -1;
        optarg = argv_[optind++];
        return 1;
    }
    int idx = -1;
    int opt = getopt_long(argc_, argv_, shortopts_.c_str(), longopts_, &idx);
    if (opt == -1) {
        /* getopt stops at "--"; what follows are operands. */
        if (optind < argc_) {
            after_dashdash_ = true;
            return next();
        }
        return -1;
    }
    long_index_ = idx;
    return opt;
}

void OptionScanner::set_unknown_option_error() const {
    if (optopt != 0)
        kov_set_error("unknown option '-%c'", optopt);
    else
        kov_set_error("unknown option '%s'", argv_[optind - 1]);
}

void OptionScanner::set_missing_argument_error() const {
    kov_set_error("option '%s' needs an argument", argv_[optind - 1]);
}

bool parse_whole(const char *text, unsigned long *out) {
    if (text == nullptr || *text == '\0') return false;
    for (const char *p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    unsigned long long v = std::strtoull(text, nullptr, 10);
    if (errno == ERANGE) return false;
    *out = static_cast<unsigned long>(v);
    return true;
}

bool parse_real(const char *text, double *out) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    double v = strtod_c(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

int flush_daemon_first(const char *address, const char *file) {
    if (kovc_flush_if_daemon(address, file) != 0) return -1;
    if (kov_test_error()) return -1;
    return 0;
}

} // namespace kov
