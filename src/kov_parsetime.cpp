/*
 * kov_parsetime.cpp: the time language and the resolution of
 * start/end pairs.
 *
 * Exports kov_parsetime (one text into a kov_parsed_time_t) and
 * kov_proc_start_end (a parsed start and end into two timestamps); the
 * internal kov::parsetime_at parses against a given "now".
 *
 * A time is a base time followed by optional offsets:
 *
 *   base    := "now" | "n"                        the current time
 *            | ("start" | "s" | "end" | "e")      relative to the pair's other end
 *            | ("midnight" | "noon" | "teatime") [day]
 *            | number-form                        HH:MM, dates, epoch seconds
 *            | month-name DD [YYYY] [HH:MM]
 *            | (nothing, when the text starts with a sign)
 *   day     := "yesterday" | "today" | "tomorrow" | weekday-name
 *            | month-name DD [YYYY] | MM/DD[/YY] | DD.MM[.YY] | YYYYMMDD | epoch
 *   offsets := (("+" | "-") N [unit] | N [unit])...
 *
 * Blanks, "_" and "," only separate tokens; any other character ends the
 * text ("now;x" is "now").  Calendar arithmetic (days, weeks, months, years)
 * goes into the broken-down local time so that mktime carries overflows and
 * daylight-saving changes; hours, minutes and seconds go into the offset.
 *
 * Re-entrancy: all scanner and offset state lives in a Parser on the
 * caller's stack, and messages are formatted into a per-thread buffer, so
 * any number of threads may parse at once.
 */
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "kov.h"
#include "kov_parsetime.h"

