/*
 * kov_dbwrite_test.cpp: the writer of new files on its own: how it
 * publishes (exclusively, or not at all when the last check refuses), the
 * rows it takes from its source, and the short live header of the oldest
 * version.  What create, restore and resize make of it is tested with them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kov.h"
#include "kov_dbwrite.h"
#include "opened.h"
#include "test_dir.h"

namespace {

using kovtest::Opened;

int create_r(const std::string &file, unsigned long step, time_t start,
             std::vector<const char *> defs) {
    return kov_create_r(file.c_str(), step, start, static_cast<int>(defs.size()), defs.data());
}

/* kov_write_new on its own: the exclusive mode and the last check before
 * publishing. */
TEST(WriteNew, ExclusivePublishingAndAbandonedFiles) {
    kovtest::TempDir dir;
    const std::string source = dir.path("src.kov");
    ASSERT_EQ(create_r(source, 300, 1104538250, {"DS:x:GAUGE:600:U:U", "RRA:LAST:0:1:4"}), 0);
    Opened db(source);
    ASSERT_NE(db.file, nullptr);

    /* The target appears after the caller's own check. */
    const std::string target = dir.path("t.kov");
    kovtest::write_text(target, "first");
    kov::NewFileOptions exclusive;
    exclusive.mode = kov::PublishMode::exclusive;
    EXPECT_EQ(kov_write_new(target.c_str(), &db.kov, exclusive), -1);
    EXPECT_EQ(kov_get_error(), "'" + target + "' already exists");
    EXPECT_EQ(kovtest::read_file(target), "first");

    kov::NewFileOptions refused;
    refused.before_publish = [] {
        kov_set_error("changed meanwhile");
        return -1;
    };
    EXPECT_EQ(kov_write_new(target.c_str(), &db.kov, refused), -1);
    EXPECT_STREQ(kov_get_error(), "changed meanwhile");
    EXPECT_EQ(kovtest::read_file(target), "first");

    /* Rows come from the source in physical order; cur_row is kept. */
    const std::string copy = dir.path("copy.kov");
    kov::NewFileOptions rows;
    rows.mode = kov::PublishMode::exclusive;
    rows.rows = [](unsigned long, unsigned long row, kov_value_t *values) {
        values[0] = static_cast<double>(row) + 0.5;
        return 0;
    };
    kov_clear_error();
    ASSERT_EQ(kov_write_new(copy.c_str(), &db.kov, rows), 0) << kov_get_error();
    Opened out(copy);
    ASSERT_NE(out.file, nullptr);
    EXPECT_EQ(out.kov.rra_ptr[0].cur_row, db.kov.rra_ptr[0].cur_row);
    const std::string bytes = kovtest::read_file(copy);
    for (int r = 0; r < 4; ++r) {
        double v;
        std::memcpy(&v, bytes.data() + out.file->header_len + 8 * r, 8);
        EXPECT_EQ(v, r + 0.5);
    }
    EXPECT_TRUE(kovtest::temporaries(dir.dir()).empty());
}

TEST(WriteNew, LegacyVersionHasTheShortLiveHeader) {
    kovtest::TempDir dir;
    const std::string source = dir.path("src.kov");
    ASSERT_EQ(create_r(source, 300, 1104538250, {"DS:x:GAUGE:600:U:U", "RRA:LAST:0:1:4"}), 0);
    Opened db(source);
    ASSERT_NE(db.file, nullptr);
    stat_head_t head = *db.kov.stat_head;
    std::memcpy(head.version, KOV_VERSION1, sizeof KOV_VERSION1);
    kov_t legacy = db.kov;
    legacy.stat_head = &head;
    const std::string target = dir.path("v1.kov");
    ASSERT_EQ(kov_write_new(target.c_str(), &legacy, {}), 0) << kov_get_error();
    EXPECT_EQ(kovtest::read_file(target).size(), kovtest::read_file(source).size() - 8);
    EXPECT_EQ(kov_last_r(target.c_str()), 1104538250);
}

} // namespace
