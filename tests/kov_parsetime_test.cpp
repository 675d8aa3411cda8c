/*
 * kov_parsetime_test.cpp: the time language and start/end
 * resolution.  Expectations are computed independently with mktime on a
 * filled-in struct tm, under a zone with daylight-saving changes
 * (Europe/Berlin) and one without (UTC), against a pinned "now".
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "kov.h"
#include "kov_parsetime.h"

namespace {

/* Sets TZ for one test and puts the previous value back. */
class Zone {
  public:
    // The old value is copied into a string before setenv runs, because the pointer getenv returns
    // may stop being valid once the environment changes.
    explicit Zone(const char *tz) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        // POSIX does not require localtime_r to read TZ itself, so tzset is called here to make
        // sure the new zone is in force for it as well as for mktime.
        tzset();
    }
    // TZ belongs to the whole process, so without this step later tests would run in this test's
    // zone. Any thread that converts times must have ended by then, since setenv must not race
    // with readers of the environment.
    ~Zone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    // An unset TZ and an empty one mean different things to the C library, so the flag records
    // which it was; an empty old_ alone could not tell them apart.
    bool had_ = false;
    std::string old_;
};

/* The local instant of a wall-clock time; fields may overflow (day 0,
 * month 13) and mktime carries them. */
time_t local(int year, int mon, int mday, int hour, int min, int sec) {
    // Zeroing the whole struct first keeps stray values out of the members that are not set below.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    // With -1 mktime works out for itself whether daylight-saving time applies on that date. A
    // fixed 0 would put summer times in Berlin one hour off.
    t.tm_isdst = -1;
    return mktime(&t);
}

/* Broken-down local "now", with the calendar fields as written (year 2024,
 * month 1-12) for the expectations below. */
struct Now {
    // The instant is kept beside its fields because the fields alone cannot name it in an hour
    // that occurs twice. Cases that move by plain seconds start from t, and cases that move by
    // calendar units start from the fields.
    time_t t;
    int y, mon, d, h, m, s, wday;
};

// Uses whatever zone is in force, so a Zone must already be set up. The tm conventions are undone
// here (years from 1900, months from 0), while wday keeps 0 for Sunday.
Now now_of(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return {t,          tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
            tm.tm_hour, tm.tm_min,         tm.tm_sec,     tm.tm_wday};
}

/* Same wall-clock time as now, days/months/years moved. */
time_t shifted(const Now &n, int years, int months, int days) {
    // Moving the fields instead of adding seconds keeps the clock time across a clock change: from
    // 31 March 2024 12:00 in Berlin, one day back is 30 March 12:00, only 23 hours earlier. Days
    // that do not exist carry over, so one month on from 31 March is 31 April, which becomes 1
    // May.
    return local(n.y + years, n.mon + months, n.d + days, n.h, n.m, n.s);
}

// Turns the null that means success into a visible text, so that a spec accepted by mistake shows
// up as a plain mismatch and no std::string is built from a null pointer.
std::string parse_error(const char *spec, time_t now) {
    kov_parsed_time_t tv;
    const char *msg = kov::parsetime_at(spec, now, &tv);
    return msg ? msg : "(accepted)";
}

// The expectation is a function of now and not a stored instant, so one table serves both zones
// and both pinned times. The lambdas must stay without captures to convert to this plain function
// pointer.
struct AbsoluteCase {
    const char *spec;
    time_t (*expect)(const Now &n);
};

