/*
 * kov_create.cpp: the create operation (kov_create, kov_create_r): checks
 * the data source and archive definitions, adds the dependent archives of
 * a forecast archive that names none, links and sizes the whole set, sets
 * the initial state of every record and writes the new file through
 * kov_write_new.
 *
 * Definition words are checked one by one in the order given, and the first
 * problem is the one reported; COMPUTE expressions are parsed afterwards in
 * data source order, each seeing only the data sources defined before it.
 */
#include "kov.h"
#include "kov_client.h"
#include "kov_dbwrite.h"
#include "kov_engine.h"
#include "kov_hw.h"
#include "kov_internal.h"
#include "kov_ops.h"
#include "kov_rpncalc.h"

#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr time_t kEarliestStart = 315360000; /* 1980-01-01 UTC */
constexpr double kDefaultSmoothingWindow = 0.05;
constexpr double kDefaultDelta = 2.0;
// This window and threshold apply to automatic FAILURES archives; one written as a definition word
// has to give its own.
constexpr unsigned long kDefaultWindowLength = 9;
constexpr unsigned long kDefaultThreshold = 7;

const char *const kUsage =
    "Usage: kovtool create filename [--start|-b start time] [--step|-s step] "
    "[--no-overwrite|-O] [DS:ds-name:DST:dst arguments] [RRA:CF:cf arguments]";

/* A failed check: the message to set. */
struct Failure {
    std::string message;
};

/* Everything the definition words describe, before the initial state. */
struct Definitions {
    std::vector<ds_def_t> ds;
    std::vector<std::string> compute; /* the expression of each COMPUTE source, else "" */
    std::vector<rra_def_t> rra;
    std::vector<std::string> rra_word;  /* the definition word; "" for automatic archives */
    std::vector<unsigned long> season;  /* a forecast archive's seasonal period, else 0 */
    std::vector<bool> needs_dependents; /* a forecast archive without rra-num */
    bool smoothing_given = false;
};

// Empty fields are kept, so "DS:a::" yields four fields, and the field counts tested by the
// parsers reveal a missing or surplus colon.
std::vector<std::string> split(const std::string &word) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
        size_t colon = word.find(':', from);
        // For the last field colon is npos, and the huge length that results is cut by substr to
        // the rest of the word.
        fields.push_back(word.substr(from, colon - from));
        if (colon == std::string::npos) return fields;
        from = colon + 1;
    }
}

bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The whole field is zeroed first, so the bytes after the text are defined, and a text that is too
// long is cut to size - 1 bytes, which keeps the terminator.
void copy_field(char *dst, size_t size, const std::string &text) {
    std::memset(dst, 0, size);
    std::memcpy(dst, text.data(), text.size() < size - 1 ? text.size() : size - 1);
}

/* Throws Failure when a check returned a problem. */
void require(const std::string &problem) {
    if (!problem.empty()) throw Failure{problem};
}

/* DS:name:TYPE:heartbeat:min:max or DS:name:COMPUTE:rpn-expression. */
void parse_ds(const std::string &word, Definitions &defs) {
    const std::vector<std::string> f = split(word);
    bool compute = f.size() >= 3 && f[2] == "COMPUTE";
    std::string expression;
    if (compute) {
        // The expression is cut from the raw word, because split would have divided it at any
        // colon of its own. In "DS:c:COMPUTE:a,2,*" the colons are at 2, 4 and 12, so it starts at
        // 13. A word that ends after COMPUTE has no third colon and leaves the expression empty.
        size_t third = word.find(':', word.find(':', word.find(':') + 1) + 1);
        if (third != std::string::npos) expression = word.substr(third + 1);
    }
    // Past this check f[1] and f[2] exist in both forms, and f[3] to f[5] exist for a source that
    // is not COMPUTE; the indexing below depends on that.
    if (compute ? expression.empty() : f.size() != 6)
        throw Failure{"invalid DS definition '" + word +
                      "': expected DS:name:TYPE:heartbeat:min:max or "
                      "DS:name:COMPUTE:rpn-expression"};
    const char *name = f[1].c_str();
    require(kov::check_ds_name(name));
    for (const ds_def_t &d : defs.ds)
        if (std::strcmp(d.ds_name, name) == 0) throw Failure{"duplicate DS name '" + f[1] + "'"};
    if (dst_conv(f[2].c_str()) < 0)
        throw Failure{"DS '" + f[1] + "': unknown data acquisition function '" + f[2] + "'"};

    ds_def_t ds;
    // Parameters that are not set below stay zero. For a COMPUTE source that is all of them, until
    // parse_compute handles its expression.
    std::memset(&ds, 0, sizeof ds);
    copy_field(ds.ds_name, sizeof ds.ds_name, f[1]);
    copy_field(ds.ds_type, sizeof ds.ds_type, f[2]);
    if (!compute) {
        unsigned long heartbeat;
        double min, max;
        require(kov::parse_heartbeat(name, f[3].c_str(), &heartbeat));
        require(kov::parse_minimum(name, f[4].c_str(), &min));
        require(kov::parse_maximum(name, f[5].c_str(), &max));
        // The limits can be compared with each other only once both have been parsed.
        require(kov::check_limits(name, min, max));
        ds.params[DS_HEARTBEAT].cnt = heartbeat;
        ds.params[DS_MIN].val = min;
        ds.params[DS_MAX].val = max;
    }
    // Both vectors grow together: parse_compute uses one index for a source and its expression.
    defs.ds.push_back(ds);
    defs.compute.push_back(expression);
}

