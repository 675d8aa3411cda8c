/*
 * kov_tune.cpp: the tune operation (kov_tune).  Without options it prints a
 * summary of the tunable settings; with options it changes data source
 * settings (heartbeat, type, name, limits) and the parameters of the
 * forecasting archives in place.
 *
 * Changes are all-or-nothing: every option is applied, in command-line
 * order, to heap copies of the definitions and consolidation states, and
 * only when all of them and the final cross checks pass are the copies put
 * over the mapped records.  A refused option therefore leaves every byte of
 * the file as it was.  Coefficient resets run last, on the file itself.
 */
#include "kov.h"
#include "kov_hw.h"
#include "kov_internal.h"
#include "kov_ops.h"
#include "kov_rpncalc.h"

#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using kov::format;

const char *const kUsage = "Usage: kovtool tune filename [option ...] (see 'kovtool help tune')";

/* Option codes beyond the short letters. */
enum {
    OPT_DELTAPOS = 256,
    OPT_DELTANEG,
    OPT_FAILURE_THRESHOLD,
    OPT_WINDOW_LENGTH,
    OPT_ALPHA,
    OPT_BETA,
    OPT_GAMMA,
    OPT_GAMMA_DEVIATION,
    OPT_ABERRANT_RESET
};

const struct option kLongOptions[] = {
    {"heartbeat", required_argument, nullptr, 'h'},
    {"data-source-type", required_argument, nullptr, 'd'},
    {"data-source-rename", required_argument, nullptr, 'r'},
    {"minimum", required_argument, nullptr, 'i'},
    {"maximum", required_argument, nullptr, 'a'},
    {"deltapos", required_argument, nullptr, OPT_DELTAPOS},
    {"deltaneg", required_argument, nullptr, OPT_DELTANEG},
    {"failure-threshold", required_argument, nullptr, OPT_FAILURE_THRESHOLD},
    {"window-length", required_argument, nullptr, OPT_WINDOW_LENGTH},
    {"alpha", required_argument, nullptr, OPT_ALPHA},
    {"beta", required_argument, nullptr, OPT_BETA},
    {"gamma", required_argument, nullptr, OPT_GAMMA},
    {"gamma-deviation", required_argument, nullptr, OPT_GAMMA_DEVIATION},
    {"aberrant-reset", required_argument, nullptr, OPT_ABERRANT_RESET},
    {nullptr, 0, nullptr, 0}};

/* One option occurrence: its code, its name as "-h" or "--heartbeat", and
 * its argument. */
struct TuneOption {
    int code;
    std::string name;
    std::string arg;
};

/* A refused option or check: the message to set. */
struct Failure {
    std::string message;
};

/* The heap copies the options work on, with a kov_t whose definition
 * members point to them (for ds_match). */
struct Staging {
    std::vector<ds_def_t> ds;
    std::vector<rra_def_t> rra;
    std::vector<pdp_prep_t> pdp;
    std::vector<cdp_prep_t> cdp;
    kov_t view;
    std::vector<unsigned long> resets; /* data sources to restart, in order */

    explicit Staging(const kov_t &kov) {
        const unsigned long n = kov.stat_head->ds_count;
        const unsigned long m = kov.stat_head->rra_count;
        ds.assign(kov.ds_def, kov.ds_def + n);
        rra.assign(kov.rra_def, kov.rra_def + m);
        pdp.assign(kov.pdp_prep, kov.pdp_prep + n);
        cdp.assign(kov.cdp_prep, kov.cdp_prep + n * m);
        view = kov;
        view.ds_def = ds.data();
        view.rra_def = rra.data();
        view.pdp_prep = pdp.data();
        view.cdp_prep = cdp.data();
    }

    unsigned long n() const { return ds.size(); }
    int type_of(unsigned long d) const { return kov::dst_code(ds[d].ds_type); }
    std::string name_of(unsigned long d) const {
        return kov::field_text(ds[d].ds_name, DS_NAM_SIZE);
    }
    int cf_of(unsigned long a) const { return kov::archive_cf(rra[a]); }