namespace {

enum TokenKind {
    TK_END, /* end of text, or a character that no token starts with */
    TK_NUMBER,
    TK_PLUS,
    TK_MINUS,
    TK_DOT,
    TK_COLON,
    TK_SLASH,
    TK_WORD, /* letters found in no entry of the active table */
    /* base-time words */
    TK_MIDNIGHT,
    TK_NOON,
    TK_TEATIME,
    TK_AM,
    TK_PM,
    TK_TOMORROW,
    TK_YESTERDAY,
    TK_TODAY,
    TK_NOW,
    TK_START,
    TK_FINISH, /* "end" / "e" */
    TK_JAN,    /* the twelve months follow in order */
    TK_FEB,
    TK_MAR,
    TK_APR,
    TK_MAY,
    TK_JUN,
    TK_JUL,
    TK_AUG,
    TK_SEP,
    TK_OCT,
    TK_NOV,
    TK_DEC,
    TK_SUN, /* the seven weekdays follow in order */
    TK_MON,
    TK_TUE,
    TK_WED,
    TK_THU,
    TK_FRI,
    TK_SAT,
    /* offset units */
    TK_SECONDS,
    TK_MINUTES,
    TK_MONTHS_MINUTES, /* "m": decided by the term's context */
    TK_HOURS,
    TK_DAYS,
    TK_WEEKS,
    TK_MONTHS,
    TK_YEARS,
};

struct Word {
    const char *name;
    TokenKind kind;
};

/* Active while the base time is parsed.  Table order matters: the first
 * entry that matches wins ("may" is the short month name). */
// clang-format off
constexpr Word various_words[] = {
    {"midnight", TK_MIDNIGHT}, {"noon", TK_NOON}, {"teatime", TK_TEATIME},
    {"am", TK_AM}, {"pm", TK_PM},
    {"tomorrow", TK_TOMORROW}, {"yesterday", TK_YESTERDAY}, {"today", TK_TODAY},
    {"now", TK_NOW}, {"n", TK_NOW},
    {"start", TK_START}, {"s", TK_START},
    {"end", TK_FINISH}, {"e", TK_FINISH},
    {"jan", TK_JAN}, {"feb", TK_FEB}, {"mar", TK_MAR}, {"apr", TK_APR},
    {"may", TK_MAY}, {"jun", TK_JUN}, {"jul", TK_JUL}, {"aug", TK_AUG},
    {"sep", TK_SEP}, {"oct", TK_OCT}, {"nov", TK_NOV}, {"dec", TK_DEC},
    {"january", TK_JAN}, {"february", TK_FEB}, {"march", TK_MAR}, {"april", TK_APR},
    {"may", TK_MAY}, {"june", TK_JUN}, {"july", TK_JUL}, {"august", TK_AUG},
    {"september", TK_SEP}, {"october", TK_OCT}, {"november", TK_NOV}, {"december", TK_DEC},
    {"sunday", TK_SUN}, {"sun", TK_SUN}, {"monday", TK_MON}, {"mon", TK_MON},
    {"tuesday", TK_TUE}, {"tue", TK_TUE}, {"wednesday", TK_WED}, {"wed", TK_WED},
    {"thursday", TK_THU}, {"thu", TK_THU}, {"friday", TK_FRI}, {"fri", TK_FRI},
    {"saturday", TK_SAT}, {"sat", TK_SAT},
};
// clang-format on

/* Active from the first sign of the offsets on: "s" is seconds and "mon"
 * months here. */
// clang-format off
constexpr Word time_multipliers[] = {
    {"second", TK_SECONDS}, {"seconds", TK_SECONDS}, {"sec", TK_SECONDS}, {"s", TK_SECONDS},
    {"minute", TK_MINUTES}, {"minutes", TK_MINUTES}, {"min", TK_MINUTES},
    {"m", TK_MONTHS_MINUTES},
    {"hour", TK_HOURS}, {"hours", TK_HOURS}, {"hr", TK_HOURS}, {"h", TK_HOURS},
    {"day", TK_DAYS}, {"days", TK_DAYS}, {"d", TK_DAYS},
    {"week", TK_WEEKS}, {"weeks", TK_WEEKS}, {"wk", TK_WEEKS}, {"w", TK_WEEKS},
    {"month", TK_MONTHS}, {"months", TK_MONTHS}, {"mon", TK_MONTHS},
    {"year", TK_YEARS}, {"years", TK_YEARS}, {"yr", TK_YEARS}, {"y", TK_YEARS},
};
// clang-format on

/* The offset may not exceed this in size, so that mktime(tm) + offset
 * (mktime's results stay well below 2^57) can never overflow a 64-bit
 * time, whoever does the addition. */
constexpr long long max_offset = 1LL << 62;

/* Messages are cut at 1023 characters; one buffer per thread. */
thread_local char errmsg[1024];

const char *fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const char *fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(errmsg, sizeof errmsg, fmt, ap);
    va_end(ap);
    return errmsg;
}

const char *out_of_range() {
    return fail("the specified time is incorrect (out of range?)");
}

/* Character classes of the C conventions, whatever the locale. */
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

/* Whole-run comparison without regard to case. */
bool same_word(std::string_view run, const char *name) {
    size_t i = 0;
    for (; i < run.size(); ++i)
        if (name[i] == '\0' || lower(run[i]) != name[i]) return false;
    return name[i] == '\0';
}

struct Scanner {
    const char *text = "";          /* the whole text */
    size_t pos = 0;                 /* first unread character */
    std::span<const Word> specials; /* the active word table */
    TokenKind kind = TK_END;        /* current token */
    std::string_view tok;           /* its text, within text */
    long long number = 0;           /* its value for TK_NUMBER, saturated */
    const char *rest() const { return text + pos; }
};

TokenKind lookup(std::span<const Word> table, std::string_view run) {
    for (const Word &w : table)
        if (same_word(run, w.name)) return w.kind;
    return TK_WORD;
}

/* Reads the next token into sc and returns its kind.  A character that
 * starts no token stays unread and yields TK_END, as does the end. */