/* The accepted shape of each CF's definition, as shown in its message. */
const char *rra_form(int cf) {
    switch (cf) {
    case CF_HWPREDICT:
    case CF_MHWPREDICT:
        return "RRA:HWPREDICT|MHWPREDICT:rows:alpha:beta:seasonal period[:rra-num]";
    case CF_SEASONAL:
    case CF_DEVSEASONAL:
        return "RRA:SEASONAL|DEVSEASONAL:seasonal period:gamma:rra-num"
               "[:smoothing-window=fraction]";
    case CF_DEVPREDICT:
        return "RRA:DEVPREDICT:rows:rra-num";
    case CF_FAILURES:
        return "RRA:FAILURES:rows:threshold:window length:rra-num";
    default:
        return "RRA:AVERAGE|MIN|MAX|LAST:xff:steps:rows";
    }
}

// One primary point per row is the starting value, and only the AVERAGE, MIN, MAX and LAST forms
// replace it with their steps field.
rra_def_t new_rra(const char *cf_name, unsigned long rows) {
    rra_def_t rra;
    std::memset(&rra, 0, sizeof rra);
    copy_field(rra.cf_name, sizeof rra.cf_name, cf_name);
    rra.rows = rows;
    rra.pdp_per_row = 1;
    return rra;
}

// rra.rows must be set and non-zero before this call, since the smoothing row is drawn modulo it:
// 288 rows give a row from 0 to 287. A seeded creation draws that row again in
// pick_rows_from_seed.
void set_seasonal_params(rra_def_t &rra, double gamma, double window, unsigned long dependent) {
    rra.params[RRA_GAMMA].val = gamma;
    rra.params[RRA_SMOOTHING_WINDOW].val = window;
    rra.params[RRA_DEPENDENT].cnt = dependent;
    rra.params[RRA_SMOOTH_ROW].cnt = static_cast<unsigned long>(kov_random()) % rra.rows;
}

