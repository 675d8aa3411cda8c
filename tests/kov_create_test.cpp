/*
 * kov_create_test.cpp: create.  Created files are opened with kov_open and their records compared
 * with the designed initial state; every definition problem has its message in one table; failures
 * must leave neither a partial target nor a temporary file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kov.h"
#include "kov_rpncalc.h"
#include "argv.h"
#include "opened.h"
#include "test_dir.h"

namespace {

/* Runs kov_create with a label and the given words. */
int create(std::vector<std::string> words) {
    kovtest::Argv args("create", std::move(words));
    return kov_create(args.argc(), args.argv());
}

// Goes straight to the call that takes step and start as numbers, for tests that are not about
// option parsing. The vector holds bare pointers, so the strings must outlive the call, as
// literals do.
int create_r(const std::string &file, unsigned long step, time_t start,
             std::vector<const char *> defs) {
    return kov_create_r(file.c_str(), step, start, static_cast<int>(defs.size()), defs.data());
}

using kovtest::Opened;

// Compares bits, because NaN is unequal even to itself and isnan would accept a NaN with any other
// payload.
bool is_dnan_bytes(const char *p) {
    const double dnan = kov_set_to_DNAN();
    return std::memcmp(p, &dnan, sizeof dnan) == 0;
}

// Two sources and two archives with different steps per row, created with a start that is not on a
// step boundary, so that the partly elapsed step and row show up in the prepared state.
TEST(Create, InitialStateOfPlainArchives) {
    kovtest::TempDir dir;
    const std::string path = dir.path("a.kov");
    ASSERT_EQ(create({path, "--start", "1104538250", "-s", "300", "DS:in:COUNTER:600:0:U",
                      "DS:temp:GAUGE:900:-40:60", "RRA:AVERAGE:0.5:12:10", "RRA:MAX:0:1:5"}),
              0)
        << kov_get_error();
    EXPECT_FALSE(kov_test_error());

    Opened db(path);
    ASSERT_NE(db.file, nullptr) << kov_get_error();
    const stat_head_t &h = *db.kov.stat_head;
    EXPECT_STREQ(h.cookie, "KOV");
    EXPECT_STREQ(h.version, "0003");
    EXPECT_EQ(h.float_cookie, KOV_FLOAT_COOKIE);
    EXPECT_EQ(h.ds_count, 2u);
    EXPECT_EQ(h.rra_count, 2u);
    EXPECT_EQ(h.step, 300u);
    for (const kov_unival_t &p : h.params)
        EXPECT_EQ(p.cnt, 0u);
    EXPECT_EQ(db.kov.live_head->last_update, 1104538250);
    EXPECT_EQ(db.kov.live_head->last_update_usec, 0);

    EXPECT_STREQ(db.kov.ds_def[0].ds_name, "in");
    EXPECT_STREQ(db.kov.ds_def[0].ds_type, "COUNTER");
    EXPECT_EQ(db.kov.ds_def[0].params[DS_HEARTBEAT].cnt, 600u);
    EXPECT_EQ(db.kov.ds_def[0].params[DS_MIN].val, 0.0);
    // A limit given as U is stored as NaN, which is how "no limit" differs from a limit of 0.
    EXPECT_TRUE(std::isnan(db.kov.ds_def[0].params[DS_MAX].val));
    EXPECT_EQ(db.kov.ds_def[1].params[DS_MIN].val, -40.0);
    EXPECT_EQ(db.kov.ds_def[1].params[DS_MAX].val, 60.0);

    EXPECT_STREQ(db.rra(0).cf_name, "AVERAGE");
    EXPECT_EQ(db.rra(0).rows, 10u);
    EXPECT_EQ(db.rra(0).pdp_per_row, 12u);
    EXPECT_EQ(db.rra(0).params[RRA_XFF].val, 0.5);
    EXPECT_EQ(db.rra(1).rows, 5u);

    for (unsigned long d = 0; d < 2; ++d) {
        const pdp_prep_t &p = db.kov.pdp_prep[d];
        EXPECT_STREQ(p.last_ds, "U");
        // The part of the current step that lies before the start can never get a reading, so it
        // counts as unknown from the beginning: 1104538250 - 3681794 * 300 = 50 seconds.
        EXPECT_EQ(p.state[PDP_UNKNOWN_SEC].cnt, 50u); /* 1104538250 mod 300 */
        EXPECT_TRUE(std::isnan(p.state[PDP_VALUE].val));
        /* (1104538250 div 300) mod 12 = 2 steps of the current row before
         * the start; with one step per row there are none. */
        EXPECT_EQ(db.cdp(0, d).state[CDP_UNKNOWN_PDPS].cnt, 2u);
        EXPECT_EQ(db.cdp(1, d).state[CDP_UNKNOWN_PDPS].cnt, 0u);
        for (unsigned long a = 0; a < 2; ++a) {
            EXPECT_TRUE(std::isnan(db.cdp(a, d).state[CDP_VALUE].val));
            EXPECT_TRUE(std::isnan(db.cdp(a, d).state[CDP_PRIMARY].val));
            EXPECT_TRUE(std::isnan(db.cdp(a, d).state[CDP_SECONDARY].val));
        }
    }
    // No seed was given, so only the range of the row pointers can be checked, not their values.
    EXPECT_LT(db.kov.rra_ptr[0].cur_row, 10u);
    EXPECT_LT(db.kov.rra_ptr[1].cur_row, 5u);

    /* Every value, the file's last 8 bytes included, is the unknown value
     * itself, not whatever a creation fill left there. */
    const std::string bytes = kovtest::read_file(path);
    // Each row holds one 8-byte value for each source: 2 sources times 10 + 5 rows make 240 bytes
    // after the header. The exact size also guarantees that the loop below steps over whole values
    // up to the end.
    ASSERT_EQ(bytes.size(), db.file->header_len + 8 * 2 * 15);
    for (size_t off = db.file->header_len; off < bytes.size(); off += 8)
        ASSERT_TRUE(is_dnan_bytes(bytes.data() + off)) << "value at offset " << off;

    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    // umask can only be read by setting it, so it is cleared and put back at once. The database
    // must have the mode of an ordinarily created file, for example 0644 under a mask of 022, and
    // not a tighter one left from a temporary file.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(sb.st_mode & 0777, 0666 & ~mask);
    EXPECT_TRUE(kovtest::temporaries(dir.dir()).empty());
}

