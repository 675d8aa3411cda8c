/*
 * kov_graph_xaxis.cpp: the x axis of a graph: the grid preset chosen by
 * seconds per pixel (or the custom grid of -x), the times of its minor
 * lines, major lines and labels in local time, and the labels written with
 * strftime in the caller's LC_TIME.  Grid times follow the local calendar
 * (midnights, Mondays, first days of months and years, daylight-saving
 * changes), worked out here on day numbers rather than by stepping seconds.
 */
#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "graph/kov_graph_steps.h"

namespace {

using Draw = gr_draw_t;

struct XPreset {
    double limit; /* seconds per pixel */
    gr_tmt_t minor_unit;
    long minor_count;
    gr_tmt_t major_unit;
    long major_count;
    gr_tmt_t label_unit;
    long label_count;
    long precis;
    const char *format;
};

/* The first row whose limit is not below the seconds per pixel wins. */
const XPreset kXPresets[] = {
    {0.2, TMT_SECOND, 1, TMT_SECOND, 5, TMT_SECOND, 15, 0, "%H:%M:%S"},
    {0.5, TMT_SECOND, 5, TMT_SECOND, 30, TMT_SECOND, 30, 0, "%H:%M:%S"},
    {1.5, TMT_SECOND, 10, TMT_MINUTE, 1, TMT_MINUTE, 1, 0, "%H:%M"},
    {3, TMT_SECOND, 30, TMT_MINUTE, 2, TMT_MINUTE, 2, 0, "%H:%M"},
    {7.5, TMT_MINUTE, 1, TMT_MINUTE, 5, TMT_MINUTE, 5, 0, "%H:%M"},
    {12, TMT_MINUTE, 1, TMT_MINUTE, 10, TMT_MINUTE, 10, 0, "%H:%M"},
    {24, TMT_MINUTE, 5, TMT_MINUTE, 30, TMT_MINUTE, 30, 0, "%H:%M"},
    {45, TMT_MINUTE, 10, TMT_HOUR, 1, TMT_HOUR, 1, 0, "%H:%M"},
    {90, TMT_MINUTE, 15, TMT_HOUR, 1, TMT_HOUR, 2, 0, "%H:%M"},
    {150, TMT_MINUTE, 30, TMT_HOUR, 3, TMT_HOUR, 3, 0, "%H:%M"},
    {240, TMT_HOUR, 1, TMT_HOUR, 4, TMT_HOUR, 4, 0, "%H:%M"},
    {360, TMT_HOUR, 1, TMT_HOUR, 6, TMT_HOUR, 6, 0, "%a %H:%M"},
    {720, TMT_HOUR, 3, TMT_HOUR, 12, TMT_HOUR, 12, 0, "%a %H:%M"},
    {1900, TMT_HOUR, 6, TMT_DAY, 1, TMT_DAY, 1, 86400, "%a %d"},
    {3900, TMT_HOUR, 12, TMT_DAY, 1, TMT_DAY, 2, 0, "%d %b"},
    {10000, TMT_DAY, 1, TMT_WEEK, 1, TMT_WEEK, 1, 604800, "Week %V"},
    {33000, TMT_WEEK, 1, TMT_MONTH, 1, TMT_MONTH, 1, 2592000, "%b"},
    {95000, TMT_MONTH, 1, TMT_MONTH, 3, TMT_MONTH, 1, 2592000, "%b"},
    {300000, TMT_MONTH, 1, TMT_YEAR, 1, TMT_YEAR, 1, 31536000, "%Y"},
    {1500000, TMT_YEAR, 1, TMT_YEAR, 5, TMT_YEAR, 5, 0, "%Y"},
    {INFINITY, TMT_YEAR, 5, TMT_YEAR, 10, TMT_YEAR, 10, 0, "%Y"},
};

double unit_seconds(gr_tmt_t unit) {
    switch (unit) {
    case TMT_SECOND:
        return 1;
    case TMT_MINUTE:
        return 60;
    case TMT_HOUR:
        return 3600;
    case TMT_DAY:
        return 86400;
    case TMT_WEEK:
        return 604800;
    case TMT_MONTH:
        return 2592000;
    case TMT_YEAR:
        return 31536000;
    }
    return 1;
}

long long floor_mod(long long a, long long b) {
    return ((a % b) + b) % b;
}
long long floor_div_ll(long long a, long long b) {
    return (a - floor_mod(a, b)) / b;
}

/* Days since 1970-01-01 of a civil date (month 1..12). */
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civil_from_days(long long z, long long *y, unsigned *m, unsigned *d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<long long>(yoe) + era * 400 + (*m <= 2);
}

/* The local day number of t and its seconds since local midnight. */
bool local_day(time_t t, long long *day, long *sod) {
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return false;
    *day = days_from_civil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                           static_cast<unsigned>(tm.tm_mday));
    *sod = tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
    return true;
}

/* The instant of a local clock reading (seconds since midnight of local day
 * `day`); false when that reading does not exist (a daylight-saving gap). */
bool local_instant(long long day, long sod, time_t *out) {
    long long y;
    unsigned m, dd;
    civil_from_days(day, &y, &m, &dd);
    struct tm tm {};
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = static_cast<int>(m) - 1;
    tm.tm_mday = static_cast<int>(dd);
    tm.tm_hour = static_cast<int>(sod / 3600);
    tm.tm_min = static_cast<int>(sod / 60 % 60);
    tm.tm_sec = static_cast<int>(sod % 60);
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    long long check_day;
    long check_sod;
    if (t == static_cast<time_t>(-1) || !local_day(t, &check_day, &check_sod) || check_day != day ||
        check_sod != sod)
        return false;
    *out = t;
    return true;
}