/* Checks one RRA word; problems come back without the "RRA '...': " prefix. */
void parse_rra_fields(const std::string &word, Definitions &defs) {
    const std::vector<std::string> f = split(word);
    const std::string cf_name = f.size() > 1 ? f[1] : std::string();
    const int cf = cf_conv(cf_name.c_str());
    if (cf < 0) throw Failure{"unknown consolidation function '" + cf_name + "'"};
    const size_t n = f.size();
    bool shape_ok;
    // The field count is settled here for each function, so that the second switch can index f
    // without further tests and a misshapen word gets the expected form as its message.
    switch (cf) {
    case CF_HWPREDICT:
    case CF_MHWPREDICT:
        shape_ok = n == 6 || n == 7;
        break;
    case CF_SEASONAL:
    case CF_DEVSEASONAL:
        shape_ok = n == 5 || (n == 6 && starts_with(f[5].c_str(), "smoothing-window="));
        break;
    case CF_DEVPREDICT:
        shape_ok = n == 4;
        break;
    case CF_FAILURES:
        shape_ok = n == 6;
        break;
    default:
        shape_ok = n == 5;
        break;
    }
    if (!shape_ok) throw Failure{std::string("expected ") + rra_form(cf)};

    // The single row is a placeholder that each case below overwrites with the parsed count.
    rra_def_t rra = new_rra(cf_name.c_str(), 1);
    unsigned long season = 0;
    bool needs_dependents = false;
    switch (cf) {
    case CF_AVERAGE:
    case CF_MINIMUM:
    case CF_MAXIMUM:
    case CF_LAST: {
        double xff;
        require(kov::parse_xff(f[2].c_str(), &xff));
        require(kov::parse_count("steps", f[3].c_str(), &rra.pdp_per_row));
        require(kov::parse_count("rows", f[4].c_str(), &rra.rows));
        rra.params[RRA_XFF].val = xff;
        break;
    }
    case CF_HWPREDICT:
    case CF_MHWPREDICT: {
        double alpha, beta;
        require(kov::parse_count("rows", f[2].c_str(), &rra.rows));
        require(kov::parse_fraction("alpha", f[3].c_str(), &alpha));
        require(kov::parse_fraction("beta", f[4].c_str(), &beta));
        // The period is not stored in the forecast archive. It travels beside it in defs.season,
        // where append_dependents takes it as the row count of the seasonal archives and
        // check_archive_links receives it.
        require(kov::parse_count("seasonal period", f[5].c_str(), &season));
        rra.params[RRA_ALPHA].val = alpha;
        rra.params[RRA_BETA].val = beta;
        // With seven fields the word names its seasonal archive. With six the index stays zero
        // until append_dependents fills it in, so the flag must be set.
        if (n == 7)
            require(kov::parse_archive_index(f[6].c_str(), &rra.params[RRA_DEPENDENT].cnt));
        else
            needs_dependents = true;
        break;
    }
    case CF_SEASONAL:
    case CF_DEVSEASONAL: {
        double gamma, window = kDefaultSmoothingWindow;
        unsigned long dependent;
        // A seasonal archive holds one row for each point of its period, so the period is its row
        // count. It has to be parsed before set_seasonal_params divides by it.
        require(kov::parse_count("seasonal period", f[2].c_str(), &rra.rows));
        require(kov::parse_fraction("gamma", f[3].c_str(), &gamma));
        require(kov::parse_archive_index(f[4].c_str(), &dependent));
        if (n == 6) {
            require(kov::parse_smoothing_window(f[5].c_str() + std::strlen("smoothing-window="),
                                                &window));
            // The flag is set even when the fraction given equals the default, and it decides the
            // format version that create_file writes.
            defs.smoothing_given = true;
        }
        set_seasonal_params(rra, gamma, window, dependent);
        break;
    }
    case CF_DEVPREDICT:
        require(kov::parse_count("rows", f[2].c_str(), &rra.rows));
        require(kov::parse_archive_index(f[3].c_str(), &rra.params[RRA_DEPENDENT].cnt));
        break;
    case CF_FAILURES: {
        unsigned long window, threshold;
        require(kov::parse_count("rows", f[2].c_str(), &rra.rows));
        // The window length is parsed before the threshold although it comes later in the word,
        // because the threshold is checked against it. In "RRA:FAILURES:100:7:9:3" the threshold
        // is 7 and the window 9.
        require(kov::parse_window_length(f[4].c_str(), &window));
        require(kov::parse_failure_threshold(f[3].c_str(), window, &threshold));
        require(kov::parse_archive_index(f[5].c_str(), &rra.params[RRA_DEPENDENT].cnt));
        rra.params[RRA_DELTA_POS].val = kDefaultDelta;
        rra.params[RRA_DELTA_NEG].val = kDefaultDelta;
        rra.params[RRA_WINDOW_LENGTH].cnt = window;
        rra.params[RRA_FAILURE_THRESHOLD].cnt = threshold;
        break;
    }
    }
    // These four vectors stay parallel: entry a of each describes archive a, also for the entries
    // added by append_dependents.
    defs.rra.push_back(rra);
    defs.rra_word.push_back(word);
    defs.season.push_back(season);
    defs.needs_dependents.push_back(needs_dependents);
}

