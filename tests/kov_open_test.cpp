/* The file access layer: header checks, the cursor, creation, the lock. */
#include "kov.h"
#include "kov_format_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fixture.h"
#include "kov_internal.h"
#include "test_dir.h"

using kovtest::FileSpec;

namespace {

/* Opens path read-only; returns the error text ("" on success). */
std::string open_error(const std::string &path, unsigned flags = KOV_READONLY) {
    // Clearing the message before the open ties the returned text to this call. A failed open must
    // leave stat_head null, and kov_free is called on both paths.
    kov_t kov;
    kov_init(&kov);
    kov_clear_error();
    kov_file_t *f = kov_open(path.c_str(), &kov, flags);
    std::string err = kov_get_error();
    if (f != nullptr) {
        EXPECT_EQ(err, "");
        kov_close(f);
    } else {
        EXPECT_NE(err, "");
        EXPECT_EQ(kov.stat_head, nullptr);
    }
    kov_free(&kov);
    kov_clear_error();
    return err;
}

// Counts the descriptors below 1024, as F_GETFD fails on a closed one. The total includes those
// the test runner holds, so it is useful just for comparing before and after.
int open_fds() {
    int n = 0;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) != -1) n++;
    return n;
}

// Two data sources and three archives, so that a mix-up of the two counts changes the header size:
// it comes to 1472 bytes, a figure other tests rely on.
FileSpec two_by_three() {
    FileSpec spec;
    spec.ds = {{"a"}, {"b"}};
    spec.rra = {{"AVERAGE", 5, 1}, {"MIN", 3, 2}, {"MAX", 4, 3}};
    return spec;
}

} // namespace

TEST(Format, KeywordLookupsGoBothWays) {
    // The loop needs the codes from DST_COUNTER to DST_COMPUTE to be consecutive; a gap would give
    // a null keyword.
    for (int code = DST_COUNTER; code <= DST_COMPUTE; ++code)
        EXPECT_EQ(kov::dst_code(kov::dst_keyword(code)), code) << code;
    for (int code = CF_AVERAGE; code <= CF_MHWPREDICT; ++code)
        EXPECT_EQ(kov::cf_code(kov::cf_keyword(code)), code) << code;
    EXPECT_STREQ(kov::cf_keyword(CF_MINIMUM), "MIN");
    EXPECT_EQ(kov::dst_keyword(DST_COMPUTE + 1), nullptr);
    EXPECT_EQ(kov::cf_keyword(-1), nullptr);
    EXPECT_EQ(kov::cf_code("min"), -1);
    EXPECT_STREQ(kov_get_error(), ""); /* the lookups set no message */

    rra_def_t rra{};
    std::strcpy(rra.cf_name, "FAILURES");
    EXPECT_EQ(kov::archive_cf(rra), CF_FAILURES);
    // Filling the whole field leaves nothing to end the string, so the lookup has to stop at
    // CF_NAM_SIZE instead of reading into the next member.
    std::memset(rra.cf_name, 'A', CF_NAM_SIZE); /* no NUL in the field */
    EXPECT_EQ(kov::archive_cf(rra), -1);
}

/* The fields of one CF never share a slot (a history spans the slots
 * below CDP_PRIMARY), and the info report's ranks are distinct. */
TEST(Format, PerCfFieldsOfOneArchiveNeverShareASlot) {
    for (auto table : {kov::archive_params, kov::archive_state}) {
        for (int cf = CF_AVERAGE; cf <= CF_MHWPREDICT; ++cf) {
            SCOPED_TRACE(cf);
            std::vector<bool> used(10);
            std::vector<int> ranks;
            for (const kov::CfField &f : table) {
                // Two fields may use the same slot as long as no CF has both, so fields that don't
                // apply to this CF are left out.
                if (!f.of(cf, 4)) continue;
                const bool history = f.type == kov::FieldType::history;
                // A history takes slots 0 to 7, while another field takes its own slot and the
                // loop runs once. A plain field in slot 3 would thus clash with a history of the
                // same CF.
                for (int slot = history ? 0 : f.slot; slot <= (history ? 7 : f.slot); ++slot) {
                    EXPECT_FALSE(used[slot]) << f.name << " slot " << slot;
                    used[slot] = true;
                }
                // Fields without a key take no part in the rank comparison.
                if (f.info_key != nullptr) ranks.push_back(f.info_rank);
            }
            // Sorting brings equal ranks together, so adjacent_find reaches the end exactly when
            // they are all distinct.
            std::sort(ranks.begin(), ranks.end());
            EXPECT_EQ(std::adjacent_find(ranks.begin(), ranks.end()), ranks.end());
        }
    }
}