    /* The index of a data source; an unknown name fails with ds_match's
     * message. */
    unsigned long lookup(const std::string &name) {
        long d = ds_match(&view, name.c_str());
        if (d < 0) {
            std::string message = kov_get_error();
            kov_clear_error();
            throw Failure{message};
        }
        return static_cast<unsigned long>(d);
    }
};

void check(const std::string &problem) {
    if (!problem.empty()) throw Failure{problem};
}

/* Splits "left:right" at the first colon; both sides must be non-empty. */
void split_pair(const TuneOption &opt, const char *form, std::string *left, std::string *right) {
    size_t colon = opt.arg.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == opt.arg.size())
        throw Failure{
            format("option '%s' expects %s, got '%s'", opt.name.c_str(), form, opt.arg.c_str())};
    *left = opt.arg.substr(0, colon);
    *right = opt.arg.substr(colon + 1);
}

/* The archives with one of the given CF codes; none fails with "'file' has
 * no <kind> archive". */
std::vector<unsigned long> archives_of(const Staging &s, const char *file, int cf1, int cf2,
                                       const char *kind) {
    std::vector<unsigned long> found;
    for (unsigned long a = 0; a < s.rra.size(); ++a)
        if (s.cf_of(a) == cf1 || s.cf_of(a) == cf2) found.push_back(a);
    if (found.empty()) throw Failure{format("'%s' has no %s archive", file, kind)};
    return found;
}

/* A data source whose heartbeat or limit is being set must not be COMPUTE. */
void refuse_compute(const Staging &s, unsigned long d) {
    if (s.type_of(d) == DST_COMPUTE)
        throw Failure{format("DS '%s': a COMPUTE data source has no heartbeat, minimum or maximum",
                             s.name_of(d).c_str())};
}

void set_type(Staging &s, unsigned long d, const std::string &keyword) {
    const std::string name = s.name_of(d);
    const int to = kov::dst_code(keyword.c_str());
    if (to < 0)
        throw Failure{format("DS '%s': unknown data acquisition function '%s'", name.c_str(),
                             keyword.c_str())};
    const int from = s.type_of(d);
    if (from == to) return;
    if (from == DST_COMPUTE || to == DST_COMPUTE || from < 0)
        throw Failure{format("DS '%s': cannot change type from %s to %s", name.c_str(),
                             kov::field_text(s.ds[d].ds_type, DST_SIZE).c_str(),
                             kov::dst_keyword(to))};
    /* A gauge reading is not a counter reading: the next reading only primes
     * the difference.  The accumulated rate x seconds stays for every type. */
    const bool was_level = from == DST_GAUGE || from == DST_ABSOLUTE;
    const bool is_counter = to == DST_COUNTER || to == DST_DERIVE;
    if (was_level && is_counter) {
        std::memset(s.pdp[d].last_ds, 0, LAST_DS_LEN);
        s.pdp[d].last_ds[0] = 'U';
    }
    std::memset(s.ds[d].ds_type, 0, DST_SIZE);
    std::strcpy(s.ds[d].ds_type, kov::dst_keyword(to));
}

void rename_ds(Staging &s, unsigned long d, const std::string &to) {
    check(kov::check_ds_name(to.c_str()));
    if (s.name_of(d) == to) return;
    for (unsigned long i = 0; i < s.n(); ++i)
        if (s.name_of(i) == to) throw Failure{format("duplicate DS name '%s'", to.c_str())};
    std::memset(s.ds[d].ds_name, 0, DS_NAM_SIZE);
    std::memcpy(s.ds[d].ds_name, to.data(), to.size());
}

/* A real number greater than 0 (deltapos, deltaneg). */
double parse_delta(const TuneOption &opt, const char *what) {
    double v;
    if (!kov::parse_real(opt.arg.c_str(), &v) || !(v > 0))
        throw Failure{
            format("invalid %s '%s': must be a number greater than 0", what, opt.arg.c_str())};
    return v;
}

