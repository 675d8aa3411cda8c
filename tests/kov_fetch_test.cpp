/*
 * kov_fetch_test.cpp: the fetch operation: which archive serves a range,
 * how the range is widened to whole rows and the rows lined up with their
 * times (also across the wrap of the ring), and every message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "argv.h"
#include "fixture.h"
#include "kov.h"
#include "kov_fetch.h"
#include "test_dir.h"

namespace {

using kovtest::DsSpec;
using kovtest::FileSpec;
using kovtest::RraSpec;
using kovtest::TempDir;

struct Fetched {
    int rc = -1;
    time_t start = 0, end = 0;
    unsigned long step = 0, ds_cnt = 0;
    std::vector<std::string> names;
    std::vector<double> data;
    std::string error;
};

Fetched fetch(std::vector<std::string> words) {
    kovtest::Argv args("fetch", std::move(words));
    Fetched f;
    char **names = nullptr;
    double *data = nullptr;
    f.rc = kov_fetch(args.argc(), args.argv(), &f.start, &f.end, &f.step, &f.ds_cnt, &names, &data);
    f.error = kov_get_error();
    if (f.rc == 0) {
        for (unsigned long d = 0; d < f.ds_cnt; ++d) {
            f.names.push_back(names[d]);
            kov_freemem(names[d]);
        }
        kov_freemem(names);
        f.data.assign(data, data + (f.end - f.start) / static_cast<time_t>(f.step) * f.ds_cnt);
        kov_freemem(data);
    }
    return f;
}

/* Times are given from a base B (a multiple of 300 that the time language
 * reads as seconds). */
constexpr time_t B = 999900000;
std::string at(time_t t) {
    return std::to_string(B + t);
}

/* Step 300, an AVERAGE archive of 5 rows with cur_row 1, last update
 * B + 300017: T = B + 300000, O = B + 298800.  Physical row r holds 10 r and
 * 10 r + 1. */
FileSpec five_row_spec() {
    FileSpec spec;
    spec.step = 300;
    spec.last_update = B + 300017;
    spec.ds = {DsSpec{"a"}, DsSpec{"b"}};
    spec.rra = {RraSpec{"MAX", 3, 1, 0.5, {}, 0}, RraSpec{"AVERAGE", 5, 1, 0.5, {}, 1}};
    spec.values.assign(3 * 2, 7.0);
    for (int r = 0; r < 5; ++r) {
        spec.values.push_back(10 * r);
        spec.values.push_back(10 * r + 1);
    }
    return spec;
}

TEST(Fetch, RowsLineUpWithTheirTimesAcrossTheWrap) {
    TempDir dir;
    kovtest::write_file(dir.path("a.kov"), five_row_spec());
    Fetched f = fetch({dir.path("a.kov"), "AVERAGE", "-s", at(298650), "-e", at(300250)});
    ASSERT_EQ(f.rc, 0) << f.error;
    EXPECT_TRUE(f.error.empty());
    EXPECT_EQ(f.start, B + 298500);
    EXPECT_EQ(f.end, B + 300300);
    EXPECT_EQ(f.step, 300u);
    EXPECT_EQ(f.names, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(f.data.size(), 12u);
    /* Rows of 298800 .. 300000 are the oldest to the newest: physical rows
     * 2, 3, 4, 0, 1; the row of 300300 lies after the last update. */
    const double expect_a[] = {20, 30, 40, 0, 10};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(f.data[2 * i], expect_a[i]) << i;
        EXPECT_EQ(f.data[2 * i + 1], expect_a[i] + 1) << i;
    }
    EXPECT_TRUE(std::isnan(f.data[10]) && std::isnan(f.data[11]));

    /* A range reaching before the oldest row starts with unknown rows; an
     * aligned end stays as it is. */
    f = fetch({dir.path("a.kov"), "AVERAGE", "--start=" + at(297900), "--end", at(299100)});
    ASSERT_EQ(f.rc, 0) << f.error;
    EXPECT_EQ(f.start, B + 297900);
    EXPECT_EQ(f.end, B + 299100);
    ASSERT_EQ(f.data.size(), 8u);
    EXPECT_TRUE(std::isnan(f.data[0]) && std::isnan(f.data[2]));
    EXPECT_EQ(f.data[4], 20);
    EXPECT_EQ(f.data[6], 30);
}