// The meaning of "m" depends on what surrounds it: "now+1m" is a month but "now+10m" is 600
// seconds, and after hours it is minutes ("1h5m" is 3600 + 300 = 3900), while after days or years
// it is months. Weekday names pick a day of the current week starting on Sunday: on Wednesday 17
// July, "noon friday" is 17 + 5 - 3 = 19 July and "noon sun" is 17 - 3 = 14 July, which lies in
// the past.
const AbsoluteCase absolute_cases[] = {
    {"now", [](const Now &n) { return n.t; }},
    {"n", [](const Now &n) { return n.t; }},
    {"NOW", [](const Now &n) { return n.t; }},
    {"Now", [](const Now &n) { return n.t; }},
    {"now;5", [](const Now &n) { return n.t; }},
    {"now-1day", [](const Now &n) { return shifted(n, 0, 0, -1); }},
    {"now - 1 day", [](const Now &n) { return shifted(n, 0, 0, -1); }},
    {"now_-_1,day", [](const Now &n) { return shifted(n, 0, 0, -1); }},
    {"-1d", [](const Now &n) { return shifted(n, 0, 0, -1); }},
    {"-300", [](const Now &n) { return n.t - 300; }},
    {"now-86400", [](const Now &n) { return n.t - 86400; }},
    {"now+1m", [](const Now &n) { return shifted(n, 0, 1, 0); }},
    {"now+10m", [](const Now &n) { return n.t + 600; }},
    {"now-1y2m", [](const Now &n) { return shifted(n, -1, -2, 0); }},
    {"now-1h30m", [](const Now &n) { return n.t - 5400; }},
    {"now-1h30min", [](const Now &n) { return n.t - 5400; }},
    {"now-1h5m", [](const Now &n) { return n.t - 3900; }},
    {"now-1h30", [](const Now &n) { return n.t - 3630; }},
    {"now-1d5m", [](const Now &n) { return shifted(n, 0, -5, -1); }},
    {"now+2 weeks-1 mon", [](const Now &n) { return shifted(n, 0, -1, 14); }},
    {"now+1year+3hours", [](const Now &n) { return shifted(n, 1, 0, 0) + 3 * 3600; }},
    {"noon yesterday", [](const Now &n) { return local(n.y, n.mon, n.d - 1, 12, 0, 0); }},
    {"teatime", [](const Now &n) { return local(n.y, n.mon, n.d, 16, 0, 0); }},
    {"midnight-2weeks", [](const Now &n) { return local(n.y, n.mon, n.d - 14, 0, 0, 0); }},
    {"midnight tomorrow", [](const Now &n) { return local(n.y, n.mon, n.d + 1, 0, 0, 0); }},
    {"noon friday", [](const Now &n) { return local(n.y, n.mon, n.d + 5 - n.wday, 12, 0, 0); }},
    {"noon sun", [](const Now &n) { return local(n.y, n.mon, n.d - n.wday, 12, 0, 0); }},
    {"12:30", [](const Now &n) { return local(n.y, n.mon, n.d, 12, 30, 0); }},
    {"9", [](const Now &n) { return local(n.y, n.mon, n.d, 9, 0, 0); }},
    {"10:00 tomorrow", [](const Now &n) { return local(n.y, n.mon, n.d + 1, 10, 0, 0); }},
    {"12pm", [](const Now &n) { return local(n.y, n.mon, n.d, 12, 0, 0); }},
    {"12am", [](const Now &n) { return local(n.y, n.mon, n.d, 0, 0, 0); }},
    {"1pm", [](const Now &n) { return local(n.y, n.mon, n.d, 13, 0, 0); }},
    {"11:45 PM", [](const Now &n) { return local(n.y, n.mon, n.d, 23, 45, 0); }},
    {"12/31/2004", [](const Now &n) { return local(2004, 12, 31, n.h, n.m, n.s); }},
    {"31.12.2004", [](const Now &n) { return local(2004, 12, 31, n.h, n.m, n.s); }},
    {"20041231", [](const Now &n) { return local(2004, 12, 31, n.h, n.m, n.s); }},
    {"12/31/2004 10:00", [](const Now &) { return local(2004, 12, 31, 10, 0, 0); }},
    {"20041231 10:00", [](const Now &) { return local(2004, 12, 31, 10, 0, 0); }},
    {"10:00 12/31/2004", [](const Now &) { return local(2004, 12, 31, 10, 0, 0); }},
    {"12/31", [](const Now &n) { return local(n.y, 12, 31, n.h, n.m, n.s); }},
    {"2/30/2004", [](const Now &n) { return local(2004, 3, 1, n.h, n.m, n.s); }},
    {"1/1/37", [](const Now &n) { return local(2037, 1, 1, n.h, n.m, n.s); }},
    {"1/1/99", [](const Now &n) { return local(1999, 1, 1, n.h, n.m, n.s); }},
    {"1/1/100", [](const Now &n) { return local(2000, 1, 1, n.h, n.m, n.s); }},
    {"1/1/1970", [](const Now &n) { return local(1970, 1, 1, n.h, n.m, n.s); }},
    {"jan 5", [](const Now &n) { return local(n.y, 1, 5, n.h, n.m, n.s); }},
    {"January 5 2004 10:00", [](const Now &) { return local(2004, 1, 5, 10, 0, 0); }},
    {"noon dec 24 2010", [](const Now &) { return local(2010, 12, 24, 12, 0, 0); }},
    {"1104537600", [](const Now &) { return time_t(1104537600); }},
    {"1104537600-1h", [](const Now &) { return time_t(1104537600 - 3600); }},
    /* Calendar offsets from epoch seconds keep the wall-clock time even when
     * they cross into the other half of the year. */
    {"1104537600+6months",
     [](const Now &) {
         // The base is the instant written in the spec and not the pinned now. In Berlin it is 1
         // January 2005 01:00 winter time, and six months later is 1 July 01:00 summer time, one
         // hour less than the same number of whole days in seconds.
         Now e = now_of(1104537600);
         return shifted(e, 0, 6, 0);
     }},
};