TEST(Format, KeywordsAndHeaderSize) {
    EXPECT_EQ(dst_conv("COMPUTE"), DST_COMPUTE);
    EXPECT_EQ(dst_conv("GAUGE"), DST_GAUGE);
    // Keywords are case-sensitive. Unlike the lookups in the kov namespace, dst_conv and cf_conv
    // also set a message on failure.
    EXPECT_EQ(dst_conv("gauge"), -1);
    EXPECT_STREQ(kov_get_error(), "unknown data acquisition function 'gauge'");
    EXPECT_EQ(cf_conv("MHWPREDICT"), CF_MHWPREDICT);
    EXPECT_EQ(cf_conv("DEVSEASONAL"), CF_DEVSEASONAL);
    EXPECT_EQ(cf_conv("min"), -1);
    EXPECT_STREQ(kov_get_error(), "unknown consolidation function 'min'");
    kov_clear_error();

    kovtest::TempDir dir;
    kovtest::write_file(dir.path("a.kov"), two_by_three());
    kov_t kov;
    kov_init(&kov);
    kov_file_t *f = kov_open(dir.path("a.kov").c_str(), &kov, KOV_READONLY);
    ASSERT_NE(f, nullptr) << kov_get_error();
    // The parts are 128 for the static header, 2 x 120 for data sources, 3 x 120 for archives, 16
    // for the live header, 2 x 112 for pdp records, 6 x 80 for cdp records and 3 x 8 for row
    // pointers, together 1472. The cursor starts right behind them.
    EXPECT_EQ(kov_get_header_size(&kov), 1472);
    EXPECT_EQ(f->header_len, 1472u);
    EXPECT_EQ(f->pos, 1472u);
    EXPECT_EQ(ds_match(&kov, "b"), 1);
    EXPECT_EQ(ds_match(&kov, "c"), -1);
    EXPECT_STREQ(kov_get_error(), "unknown data source name 'c'");
    kov_close(f);
    kov_free(&kov);
    kov_clear_error();
}

TEST(Format, DsMatchAtTheNameLimit) {
    kovtest::TempDir dir;
    FileSpec spec = kovtest::simple_spec();
    spec.ds[0].name = std::string(19, 'n');
    kovtest::write_file(dir.path("a.kov"), spec);
    kov_t kov;
    kov_init(&kov);
    kov_file_t *f = kov_open(dir.path("a.kov").c_str(), &kov, KOV_READONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ds_match(&kov, std::string(19, 'n').c_str()), 0);
    // A comparison that stopped after 19 characters would take this longer name for the stored
    // one.
    EXPECT_EQ(ds_match(&kov, std::string(20, 'n').c_str()), -1);
    kov_close(f);
    kov_free(&kov);
    kov_clear_error();
}