// One HWPREDICT without an archive index makes create add four archives behind the three given
// ones, so the given ones keep their indexes. The season of 288 steps sets the rows of the two
// seasonal archives, while DEVPREDICT and FAILURES take the 1440 rows of the forecast.
TEST(Create, ForecastArchiveGetsItsDependentArchives) {
    kovtest::TempDir dir;
    const std::string path = dir.path("hw.kov");
    ASSERT_EQ(create_r(path, 300, 1104538250,
                       {"DS:x:GAUGE:600:U:U", "DS:y:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:288",
                        "RRA:HWPREDICT:1440:0.1:0.0035:288", "RRA:MAX:0.5:12:100"}),
              0)
        << kov_get_error();
    Opened db(path);
    ASSERT_NE(db.file, nullptr) << kov_get_error();
    ASSERT_EQ(db.kov.stat_head->rra_count, 7u);
    EXPECT_STREQ(db.kov.stat_head->version, "0003");

    // The dependent field is an archive index. The forecast at 1 points to SEASONAL at 3, both
    // seasonal archives point back to 1, and DEVPREDICT and FAILURES point to DEVSEASONAL at 4.
    struct Expected {
        const char *cf;
        unsigned long rows, dependent;
    };
    const Expected expected[] = {{"AVERAGE", 288, 0},     {"HWPREDICT", 1440, 3},
                                 {"MAX", 100, 0},         {"SEASONAL", 288, 1},
                                 {"DEVSEASONAL", 288, 1}, {"DEVPREDICT", 1440, 4},
                                 {"FAILURES", 1440, 4}};
    for (unsigned long i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(db.rra(i).cf_name, expected[i].cf);
        EXPECT_EQ(db.rra(i).rows, expected[i].rows);
        // The plain archives at 0 and 2 take no part in the chain, so their link is not checked.
        // The archives of the chain work on single steps.
        if (i != 0 && i != 2) {
            EXPECT_EQ(db.rra(i).pdp_per_row, 1u);
            EXPECT_EQ(db.rra(i).params[RRA_DEPENDENT].cnt, expected[i].dependent);
        }
    }
    EXPECT_EQ(db.rra(1).params[RRA_ALPHA].val, 0.1);
    EXPECT_EQ(db.rra(1).params[RRA_BETA].val, 0.0035);
    for (unsigned long i : {3ul, 4ul}) {
        EXPECT_EQ(db.rra(i).params[RRA_GAMMA].val, 0.1); /* alpha of the forecast */
        // This is the window used when the definition names none, and such a file keeps version
        // 0003.
        EXPECT_EQ(db.rra(i).params[RRA_SMOOTHING_WINDOW].val, 0.05);
        EXPECT_LT(db.rra(i).params[RRA_SMOOTH_ROW].cnt, 288u);
    }
    // The request says nothing about failure detection, so these four are the defaults: deviations
    // of 2 either way, and 7 violations within a window of 9.
    EXPECT_EQ(db.rra(6).params[RRA_DELTA_POS].val, 2.0);
    EXPECT_EQ(db.rra(6).params[RRA_DELTA_NEG].val, 2.0);
    EXPECT_EQ(db.rra(6).params[RRA_WINDOW_LENGTH].cnt, 9u);
    EXPECT_EQ(db.rra(6).params[RRA_FAILURE_THRESHOLD].cnt, 7u);

    for (unsigned long d = 0; d < 2; ++d) {
        const cdp_prep_t &hw = db.cdp(1, d);
        for (int s : {CDP_INTERCEPT, CDP_LAST_INTERCEPT, CDP_SLOPE, CDP_LAST_SLOPE})
            EXPECT_TRUE(std::isnan(hw.state[s].val));
        // The null counts and the seasonal init flag start at 1, not 0, so a state area that was
        // merely cleared would fail here.
        EXPECT_EQ(hw.state[CDP_NULL_COUNT].cnt, 1u);
        EXPECT_EQ(hw.state[CDP_LAST_NULL_COUNT].cnt, 1u);
        for (unsigned long a : {3ul, 4ul}) {
            const cdp_prep_t &s = db.cdp(a, d);
            EXPECT_TRUE(std::isnan(s.state[CDP_SEASONAL].val));
            EXPECT_TRUE(std::isnan(s.state[CDP_LAST_SEASONAL].val));
            EXPECT_EQ(s.state[CDP_INIT_SEASONAL].cnt, 1u);
        }
        // The FAILURES archive uses its state area as an array of bytes, not as doubles or
        // counters, hence the cast. The history must start with no violation recorded.
        const unsigned char *history = reinterpret_cast<const unsigned char *>(db.cdp(6, d).state);
        for (int b = 0; b < MAX_FAILURES_WINDOW_LEN; ++b)
            EXPECT_EQ(history[b], 0) << b;
        // This holds for FAILURES at index 6 as well. Its history bytes are all zero and a NaN is
        // not, so the primary and secondary slots must lie outside the history.
        for (unsigned long a = 0; a < 7; ++a) {
            EXPECT_TRUE(std::isnan(db.cdp(a, d).state[CDP_PRIMARY].val));
            EXPECT_TRUE(std::isnan(db.cdp(a, d).state[CDP_SECONDARY].val));
        }
    }
}

