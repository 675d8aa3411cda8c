/* test_dir.cpp: temporary directories and small file helpers for tests. */
#include "test_dir.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kovtest {

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the XXXXXX in place, so it needs this
    // writable string, which afterwards holds the real name.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kovtest.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
}

TempDir::~TempDir() {
    // With an error_code remove_all reports failure there instead of throwing a filesystem error
    // out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Returns bare names in readdir's order, unsorted; a directory that cannot be opened gives an
// empty list, the same as one without matches.
std::vector<std::string> temporaries(const std::string &dir) {
    std::vector<std::string> found;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return found;
    while (dirent *e = readdir(d))
        if (std::strncmp(e->d_name, ".kovtmp.", 8) == 0) found.push_back(e->d_name);
    closedir(d);
    return found;
}

} // namespace kovtest