void parse_rra(const std::string &word, Definitions &defs) {
    try {
        parse_rra_fields(word, defs);
    } catch (Failure &f) {
        // The exception is caught by reference and thrown on with a bare throw, so the prefixed
        // message is the one that reaches create_file.
        f.message = "RRA '" + word + "': " + f.message;
        throw;
    }
}

/* The four archives of each forecast archive that names no SEASONAL one. */
void append_dependents(Definitions &defs) {
    // The count is fixed before the loop because the vector grows inside it. New archives go to
    // the end, so the archive indexes written in the definition words keep their meaning.
    const size_t explicit_count = defs.rra.size();
    for (size_t h = 0; h < explicit_count; ++h) {
        if (!defs.needs_dependents[h]) continue;
        // With a forecast at 0 and an AVERAGE at 1, k is 2: SEASONAL becomes 2, DEVSEASONAL 3,
        // DEVPREDICT 4 and FAILURES 5. The forecast then points to 2, both seasonal archives point
        // back to 0, and the last two point to 3.
        const unsigned long k = defs.rra.size();
        const rra_def_t forecast = defs.rra[h];
        defs.rra[h].params[RRA_DEPENDENT].cnt = k;
        // No gamma was given for these archives, so the forecast's alpha serves for both seasonal
        // ones.
        const double gamma = forecast.params[RRA_ALPHA].val;

        rra_def_t seasonal = new_rra("SEASONAL", defs.season[h]);
        set_seasonal_params(seasonal, gamma, kDefaultSmoothingWindow, h);
        rra_def_t devseasonal = new_rra("DEVSEASONAL", defs.season[h]);
        set_seasonal_params(devseasonal, gamma, kDefaultSmoothingWindow, h);
        rra_def_t devpredict = new_rra("DEVPREDICT", forecast.rows);
        devpredict.params[RRA_DEPENDENT].cnt = k + 1;
        rra_def_t failures = new_rra("FAILURES", forecast.rows);
        failures.params[RRA_DELTA_POS].val = kDefaultDelta;
        failures.params[RRA_DELTA_NEG].val = kDefaultDelta;
        failures.params[RRA_WINDOW_LENGTH].cnt = kDefaultWindowLength;
        failures.params[RRA_FAILURE_THRESHOLD].cnt = kDefaultThreshold;
        failures.params[RRA_DEPENDENT].cnt = k + 1;

        // The order of this list must match the indexes k and k + 1 used above; swapping two
        // entries would link the archives wrongly.
        for (const rra_def_t &r : {seasonal, devseasonal, devpredict, failures}) {
            defs.rra.push_back(r);
            // An empty word tells create_file to report a link problem by archive number, as there
            // is no definition to quote.
            defs.rra_word.emplace_back();
            defs.season.push_back(0);
            defs.needs_dependents.push_back(false);
        }
    }
}

/* The records of the new file, owned here; kov points into them. */
struct NewDatabase {
    stat_head_t head;
    live_head_t live;
    std::vector<ds_def_t> ds;
    std::vector<rra_def_t> rra;
    std::vector<pdp_prep_t> pdp;
    std::vector<cdp_prep_t> cdp;
    std::vector<rra_ptr_t> ptr;
    kov_t kov;

    // The definitions are copied, and kov receives pointers into those copies. Anything that later
    // reallocates ds or rra must set the pointer again, and copying the object is forbidden
    // because the copy's kov would point into the original.
    NewDatabase(Definitions &defs, unsigned long step) : ds(defs.ds), rra(defs.rra) {
        std::memset(&head, 0, sizeof head);
        std::memset(&live, 0, sizeof live);
        std::memcpy(head.cookie, KOV_COOKIE, sizeof KOV_COOKIE);
        std::memcpy(head.version, KOV_VERSION3, sizeof KOV_VERSION3);
        head.float_cookie = KOV_FLOAT_COOKIE;
        head.ds_count = ds.size();
        head.rra_count = rra.size();
        head.step = step;
        kov_init(&kov);
        kov.stat_head = &head;
        kov.ds_def = ds.data();
        kov.rra_def = rra.data();
        kov.live_head = &live;
    }
    NewDatabase(const NewDatabase &) = delete;
    NewDatabase &operator=(const NewDatabase &) = delete;
};