/* Applies one option to the staging copies. */
void apply(Staging &s, const char *file, const TuneOption &opt) {
    const unsigned long n = s.n();
    std::string left, right;
    switch (opt.code) {
    case 'h': {
        split_pair(opt, "ds-name:heartbeat", &left, &right);
        unsigned long d = s.lookup(left);
        refuse_compute(s, d);
        unsigned long hb;
        check(kov::parse_heartbeat(left.c_str(), right.c_str(), &hb));
        s.ds[d].params[DS_HEARTBEAT].cnt = hb;
        break;
    }
    case 'i':
    case 'a': {
        split_pair(opt, opt.code == 'i' ? "ds-name:min" : "ds-name:max", &left, &right);
        unsigned long d = s.lookup(left);
        refuse_compute(s, d);
        double v;
        if (opt.code == 'i') {
            check(kov::parse_minimum(left.c_str(), right.c_str(), &v));
            s.ds[d].params[DS_MIN].val = v;
        } else {
            check(kov::parse_maximum(left.c_str(), right.c_str(), &v));
            s.ds[d].params[DS_MAX].val = v;
        }
        break;
    }
    case 'd':
        split_pair(opt, "ds-name:DST", &left, &right);
        set_type(s, s.lookup(left), right);
        break;
    case 'r':
        split_pair(opt, "old-name:new-name", &left, &right);
        rename_ds(s, s.lookup(left), right);
        break;
    case OPT_DELTAPOS:
    case OPT_DELTANEG: {
        const bool pos = opt.code == OPT_DELTAPOS;
        double v = parse_delta(opt, pos ? "deltapos" : "deltaneg");
        for (unsigned long a : archives_of(s, file, CF_FAILURES, CF_FAILURES, "FAILURES"))
            s.rra[a].params[pos ? RRA_DELTA_POS : RRA_DELTA_NEG].val = v;
        break;
    }
    case OPT_FAILURE_THRESHOLD: {
        unsigned long v;
        if (!kov::parse_whole(opt.arg.c_str(), &v) || v < 1 || v > MAX_FAILURES_WINDOW_LEN)
            throw Failure{format("invalid failure threshold '%s': must be between 1 and %d",
                                 opt.arg.c_str(), MAX_FAILURES_WINDOW_LEN)};
        for (unsigned long a : archives_of(s, file, CF_FAILURES, CF_FAILURES, "FAILURES"))
            s.rra[a].params[RRA_FAILURE_THRESHOLD].cnt = v;
        break;
    }
    case OPT_WINDOW_LENGTH: {
        unsigned long v;
        check(kov::parse_window_length(opt.arg.c_str(), &v));
        /* The old history counts positions of the old window: clear it all,
         * the bytes beyond the new window included. */
        for (unsigned long a : archives_of(s, file, CF_FAILURES, CF_FAILURES, "FAILURES")) {
            s.rra[a].params[RRA_WINDOW_LENGTH].cnt = v;
            for (unsigned long d = 0; d < n; ++d)
                std::memset(&s.cdp[a * n + d].state[CDP_FAILURE_HISTORY], 0,
                            MAX_FAILURES_WINDOW_LEN);
        }
        break;
    }
    case OPT_ALPHA:
    case OPT_BETA: {
        const bool alpha = opt.code == OPT_ALPHA;
        double v;
        check(kov::parse_fraction(alpha ? "alpha" : "beta", opt.arg.c_str(), &v));
        for (unsigned long a :
             archives_of(s, file, CF_HWPREDICT, CF_MHWPREDICT, "HWPREDICT or MHWPREDICT"))
            s.rra[a].params[alpha ? RRA_ALPHA : RRA_BETA].val = v;
        break;
    }
    case OPT_GAMMA:
    case OPT_GAMMA_DEVIATION: {
        const bool seasonal = opt.code == OPT_GAMMA;
        double v;
        check(kov::parse_fraction(seasonal ? "gamma" : "gamma-deviation", opt.arg.c_str(), &v));
        const int cf = seasonal ? CF_SEASONAL : CF_DEVSEASONAL;
        for (unsigned long a : archives_of(s, file, cf, cf, seasonal ? "SEASONAL" : "DEVSEASONAL"))
            s.rra[a].params[RRA_GAMMA].val = v;
        break;
    }
    case OPT_ABERRANT_RESET: {
        unsigned long d = s.lookup(opt.arg);
        archives_of(s, file, CF_HWPREDICT, CF_MHWPREDICT, "HWPREDICT or MHWPREDICT");
        s.resets.push_back(d);
        break;
    }
    default:
        break;
    }
}

