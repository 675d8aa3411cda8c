/*
 * path_parts_test.cpp: the split of a path name into components and the
 * rule for names that must stay below a directory.
 */
#include "path_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Parts = std::vector<std::string>;

TEST(PathParts, EveryComponentEmptyOnesIncluded) {
    EXPECT_EQ(kovd::path_parts(""), Parts({""}));
    EXPECT_EQ(kovd::path_parts("a"), Parts({"a"}));
    EXPECT_EQ(kovd::path_parts("/a//b/"), Parts({"", "a", "", "b", ""}));
    EXPECT_EQ(kovd::path_parts("x/../y"), Parts({"x", "..", "y"}));
}

TEST(PathParts, PlainRelativePathsStayBelowTheirDirectory) {
    struct Case {
        const char *path;
        bool plain;
    } cases[] = {
        {"a.kov", true},   {"d/e/a.kov", true}, {"..a/b..", true}, {"", false},
        {"/a.kov", false}, {"d/", false},       {"d//a", false},   {"./a", false},
        {"d/../a", false}, {"..", false},       {"d/.", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kovd::plain_relative_path(c.path), c.plain) << c.path;
}

} // namespace