TEST(Open, HeaderChecks) {
    kovtest::TempDir dir;
    const std::string p = dir.path("a.kov");
    std::vector<unsigned char> good = kovtest::build_file(two_by_three());
    const size_t expected = good.size();

    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
        std::string message;
    };
    // Returns a changed copy, so the cases stay independent of each other. The offset plus the
    // length of the patch must lie within the good file, as memcpy does not check it.
    auto patched = [&](size_t off, std::vector<unsigned char> with) {
        auto b = good;
        std::memcpy(b.data() + off, with.data(), with.size());
        return b;
    };
    // Keeps the first len bytes; len must not exceed the size of the good file.
    auto cut = [&](size_t len) {
        return std::vector<unsigned char>(good.begin(), good.begin() + len);
    };
    // Reversing the eight bytes of the double gives what a machine of the opposite byte order
    // would have stored.
    std::vector<unsigned char> swapped_cookie(8);
    double fc = KOV_FLOAT_COOKIE;
    std::memcpy(swapped_cookie.data(), &fc, 8);
    std::reverse(swapped_cookie.begin(), swapped_cookie.end());

    // The cuts follow the layout of the 1472-byte header: ds definitions start at 128, rra
    // definitions at 368, cdp records at 968 and row pointers at 1448. Cutting at 1000 therefore
    // ends inside the cdp records and at 1460 inside the row pointers. If a record size changes,
    // these offsets have to move with it.
    const Case cases[] = {
        {"empty", {}, "reached EOF while loading header kov->stat_head"},
        {"shorter than the static header", cut(100),
         "reached EOF while loading header kov->stat_head"},
        {"wrong cookie", patched(0, {'X', 'O', 'V', 0}), "'" + p + "' is not an KOV file"},
        {"float cookie in the other byte order", patched(16, swapped_cookie),
         "This KOV was created on another architecture"},
        {"version 0005", patched(4, {'0', '0', '0', '5', 0}), "can't handle KOV file version 0005"},
        {"no data sources", patched(24, std::vector<unsigned char>(8, 0)),
         "'" + p + "' is damaged: it has no data sources"},
        {"no archives", patched(32, std::vector<unsigned char>(8, 0)),
         "'" + p + "' is damaged: it has no archives"},
        {"cut in the ds definitions", cut(200), "reached EOF while loading header kov->ds_def"},
        {"cut in the rra definitions", cut(128 + 240 + 100),
         "reached EOF while loading header kov->rra_def"},
        {"cut in the cdp records", cut(1000), "reached EOF while loading header kov->cdp_prep"},
        {"cut in the row pointers", cut(1460), "reached EOF while loading header kov->rra_ptr"},
        {"one byte short", cut(expected - 1),
         "'" + p + "' is too small (should be " + std::to_string(expected) + " bytes)"},
        {"exact length", good, ""},
        {"longer than needed",
         [&] {
             auto b = good;
             b.resize(b.size() + 100, 7);
             return b;
         }(),
         ""},
    };
    // Taken before the loop, so each case, failed or successful, is compared with the same count
    // and a leak shows at the case that caused it.
    const int fds = open_fds();
    for (const Case &c : cases) {
        kovtest::write_bytes(p, c.bytes);
        EXPECT_EQ(open_error(p), c.message) << c.what;
        EXPECT_EQ(open_fds(), fds) << c.what << ": descriptor left open";
    }
    EXPECT_EQ(open_error(dir.path("missing.kov")),
              "opening '" + dir.path("missing.kov") + "': No such file or directory");
}

TEST(Open, HugeCountsFailWithoutOverflow) {
    kovtest::TempDir dir;
    auto bytes = kovtest::build_file(kovtest::simple_spec());
    // Times the 120-byte record this wraps to 2^64 - 40, and adding the 128-byte static header
    // gives 88, which lies inside the file. A bounds check done with plain unsigned arithmetic
    // would let the count through.
    unsigned long huge = ~0UL / 3;
    std::memcpy(bytes.data() + offsetof(stat_head_t, ds_count), &huge, 8);
    kovtest::write_bytes(dir.path("a.kov"), bytes);
    EXPECT_EQ(open_error(dir.path("a.kov")), "reached EOF while loading header kov->ds_def");

    bytes = kovtest::build_file(kovtest::simple_spec());
    /* rows so large that rows x N x 8 overflows */
    size_t rows_off = sizeof(stat_head_t) + sizeof(ds_def_t) + offsetof(rra_def_t, rows);
    // This is 2^62 - 1. Times 8 it wraps to 2^64 - 8, and adding the header gives a total smaller
    // than the header itself, so an unguarded size check would accept the file.
    huge = ~0UL / 4;
    std::memcpy(bytes.data() + rows_off, &huge, 8);
    kovtest::write_bytes(dir.path("a.kov"), bytes);
    EXPECT_NE(open_error(dir.path("a.kov")).find("is too small"), std::string::npos);
}