// Here every link is written out: the forecast names archive 1, archives 1 and 2 name 0, and the
// last two name 2. With the chain complete, create has nothing to add. The request uses MHWPREDICT
// and a smoothing window, and the file gets version 0004 instead of 0003.
TEST(Create, ExplicitForecastChainAndSmoothingWindowVersion) {
    kovtest::TempDir dir;
    const std::string path = dir.path("hw4.kov");
    ASSERT_EQ(create_r(path, 60, 1104538250,
                       {"DS:x:GAUGE:120:U:U", "RRA:MHWPREDICT:100:0.2:0.1:24:1",
                        "RRA:SEASONAL:24:0.3:0:smoothing-window=0.25", "RRA:DEVSEASONAL:24:0.4:0",
                        "RRA:DEVPREDICT:100:2", "RRA:FAILURES:100:3:5:2"}),
              0)
        << kov_get_error();
    Opened db(path);
    ASSERT_NE(db.file, nullptr) << kov_get_error();
    EXPECT_STREQ(db.kov.stat_head->version, "0004");
    ASSERT_EQ(db.kov.stat_head->rra_count, 5u); /* nothing added */
    EXPECT_EQ(db.rra(0).params[RRA_DEPENDENT].cnt, 1u);
    EXPECT_EQ(db.rra(1).params[RRA_GAMMA].val, 0.3);
    EXPECT_EQ(db.rra(1).params[RRA_SMOOTHING_WINDOW].val, 0.25);
    // The window belongs to the archive that names it: SEASONAL has 0.25 while DEVSEASONAL, given
    // without the option, keeps the default.
    EXPECT_EQ(db.rra(2).params[RRA_SMOOTHING_WINDOW].val, 0.05);
    // In the definition the threshold comes before the window length, so 3:5 means 3 violations
    // out of 5.
    EXPECT_EQ(db.rra(4).params[RRA_WINDOW_LENGTH].cnt, 5u);
    EXPECT_EQ(db.rra(4).params[RRA_FAILURE_THRESHOLD].cnt, 3u);
}