TokenKind next_token(Scanner &sc) {
    sc.kind = TK_END;
    sc.tok = {};
    sc.number = 0;
    const char *s = sc.text;
    while (is_blank(s[sc.pos]) || s[sc.pos] == '_' || s[sc.pos] == ',')
        ++sc.pos;
    size_t start = sc.pos;
    char c = s[start];
    if (is_digit(c)) {
        long long v = 0;
        for (; is_digit(s[sc.pos]); ++sc.pos) {
            int d = s[sc.pos] - '0';
            v = (v > (LLONG_MAX - d) / 10) ? LLONG_MAX : v * 10 + d;
        }
        sc.kind = TK_NUMBER;
        sc.number = v;
    } else if (is_letter(c)) {
        while (is_letter(s[sc.pos]))
            ++sc.pos;
        sc.kind = lookup(sc.specials, std::string_view(s + start, sc.pos - start));
    } else {
        switch (c) {
        case '+':
            sc.kind = TK_PLUS;
            break;
        case '-':
            sc.kind = TK_MINUS;
            break;
        case '.':
            sc.kind = TK_DOT;
            break;
        case ':':
            sc.kind = TK_COLON;
            break;
        case '/':
            sc.kind = TK_SLASH;
            break;
        default:
            return TK_END;
        }
        ++sc.pos;
    }
    sc.tok = std::string_view(s + start, sc.pos - start);
    return sc.kind;
}

bool is_sign(TokenKind k) {
    return k == TK_PLUS || k == TK_MINUS;
}

struct Parser {
    Scanner sc;
    kov_parsed_time_t *ptv;
    TokenKind sign = TK_PLUS; /* of the current offset term */
    TokenKind unit = TK_END;  /* last unit word of the current signed term; TK_END: none */
    bool set_date = false;    /* a date was stored (MM/DD, DD.MM, YYYYMMDD, month name) */
    /* Whether tm still holds exactly the instant it was taken from (now or
     * epoch seconds); then its daylight-saving flag is kept for mktime,
     * which keeps the repeated hour of a change unambiguous.  Any field
     * changed makes the flag unknown so that mktime decides. */
    bool tm_exact = true;
    int exact_isdst = -1;

    struct tm &tm() {
        return ptv->tm;
    }
    void touch() {
        tm_exact = false;
        ptv->tm.tm_isdst = -1;
    }
};

/* "unparsable ..." messages show the current token and the unread rest. */
const char *fail_at(Parser &p, const char *fmt) {
    return fail(fmt, int(p.sc.tok.size()), p.sc.tok.data(), p.sc.rest());
}

/* Adds delta to an int field of tm; false when it would not fit. */
bool add_field(int &field, long long delta) {
    long long v;
    if (__builtin_add_overflow((long long)field, delta, &v) || v < INT_MIN || v > INT_MAX)
        return false;
    field = int(v);
    return true;
}

/* Validates a date as written (month 1-12, day 1-31, year 00-37 for
 * 2000-2037, 38-138 as years since 1900, or a full year after 1900) and
 * stores it.  The day is not checked against the month: mktime carries
 * February 30 into March. */
const char *assign_date(Parser &p, long long mday, long long mon, long long year) {
    if (year > 138) {
        if (year <= 1900) return fail("invalid year %lld (should be either 00-99 or >1900)", year);
        year -= 1900;
    } else if (year <= 37) {
        year += 100;
    }
    if (year < 70) return fail("won't handle dates before epoch (01/01/1970), sorry");
    if (year > INT_MAX) return out_of_range();
    p.tm().tm_mday = int(mday);
    p.tm().tm_mon = int(mon - 1);
    p.tm().tm_year = int(year);
    p.set_date = true;
    p.touch();
    return nullptr;
}

/* The checks every numeric date goes through before it is stored. */
const char *check_and_assign_date(Parser &p, long long mday, long long mon, long long year) {
    if (mon < 1 || mon > 12) return fail("did you really mean month %lld?", mon);
    if (mday < 1 || mday > 31)
        return fail("I'm afraid that %lld is not a valid day of the month", mday);
    return assign_date(p, mday, mon, year);
}