/* Every absolute case in both zones, against a summer "now" and the day
 * the clocks go forward in Berlin. */
TEST(ParseTime, AbsoluteForms) {
    for (const char *tz : {"UTC", "Europe/Berlin"}) {
        // Has to come before the calls to local below, because they turn clock times into instants
        // in the zone in force.
        Zone zone(tz);
        for (time_t now : {local(2024, 7, 17, 15, 4, 5), local(2024, 3, 31, 12, 0, 0)}) {
            Now n = now_of(now);
            for (const AbsoluteCase &c : absolute_cases) {
                SCOPED_TRACE(std::string(tz) + " now=" + std::to_string(now) + " '" + c.spec + "'");
                kov_parsed_time_t tv;
                const char *msg = kov::parsetime_at(c.spec, now, &tv);
                // A fatal check, so tv is not read after a refused spec. The message is streamed
                // only when the check fails, that is, when msg is not null.
                ASSERT_EQ(msg, nullptr) << msg;
                EXPECT_EQ(tv.type, PT_ABSOLUTE);
                // A result has two parts, a calendar time and a count of seconds, and the seconds
                // are added after mktime. For "now+1year+3hours" the year moves the calendar part
                // and the 3 * 3600 seconds are added to the instant.
                EXPECT_EQ(mktime(&tv.tm) + tv.offset, c.expect(n));
            }
        }
    }
}

/* The result's tm is normalised before it is returned. */
TEST(ParseTime, AbsoluteResultIsNormalised) {
    Zone zone("UTC");
    kov_parsed_time_t tv;
    ASSERT_EQ(kov::parsetime_at("2/30/2004 10:00", local(2024, 7, 17, 15, 4, 5), &tv), nullptr);
    // February 2004 has 29 days, so the 30th carries over to 1 March. Months count from 0 here,
    // which makes March 2.
    EXPECT_EQ(tv.tm.tm_mon, 2);
    EXPECT_EQ(tv.tm.tm_mday, 1);
    EXPECT_EQ(tv.tm.tm_wday, 1); /* 1 March 2004 was a Monday */
    EXPECT_EQ(tv.offset, 0);
}

/* In the hour that repeats when the clocks go back, "now" and epoch seconds
 * must name exactly the instant given, in either pass of that hour. */
TEST(ParseTime, RepeatedHourIsExact) {
    // Both instants read 02:30 on the clock, so only the daylight-saving flag or the offset can
    // tell them apart. A parser that let mktime guess would return the same instant for both
    // passes and be 3600 seconds off in one of them.
    Zone zone("Europe/Berlin");
    const time_t first = 1729989000;  /* 2024-10-27 02:30 CEST */
    const time_t second = 1729992600; /* 2024-10-27 02:30 CET */
    for (time_t now : {first, second}) {
        SCOPED_TRACE(now);
        for (const char *spec : {"now", "now-300"}) {
            kov_parsed_time_t tv;
            ASSERT_EQ(kov::parsetime_at(spec, now, &tv), nullptr);
            // The character at index 3 is the terminator for "now" and '-' for "now-300", which
            // selects an expected shift of 0 or 300 seconds.
            EXPECT_EQ(mktime(&tv.tm) + tv.offset, now - (spec[3] ? 300 : 0)) << spec;
        }
        kov_parsed_time_t tv;
        // The pinned now is 0 here, so the result can only be right if it comes from the digits
        // themselves.
        ASSERT_EQ(kov::parsetime_at(std::to_string(now).c_str(), 0, &tv), nullptr);
        EXPECT_EQ(mktime(&tv.tm) + tv.offset, now);
    }
}