/* Parses the COMPUTE expressions in data source order; while source i is
 * parsed only sources 0 .. i - 1 can be named, so that every reference is
 * to a value the update engine has already computed for the step.  The
 * lookup sees sources 0 .. i, with the name of source i blanked (no
 * expression can name the empty string). */
void parse_compute(NewDatabase &db, const Definitions &defs) {
    for (size_t i = 0; i < defs.compute.size(); ++i) {
        if (defs.compute[i].empty()) continue;
        char name[DS_NAM_SIZE];
        std::memcpy(name, db.ds[i].ds_name, sizeof name);
        db.ds[i].ds_name[0] = '\0';
        // With sources a, b and c, where b is COMPUTE, the count is 2 while b is parsed: the
        // lookup finds a and a blank name, and c is out of reach.
        db.head.ds_count = i + 1;
        // Clearing first ensures that the test after the call reports this expression and not an
        // earlier error.
        kov_clear_error();
        parseCDEF_DS(defs.compute[i].c_str(), &db.kov, static_cast<int>(i));
        // The count and the name are restored before the error test, so they are right on both
        // paths and the message can name the source.
        db.head.ds_count = db.ds.size();
        std::memcpy(db.ds[i].ds_name, name, sizeof name);
        if (kov_test_error()) {
            // The text is copied out before the error context that supplied it is cleared.
            std::string engine = kov_get_error();
            kov_clear_error();
            throw Failure{"DS '" + std::string(db.ds[i].ds_name) + "': " + engine};
        }
    }
}

void set_initial_state(NewDatabase &db, time_t start) {
    const unsigned long n = db.ds.size();
    const unsigned long m = db.rra.size();
    const unsigned long step = db.head.step;
    const kov_value_t unknown = kov_set_to_DNAN();
    db.live.last_update = start;
    db.live.last_update_usec = 0;

    db.pdp.assign(n, pdp_prep_t{});
    for (pdp_prep_t &p : db.pdp) {
        std::memset(&p, 0, sizeof p);
        std::strcpy(p.last_ds, "U");
        // The part of the current step that lies before the start counts as unknown. With a step
        // of 300 and a start of 1000000130 that is 230 seconds.
        p.state[PDP_UNKNOWN_SEC].cnt = static_cast<unsigned long>(start) % step;
        p.state[PDP_VALUE].val = unknown;
    }

    // The records lie archive by archive, one per data source: with three sources, archive 2 and
    // source 1 use entry 2 * 3 + 1 = 7.
    db.cdp.assign(m * n, cdp_prep_t{});
    for (unsigned long a = 0; a < m; ++a) {
        const int cf = cf_conv(db.rra[a].cf_name);
        for (unsigned long d = 0; d < n; ++d) {
            cdp_prep_t &c = db.cdp[a * n + d];
            std::memset(&c, 0, sizeof c);
            switch (cf) {
            case CF_HWPREDICT:
            case CF_MHWPREDICT:
                init_hwpredict_cdp(&c);
                break;
            case CF_SEASONAL:
            case CF_DEVSEASONAL:
                init_seasonal_cdp(&c);
                break;
            case CF_DEVPREDICT:
            case CF_FAILURES:
                break; /* an empty violation history */
            default:
                c.state[CDP_VALUE].val = unknown;
                // Primary points of the current row that ended before the start count as unknown.
                // For start 1000000130, step 300 and 12 points per row, 3333333 points have
                // passed, and 3333333 % 12 leaves 9.
                c.state[CDP_UNKNOWN_PDPS].cnt =
                    (static_cast<unsigned long>(start) / step) % db.rra[a].pdp_per_row;
                break;
            }
            // These two are set after the switch, so they are unknown for every function, whatever
            // the init calls stored.
            c.state[CDP_PRIMARY].val = unknown;
            c.state[CDP_SECONDARY].val = unknown;
        }
    }
    // Every archive starts at row 0 here; a seed replaces that in pick_rows_from_seed, and
    // otherwise create_file sets select_initial_rows for the writer.
    db.ptr.assign(m, rra_ptr_t{0});

    // The pointers are taken only after the last assign, since an assign can move the storage. The
    // three vectors must not be resized after this.
    db.kov.pdp_prep = db.pdp.data();
    db.kov.cdp_prep = db.cdp.data();
    db.kov.rra_ptr = db.ptr.data();
}

