/*
 * path_parts.h: a path name split into its components at every "/", for
 * the daemon's checks of the file names that clients and peers send.  The
 * split is shared; what a "." or ".." component means stays with each
 * caller (resolved, skipped or refused).
 */
#ifndef KOVD_PATH_PARTS_H
#define KOVD_PATH_PARTS_H

#include <string>
#include <vector>

namespace kovd {

/* Every component, empty ones included: "/a//b/" gives "", "a", "", "b",
 * "" and "" gives one empty component. */
inline std::vector<std::string> path_parts(const std::string &path) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            parts.push_back(path.substr(start));
            return parts;
        }
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

/* Whether every component is a plain name: not empty (so the path is not
 * empty, not absolute and has no doubled or trailing "/"), not "." and not
 * "..".  Such a path stays below the directory it is taken from. */
inline bool plain_relative_path(const std::string &path) {
    for (const std::string &part : path_parts(path))
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

} // namespace kovd

#endif