// For these types the tm fields are distances from the other end of the range and not a date: mday
// -7 means seven days earlier, and year is not counted from 1900.
struct RelativeCase {
    const char *spec;
    int type;
    long long offset;
    int mday, mon, year;
};

// Weeks become days, and years, months and days stay in the tm, because their length in seconds is
// unknown until the other end is resolved. Hours and smaller units go into the offset: "s+1d12h"
// gives mday 1 and offset 12 * 3600 = 43200.
TEST(ParseTime, RelativeForms) {
    const RelativeCase cases[] = {
        {"end-1w", PT_FROM_END, 0, -7, 0, 0},    {"start+6h", PT_FROM_START, 21600, 0, 0, 0},
        {"e-1month", PT_FROM_END, 0, 0, -1, 0},  {"s+1d12h", PT_FROM_START, 43200, 1, 0, 0},
        {"end-1y2m", PT_FROM_END, 0, 0, -2, -1}, {"start-1h5m", PT_FROM_START, -3900, 0, 0, 0},
        {"End-2", PT_FROM_END, -2, 0, 0, 0},     {"start+1m", PT_FROM_START, 0, 0, 1, 0},
    };
    Zone zone("Europe/Berlin");
    for (const RelativeCase &c : cases) {
        SCOPED_TRACE(c.spec);
        kov_parsed_time_t tv;
        const char *msg = kov::parsetime_at(c.spec, local(2024, 7, 17, 15, 4, 5), &tv);
        ASSERT_EQ(msg, nullptr) << msg;
        EXPECT_EQ(tv.type, c.type);
        EXPECT_EQ(tv.offset, c.offset);
        EXPECT_EQ(tv.tm.tm_mday, c.mday);
        EXPECT_EQ(tv.tm.tm_mon, c.mon);
        EXPECT_EQ(tv.tm.tm_year, c.year);
        // One check covers the three clock fields, which are expected to stay zero since those
        // units are held in the offset.
        EXPECT_EQ(tv.tm.tm_hour + tv.tm.tm_min + tv.tm.tm_sec, 0);
    }
}