/* The checks that span several options, so that their order does not
 * matter: limits of every data source, threshold within window of every
 * FAILURES archive. */
void final_checks(const Staging &s) {
    for (unsigned long d = 0; d < s.n(); ++d) {
        if (s.type_of(d) == DST_COMPUTE) continue;
        check(kov::check_limits(s.name_of(d).c_str(), s.ds[d].params[DS_MIN].val,
                                s.ds[d].params[DS_MAX].val));
    }
    for (unsigned long a = 0; a < s.rra.size(); ++a) {
        if (s.cf_of(a) != CF_FAILURES) continue;
        const unsigned long threshold = s.rra[a].params[RRA_FAILURE_THRESHOLD].cnt;
        const unsigned long window = s.rra[a].params[RRA_WINDOW_LENGTH].cnt;
        if (threshold > window)
            throw Failure{format("archive %lu: failure threshold %lu exceeds window length %lu", a,
                                 threshold, window)};
    }
}

/* The stored expression of a COMPUTE data source as dump shows it.  False
 * with the message set when the stored form is damaged. */
bool render_cdef(const kov_t &kov, unsigned long d, std::string *out) {
    rpn_cdefds_t stored;
    std::memcpy(&stored, kov.ds_def[d].params, sizeof stored);
    const kov::RpnProblem problem =
        kov::rpn_text(stored, kov.ds_def, kov.stat_head->ds_count, true, out);
    if (problem.kind == kov::RpnProblem::none) return true;
    if (problem.kind == kov::RpnProblem::no_end)
        kov_set_error("DS '%s': stored expression has no end",
                      kov::field_text(kov.ds_def[d].ds_name, DS_NAM_SIZE).c_str());
    else
        kov_set_error("%s", kov::rpn_problem_text(problem).c_str());
    return false;
}

std::string limit_text(double v) {
    if (std::isnan(v)) return "U";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%0.10e", v);
    return buf;
}

/* Prints the summary of an open file; 0, or -1 with the message set. */
int print_summary(const kov_t &kov) {
    kov::CNumericScope c_numbers;
    std::string text;
    for (unsigned long d = 0; d < kov.stat_head->ds_count; ++d) {
        const ds_def_t &ds = kov.ds_def[d];
        const std::string name = kov::field_text(ds.ds_name, DS_NAM_SIZE);
        if (kov::dst_code(ds.ds_type) == DST_COMPUTE) {
            std::string cdef;
            if (!render_cdef(kov, d, &cdef)) return -1;
            text += format("DS[%s] type: COMPUTE, cdef: %s\n", name.c_str(), cdef.c_str());
        } else {
            text += format("DS[%s] type: %s, heartbeat: %lu, min: %s, max: %s\n", name.c_str(),
                           kov::field_text(ds.ds_type, DST_SIZE).c_str(),
                           ds.params[DS_HEARTBEAT].cnt, limit_text(ds.params[DS_MIN].val).c_str(),
                           limit_text(ds.params[DS_MAX].val).c_str());
        }
    }
    for (unsigned long a = 0; a < kov.stat_head->rra_count; ++a) {
        const rra_def_t &rra = kov.rra_def[a];
        switch (kov::cf_code(rra.cf_name)) {
        case CF_HWPREDICT:
        case CF_MHWPREDICT:
            text += format("RRA[%lu] %s: alpha: %0.10e, beta: %0.10e\n", a,
                           kov::field_text(rra.cf_name, CF_NAM_SIZE).c_str(),
                           rra.params[RRA_ALPHA].val, rra.params[RRA_BETA].val);
            break;
        case CF_SEASONAL:
        case CF_DEVSEASONAL:
            text += format("RRA[%lu] %s: gamma: %0.10e\n", a,
                           kov::field_text(rra.cf_name, CF_NAM_SIZE).c_str(),
                           rra.params[RRA_GAMMA].val);
            break;
        case CF_FAILURES:
            text +=
                format("RRA[%lu] FAILURES: delta_pos: %0.10e, delta_neg: %0.10e, "
                       "failure_threshold: %lu, window_length: %lu\n",
                       a, rra.params[RRA_DELTA_POS].val, rra.params[RRA_DELTA_NEG].val,
                       rra.params[RRA_FAILURE_THRESHOLD].cnt, rra.params[RRA_WINDOW_LENGTH].cnt);
            break;
        default:
            break;
        }
    }
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        kov_set_error("writing to standard output: %s", kov_strerror(errno));
        return -1;
    }
    return 0;
}