/* A time of day on the current number of at most two digits:
 *   HH   HH:MM   HH am|pm   HH:MM am|pm
 * Sets *taken when one was stored (seconds become 0).  When the number
 * turns out to start a date (HH/ or HH.), or is an hour above 23 without
 * am/pm, the scanner is put back with the number current and nothing is
 * taken. */
const char *tod(Parser &p, bool *taken) {
    *taken = false;
    if (p.sc.kind != TK_NUMBER || p.sc.tok.size() > 2) return nullptr;
    const Scanner saved = p.sc;
    long long hour = p.sc.number;
    long long minute = 0;
    next_token(p.sc);
    if (p.sc.kind == TK_SLASH || p.sc.kind == TK_DOT) {
        p.sc = saved;
        return nullptr;
    }
    if (p.sc.kind == TK_COLON) {
        if (next_token(p.sc) != TK_NUMBER)
            return fail("Parsing HH:MM syntax, expecting MM as number, got none");
        minute = p.sc.number;
        if (minute > 59) return fail("parsing HH:MM syntax, got MM = %lld (>59!)", minute);
        next_token(p.sc);
    }
    if (p.sc.kind == TK_AM || p.sc.kind == TK_PM) {
        if (hour > 12) return fail("there cannot be more than 12 AM or PM hours");
        if (p.sc.kind == TK_PM && hour != 12) hour += 12;
        if (p.sc.kind == TK_AM && hour == 12) hour = 0;
        next_token(p.sc);
    } else if (hour > 23) {
        p.sc = saved;
        return nullptr;
    }
    p.tm().tm_hour = int(hour);
    p.tm().tm_min = int(minute);
    p.tm().tm_sec = 0;
    p.touch();
    *taken = true;
    return nullptr;
}

/* month-name DD [YYYY]; the current token is the month name. */
const char *month_name_date(Parser &p) {
    long long mon = p.sc.kind - TK_JAN + 1;
    if (next_token(p.sc) != TK_NUMBER) return fail("the day of the month should follow month name");
    long long mday = p.sc.number;
    long long year = p.tm().tm_year + 1900LL;
    if (next_token(p.sc) == TK_NUMBER) {
        year = p.sc.number;
        next_token(p.sc);
    }
    return check_and_assign_date(p, mday, mon, year);
}

/* Seconds since the epoch (a number above 315360000): the whole local
 * broken-down time of that instant, daylight-saving flag included. */
const char *epoch_seconds(Parser &p) {
    time_t t = time_t(p.sc.number);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) return out_of_range();
    p.tm() = local;
    p.tm_exact = true;
    p.exact_isdst = local.tm_isdst;
    next_token(p.sc);
    return nullptr;
}

/* YYYYMMDD, taken from the characters of the token as written. */
const char *yyyymmdd(Parser &p) {
    auto digits = [&](size_t from, size_t n) {
        long long v = 0;
        for (size_t i = from; i < from + n; ++i)
            v = v * 10 + (p.sc.tok[i] - '0');
        return v;
    };
    long long year = digits(0, 4), mon = digits(4, 2), mday = digits(6, 2);
    next_token(p.sc);
    return check_and_assign_date(p, mday, mon, year);
}

/* MM/DD[/YY] or DD.MM[.YY] on the current number v; a v above 31 or
 * without a separator is read as a month with day 0, which the checks
 * reject. */