TEST(Open, LegacyVersionsBuildALiveHeader) {
    kovtest::TempDir dir;
    for (const char *version : {"0001", "0002"}) {
        FileSpec spec = kovtest::simple_spec();
        spec.version = version;
        spec.last_update = 1234567890;
        kovtest::write_file(dir.path("old.kov"), spec);
        kov_t kov;
        kov_init(&kov);
        kov_file_t *f = kov_open(dir.path("old.kov").c_str(), &kov, KOV_READWRITE);
        ASSERT_NE(f, nullptr) << kov_get_error();
        ASSERT_NE(kov.legacy_last_up, nullptr);
        EXPECT_EQ(*kov.legacy_last_up, 1234567890);
        EXPECT_EQ(kov.live_head->last_update, 1234567890);
        // The old format stores whole seconds, so the microseconds have to come out as zero.
        EXPECT_EQ(kov.live_head->last_update_usec, 0);
        /* The copy lives outside the mapping. */
        EXPECT_NE(static_cast<void *>(kov.live_head), static_cast<void *>(kov.legacy_last_up));
        // In order: static header, one data source, one archive, the old time, pdp record, cdp
        // record, row pointer. The time takes 8 bytes where the newer live header takes 16.
        EXPECT_EQ(kov_get_header_size(&kov), 128 + 120 + 120 + 8 + 112 + 80 + 8);
        kov_close(f);
        kov_free(&kov);
        EXPECT_EQ(kov.live_head, nullptr);
    }
    for (const char *version : {"0003", "0004"}) {
        FileSpec spec = kovtest::simple_spec();
        spec.version = version;
        kovtest::write_file(dir.path("new.kov"), spec);
        EXPECT_EQ(open_error(dir.path("new.kov")), "") << version;
    }
}

TEST(Cursor, ReadWriteSeekBounds) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.path("a.kov"), kovtest::simple_spec());
    kov_t kov;
    kov_init(&kov);
    kov_file_t *f = kov_open(dir.path("a.kov").c_str(), &kov, KOV_READWRITE);
    ASSERT_NE(f, nullptr);
    const unsigned long len = f->file_len;
    char buf[16];

    // Eight bytes remain, so a request for 16 is cut short to 8, and the next read reports the end
    // with 0.
    kov_seek(f, -8, SEEK_END);
    EXPECT_EQ(kov_tell(f), static_cast<off_t>(len - 8));
    EXPECT_EQ(kov_read(f, buf, 16), 8);
    EXPECT_EQ(kov_read(f, buf, 16), 0);
    EXPECT_EQ(kov_read(f, nullptr, 0), 0);
    kov_seek(f, 0, SEEK_SET);
    // A null buffer is an error when bytes are asked for, though the call above with a count of
    // zero is accepted.
    EXPECT_EQ(kov_read(f, nullptr, 4), -1);
    // Seeking past the end is allowed; a read from there returns 0 like one at the end.
    kov_seek(f, 100, SEEK_END);
    EXPECT_EQ(kov_read(f, buf, 4), 0);

    kov_seek(f, 10, SEEK_SET);
    // 7 is not a valid origin, so the call must leave the cursor at 10. The relative seek that
    // follows then starts from there and reaches 15.
    kov_seek(f, 5, 7);
    EXPECT_EQ(kov_tell(f), 10);
    kov_seek(f, 5, SEEK_CUR);
    EXPECT_EQ(kov_tell(f), 15);

    const double v = 42.5;
    kov_seek(f, -8, SEEK_END);
    EXPECT_EQ(kov_write(f, &v, 8), 8);
    // Eight bytes from here would end one byte past the file. The write is refused as a whole and
    // the cursor does not move, where a read in the same place would be shortened.
    kov_seek(f, -7, SEEK_END);
    kov_clear_error();
    EXPECT_EQ(kov_write(f, &v, 8), -1);
    EXPECT_STREQ(kov_get_error(), "attempting to write beyond end of file");
    EXPECT_EQ(kov_tell(f), static_cast<off_t>(len - 7));
    EXPECT_EQ(kov_write(f, nullptr, 0), 0);
    kov_clear_error();
    EXPECT_EQ(kov_close(f), 0);
    kov_free(&kov);

    /* The write reached the file; the failed one changed nothing. */
    std::string bytes = kovtest::read_file(dir.path("a.kov"));
    // Had the refused write stored its first seven bytes, these last eight would no longer read as
    // 42.5.
    double last;
    std::memcpy(&last, bytes.data() + len - 8, 8);
    EXPECT_EQ(last, 42.5);
}