TEST(ParseTime, Messages) {
    // Several cases sit just past an accepted form. "9" is an hour but "45" is read as a month,
    // "noon friday" is accepted but "friday noon" is not, and seconds after HH:MM count as
    // trailing text. In the range cases 400000000 weeks fits a 32-bit int, but the 2800000000 days
    // it amounts to do not.
    const struct {
        const char *spec;
        const char *message;
    } cases[] = {
        {"", "unparsable time: "},
        {"tomorrow", "unparsable time: tomorrow"},
        {"friday noon", "unparsable time: friday noon"},
        {"pm", "unparsable time: pm"},
        {"5h ago", "unparsable trailing text: '...h ago'"},
        {"d", "unparsable time: d"},
        {"/5", "unparsable time: /5"},
        {";x", "unparsable time: ;x"},
        {"end", "'start' or 'end' MUST be followed by +|- offset"},
        {"start 5", "'start' or 'end' MUST be followed by +|- offset"},
        {"now 5", "if 'now' is followed by a token it must be +|- offset"},
        {"now noon", "if 'now' is followed by a token it must be +|- offset"},
        {"12:30:45", "unparsable trailing text: '...:45'"},
        {"now-1d noon", "unparsable trailing text: '...noon'"},
        {"12:60", "parsing HH:MM syntax, got MM = 60 (>59!)"},
        {"12:", "Parsing HH:MM syntax, expecting MM as number, got none"},
        {"13pm", "there cannot be more than 12 AM or PM hours"},
        {"13/1/2004", "did you really mean month 13?"},
        {"2004-12-31", "did you really mean month 2004?"},
        {"25:00", "did you really mean month 25?"},
        {"1/32/2004", "I'm afraid that 32 is not a valid day of the month"},
        {"5/0/2004", "I'm afraid that 0 is not a valid day of the month"},
        {"45", "did you really mean month 45?"},
        {"1/1/38", "won't handle dates before epoch (01/01/1970), sorry"},
        {"1/1/1969", "won't handle dates before epoch (01/01/1970), sorry"},
        {"1/1/1937", "won't handle dates before epoch (01/01/1970), sorry"},
        {"1/1/1900", "invalid year 1900 (should be either 00-99 or >1900)"},
        {"1/1/139", "invalid year 139 (should be either 00-99 or >1900)"},
        {"jan", "the day of the month should follow month name"},
        {"noon jan x", "the day of the month should follow month name"},
        {"12/", "there should be day number after '/'"},
        {"31.", "there should be month number after '.'"},
        {"12/31/", "there should be year number after '/'"},
        {"31.12.x", "there should be year number after '.'"},
        {"now+", "There should be number after '+'"},
        {"-x", "There should be number after '-'"},
        {"now-1h-", "There should be number after '-'"},
        /* a unit-less number is seconds only at the end of the text */
        {"now+1.5h", "offset number 1 must be followed by a unit word, not '.5h'"},
        {"now-5+1h", "offset number 5 must be followed by a unit word, not '+1h'"},
        {"now-5 fortnights", "offset number 5 must be followed by a unit word, not 'fortnights'"},
        /* values no calendar can hold */
        {"now+99999999999999999999y", "the specified time is incorrect (out of range?)"},
        {"now-9999999999999999999h", "the specified time is incorrect (out of range?)"},
        {"now+3000000000d", "the specified time is incorrect (out of range?)"},
        {"now+400000000w", "the specified time is incorrect (out of range?)"},
        {"now+2147483647y", "the specified time is incorrect (out of range?)"},
        {"99999999999999999999", "the specified time is incorrect (out of range?)"},
        {"1/1/99999999999", "the specified time is incorrect (out of range?)"},
        {"start+3000000000d", "the specified time is incorrect (out of range?)"},
    };
    // The texts are compared in full and must be the same in both zones, with or without clock
    // changes.
    for (const char *tz : {"UTC", "Europe/Berlin"}) {
        Zone zone(tz);
        for (const auto &c : cases)
            EXPECT_EQ(parse_error(c.spec, local(2024, 7, 17, 15, 4, 5)), c.message)
                << tz << " '" << c.spec << "'";
    }
}

TEST(ParseTime, PublicEntryUsesCurrentTime) {
    kov_parsed_time_t tv;
    // The clock may tick during the call, so it is read on both sides and the result must fall
    // between the two readings, each less 3600 seconds.
    time_t before = time(nullptr);
    ASSERT_EQ(kov_parsetime("now-1h", &tv), nullptr);
    time_t after = time(nullptr);
    time_t got = mktime(&tv.tm) + tv.offset;
    EXPECT_GE(got, before - 3600);
    EXPECT_LE(got, after - 3600);
    // A null spec is treated like an empty one and gives the same message.
    EXPECT_STREQ(kov_parsetime(nullptr, &tv), "unparsable time: ");
}

/* Parses in several threads at once give the same results and messages as
 * one thread alone, and a thread's message is not overwritten by another's. */
