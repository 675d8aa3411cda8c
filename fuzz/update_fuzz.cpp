/*
 * update_fuzz.cpp: drives the update front end with arbitrary templates and
 * update strings against a small real database file.
 *
 * Input: the first line is the template ("-" for none), every further line
 * one update string; all of them go to kov_update_r in one call.  The file
 * has every DS type (COMPUTE included) and the ordinary and forecasting
 * archives, and is made afresh every few runs so that its state stays
 * varied without drifting far into the future.  Whatever the update does,
 * the file must still open and report afterwards: an update may fail, but
 * it may never leave a file that fails its header checks.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "kov.h"

namespace {

/* The scratch directory, removed when the fuzzer exits. */
std::string scratch_dir;
void remove_scratch() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir, ec);
}

constexpr int RECREATE_EVERY = 32;

std::string file_name() {
    static std::string name;
    if (name.empty()) {
        char dir[] = "/tmp/kov_update_fuzz.XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        scratch_dir = dir;
        atexit(remove_scratch);
        name = std::string(dir) + "/u.kov";
    }
    return name;
}

void make_file(const std::string &name) {
    const char *defs[] = {
        "DS:g:GAUGE:600:0:100",
        "DS:c:COUNTER:600:U:U",
        "DS:d:DERIVE:600:-10:10",
        "DS:a:ABSOLUTE:600:U:U",
        "DS:s:COMPUTE:g,c,+,2,/",
        "RRA:AVERAGE:0.5:1:10",
        "RRA:MIN:0.5:2:5",
        "RRA:MAX:0.9:3:5",
        "RRA:LAST:0:1:4",
        "RRA:HWPREDICT:12:0.1:0.01:4",
        "RRA:MHWPREDICT:12:0.2:0.1:3",
    };
    if (kov_create_r(name.c_str(), 60, 1000000000, sizeof defs / sizeof defs[0], defs) != 0) {
        fprintf(stderr, "cannot create the test file: %s\n", kov_get_error());
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int runs = 0;
    const std::string name = file_name();
    if (runs++ % RECREATE_EVERY == 0) make_file(name);

    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < size; i++) {
        char ch = static_cast<char>(data[i]);
        if (ch == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else if (ch != '\0') {
            cur += ch;
        }
    }
    lines.push_back(cur);
    if (lines.size() < 2 || lines.size() > 64) return 0;

    const char *tmplt = lines[0] == "-" ? nullptr : lines[0].c_str();
    std::vector<const char *> args;
    for (size_t i = 1; i < lines.size(); i++)
        args.push_back(lines[i].c_str());
    kov_update_r(name.c_str(), tmplt, static_cast<int>(args.size()), args.data());
    kov_clear_error();

    /* the file must still pass every header check and report in full */
    kov_info_t *info = kov_info_r(name.c_str());
    if (info == nullptr) __builtin_trap();
    kov_info_free(info);
    return 0;
}