/* The first multiple of c that is not below a. */
long long ceil_multiple(long long a, long long c) {
    return -floor_div_ll(-a, c) * c;
}

/*
 * The grid times of count units in [from, to], in local time, into *out.
 * False (out empty) when there would be more than limit of them, so that a
 * level too dense to draw costs no more than limit steps.
 */
bool grid_times(gr_tmt_t unit, long count, time_t from, time_t to, size_t limit,
                std::vector<time_t> *out) {
    out->clear();
    if (count < 1 || from > to) return true;
    long long day0, day1;
    long sod0, sod1;
    if (!local_day(from, &day0, &sod0) || !local_day(to, &day1, &sod1)) return true;
    const long long c = count;
    bool full = false;
    auto push = [&](long long day, long sod) {
        time_t t;
        if (!local_instant(day, sod, &t) || t < from || t > to) return;
        if (out->size() >= limit)
            full = true;
        else
            out->push_back(t);
    };
    switch (unit) {
    case TMT_SECOND:
    case TMT_MINUTE:
    case TMT_HOUR: {
        /* Every local midnight is a multiple, so each day adds a line. */
        const long long cu = c * static_cast<long long>(unit_seconds(unit));
        for (long long day = day0; day <= day1 && !full; ++day) {
            long long s = day == day0 ? sod0 / cu * cu : 0;
            const long long s_end = day == day1 ? sod1 : 86399;
            for (; s <= s_end && !full; s += cu)
                push(day, static_cast<long>(s));
            if (day != day1 && out->size() >= limit) full = true;
        }
        break;
    }
    case TMT_DAY:
        for (long long day = ceil_multiple(day0, c); day <= day1 && !full; day += c)
            push(day, 0);
        break;
    case TMT_WEEK: {
        /* Weeks are counted from Monday 1969-12-29, day -3. */
        const long long w1 = floor_div_ll(day1 + 3, 7);
        for (long long w = ceil_multiple(floor_div_ll(day0 + 3 + 6, 7), c); w <= w1 && !full;
             w += c)
            push(w * 7 - 3, 0);
        break;
    }
    case TMT_MONTH:
    case TMT_YEAR: {
        long long y0, y1;
        unsigned m0, m1, d0, d1;
        civil_from_days(day0, &y0, &m0, &d0);
        civil_from_days(day1, &y1, &m1, &d1);
        if (unit == TMT_MONTH) {
            for (long long ym = ceil_multiple(y0 * 12 + m0 - 1, c); ym <= y1 * 12 + m1 - 1 && !full;
                 ym += c) {
                const long long y = floor_div_ll(ym, 12);
                push(days_from_civil(y, static_cast<unsigned>(ym - y * 12) + 1, 1), 0);
            }
        } else {
            for (long long y = ceil_multiple(y0, c); y <= y1 && !full; y += c)
                push(days_from_civil(y, 1, 1), 0);
        }
        break;
    }
    }
    if (full) out->clear();
    return !full;
}

/* A strftime label in the caller's LC_TIME; "" when it exceeds 255 bytes. */
std::string time_label(const std::string &format, time_t t, locale_t caller) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[256];
    locale_t previous = uselocale(caller);
    size_t n = strftime(buf, sizeof buf, format.c_str(), &tm);
    uselocale(previous);
    return std::string(buf, n);
}

} // namespace

void gr_x_grid(const gr_image_t &im, Draw *d) {
    if (im.xgrid_mode == GR_GRID_NONE) return;
    const double range = static_cast<double>(im.end - im.start);
    gr_xgrid_t g = im.xgrid;
    if (im.xgrid_mode == GR_GRID_AUTO) {
        const double P = range / d->W;
        for (const XPreset &p : kXPresets)
            if (P <= p.limit) {
                g = {p.minor_unit, p.minor_count, p.major_unit, p.major_count,
                     p.label_unit, p.label_count, p.precis,     p.format};
                break;
            }
    }
    /* A level whose lines would stand closer than 2 pixels is left out:
     * by the nominal length of its unit, and by the number of its times
     * (a local clock multiple longer than a day still falls on every
     * midnight). */
    const size_t limit = static_cast<size_t>(d->W / 2 + 2);
    auto times = [&](gr_tmt_t unit, long count, time_t from, time_t to) {
        std::vector<time_t> out;
        if (unit_seconds(unit) * static_cast<double>(count) * d->W / range >= 2)
            grid_times(unit, count, from, to, limit, &out);
        return out;
    };
    d->x_major = times(g.major_unit, g.major_count, im.start, im.end);
    for (time_t t : times(g.minor_unit, g.minor_count, im.start, im.end))
        if (!std::binary_search(d->x_major.begin(), d->x_major.end(), t)) d->x_minor.push_back(t);
    /* Labels stand at t + LPR/2, which must lie in the range. */
    const time_t half = static_cast<time_t>(g.label_precis / 2);
    for (time_t t : times(g.label_unit, g.label_count, im.start - half, im.end - half)) {
        const time_t anchor = t + half;
        if (anchor < im.start || anchor > im.end) continue;
        std::string text = time_label(g.label_format, t, d->caller_locale);
        if (!text.empty()) d->x_labels.push_back({anchor, text});
    }
}