TEST(Create, ComputeSourcesSeeOnlyEarlierSources) {
    kovtest::TempDir dir;
    const std::string path = dir.path("c.kov");
    ASSERT_EQ(create_r(path, 300, 1104538250,
                       {"DS:a:GAUGE:600:U:U", "DS:b:GAUGE:600:U:U", "DS:sum:COMPUTE:a,b,+",
                        "RRA:LAST:0:1:10"}),
              0)
        << kov_get_error();
    {
        Opened db(path);
        ASSERT_NE(db.file, nullptr);
        EXPECT_STREQ(db.kov.ds_def[2].ds_type, "COMPUTE");
        EXPECT_EQ(db.kov.stat_head->ds_count, 3u);
        char *text = nullptr;
        // A COMPUTE source keeps its compact expression in params, where other types keep
        // heartbeat and limits. Turning it back into text also takes the source records, and the
        // resulting string belongs to the caller.
        ASSERT_EQ(rpn_compact2str(reinterpret_cast<const rpn_cdefds_t *>(db.kov.ds_def[2].params),
                                  db.kov.ds_def, &text),
                  0);
        EXPECT_STREQ(text, "a,b,+");
        kov_freemem(text);
    }
    // The first expression refers to the source being defined, the second to one that follows it.
    // Both fail, although the name late does exist further on in the list.
    for (const char *word : {"DS:self:COMPUTE:self,1,+", "DS:early:COMPUTE:a,late,+"}) {
        SCOPED_TRACE(word);
        const std::string bad = dir.path("bad.kov");
        EXPECT_EQ(
            create_r(bad, 300, 1104538250,
                     {"DS:a:GAUGE:600:U:U", word, "DS:late:GAUGE:600:U:U", "RRA:LAST:0:1:10"}),
            -1);
        // Cuts the name out of the definition: it starts after the 3 characters of "DS:" and ends
        // at the next colon. For "DS:self:COMPUTE:self,1,+" that colon is at 7, so 4 characters
        // are taken.
        const std::string name = std::string(word).substr(3, std::string(word).find(':', 3) - 3);
        EXPECT_STREQ(kov_get_error(),
                     ("DS '" + name + "': failed to parse computed data source").c_str());
        EXPECT_NE(access(bad.c_str(), F_OK), 0);
    }
}