const char *separated_date(Parser &p) {
    long long first = p.sc.number;
    long long mon = first, mday = 0;
    long long year = p.tm().tm_year + 1900LL;
    TokenKind sep = next_token(p.sc);
    if (first <= 31 && (sep == TK_SLASH || sep == TK_DOT)) {
        char sepc = sep == TK_SLASH ? '/' : '.';
        if (next_token(p.sc) != TK_NUMBER)
            return fail("there should be %s number after '%c'", sep == TK_SLASH ? "day" : "month",
                        sepc);
        long long second = p.sc.number;
        if (next_token(p.sc) == sep) {
            if (next_token(p.sc) != TK_NUMBER)
                return fail("there should be year number after '%c'", sepc);
            year = p.sc.number;
            next_token(p.sc);
        }
        if (sep == TK_SLASH) {
            mon = first;
            mday = second;
        } else {
            mday = first;
            mon = second;
        }
    }
    return check_and_assign_date(p, mday, mon, year);
}

/* An optional day part on the current token:
 *   yesterday | today | tomorrow      day of month -1, 0, +1
 *   sunday ... saturday               that day of the current Sunday-to-Saturday week
 *   month-name DD [YYYY]
 *   epoch seconds | YYYYMMDD | MM/DD[/YY] | DD.MM[.YY]
 * Any other token is no day part and is left alone. */
const char *day(Parser &p) {
    TokenKind k = p.sc.kind;
    if (k == TK_YESTERDAY || k == TK_TODAY || k == TK_TOMORROW) {
        p.tm().tm_mday += k == TK_YESTERDAY ? -1 : k == TK_TOMORROW ? 1 : 0;
        p.touch();
        next_token(p.sc);
        return nullptr;
    }
    if (k >= TK_SUN && k <= TK_SAT) {
        p.tm().tm_mday += (k - TK_SUN) - p.tm().tm_wday;
        p.touch();
        next_token(p.sc);
        return nullptr;
    }
    if (k >= TK_JAN && k <= TK_DEC) return month_name_date(p);
    if (k != TK_NUMBER) return nullptr;
    if (p.sc.number > 315360000) return epoch_seconds(p);
    if (p.sc.number > 19700101 && p.sc.number < 24000101) return yyyymmdd(p);
    return separated_date(p);
}

/* The number form: [HH:MM] [date] or date HH:MM ("12/31/2004 10:00").
 * Epoch seconds name a whole instant, so no time of day follows them. */
const char *number_form(Parser &p) {
    bool taken = false;
    if (const char *err = tod(p, &taken)) return err;
    if (const char *err = day(p)) return err;
    if (!taken && p.set_date && p.sc.kind == TK_NUMBER) return tod(p, &taken);
    return nullptr;
}

/* "midnight", "noon" or "teatime", then an optional day part. */
const char *time_word(Parser &p) {
    p.tm().tm_hour = p.sc.kind == TK_MIDNIGHT ? 0 : p.sc.kind == TK_NOON ? 12 : 16;
    p.tm().tm_min = 0;
    p.tm().tm_sec = 0;
    p.touch();
    next_token(p.sc);
    return day(p);
}

/* "start"/"s" or "end"/"e": the date and time fields become deltas, and a
 * sign must follow. */
const char *relative_base(Parser &p) {
    p.ptv->type = p.sc.kind == TK_START ? PT_FROM_START : PT_FROM_END;
    struct tm &tm = p.tm();
    tm.tm_sec = tm.tm_min = tm.tm_hour = tm.tm_mday = tm.tm_mon = tm.tm_year = 0;
    if (!is_sign(next_token(p.sc))) return fail("'start' or 'end' MUST be followed by +|- offset");
    return nullptr;
}

/* Chooses the base time from the first token (already read). */
const char *base(Parser &p) {
    TokenKind k = p.sc.kind;
    if (is_sign(k)) return nullptr; /* now, offsets follow */
    if (k == TK_NOW) {
        TokenKind after = next_token(p.sc);
        if (is_sign(after) || after == TK_END) return nullptr;
        return fail("if 'now' is followed by a token it must be +|- offset");
    }
    if (k == TK_START || k == TK_FINISH) return relative_base(p);
    if (k == TK_MIDNIGHT || k == TK_NOON || k == TK_TEATIME) return time_word(p);
    if (k == TK_NUMBER) return number_form(p);
    if (k >= TK_JAN && k <= TK_DEC) {
        if (const char *err = day(p)) return err;
        bool taken = false;
        return p.sc.kind == TK_NUMBER ? tod(p, &taken) : nullptr;
    }
    return fail_at(p, "unparsable time: %.*s%s");
}