/* Sets every archive's cur_row, and a seasonal archive's smoothing row, from
 * a seed instead of kov_random: the same seed gives the same bytes. */
void pick_rows_from_seed(NewDatabase &db, uint64_t seed) {
    // Each call advances seed, which is this function's own copy, so the caller's value does not
    // change.
    auto next = [&seed] { /* splitmix64 */
                          uint64_t z = (seed += 0x9e3779b97f4a7c15ULL);
                          z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
                          z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
                          return z ^ (z >> 31);
    };
    for (size_t a = 0; a < db.rra.size(); ++a) {
        rra_def_t &rra = db.rra[a];
        // The order of the draws is part of the result: first the current row, then the smoothing
        // row where there is one, archive by archive. Changing it would change the bytes a given
        // seed produces. The test for zero rows avoids a division by zero.
        db.ptr[a].cur_row = rra.rows == 0 ? 0 : next() % rra.rows;
        const int cf = cf_conv(rra.cf_name);
        if ((cf == CF_SEASONAL || cf == CF_DEVSEASONAL) && rra.rows != 0)
            rra.params[RRA_SMOOTH_ROW].cnt = next() % rra.rows;
    }
}

int create_file(const char *filename, unsigned long step, time_t last_up, bool no_overwrite,
                int argc, const char **argv, const uint64_t *seed = nullptr) {
    if (filename == nullptr || *filename == '\0') {
        kov_set_error("no file name given");
        return -1;
    }
    // A forgotten file name would otherwise make the first definition the name of the file.
    if (starts_with(filename, "DS:") || starts_with(filename, "RRA:")) {
        kov_set_error("file name '%s' looks like a definition", filename);
        return -1;
    }
    // set_initial_state divides by the step, so zero must be refused before then.
    if (step == 0) {
        kov_set_error("step size should be no less than one second");
        return -1;
    }
    if (last_up < kEarliestStart) {
        kov_set_error("the first entry to the KOV should be after 1980");
        return -1;
    }
    struct stat sb;
    // lstat does not follow links, so a symbolic link whose target is missing counts as existing
    // too. The same wish is passed to the writer below as PublishMode::exclusive.
    if (no_overwrite && lstat(filename, &sb) == 0) {
        kov_set_error("'%s' already exists", filename);
        return -1;
    }

    try {
        Definitions defs;
        for (int i = 0; i < argc; ++i) {
            const char *word = argv[i];
            if (starts_with(word, "DS:"))
                parse_ds(word, defs);
            else if (starts_with(word, "RRA:"))
                parse_rra(word, defs);
            else
                throw Failure{std::string("unrecognised definition '") + word + "'"};
        }
        if (defs.ds.empty()) throw Failure{"no data source (DS) defined"};
        if (defs.rra.empty()) throw Failure{"no archive (RRA) defined"};

        NewDatabase db(defs, step);
        // Expressions need only the data sources, so they are parsed while db still holds the
        // archives given by the words. An error in one is therefore reported before any problem
        // with archive links.
        parse_compute(db, defs);
        append_dependents(defs);
        // The assignment can move the array and change its length, so the pointer and the count in
        // the header are renewed with it.
        db.rra = defs.rra;
        db.kov.rra_def = db.rra.data();
        db.head.rra_count = db.rra.size();

        unsigned long bad = 0;
        // The links are checked after the automatic archives are in place, so an index that refers
        // to one of those can be resolved. On a problem, bad receives the index of the archive to
        // name.
        std::string problem = kov::check_archive_links(&db.kov, defs.season.data(), &bad);
        if (!problem.empty()) {
            if (!defs.rra_word[bad].empty())
                throw Failure{"RRA '" + defs.rra_word[bad] + "': " + problem};
            throw Failure{"archive " + std::to_string(bad) + ": " + problem};
        }
        unsigned long length;
        if (!kov::database_length(&db.kov, &length))
            throw Failure{std::string("database '") + filename + "' would be too large"};
        // Automatic archives use the default window without setting the flag, so a file stays at
        // version 3 unless a word gave smoothing-window.
        if (defs.smoothing_given) std::memcpy(db.head.version, KOV_VERSION4, sizeof KOV_VERSION4);

        set_initial_state(db, last_up);
        // This must follow set_initial_state, which creates the row pointers that are filled here.
        if (seed != nullptr) pick_rows_from_seed(db, *seed);
        kov::NewFileOptions options;
        options.mode = no_overwrite ? kov::PublishMode::exclusive : kov::PublishMode::replace;
        // With a seed the rows are already chosen, and a second choice by the writer would undo
        // the repeatable result.
        options.select_initial_rows = seed == nullptr;
        return kov_write_new(filename, &db.kov, options);
    } catch (const Failure &f) {
        kov_set_error("%s", f.message.c_str());
        return -1;
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in create");
        return -1;
    }
}

} // namespace