/* Each definition list fails with exactly this message. */
TEST(Create, DefinitionProblemsHaveClearMessages) {
    // A null message stands for the one text that contains the file's path, which is not known
    // until the temporary directory exists.
    struct Case {
        std::vector<const char *> defs;
        const char *message;
    };
    // A valid source and a valid archive to put around the broken definition, so that nothing else
    // in the list can be the cause of the failure.
    const char *ds = "DS:x:GAUGE:600:U:U";
    const char *rra = "RRA:AVERAGE:0.5:1:10";
    // Limits are tested at their edge where possible: a name of 20 letters, a minimum equal to the
    // maximum, a window of 65. A list with two faults must report the first one. In the link cases
    // a forecast without an index gets a seasonal archive of its own, so a SEASONAL naming it is
    // refused. The last case, 2^63 - 1 rows, parses as a whole number but at 8 bytes a value
    // exceeds any 64-bit size.
    const Case cases[] = {
        {{"DS:x:GAUGE:600:U", rra},
         "invalid DS definition 'DS:x:GAUGE:600:U': expected DS:name:TYPE:heartbeat:min:max or "
         "DS:name:COMPUTE:rpn-expression"},
        {{"DS:x:COMPUTE:", rra},
         "invalid DS definition 'DS:x:COMPUTE:': expected DS:name:TYPE:heartbeat:min:max or "
         "DS:name:COMPUTE:rpn-expression"},
        {{"DS:a-b:GAUGE:600:U:U", rra},
         "invalid DS name 'a-b': use 1 to 19 letters, digits or underscores"},
        {{"DS:abcdefghijklmnopqrst:GAUGE:600:U:U", rra},
         "invalid DS name 'abcdefghijklmnopqrst': use 1 to 19 letters, digits or underscores"},
        {{"DS::GAUGE:600:U:U", rra},
         "invalid DS name '': use 1 to 19 letters, digits or underscores"},
        {{ds, "DS:x:COUNTER:600:U:U", rra}, "duplicate DS name 'x'"},
        {{"DS:x:GAGE:600:U:U", rra}, "DS 'x': unknown data acquisition function 'GAGE'"},
        {{"DS:x:GAUGE:0:U:U", rra}, "DS 'x': invalid heartbeat '0'"},
        {{"DS:x:GAUGE:-5:U:U", rra}, "DS 'x': invalid heartbeat '-5'"},
        {{"DS:x:GAUGE:600:low:U", rra}, "DS 'x': invalid minimum 'low'"},
        {{"DS:x:GAUGE:600:0:inf", rra}, "DS 'x': invalid maximum 'inf'"},
        {{"DS:x:GAUGE:600:5:5", rra}, "DS 'x': minimum must be less than maximum"},
        {{ds, "RRA:MEAN:0.5:1:10"},
         "RRA 'RRA:MEAN:0.5:1:10': unknown consolidation function 'MEAN'"},
        {{ds, "RRA:AVERAGE:0.5:1"},
         "RRA 'RRA:AVERAGE:0.5:1': expected RRA:AVERAGE|MIN|MAX|LAST:xff:steps:rows"},
        {{ds, "RRA:HWPREDICT:10:0.1:0.1"},
         "RRA 'RRA:HWPREDICT:10:0.1:0.1': expected "
         "RRA:HWPREDICT|MHWPREDICT:rows:alpha:beta:seasonal period[:rra-num]"},
        {{ds, "RRA:SEASONAL:10:0.1:0:window=0.1"},
         "RRA 'RRA:SEASONAL:10:0.1:0:window=0.1': expected "
         "RRA:SEASONAL|DEVSEASONAL:seasonal period:gamma:rra-num[:smoothing-window=fraction]"},
        {{ds, "RRA:DEVPREDICT:10"},
         "RRA 'RRA:DEVPREDICT:10': expected RRA:DEVPREDICT:rows:rra-num"},
        {{ds, "RRA:FAILURES:10:7:9"},
         "RRA 'RRA:FAILURES:10:7:9': expected RRA:FAILURES:rows:threshold:window length:rra-num"},
        {{ds, "RRA:AVERAGE:1:1:10"},
         "RRA 'RRA:AVERAGE:1:1:10': invalid xff '1': must be at least 0 and less than 1"},
        {{ds, "RRA:LAST:0.5:0:10"},
         "RRA 'RRA:LAST:0.5:0:10': invalid steps '0': must be a whole number of at least 1"},
        {{ds, "RRA:MIN:0.5:1:1e3"},
         "RRA 'RRA:MIN:0.5:1:1e3': invalid rows '1e3': must be a whole number of at least 1"},
        {{ds, "RRA:HWPREDICT:10:1:0.1:5"},
         "RRA 'RRA:HWPREDICT:10:1:0.1:5': invalid alpha '1': must be greater than 0 and less "
         "than 1"},
        {{ds, "RRA:HWPREDICT:10:0.5:0:5"},
         "RRA 'RRA:HWPREDICT:10:0.5:0:5': invalid beta '0': must be greater than 0 and less "
         "than 1"},
        {{ds, "RRA:HWPREDICT:10:0.5:0.5:0"},
         "RRA 'RRA:HWPREDICT:10:0.5:0.5:0': invalid seasonal period '0': must be a whole number "
         "of at least 1"},
        {{ds, "RRA:SEASONAL:10:0.1:1:smoothing-window=0.6"},
         "RRA 'RRA:SEASONAL:10:0.1:1:smoothing-window=0.6': invalid smoothing window '0.6': "
         "must be between 0 and 0.5"},
        {{ds, "RRA:FAILURES:10:7:65:1"},
         "RRA 'RRA:FAILURES:10:7:65:1': invalid window length '65': must be between 1 and 64"},
        {{ds, "RRA:FAILURES:10:10:9:1"},
         "RRA 'RRA:FAILURES:10:10:9:1': invalid failure threshold '10': must be between 1 and "
         "the window length"},
        {{ds, "RRA:DEVPREDICT:10:x"}, "RRA 'RRA:DEVPREDICT:10:x': invalid archive index 'x'"},
        /* link checks, once the automatic archives exist */
        {{ds, rra, "RRA:FAILURES:10:7:9:0"},
         "RRA 'RRA:FAILURES:10:7:9:0': archive 0 is AVERAGE, expected DEVSEASONAL"},
        {{ds, "RRA:DEVPREDICT:10:5"}, "RRA 'RRA:DEVPREDICT:10:5': archive index 5 does not exist"},
        {{ds, "RRA:HWPREDICT:10:0.1:0.1:24", "RRA:SEASONAL:24:0.1:0"},
         "RRA 'RRA:SEASONAL:24:0.1:0': archive 0 does not name this archive as its dependency"},
        {{ds, "RRA:HWPREDICT:10:0.1:0.1:24:1", "RRA:SEASONAL:24:0.1:0", "RRA:SEASONAL:24:0.1:0"},
         "RRA 'RRA:SEASONAL:24:0.1:0': archive 0 does not name this archive as its dependency"},
        {{ds, "RRA:HWPREDICT:10:0.1:0.1:12:1", "RRA:SEASONAL:24:0.1:0"},
         "RRA 'RRA:HWPREDICT:10:0.1:0.1:12:1': seasonal period 12 differs from the 24 rows of "
         "archive 1"},
        {{ds, "RRA:HWPREDICT:10:0.1:0.1:24:1", "RRA:SEASONAL:24:0.1:0", "RRA:DEVSEASONAL:12:0.1:0"},
         "RRA 'RRA:DEVSEASONAL:12:0.1:0': seasonal period 12 differs from the 24 rows of "
         "archive 1"},
        {{ds, rra, "RRA:HWPREDICT:10:0.1:0.1:24:0"},
         "RRA 'RRA:HWPREDICT:10:0.1:0.1:24:0': archive 0 is AVERAGE, expected SEASONAL"},
        /* order and completeness */
        {{"DS:x:GAUGE:0:U:U", "RRA:MEAN"}, "DS 'x': invalid heartbeat '0'"},
        {{ds, "rra:AVERAGE:0.5:1:10"}, "unrecognised definition 'rra:AVERAGE:0.5:1:10'"},
        {{rra}, "no data source (DS) defined"},
        {{ds}, "no archive (RRA) defined"},
        {{ds, "RRA:AVERAGE:0.5:1:9223372036854775807"}, nullptr}, /* too large, below */
    };
    kovtest::TempDir dir;
    const std::string path = dir.path("bad.kov");
    // All cases share one path, and the check after each one makes sure that the next starts
    // without a file. The trace shows the last definition of the list, which is not always the
    // broken one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.defs.back());
        EXPECT_EQ(create_r(path, 300, 1104538250, c.defs), -1);
        const std::string expected =
            c.message ? c.message : "database '" + path + "' would be too large";
        EXPECT_EQ(kov_get_error(), expected);
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
    EXPECT_TRUE(kovtest::temporaries(dir.dir()).empty());
}