TEST(Fetch, ChoosesTheArchiveByReachAndResolution) {
    TempDir dir;
    FileSpec spec;
    spec.step = 300;
    spec.last_update = time(nullptr);
    spec.ds = {DsSpec{"x"}};
    /* 5 minutes for a day; 1 hour for a week; a MIN archive that must never
     * be taken for AVERAGE.  Each archive's rows hold its index. */
    spec.rra = {RraSpec{"MIN", 5000, 1}, RraSpec{"AVERAGE", 288, 1}, RraSpec{"AVERAGE", 168, 12}};
    spec.values.assign(5000, 0.0);
    spec.values.insert(spec.values.end(), 288, 1.0);
    spec.values.insert(spec.values.end(), 168, 2.0);
    kovtest::write_file(dir.path("a.kov"), spec);
    const struct {
        std::vector<std::string> options;
        unsigned long step;
    } cases[] = {
        {{"-s", "-1d"}, 300},
        {{"-r", "3600", "-s", "-1d"}, 3600},
        {{"-s", "-3d"}, 3600},
        {{"-r", "300", "-s", "-3d"}, 3600},  /* only the hourly one reaches back */
        {{"-r", "1", "-s", "-10d"}, 3600},   /* none does: the one reaching furthest */
        {{"-r", "2000", "-s", "-2h"}, 3600}, /* |3600-2000| < |300-2000| */
        {{"-r", "1950", "-s", "-2h"}, 300},  /* 1650 equals 1650: the smaller interval */
    };
    for (const auto &c : cases) {
        std::vector<std::string> words = {dir.path("a.kov"), "AVERAGE"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        Fetched f = fetch(words);
        ASSERT_EQ(f.rc, 0) << f.error;
        EXPECT_EQ(f.step, c.step) << c.options[1];
        double known = NAN;
        for (double v : f.data)
            if (!std::isnan(v)) known = v;
        EXPECT_EQ(known, c.step == 300 ? 1.0 : 2.0);
    }
}

TEST(Fetch, ChooseArchiveTiesGoToTheLowerIndex) {
    FileSpec spec;
    spec.step = 60;
    spec.last_update = 600000;
    spec.ds = {DsSpec{"x"}};
    spec.rra = {RraSpec{"LAST", 10, 1}, RraSpec{"LAST", 10, 1}, RraSpec{"LAST", 20, 1}};
    std::vector<unsigned char> bytes = kovtest::build_file(spec);
    kov_t kov;
    kov_init(&kov);
    TempDir dir;
    kovtest::write_bytes(dir.path("a.kov"), bytes);
    kov_file_t *file = kov_open(dir.path("a.kov").c_str(), &kov, KOV_READONLY);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(kov::choose_archive(&kov, CF_LAST, 600000 - 300, 60), 0); /* all cover */
    EXPECT_EQ(kov::choose_archive(&kov, CF_LAST, 600000 - 900, 60), 2); /* only 2 covers */
    EXPECT_EQ(kov::choose_archive(&kov, CF_LAST, 0, 60), 2);            /* 2 reaches furthest */
    EXPECT_EQ(kov::choose_archive(&kov, CF_AVERAGE, 0, 60), -1);
    kov::FetchedRows rows;
    EXPECT_EQ(kov_fetch_r(file, &kov, "a.kov", CF_MAXIMUM, 1, 0, 60, &rows), KOV_FETCH_NO_ARCHIVE);
    EXPECT_FALSE(kov_test_error());
    kov_close(file);
    kov_free(&kov);
}

TEST(Fetch, Messages) {
    TempDir dir;
    kovtest::write_file(dir.path("a.kov"), five_row_spec());
    const std::string f = dir.path("a.kov");
    const std::string usage = "Usage: kovtool fetch filename.kov CF [-r|--resolution resolution] "
                              "[-s|--start start] [-e|--end end] [--daemon <address>]";
    const struct {
        std::vector<std::string> words;
        std::string message; /* a prefix of the message */
    } cases[] = {
        {{f}, usage},
        {{f, "AVERAGE", "extra"}, usage},
        {{f, "AVERAGE", "-r", "0"}, "invalid resolution '0'"},
        {{f, "AVERAGE", "-r", "5m"}, "invalid resolution '5m'"},
        {{f, "AVERAGE", "-r"}, "option '-r' needs an argument"},
        {{f, "AVERAGE", "--bogus"}, "unknown option '--bogus'"},
        {{f, "average"}, "unknown consolidation function 'average'"},
        {{f, "AVERAGE", "-s", "bogus"}, "start time: "},
        {{f, "AVERAGE", "-e", "bogus"}, "end time: "},
        {{f, "AVERAGE", "-s", "end-1d", "-e", "start+1d"},
         "the start and end times cannot be specified relative to each other"},
        {{f, "AVERAGE", "-s", "end-40y", "-e", at(0)}, "start (-"},
        {{f, "AVERAGE", "-s", at(300000), "-e", at(300000)},
         "start (1000200000) must be before end (1000200000)"},
        {{f, "AVERAGE", "-s", at(300000), "-e", at(299000)},
         "start (1000200000) must be before end (1000199000)"},
        {{f, "LAST", "-s", at(299000), "-e", at(300000)},
         "no archive with consolidation function 'LAST' in '" + f + "'"},
        {{dir.path("none.kov"), "AVERAGE", "-s", at(299000), "-e", at(300000)},
         "opening '" + dir.path("none.kov") + "': No such file or directory"},
        {{f, "AVERAGE", "-s", at(299000), "-e", at(300000), "--daemon",
          "unix:" + dir.path("no-daemon.sock")},
         "Unable to connect to kovcached"},
    };
    for (const auto &c : cases) {
        Fetched r = fetch(c.words);
        EXPECT_EQ(r.rc, -1) << c.message;
        EXPECT_EQ(r.error.rfind(c.message, 0), 0u) << r.error << " | expected " << c.message;
        if (c.message == "start (-") {
            EXPECT_NE(r.error.find(") lies before 1970"), std::string::npos);
        }
    }
}

/* Times written as plain seconds are taken as they are; whatever the text,
 * fetch must end up with what the time parser and the pair resolution give,
 * also in a zone with daylight saving and inside the hour that repeats when
 * it ends (1698541200 .. 1698544800 in this zone). */
TEST(Fetch, PlainSecondsMeanWhatTheTimeParserMakesOfThem) {
    const char *old_tz = std::getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    TempDir dir;
    FileSpec spec;
    spec.step = 1;
    spec.last_update = 2000000000;
    spec.ds = {DsSpec{"a"}};
    spec.rra = {RraSpec{"AVERAGE", 4, 1, 0.5, {}, 0}};
    kovtest::write_file(dir.path("a.kov"), spec);
    const std::pair<std::string, std::string> ranges[] = {
        {"315360001", "315360009"},      {"1698539400", "1698539404"},
        {"1698543000", "1698543004"},    {"1711846800", "1711846810"},
        {"0001698543000", "1698543004"}, {"999999999990", "999999999999"},
        {"1698543000", "1698543000"},    {"1698543004", "1698543000"},
        {"315360000", "315360009"},      {"1698543000", "end+0"},
        {"end-4", "1698543004"},         {"1698543000", "01698543004"},
    };
    for (const auto &[s, e] : ranges) {
        Fetched r = fetch({dir.path("a.kov"), "AVERAGE", "-s", s, "-e", e});
        kov_parsed_time_t s_tv, e_tv;
        time_t want_s = 0, want_e = 0;
        std::string want_error;
        if (const char *err = kov_parsetime(s.c_str(), &s_tv)) {
            want_error = std::string("start time: ") + err;
        } else if (const char *err = kov_parsetime(e.c_str(), &e_tv)) {
            want_error = std::string("end time: ") + err;
        } else if (kov_proc_start_end(&s_tv, &e_tv, &want_s, &want_e) != 0) {
            want_error = kov_get_error();
        } else if (want_s >= want_e) {
            want_error = "start (" + std::to_string(want_s) + ") must be before end (" +
                         std::to_string(want_e) + ")";
        }
        if (want_error.empty()) {
            ASSERT_EQ(r.rc, 0) << s << " " << e << ": " << r.error;
            EXPECT_EQ(r.start, want_s) << s;
            EXPECT_EQ(r.end, want_e) << e;
        } else {
            EXPECT_EQ(r.rc, -1) << s << " " << e;
            EXPECT_EQ(r.error, want_error) << s << " " << e;
        }
    }
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

/* Unknown values stored with any NaN bit pattern come back as DNAN's bits;
 * the 21 rows cover whole blocks of the NaN scan and a remainder. */
TEST(Fetch, EveryStoredNanComesBackAsDnan) {
    TempDir dir;
    FileSpec spec;
    spec.step = 60;
    spec.last_update = 1200000000; /* a multiple of 60 */
    spec.ds = {DsSpec{"a"}};
    spec.rra = {RraSpec{"AVERAGE", 21, 1, 0.5, {}, 20}};
    const uint64_t patterns[] = {0xfff8000000000000ULL, 0x7ff0000000000001ULL,
                                 0xfff0000000abcdefULL, 0x7ff8000000000000ULL};
    for (int r = 0; r < 21; ++r) {
        double v = r;
        if (r % 3 == 1) std::memcpy(&v, &patterns[(r / 3) % 4], sizeof v);
        spec.values.push_back(v);
    }
    kovtest::write_file(dir.path("a.kov"), spec);
    Fetched f = fetch({dir.path("a.kov"), "AVERAGE", "-s", "1199998740", "-e", "1200000000"});
    ASSERT_EQ(f.rc, 0) << f.error;
    ASSERT_EQ(f.data.size(), 21u);
    const double dnan = DNAN;
    for (int r = 0; r < 21; ++r) {
        if (r % 3 == 1) {
            EXPECT_EQ(std::memcmp(&f.data[r], &dnan, sizeof dnan), 0) << "row " << r;
        } else {
            EXPECT_EQ(f.data[r], r);
        }
    }
}

} // namespace