/* Applies sign * n units to the record: seconds, minutes and hours to the
 * offset, the calendar units to tm. */
const char *apply_offset(Parser &p, TokenKind unit, long long n) {
    if (p.sign == TK_MINUS) n = -n; /* n >= 0, so this cannot overflow */
    long long seconds = 0;
    switch (unit) {
    case TK_SECONDS:
        seconds = 1;
        break;
    case TK_MINUTES:
        seconds = 60;
        break;
    case TK_HOURS:
        seconds = 3600;
        break;
    default:
        break;
    }
    if (seconds) {
        long long add, sum;
        if (__builtin_mul_overflow(n, seconds, &add) ||
            __builtin_add_overflow(p.ptv->offset, add, &sum) || sum > max_offset ||
            sum < -max_offset)
            return out_of_range();
        p.ptv->offset = sum;
        return nullptr;
    }
    bool ok = true;
    switch (unit) {
    case TK_DAYS:
        ok = add_field(p.tm().tm_mday, n);
        break;
    case TK_WEEKS:
        ok = n >= LLONG_MIN / 7 && n <= LLONG_MAX / 7 && add_field(p.tm().tm_mday, n * 7);
        break;
    case TK_MONTHS:
        ok = add_field(p.tm().tm_mon, n);
        break;
    case TK_YEARS:
        ok = add_field(p.tm().tm_year, n);
        break;
    default:
        break;
    }
    if (!ok) return out_of_range();
    p.touch();
    return nullptr;
}

/* One offset term: [sign] N [unit].  Without a sign (a bare number after an
 * earlier term) the previous term's sign applies: "now-1h30min".  "m" is
 * minutes after s/min/h in the same signed term, months after d/w/mon/y,
 * and on its own minutes for N >= 6, months for N < 6.  A number with no
 * unit counts as seconds only at the end of the text ("-86400").
 *
 * A unit-less number followed by anything else ("now+1.5h", "now-5+1h",
 * "now-5 foo") is rejected: guessing seconds there would silently turn a
 * mistyped offset into a different time. */
const char *plus_minus(Parser &p, bool with_sign) {
    if (with_sign) {
        p.sign = p.sc.kind;
        p.unit = TK_END;
        if (next_token(p.sc) != TK_NUMBER)
            return fail("There should be number after '%c'", p.sign == TK_PLUS ? '+' : '-');
    }
    long long n = p.sc.number;
    TokenKind unit = next_token(p.sc);
    switch (unit) {
    case TK_MONTHS_MINUTES:
        if (p.unit == TK_SECONDS || p.unit == TK_MINUTES || p.unit == TK_HOURS)
            unit = TK_MINUTES;
        else if (p.unit != TK_END)
            unit = TK_MONTHS;
        else
            unit = n >= 6 ? TK_MINUTES : TK_MONTHS;
        break;
    case TK_SECONDS:
    case TK_MINUTES:
    case TK_HOURS:
    case TK_DAYS:
    case TK_WEEKS:
    case TK_MONTHS:
    case TK_YEARS:
        break;
    case TK_END:
        return apply_offset(p, TK_SECONDS, n); /* stays at the end */
    default:
        return fail("offset number %lld must be followed by a unit word, not '%.*s%s'", n,
                    int(p.sc.tok.size()), p.sc.tok.data(), p.sc.rest());
    }
    p.unit = unit;
    if (const char *err = apply_offset(p, unit, n)) return err;
    next_token(p.sc);
    return nullptr;
}

} // namespace