TEST(Create, ArgumentsAndOptions) {
    kovtest::TempDir dir;
    const std::string path = dir.path("o.kov");
    const std::string ds = "DS:x:GAUGE:600:U:U", rra = "RRA:AVERAGE:0.5:1:10";
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // With the file name forgotten, the first definition would be taken as the name; create
    // refuses this rather than making a file called "DS:x:GAUGE:600:U:U". An option alone does not
    // count as a file name, so "-O" gets the usage text like an empty command line.
    const Case cases[] = {
        {{},
         "Usage: kovtool create filename [--start|-b start time] [--step|-s step] "
         "[--no-overwrite|-O] [DS:ds-name:DST:dst arguments] [RRA:CF:cf arguments]"},
        {{"-O"},
         "Usage: kovtool create filename [--start|-b start time] [--step|-s step] "
         "[--no-overwrite|-O] [DS:ds-name:DST:dst arguments] [RRA:CF:cf arguments]"},
        {{ds, rra}, "file name 'DS:x:GAUGE:600:U:U' looks like a definition"},
        {{"", ds, rra}, "no file name given"},
        {{path, "--step", "5m", ds, rra}, "invalid step '5m'"},
        {{path, "-s", "0", ds, rra}, "step size should be no less than one second"},
        {{path, ds, rra, "--start"}, "option '--start' needs an argument"},
        {{path, "-x", ds, rra}, "unknown option '-x'"},
        {{path, "--bogus", ds, rra}, "unknown option '--bogus'"},
        {{path, "-b", "end-1h", ds, rra},
         "specifying time relative to the 'start' or 'end' makes no sense here: end-1h"},
        {{path, "-b", "1/1/1975", ds, rra}, "the first entry to the KOV should be after 1980"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(create(c.words), -1);
        EXPECT_EQ(kov_get_error(), c.message);
    }
    EXPECT_EQ(create({path, "-b", "now now", ds, rra}), -1);
    // rfind with position 0 can only match at the beginning, so this is a prefix test. What
    // follows the prefix describes the time problem in detail and is left open.
    EXPECT_EQ(std::string(kov_get_error()).rfind("start time: ", 0), 0u) << kov_get_error();
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    /* Options after the definitions count. */
    ASSERT_EQ(create({path, ds, rra, "--start=1104537600", "--step", "60"}), 0) << kov_get_error();
    EXPECT_EQ(kov_last_r(path.c_str()), 1104537600);
    {
        Opened db(path);
        EXPECT_EQ(db.kov.stat_head->step, 60u);
    }
    /* The earliest start accepted is 1980-01-01 UTC. */
    EXPECT_EQ(create_r(path, 300, 315359999, {ds.c_str(), rra.c_str()}), -1);
    EXPECT_STREQ(kov_get_error(), "the first entry to the KOV should be after 1980");
    ASSERT_EQ(create_r(path, 300, 315360000, {ds.c_str(), rra.c_str()}), 0) << kov_get_error();
    EXPECT_EQ(kov_last_r(path.c_str()), 315360000);
    /* The default start is ten seconds ago. */
    const time_t before = time(nullptr);
    ASSERT_EQ(create({path, ds, rra}), 0) << kov_get_error();
    const time_t last = kov_last_r(path.c_str());
    EXPECT_GE(last, before - 10);
    EXPECT_LE(last, time(nullptr) - 10);
}

// Covers a regular file and a dangling link, first with the option and then without it. The
// content is not a database, so the refusal cannot depend on being able to read the file.
TEST(Create, NoOverwriteLeavesAnExistingFileAlone) {
    kovtest::TempDir dir;
    const std::string path = dir.path("keep.kov");
    kovtest::write_text(path, "not a database");
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    for (const char *flag : {"-O", "--no-overwrite"}) {
        EXPECT_EQ(create({path, flag, "DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"}), -1);
        EXPECT_EQ(kov_get_error(), "'" + path + "' already exists");
    }
    /* Checked before the definitions are read. */
    EXPECT_EQ(create({path, "-O", "DS:bad"}), -1);
    EXPECT_EQ(kov_get_error(), "'" + path + "' already exists");
    EXPECT_EQ(kovtest::read_file(path), "not a database");
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The modification time, down to the nanosecond, also reveals a rewrite that leaves the same
    // content.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    /* A dangling symbolic link is a name that exists too. */
    const std::string link_path = dir.path("link.kov");
    // The link's target is missing, so a check that follows links would find no file. The second
    // assertion below makes sure that create did not write through the link and make the target.
    ASSERT_EQ(symlink(dir.path("nowhere").c_str(), link_path.c_str()), 0);
    EXPECT_EQ(create({link_path, "-O", "DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"}), -1);
    EXPECT_NE(access(dir.path("nowhere").c_str(), F_OK), 0);

    /* Without -O the file, and a link in its place, is replaced. */
    ASSERT_EQ(create({path, "DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"}), 0) << kov_get_error();
    EXPECT_EQ(Opened(path).kov.stat_head->ds_count, 1u);
    ASSERT_EQ(create({link_path, "DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"}), 0);
    struct stat sb;
    // lstat looks at the name itself where stat would follow a link. A regular file here, with the
    // target still missing, means that the link was replaced and not followed.
    ASSERT_EQ(lstat(link_path.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_NE(access(dir.path("nowhere").c_str(), F_OK), 0);
    EXPECT_TRUE(kovtest::temporaries(dir.dir()).empty());
}

// Makes creation fail at three stages: in a directory that does not exist, while space is
// allocated, and when the finished file is renamed to its target. Whatever was at the target must
// survive.
TEST(Create, FailedWriteLeavesNoPartialFile) {
    kovtest::TempDir dir;
    const std::vector<const char *> defs = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:100000"};

    /* The directory does not exist. */
    const std::string missing = dir.path("no/such/dir/a.kov");
    EXPECT_EQ(create_r(missing, 300, 1104538250, defs), -1);
    EXPECT_EQ(std::string(kov_get_error()),
              "creating '" + missing + "': No such file or directory");

    /* No room for the file: an existing target stays as it was. */
    const std::string path = dir.path("full.kov");
    kovtest::write_text(path, "old content");
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    // 64 KiB is far below the 800000 bytes that 100000 rows of one source need. Only the soft
    // limit is lowered, so the process may raise it again afterwards.
    small.rlim_cur = 64 * 1024;
    // By default SIGXFSZ ends the process when the limit is exceeded. Ignored, it lets the system
    // call fail with an error that create can report.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result and the message are saved first and checked only after the limit and the handler
    // are restored, so that the checks and their output do not run under the small limit.
    const int rc = create_r(path, 300, 1104538250, defs);
    const std::string message = kov_get_error();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    // The values take 800000 bytes and the header comes on top, so only the leading digits are
    // compared and the test does not depend on the header's size.
    EXPECT_EQ(message.rfind("allocating 800", 0), 0u) << message;
    EXPECT_EQ(kovtest::read_file(path), "old content");

    /* Publishing fails: the target is a directory. */
    const std::string taken = dir.path("taken.kov");
    // A file cannot be renamed over a directory, so everything succeeds up to the last step. The
    // file inside shows that the directory was not cleared to make room.
    ASSERT_EQ(mkdir(taken.c_str(), 0777), 0);
    kovtest::write_text(taken + "/inside", "x");
    EXPECT_EQ(create_r(taken, 300, 1104538250, {"DS:x:GAUGE:600:U:U", "RRA:LAST:0:1:1"}), -1);
    // The temporary file lies in the target's own directory, which keeps the rename within one
    // file system. Its full name varies, so the message is compared only up to the fixed part.
    EXPECT_EQ(std::string(kov_get_error()).rfind("renaming '" + dir.path(".kovtmp."), 0), 0u)
        << kov_get_error();
    EXPECT_EQ(kovtest::read_file(taken + "/inside"), "x");
    // Covers the two failures in this directory together: neither the failed allocation nor the
    // failed rename may leave its temporary file behind.
    EXPECT_TRUE(kovtest::temporaries(dir.dir()).empty());
}

} // namespace
