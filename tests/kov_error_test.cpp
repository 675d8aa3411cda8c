/* Error context, special values and the shared utilities. */
#include "kov.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "test_dir.h"

TEST(ErrorContext, SetClearAndReplace) {
    kov_clear_error();
    EXPECT_EQ(kov_test_error(), 0);
    EXPECT_STREQ(kov_get_error(), "");

    kov_set_error("first %d", 1);
    // There is room for one message only: a second one replaces the first and is not appended to
    // it.
    kov_set_error("second '%s'", "x");
    EXPECT_EQ(kov_test_error(), 1);
    EXPECT_STREQ(kov_get_error(), "second 'x'");

    kov_clear_error();
    EXPECT_EQ(kov_test_error(), 0);
    EXPECT_STREQ(kov_get_error(), "");
}

TEST(ErrorContext, LongMessageIsCutAt4095) {
    std::string longtext(5000, 'a');
    kov_set_error("%s", longtext.c_str());
    // With the terminating zero the longest message takes up 4096 bytes.
    EXPECT_EQ(std::strlen(kov_get_error()), 4095u);
    kov_clear_error();
}

/* A long name loses its middle, never the reason after it, and the cut
 * keeps every UTF-8 sequence whole. */
TEST(ErrorContext, LongQuotedNameIsShortenedInTheMiddle) {
    // Each round adds six bytes, two of its letters being two-byte sequences, until 6000 are
    // reached; with the ending the name has 6008 bytes, well beyond the 4095 a message can hold.
    std::string name = "/start";
    while (name.size() < 6000)
        name += "/\xc3\xa9t\xc3\xa9";
    name += "/end.kov";
    kov_set_error("opening '%s': %s", name.c_str(), "File name too long");
    const std::string message = kov_get_error();
    EXPECT_LE(message.size(), 4095u);
    // Giving up a cut sequence may cost a few bytes, so a message slightly shorter than the limit
    // is accepted.
    EXPECT_GE(message.size(), 4090u);
    EXPECT_EQ(message.rfind("opening '/start/", 0), 0u);
    // These three bytes are the UTF-8 form of the ellipsis, the mark put in place of the missing
    // middle.
    EXPECT_NE(message.find("\xe2\x80\xa6"), std::string::npos);
    const std::string end = "/end.kov': File name too long";
    EXPECT_EQ(message.compare(message.size() - end.size(), end.size(), end), 0) << message;
    /* no byte of a cut sequence is left beside the mark */
    const size_t mark = message.find("\xe2\x80\xa6");
    // 0xc3 is the first byte of the two-byte letter in the name, so it may not stand alone before
    // the mark.
    EXPECT_NE(static_cast<unsigned char>(message[mark - 1]), 0xc3);
    // The mark is three bytes long. A byte whose top two bits are 10 continues a sequence: 0xa9
    // would fail here, while a slash passes.
    EXPECT_NE(static_cast<unsigned char>(message[mark + 3]) & 0xc0, 0x80);
    kov_clear_error();
}

TEST(ErrorContext, EmbeddingNeedsACopy) {
    kov_set_error("inner");
    // The argument points to the stored message itself, which is gone by the time it is formatted,
    // so only the new text is left. The copy below avoids this.
    kov_set_error("outer: %s", kov_get_error());
    EXPECT_STREQ(kov_get_error(), "outer: ");

    kov_set_error("inner");
    std::string copy = kov_get_error();
    kov_set_error("outer: %s", copy.c_str());
    EXPECT_STREQ(kov_get_error(), "outer: inner");
    kov_clear_error();
}

TEST(SpecialValues, NanAndInfinity) {
    double nan = kov_set_to_DNAN();
    EXPECT_NE(nan, nan);
    EXPECT_TRUE(std::isnan(DNAN));
    // No finite double is above DBL_MAX, so only infinity passes.
    EXPECT_GT(kov_set_to_DINF(), DBL_MAX);
    EXPECT_LT(-kov_set_to_DINF(), -DBL_MAX);
}

TEST(StringArrays, AddAndFree) {
    char **arr = nullptr;
    size_t cnt = 0;
    kov_free_ptrs(&arr, &cnt);
    EXPECT_EQ(cnt, 0u);

    ASSERT_EQ(kov_add_strdup(&arr, &cnt, "a"), 1);
    ASSERT_EQ(kov_add_strdup(&arr, &cnt, "b"), 1);
    // kov_add_ptr stores the pointer it is given, and kov_free_ptrs later frees it, so it must
    // come from the heap.
    ASSERT_EQ(kov_add_ptr(&arr, &cnt, strdup("c")), 1);
    ASSERT_EQ(cnt, 3u);
    EXPECT_STREQ(arr[0], "a");
    EXPECT_STREQ(arr[2], "c");
    kov_free_ptrs(&arr, &cnt);
    EXPECT_EQ(cnt, 0u);
    EXPECT_EQ(arr, nullptr);

    /* A null array with a count the caller keeps is left alone. */
    cnt = 7;
    kov_free_ptrs(&arr, &cnt);
    EXPECT_EQ(cnt, 7u);
}

TEST(MkdirP, CreatesParentsAndReportsErrors) {
    kovtest::TempDir dir;
    errno = 0;
    EXPECT_EQ(kov_mkdir_p("", 0755), -1);
    EXPECT_EQ(errno, EINVAL);

    kovtest::write_text(dir.path("file"), "x");
    EXPECT_EQ(kov_mkdir_p(dir.path("file").c_str(), 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);

    EXPECT_EQ(kov_mkdir_p(dir.dir().c_str(), 0755), 0);

    std::string deep = dir.path("a/b/c");
    // With the mask at 0 the directories get exactly the mode asked for; a mask of 077 would turn
    // 0750 into 0700. The mask belongs to the whole process, so it is put back right after the
    // call.
    mode_t old = umask(0);
    EXPECT_EQ(kov_mkdir_p(deep.c_str(), 0750), 0);
    umask(old);
    for (const char *p : {"a", "a/b", "a/b/c"}) {
        struct stat sb;
        ASSERT_EQ(stat(dir.path(p).c_str(), &sb), 0) << p;
        EXPECT_TRUE(S_ISDIR(sb.st_mode));
        EXPECT_EQ(sb.st_mode & 0777, 0750u) << p;
    }

    /* A relative path ends its recursion at ".". */
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.dir());
    EXPECT_EQ(kov_mkdir_p("r/s", 0755), 0);
    std::filesystem::current_path(cwd);
    struct stat sb;
    EXPECT_EQ(stat(dir.path("r/s").c_str(), &sb), 0);
}

TEST(SprintfAlloc, FormatsExactly) {
    char *s = sprintf_alloc("%s-%d", "abc", 42);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc-42");
    kov_freemem(s);
}

TEST(Random, SequenceIsNotReseeded) {
    /* After the first call the sequence is random()'s own: reseeding with a
     * known seed and drawing again must match a fresh draw. */
    kov_random();
    srandom(12345);
    long a = kov_random();
    srandom(12345);
    EXPECT_EQ(a, kov_random());
}

TEST(SpecialValues, UnknownPrintsWithoutASign) {
    char text[32];
    // printf may write a NaN whose sign bit is set as "-nan", so the exact text also checks that
    // the bit is clear.
    std::snprintf(text, sizeof text, "%0.10e", kov_set_to_DNAN());
    EXPECT_STREQ(text, "nan");
}