TEST(ParseTime, ConcurrentCallsDoNotInterfere) {
    // Set before the threads start and undone after they are joined, so the environment does not
    // change while they parse.
    Zone zone("Europe/Berlin");
    const time_t now = local(2024, 7, 17, 15, 4, 5);
    // Accepted and refused specs are mixed so that threads produce results and messages side by
    // side. For "end-1w" the number built from the tm is no real date and serves only for
    // comparison.
    const char *specs[] = {"now-1h30m", "12/31/2004 10:00", "jan",      "noon yesterday",
                           "12:60",     "end-1w",           "now+1.5h", "1104537600"};
    std::vector<std::string> want;
    for (const char *s : specs) {
        kov_parsed_time_t tv;
        const char *msg = kov::parsetime_at(s, now, &tv);
        // The message is copied into a string at once, so the expected text does not depend on how
        // long the returned pointer stays valid.
        want.push_back(msg ? msg : std::to_string(mktime(&tv.tm) + tv.offset));
    }
    // Each thread increments only its own element, so no lock is needed. The vector must not be
    // resized while the threads run.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    // t is captured by value because the loop variable changes while the threads run; everything
    // else is shared by reference and outlives the join.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 500; ++round)
                for (size_t i = 0; i < std::size(specs); ++i) {
                    // Each thread starts at a different spec, thread 2 at index 2 for instance, so
                    // that threads tend to work on different texts at the same moment.
                    size_t k = (i + t) % std::size(specs);
                    kov_parsed_time_t tv;
                    const char *msg = kov::parsetime_at(specs[k], now, &tv);
                    std::string got = msg ? msg : std::to_string(mktime(&tv.tm) + tv.offset);
                    // Gives other threads a chance to parse between the copy above and the second
                    // look at msg below.
                    std::this_thread::yield();
                    // got checks the result as it was on return. Comparing msg again reads the
                    // message memory after the yield, which would show a buffer shared between
                    // threads being overwritten.
                    if (got != want[k] || (msg && want[k] != msg)) ++mismatches[t];
                }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

/* ---- start/end resolution ---- */

kov_parsed_time_t parsed(const char *spec, time_t now) {
    kov_parsed_time_t tv;
    const char *msg = kov::parsetime_at(spec, now, &tv);
    // An EXPECT is used because the fatal ASSERT macros work only in functions that return void.
    EXPECT_EQ(msg, nullptr) << spec << ": " << msg;
    return tv;
}

TEST(ProcStartEnd, ResolvesPairs) {
    Zone zone("Europe/Berlin");
    /* the day the clocks go forward: one calendar day back is 23 hours */
    const time_t now = local(2024, 3, 31, 12, 0, 0);
    // "end-1d" keeps the clock time, 30 March 12:00, while "end-24h" goes back 86400 seconds to 30
    // March 11:00. One month before 31 March is 31 February, which carries over to 2 March in a
    // leap year. The last pair has its start after its end and is still resolved, so the order of
    // the two is not checked at this step.
    const struct {
        const char *start, *end;
        time_t want_start, want_end;
    } cases[] = {
        {"end-1d", "now", local(2024, 3, 30, 12, 0, 0), now},
        {"end-24h", "now", now - 86400, now},
        {"-1d", "start+12h", local(2024, 3, 30, 12, 0, 0), local(2024, 3, 30, 12, 0, 0) + 43200},
        {"end-1month", "3/31/2024 12:00", local(2024, 3, 2, 12, 0, 0),
         local(2024, 3, 31, 12, 0, 0)},
        {"20050101", "20040101", local(2005, 1, 1, 12, 0, 0), local(2004, 1, 1, 12, 0, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.start) + " / " + c.end);
        // Both are parsed against the same pinned now, so the pair does not depend on the clock.
        kov_parsed_time_t s = parsed(c.start, now), e = parsed(c.end, now);
        time_t start = 0, end = 0;
        ASSERT_EQ(kov_proc_start_end(&s, &e, &start, &end), 0) << kov_get_error();
        EXPECT_EQ(start, c.want_start);
        EXPECT_EQ(end, c.want_end);
    }
}

TEST(ProcStartEnd, RefusesSelfAndMutualReference) {
    Zone zone("UTC");
    const time_t now = local(2024, 7, 17, 15, 4, 5);
    // Two absolute times or one relative to the other can be resolved; these pairs cannot. When
    // both refer to themselves, the start is the one reported.
    const struct {
        const char *start, *end, *message;
    } cases[] = {
        {"end-1d", "start+1d",
         "the start and end times cannot be specified relative to each other"},
        {"start+1h", "now", "the start time cannot be specified relative to itself"},
        {"start+1h", "end-1h", "the start time cannot be specified relative to itself"},
        {"now", "end-1h", "the end time cannot be specified relative to itself"},
    };
    for (const auto &c : cases) {
        kov_parsed_time_t s = parsed(c.start, now), e = parsed(c.end, now);
        // Arbitrary marker values, which show that a refused call leaves both outputs untouched.
        time_t start = 7, end = 9;
        // Clearing first makes sure the message compared below was set by this call and not by the
        // case before.
        kov_clear_error();
        EXPECT_EQ(kov_proc_start_end(&s, &e, &start, &end), -1);
        EXPECT_STREQ(kov_get_error(), c.message);
        EXPECT_EQ(start, 7);
        EXPECT_EQ(end, 9);
    }
    // Leaves no error text behind for tests that run later in the same process.
    kov_clear_error();
}

} // namespace