TEST(Open, CreationFillsWithOnes) {
    kovtest::TempDir dir;
    /* Build the definitions in memory, as create does. */
    auto bytes = kovtest::build_file(two_by_three());
    kov_t def;
    kov_init(&def);
    // The three pointers lead into the vector, so bytes must outlive def and def is not given to
    // kov_free. The offsets are the 128-byte static header and two 120-byte ds definitions behind
    // it.
    def.stat_head = reinterpret_cast<stat_head_t *>(bytes.data());
    def.ds_def = reinterpret_cast<ds_def_t *>(bytes.data() + 128);
    def.rra_def = reinterpret_cast<rra_def_t *>(bytes.data() + 128 + 240);
    kov_file_t *f = kov_open(dir.path("new.kov").c_str(), &def, KOV_READWRITE | KOV_CREAT);
    ASSERT_NE(f, nullptr) << kov_get_error();
    EXPECT_EQ(f->file_len, bytes.size());
    // Creation reserves the full size worked out from the definitions but writes no header; the
    // cursor stands at 0, where the caller begins to write it.
    EXPECT_EQ(f->header_len, 0u);
    EXPECT_EQ(f->pos, 0u);
    kov_close(f);
    std::string content = kovtest::read_file(dir.path("new.kov"));
    ASSERT_EQ(content.size(), bytes.size());
    // Eight bytes of 0xFF read as a NaN double, the form of an unknown value. The last byte is the
    // exception and is checked separately.
    for (size_t i = 0; i + 1 < content.size(); i++)
        ASSERT_EQ(static_cast<unsigned char>(content[i]), 0xFF) << "byte " << i;
    EXPECT_EQ(content.back(), '\0');

    /* KOV_EXCL refuses an existing file. */
    kov_clear_error();
    EXPECT_EQ(kov_open(dir.path("new.kov").c_str(), &def, KOV_READWRITE | KOV_CREAT | KOV_EXCL),
              nullptr);
    EXPECT_EQ(std::string(kov_get_error()), "opening '" + dir.path("new.kov") + "': File exists");
    kov_clear_error();
}

