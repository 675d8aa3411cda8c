/*
 * restore_fuzz.cpp: restores arbitrary documents.
 *
 * The input is written to a temporary XML file and restored over a
 * database name with --force-overwrite.  Refusals must carry a message and
 * leave no file behind.  A document that restores must give a file that
 * passes the header checks and reports, and whose dump restores to exactly
 * the same bytes: restore and dump are inverses on every file restore can
 * write.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <dirent.h>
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

struct Paths {
    std::string dir, xml, db, dump, again;
};

const Paths &paths() {
    static Paths p;
    if (p.dir.empty()) {
        char dir[] = "/tmp/kov_restore_fuzz.XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        scratch_dir = dir;
        atexit(remove_scratch);
        p.dir = dir;
        p.xml = p.dir + "/in.xml";
        p.db = p.dir + "/out.kov";
        p.dump = p.dir + "/dump.xml";
        p.again = p.dir + "/again.kov";
    }
    return p;
}

std::vector<char> slurp(const std::string &path) {
    std::vector<char> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

int restore(const std::string &xml, const std::string &db) {
    const char *argv[] = {"restore", "-f", xml.c_str(), db.c_str(), nullptr};
    return kov_restore(4, const_cast<char **>(argv));
}

/* Only the input document may be left in the directory: no database from a
 * failed restore and no temporary file of the writer. */
void only_input_left(const Paths &p) {
    DIR *d = opendir(p.dir.c_str());
    if (d == nullptr) abort();
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != "in.xml") __builtin_trap();
    }
    closedir(d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Paths &p = paths();
    FILE *out = fopen(p.xml.c_str(), "wb");
    if (out == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, out) != size) abort();
    fclose(out);

    if (restore(p.xml, p.db) != 0) {
        if (!kov_test_error()) __builtin_trap();
        kov_clear_error();
        only_input_left(p);
        return 0;
    }
    kov_info_t *info = kov_info_r(p.db.c_str());
    if (info == nullptr) __builtin_trap();
    kov_info_free(info);

    if (kov_dump_r(p.db.c_str(), p.dump.c_str()) != 0) __builtin_trap();
    if (restore(p.dump, p.again) != 0) __builtin_trap();
    if (slurp(p.db) != slurp(p.again)) __builtin_trap();
    unlink(p.db.c_str());
    unlink(p.dump.c_str());
    unlink(p.again.c_str());
    return 0;
}