namespace kov {

const char *parsetime_at(const char *spec, time_t now, kov_parsed_time_t *ptv) {
    Parser p;
    p.ptv = ptv;
    p.sc.text = spec ? spec : "";
    p.sc.specials = various_words;

    ptv->type = PT_ABSOLUTE;
    ptv->offset = 0;
    if (localtime_r(&now, &ptv->tm) == nullptr) return out_of_range();
    p.exact_isdst = ptv->tm.tm_isdst;
    ptv->tm.tm_isdst = -1;

    next_token(p.sc);
    if (const char *err = base(p)) return err;

    if (is_sign(p.sc.kind)) {
        p.sc.specials = time_multipliers;
        while (is_sign(p.sc.kind) || p.sc.kind == TK_NUMBER)
            if (const char *err = plus_minus(p, is_sign(p.sc.kind))) return err;
    }
    if (p.sc.kind != TK_END) return fail_at(p, "unparsable trailing text: '...%.*s%s'");

    if (ptv->type == PT_ABSOLUTE) {
        if (p.tm_exact) ptv->tm.tm_isdst = p.exact_isdst;
        if (mktime(&ptv->tm) == -1) return out_of_range();
    }
    return nullptr;
}

} // namespace kov

namespace {

/* mktime of a copy of the record's broken-down time plus its offset. */
bool record_time(const kov_parsed_time_t *tv, time_t *out) {
    struct tm tm = tv->tm;
    return !__builtin_add_overflow((long long)mktime(&tm), tv->offset, out);
}

/* The instant base moved by the calendar deltas and the offset of a
 * relative record: the deltas go into base's local broken-down time (so
 * "end-1month" keeps the wall-clock time), then the offset is added. */
bool relative_time(time_t base, const kov_parsed_time_t *tv, time_t *out) {
    struct tm tm;
    if (localtime_r(&base, &tm) == nullptr) return false;
    if (tv->tm.tm_mday || tv->tm.tm_mon || tv->tm.tm_year) {
        if (!add_field(tm.tm_mday, tv->tm.tm_mday) || !add_field(tm.tm_mon, tv->tm.tm_mon) ||
            !add_field(tm.tm_year, tv->tm.tm_year))
            return false;
        /* The flag of the base instant would shift a date across a
         * daylight-saving change by an hour; let mktime decide. */
        tm.tm_isdst = -1;
    }
    return !__builtin_add_overflow((long long)mktime(&tm), tv->offset, out);
}

} // namespace

extern "C" {

KOV_EXPORT const char *kov_parsetime(const char *spec, kov_parsed_time_t *ptv) {
    return kov::parsetime_at(spec, time(nullptr), ptv);
}

/* Refuses pairs that refer to themselves or to each other; otherwise the
 * absolute side is computed first and the relative side from it. */
KOV_EXPORT int kov_proc_start_end(const kov_parsed_time_t *start_tv,
                                  const kov_parsed_time_t *end_tv, time_t *start, time_t *end) {
    if (start_tv->type == PT_FROM_END && end_tv->type == PT_FROM_START) {
        kov_set_error("the start and end times cannot be specified relative to each other");
        return -1;
    }
    if (start_tv->type == PT_FROM_START) {
        kov_set_error("the start time cannot be specified relative to itself");
        return -1;
    }
    if (end_tv->type == PT_FROM_END) {
        kov_set_error("the end time cannot be specified relative to itself");
        return -1;
    }
    time_t s, e;
    bool ok;
    if (start_tv->type == PT_FROM_END)
        ok = record_time(end_tv, &e) && relative_time(e, start_tv, &s);
    else if (end_tv->type == PT_FROM_START)
        ok = record_time(start_tv, &s) && relative_time(s, end_tv, &e);
    else
        ok = record_time(start_tv, &s) && record_time(end_tv, &e);
    if (!ok) {
        kov_set_error("the start or end time is out of range");
        return -1;
    }
    *start = s;
    *end = e;
    return 0;
}

} // extern "C"