TEST(Lock, SecondProcessFailsAtOnce) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.path("a.kov"), kovtest::simple_spec());
    kov_t kov;
    kov_init(&kov);
    kov_file_t *f = kov_open(dir.path("a.kov").c_str(), &kov, KOV_READWRITE);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(kov_lock(f), 0);

    // The child opens the file again because an inherited descriptor shares the parent's open file
    // description, and the lock with it, so it would not compete.
    pid_t pid = fork();
    if (pid == 0) {
        kov_t k2;
        kov_init(&k2);
        kov_file_t *f2 = kov_open(dir.path("a.kov").c_str(), &k2, KOV_READWRITE);
        // The child leaves with _exit so that it runs none of the parent's cleanup, such as
        // removing the directory. 0 means the lock was refused, 1 that it was granted, and 2 that
        // the open failed, which it should not, since opening takes no lock.
        _exit(f2 == nullptr ? 2 : kov_lock(f2) == -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    kov_close(f);
    kov_free(&kov);
}

TEST(Dontneed, NullFileAndRealFile) {
    kovtest::TempDir dir;
    FileSpec spec = two_by_three();
    // 5000 rows of two doubles make 80000 bytes, so this archive covers many memory pages and has
    // whole ones away from the current row.
    spec.rra[0].rows = 5000;
    spec.rra[0].cur_row = 4000;
    kovtest::write_file(dir.path("a.kov"), spec);
    kov_t kov;
    kov_init(&kov);
    kov_file_t *f = kov_open(dir.path("a.kov").c_str(), &kov, KOV_READONLY);
    ASSERT_NE(f, nullptr);
    kov_dontneed(f, &kov); /* a hint: nothing visible, but it must not fault */
    double v;
    // Reading the first value after the hint shows that the data can still be reached and is
    // unchanged.
    kov_seek(f, static_cast<off_t>(f->header_len), SEEK_SET);
    EXPECT_EQ(kov_read(f, &v, 8), 8);
    EXPECT_TRUE(std::isnan(v));
    kov_close(f);
    kov_free(&kov);

    testing::internal::CaptureStderr();
    kov_dontneed(nullptr, &kov);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kov_dontneed: Argument 'kov_file' is NULL.\n");
}

TEST(InitialRow, BelowRowCount) {
    rra_def_t rra;
    std::memset(&rra, 0, sizeof rra);
    rra.rows = 7;
    // The result serves as a row index, so 7 itself would already be out of range. The draw is
    // repeated because the chosen row may differ between calls.
    for (int i = 0; i < 100; i++)
        EXPECT_LT(kov_select_initial_row(nullptr, 0, &rra), 7u);
}

TEST(Open, CreationOnAFullFileSystemFailsWithAMessage) {
    /* A file size limit stands in for a full file system. */
    kovtest::TempDir dir;
    auto bytes = kovtest::build_file(two_by_three());
    kov_t def;
    kov_init(&def);
    def.stat_head = reinterpret_cast<stat_head_t *>(bytes.data());
    def.ds_def = reinterpret_cast<ds_def_t *>(bytes.data() + 128);
    def.rra_def = reinterpret_cast<rra_def_t *>(bytes.data() + 128 + 240);
    pid_t pid = fork();
    // The limit is set in a child because it applies to the whole process and a lowered hard limit
    // cannot normally be raised again. 1024 bytes is less than the 1472-byte header alone, so the
    // space cannot be reserved.
    if (pid == 0) {
        struct rlimit lim = {1024, 1024};
        setrlimit(RLIMIT_FSIZE, &lim);
        // By default this signal ends the process; when it is ignored, the write fails with an
        // error that kov_open can report.
        signal(SIGXFSZ, SIG_IGN);
        kov_file_t *f = kov_open(dir.path("big.kov").c_str(), &def, KOV_READWRITE | KOV_CREAT);
        // Comparing find with 0 demands that the message begins with "allocating", not merely that
        // it contains the word.
        _exit(f == nullptr && std::string(kov_get_error()).find("allocating") == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Classic record locks belong to the process and would let the second descriptor succeed here. The
// lock has to belong to the open file, so that threads with their own handles exclude each other.
TEST(Lock, SecondThreadOfTheSameProcessFailsToo) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.path("a.kov"), kovtest::simple_spec());
    kov_t k1, k2;
    kov_init(&k1);
    kov_init(&k2);
    kov_file_t *f1 = kov_open(dir.path("a.kov").c_str(), &k1, KOV_READWRITE);
    kov_file_t *f2 = kov_open(dir.path("a.kov").c_str(), &k2, KOV_READWRITE);
    ASSERT_NE(f1, nullptr);
    ASSERT_NE(f2, nullptr);
    ASSERT_EQ(kov_lock(f1), 0);
    int second = 0;
    // Joining at once makes the result visible before it is checked and keeps the two lock
    // attempts in a fixed order.
    std::thread([&] { second = kov_lock(f2); }).join();
    EXPECT_EQ(second, -1);
    kov_close(f1);
    /* The lock goes with its descriptor. */
    EXPECT_EQ(kov_lock(f2), 0);
    kov_close(f2);
    kov_free(&k1);
    kov_free(&k2);
}

/* The owner of an open database: a borrowed descriptor stays open and
 * loses the lock at close, an owned one is closed, and a second writer is
 * refused at once with its descriptor closed. */
TEST(Database, CloseReleasesTheLockAndTheDescriptorsItOwns) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, kovtest::simple_spec());
    const unsigned flags = KOV_READWRITE | kov::OPEN_PREAD;
    const int borrowed = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // This descriptor stays outside the Database objects and is used to probe whether the lock is
    // free.
    const int other = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(borrowed, 0);
    ASSERT_GE(other, 0);
    int sys_errno = -1;
    {
        kov::Database db(borrowed, false);
        ASSERT_TRUE(db.open_locked(path.c_str(), flags, &sys_errno)) << kov_get_error();
        EXPECT_TRUE(kov::holds_lock(db.file()));
        EXPECT_EQ(db->stat_head->ds_count, 1u);

        // A separate open is needed for a real rival, as a duplicate of the first descriptor would
        // share its lock.
        const int second = open(path.c_str(), O_RDWR | O_CLOEXEC);
        kov::Database refused(second, true);
        kov_clear_error();
        EXPECT_FALSE(refused.open_locked(path.c_str(), flags, &sys_errno));
        EXPECT_STREQ(kov_get_error(), "could not lock KOV");
        // The two codes are equal on Linux, but POSIX lets them differ.
        EXPECT_TRUE(sys_errno == EAGAIN || sys_errno == EWOULDBLOCK) << sys_errno;
        kov_clear_error();
        EXPECT_EQ(refused.close(), 0);
        // This holds as long as nothing is opened between the close and the check, since the
        // number could be given out again.
        EXPECT_EQ(fcntl(second, F_GETFD), -1);

        EXPECT_EQ(db.close(), 0) << kov_get_error();
        EXPECT_EQ(db.file(), nullptr);
        EXPECT_EQ(db->stat_head, nullptr);
    }
    EXPECT_NE(fcntl(borrowed, F_GETFD), -1);
    EXPECT_EQ(kov::lock_fd(other), 0);
    // The probe must give the lock back, or the next open_locked would be refused.
    EXPECT_EQ(kov::unlock_fd(other), 0);
    {
        // The same descriptor is now handed over as owned, so leaving the block has to close it as
        // well as free the lock.
        kov::Database db(borrowed, true);
        ASSERT_TRUE(db.open_locked(path.c_str(), flags, &sys_errno)) << kov_get_error();
    } /* the destructor closes what close() was not called for */
    EXPECT_EQ(fcntl(borrowed, F_GETFD), -1);
    EXPECT_EQ(kov::lock_fd(other), 0);
    close(other);
}