int kov_create_r(const char *filename, unsigned long pdp_step, time_t last_up, int argc,
                 const char **argv) {
    kov_clear_error();
    // This entry point passes false for no_overwrite, so it publishes in replace mode.
    return create_file(filename, pdp_step, last_up, false, argc, argv);
}

/* create cluster:<name>: the request goes to a gateway, with the start
 * already absolute. */
static int create_in_cluster(const char *name, unsigned long step, time_t last_up,
                             bool no_overwrite, const std::vector<const char *> &defs) {
    // words holds only pointers, so these two strings must live until gateway_request returns.
    const std::string start = std::to_string(last_up), step_text = std::to_string(step);
    std::vector<const char *> words = {"--start", start.c_str(), "--step", step_text.c_str()};
    if (no_overwrite) words.push_back("--no-overwrite");
    words.insert(words.end(), defs.begin(), defs.end());
    return kov::gateway_request("create", name, words);
}

int kov_create_seeded(const char *filename, unsigned long pdp_step, time_t last_up,
                      int no_overwrite, uint64_t seed, int argc, const char **argv) {
    kov_clear_error();
    return create_file(filename, pdp_step, last_up, no_overwrite != 0, argc, argv, &seed);
}

int kov_create(int argc, char **argv) {
    static const struct option long_options[] = {{"start", required_argument, nullptr, 'b'},
                                                 {"step", required_argument, nullptr, 's'},
                                                 {"no-overwrite", no_argument, nullptr, 'O'},
                                                 {nullptr, 0, nullptr, 0}};
    kov_clear_error();
    // The default start lies ten seconds back, so a reading stamped with the current time is
    // already later than the file's last update.
    time_t last_up = time(nullptr) - 10;
    unsigned long step = 300;
    bool no_overwrite = false;
    std::vector<const char *> operands;
    // The handler stores its results in the variables above by reference; false means that it has
    // set the error message.
    auto option = [&](int opt, const char *arg) {
        switch (opt) {
        case 'b': {
            kov_parsed_time_t tv;
            if (const char *err = kov_parsetime(arg, &tv)) {
                kov_set_error("start time: %s", err);
                return false;
            }
            // create has a single time, so there is no other end to which a relative one could
            // refer.
            if (tv.type != PT_ABSOLUTE) {
                kov_set_error("specifying time relative to the 'start' or 'end' makes no "
                              "sense here: %s",
                              arg);
                return false;
            }
            // The calendar fields are converted as local time first, and the offset is then added
            // as plain seconds.
            last_up = mktime(&tv.tm) + static_cast<time_t>(tv.offset);
            return true;
        }
        case 's':
            if (kov::parse_whole(arg, &step)) return true;
            kov_set_error("invalid step '%s'", arg);
            return false;
        // Only -O is left at this point, as the other two options have cases of their own.
        default:
            no_overwrite = true;
            return true;
        }
    };
    try {
        if (kov::scan_arguments(argc, argv, "b:s:O", long_options, &operands, option) != 0)
            return -1;
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in create");
        return -1;
    }
    if (operands.empty()) {
        kov_set_error("%s", kUsage);
        return -1;
    }
    if (starts_with(operands[0], "cluster:"))
        return create_in_cluster(operands[0] + 8, step, last_up, no_overwrite,
                                 std::vector<const char *>(operands.begin() + 1, operands.end()));
    // The first operand is the file name and the rest are definitions. With a name alone the count
    // is 0, and create_file reports that no data source is defined.
    return create_file(operands[0], step, last_up, no_overwrite,
                       static_cast<int>(operands.size() - 1), operands.data() + 1);
}