/* Applies the options to an open, locked file; 0, or -1 with the message
 * set and (unless a reset's write failed) the file unchanged. */
int apply_all(kov_t &kov, kov_file_t *file, const char *filename,
              const std::vector<TuneOption> &options) {
    assert(kov::holds_lock(file));
    Staging s(kov);
    for (const TuneOption &opt : options)
        apply(s, filename, opt);
    final_checks(s);

    const unsigned long n = kov.stat_head->ds_count;
    const unsigned long m = kov.stat_head->rra_count;
    std::memcpy(kov.ds_def, s.ds.data(), sizeof(ds_def_t) * n);
    std::memcpy(kov.rra_def, s.rra.data(), sizeof(rra_def_t) * m);
    std::memcpy(kov.pdp_prep, s.pdp.data(), sizeof(pdp_prep_t) * n);
    std::memcpy(kov.cdp_prep, s.cdp.data(), sizeof(cdp_prep_t) * n * m);
    for (unsigned long d : s.resets) {
        reset_aberrant_coefficients(&kov, file, d);
        if (kov_test_error()) return -1;
    }
    return 0;
}

int tune_file(const char *filename, const std::vector<TuneOption> &options) {
    kov::Database db;
    if (!db.open(filename, options.empty() ? KOV_READONLY : KOV_READWRITE)) return -1;
    int result = 0;
    if (options.empty()) {
        result = print_summary(db.kov());
    } else if (!db.lock()) {
        kov_set_error("could not lock '%s'", filename);
        result = -1;
    } else {
        try {
            result = apply_all(db.kov(), db.file(), filename, options);
        } catch (const Failure &f) {
            kov_set_error("%s", f.message.c_str());
            result = -1;
        } catch (const std::bad_alloc &) {
            kov_set_error("out of memory in tune");
            result = -1;
        }
    }
    if (db.close() != 0) result = -1;
    return result;
}

} // namespace

int kov_tune(int argc, char **argv) {
    kov_clear_error();
    try {
        std::vector<TuneOption> options;
        const char *filename = nullptr;
        int operands = 0;
        {
            kov::OptionScanner scan(argc, argv, "h:d:r:i:a:", kLongOptions);
            for (int opt; (opt = scan.next()) != -1;) {
                switch (opt) {
                case 1:
                    if (operands++ == 0) filename = scan.arg();
                    break;
                case ':':
                    scan.set_missing_argument_error();
                    return -1;
                case '?':
                    scan.set_unknown_option_error();
                    return -1;
                default: {
                    std::string name;
                    if (scan.long_index() >= 0)
                        name = std::string("--") + kLongOptions[scan.long_index()].name;
                    else
                        name = std::string("-") + static_cast<char>(opt);
                    options.push_back({opt, name, scan.arg()});
                }
                }
            }
        }
        if (operands != 1) {
            kov_set_error("%s", kUsage);
            return -1;
        }
        if (strncmp(filename, "cluster:", 8) == 0) {
            /* A cluster file is tuned on every replica, through the log. */
            std::vector<const char *> words;
            for (const TuneOption &o : options) {
                words.push_back(o.name.c_str());
                words.push_back(o.arg.c_str());
            }
            return kov::gateway_request("tune", filename + 8, words);
        }
        if (kov::flush_daemon_first(nullptr, filename) != 0) return -1;
        return tune_file(filename, options);
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in tune");
        return -1;
    }
}