/* Rows kept back for the close that cannot be written (here: beyond the
 * file size limit) fail the close with the reason, unless an earlier
 * message stands; either way nothing is left open. */
TEST(Database, WritesThatCannotBeMadeFailTheClose) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, kovtest::simple_spec());
    const std::string before = kovtest::read_file(path);
    // Each round runs in its own child, because the file size limit would otherwise stay in force
    // for the tests that follow.
    for (const bool earlier : {false, true}) {
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            // With 64 bytes allowed, even the static header is larger, so a write to the last
            // value must fail, while opening and reading are not affected by the limit.
            struct rlimit lim = {64, 64};
            setrlimit(RLIMIT_FSIZE, &lim);
            int sys_errno = 0;
            kov::Database db(open(path.c_str(), O_RDWR | O_CLOEXEC), true);
            if (!db.open_locked(path.c_str(), KOV_READWRITE | kov::OPEN_PREAD, &sys_errno))
                _exit(10);
            const double v = 42;
            kov_seek(db.file(), -8, SEEK_END);
            // The write reports all eight bytes although nothing can reach the file, because it is
            // held back; the failure first shows in close.
            if (kov_write(db.file(), &v, sizeof v) != 8) _exit(11);
            if (earlier) kov_set_error("earlier");
            if (db.close() != -1) _exit(12);
            const std::string want = earlier ? "earlier" : "writing kov: File too large";
            // Each exit code names the step that went wrong: 10 the open, 11 the write, 12 a close
            // that succeeded, 13 the wrong message.
            _exit(kov_get_error() == want ? 0 : 13);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "earlier message: " << earlier;
    }
    // Compared after both rounds, so neither failed close may have altered the file or its length.
    EXPECT_EQ(kovtest::read_file(path), before);
}

#ifndef NDEBUG
/* Where assertions are kept (the sanitizer build), a writer through
 * pread/pwrite that does not hold the update lock is stopped at its first
 * write. */
TEST(DatabaseDeathTest, AWriteWithoutTheLockIsStopped) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    kovtest::write_file(path, kovtest::simple_spec());
    kov::UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    kov_t kov;
    kov_init(&kov);
    // Opening through open_fd takes no lock, unlike Database::open_locked, which sets up the state
    // this test needs.
    kov_file_t *file =
        kov::open_fd(fd.get(), path.c_str(), &kov, KOV_READWRITE | kov::OPEN_PREAD, nullptr);
    ASSERT_NE(file, nullptr) << kov_get_error();
    const double v = 42;
    kov_seek(file, -8, SEEK_END);
    // The statement runs in a child process, so the parent's handle has nothing pending and can be
    // closed normally. The text is matched against what the child prints to stderr, so the failing
    // assertion has to mention "locked".
    EXPECT_DEATH(kov_write(file, &v, sizeof v), "locked");
    kov_close(file);
    kov_free(&kov);
}
#endif
