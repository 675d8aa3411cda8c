/*
 * kov_dump_util.h: the files and documents that the dump and the restore
 * tests share: a file with every DS type and CF (rich_spec), a small file
 * and the document dump writes of it, and runners for dump and restore.
 */
#ifndef KOV_DUMP_UTIL_H
#define KOV_DUMP_UTIL_H

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "argv.h"
#include "fixture.h"
#include "kov.h"
#include "kov_rpncalc.h"
#include "test_dir.h"

namespace kovtest {

/* Dates in the documents are in UTC, and no daemon is asked first. */
class UtcEnvironment : public ::testing::Environment {
  public:
    // The C library may keep a time zone it has already read, so tzset follows the setenv to make
    // the new TZ count. googletest calls SetUp before the first test of the program runs.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        unsetenv("KOVCACHED_ADDRESS");
    }
};
// The initializer registers the environment before main starts, and googletest then owns the
// object, so nothing here deletes it. Being inline, the variable is one object however many
// sources include this header, and the environment is added once per program.
inline const auto *const utc_env = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// A slot does not record which member was filled, so the caller has to pick val or cnt to match
// how that parameter is read: a limit goes through val, a heartbeat or an archive index through
// cnt.
inline kov_unival_t val(double v) {
    kov_unival_t u;
    u.val = v;
    return u;
}
inline kov_unival_t cnt(unsigned long c) {
    kov_unival_t u;
    u.cnt = c;
    return u;
}

/* The stored form of an expression, element by element. */
inline std::vector<kov_unival_t> compact(std::initializer_list<rpn_compact_t> els) {
    // The result has MAX_DS_PAR_EN slots whatever the length of the expression, and the bytes
    // behind its last element stay 0. The elements are laid over the slots as raw bytes, so
    // together they must fit into params.
    std::vector<kov_unival_t> params(MAX_DS_PAR_EN);
    std::memset(params.data(), 0, params.size() * sizeof(kov_unival_t));
    std::memcpy(params.data(), std::data(els), els.size() * sizeof(rpn_compact_t));
    return params;
}

/* Values that a lossy format would change. */
const double awkward[] = {1.0 / 3, 1e-300, DBL_MAX, -0.0, 4.9e-324, -1e22,
                          0.1,     21.5,   150,     -2.5, 1e300,    DNAN};

/* Every DS type and every CF with consistent forecasting links, every
 * meaningful slot holding a distinct value and all others 0, so that the
 * file is what restore writes. */
inline FileSpec rich_spec(const std::string &version) {
    const double nan = DNAN;
    FileSpec spec;
    spec.version = version;
    spec.step = 300;
    spec.last_update = 1104537917;
    // Versions compare rightly as text because they are zero-padded to one width: "0001" sorts
    // before "0003" and gets 0 microseconds.
    spec.last_update_usec = version >= "0003" ? 123456 : 0;
    // The last readings are chosen to be hard to carry through XML: markup characters, control and
    // non-ASCII bytes, 29 digits that fit no 64-bit integer, and blanks at both ends. The COMPUTE
    // expression is in postfix order: two operands, an add, the constant -7, a multiply and the
    // end mark.
    spec.ds = {
        DsSpec{"g", "GAUGE", 600, 0, 100, {}, "<&>\\\x01 \x7f\xff\t\"'", 1.0 / 3, 17},
        DsSpec{"c", "COUNTER", 1, nan, nan, {}, "12345678901234567890123456789", 0.0, 0},
        DsSpec{"d", "DERIVE", 86400, -5, nan, {}, "U", nan, 299},
        DsSpec{"a", "ABSOLUTE", 7, nan, 1e300, {}, "  spaced  ", -0.0, 3},
        DsSpec{"x_1", "COMPUTE", 0, 0, 0,
               compact({{RPN_VARIABLE, 0, 0},
                        {RPN_PREV_OF, 0, 1},
                        {RPN_ADD, 0, 0},
                        {RPN_NUMBER, 0, -7},
                        {RPN_MUL, 0, 0},
                        {RPN_END, 0, 0}}),
               "", 2.5, 1},
    };
    // Sources other than COMPUTE keep heartbeat, minimum and maximum in the first three slots, so
    // g gets 600, 0 and 100. COMPUTE has its expression in the same slots and must be left out, or
    // the expression would be overwritten.
    for (DsSpec &d : spec.ds)
        if (d.type != "COMPUTE") d.params = {cnt(d.heartbeat), val(d.min), val(d.max)};
    // This slot carries a value in version "0004" alone; for other versions it has to be 0, like
    // every slot without a meaning.
    auto sw = [&](double w) { return val(version == "0004" ? w : 0.0); };
    // The fourth parameter of the forecasting archives is the index of the linked archive in this
    // list: HWPREDICT at 4 names SEASONAL at 5, which names 4 back, and FAILURES at 8 names
    // DEVSEASONAL at 6. Inserting or moving an archive means renumbering these links.
    spec.rra = {
        RraSpec{"AVERAGE", 4, 1, 0.5, {}, 0},
        RraSpec{"MIN", 3, 2, 0, {val(0.0)}, 2},
        RraSpec{"MAX", 3, 6, 0, {val(0.99)}, 1},
        RraSpec{"LAST", 2, 1, 0, {val(0.25)}, 1},
        RraSpec{"HWPREDICT", 5, 1, 0, {cnt(0), val(0.1), val(0.0035), cnt(5)}, 4},
        RraSpec{"SEASONAL", 4, 1, 0, {cnt(0), val(0.1), sw(0.05), cnt(4), cnt(2)}, 3},
        RraSpec{"DEVSEASONAL", 4, 1, 0, {cnt(0), val(0.2), sw(0.5), cnt(4), cnt(3)}, 0},
        RraSpec{"DEVPREDICT", 5, 1, 0, {cnt(0), cnt(0), cnt(0), cnt(6)}, 2},
        RraSpec{"FAILURES", 5, 1, 0, {cnt(0), val(2.0), val(2.5), cnt(6), cnt(9), cnt(7)}, 1},
        RraSpec{"MHWPREDICT", 3, 1, 0, {cnt(0), val(0.5), val(0.25), cnt(10)}, 0},
        RraSpec{"SEASONAL", 4, 1, 0, {cnt(0), val(0.3), sw(0.0), cnt(9), cnt(0)}, 1},
    };
    const size_t N = spec.ds.size();
    size_t k = 0;
    // One counter runs through the preparation areas and then the rows, so the order of the calls
    // decides which of the twelve values lands where. The first source of AVERAGE takes 1/3,
    // 1e-300 and DBL_MAX.
    auto next = [&] { return awkward[k++ % std::size(awkward)]; };
    // The areas are stored archive by archive and, within one, source by source: source d of
    // archive a is element a * N + d.
    for (size_t a = 0; a < spec.rra.size(); ++a) {
        for (size_t d = 0; d < N; ++d) {
            cdp_prep_t cdp;
            std::memset(&cdp, 0, sizeof cdp);
            kov_unival_t *s = cdp.state;
            const std::string &cf = spec.rra[a].cf;
            if (cf == "AVERAGE" || cf == "MIN" || cf == "MAX" || cf == "LAST") {
                // MIN and MAX start from the infinity that any reading replaces. They do not call
                // next, so the cycle does not advance for them here.
                s[CDP_VALUE].val = cf == "MIN" ? DINF : cf == "MAX" ? -DINF : next();
                s[CDP_UNKNOWN_PDPS].cnt = d;
            } else if (cf == "HWPREDICT" || cf == "MHWPREDICT") {
                // The loop relies on the slots from CDP_INTERCEPT to CDP_LAST_SLOPE being numbered
                // without a gap.
                for (int slot = CDP_INTERCEPT; slot <= CDP_LAST_SLOPE; ++slot)
                    s[slot].val = next();
                s[CDP_NULL_COUNT].cnt = d + 1;
                s[CDP_LAST_NULL_COUNT].cnt = d + 2;
            } else if (cf == "SEASONAL" || cf == "DEVSEASONAL") {
                s[CDP_SEASONAL].val = next();
                s[CDP_LAST_SEASONAL].val = next();
                s[CDP_INIT_SEASONAL].cnt = d % 2;
            } else if (cf == "FAILURES") {
                // FAILURES uses the state as single bytes, nine of them to match the 9 in its
                // parameters. Source 0 has bytes 0, 3 and 6 set, source 1 bytes 2, 5 and 8.
                auto *history = reinterpret_cast<unsigned char *>(s);
                for (int b = 0; b < 9; ++b)
                    history[b] = (b + d) % 3 == 0;
            }
            s[CDP_PRIMARY].val = next();
            s[CDP_SECONDARY].val = next();
            spec.cdp.push_back(cdp);
        }
    }
    unsigned long rows = 0;
    for (const RraSpec &r : spec.rra)
        rows += r.rows;
    // The archives have 42 rows together, which with five sources makes 210 values.
    for (unsigned long v = 0; v < rows * N; ++v)
        spec.values.push_back(next());
    return spec;
}

// The checks do not stop the test: after a failed dump the text of out is still read and returned,
// so the comparison in the caller fails too.
inline std::string dump_text(const std::string &file, const std::string &out) {
    EXPECT_EQ(kov_dump_r(file.c_str(), out.c_str()), 0) << kov_get_error();
    EXPECT_FALSE(kov_test_error());
    return kovtest::read_file(out);
}

inline int restore(std::vector<std::string> words) {
    Argv args("restore", std::move(words));
    return kov_restore(args.argc(), args.argv());
}

// Built from a pair of iterators, the string keeps zero bytes and can be compared with what
// read_file returns.
inline std::string bytes_of(const FileSpec &spec) {
    std::vector<unsigned char> b = kovtest::build_file(spec);
    return std::string(b.begin(), b.end());
}

/* One GAUGE data source, one AVERAGE archive of three rows, step 300, last
 * update 900. */
inline FileSpec small_spec(unsigned long cur_row) {
    FileSpec spec;
    spec.step = 300;
    spec.last_update = 900;
    spec.ds = {DsSpec{"temp", "GAUGE", 600, DNAN, DNAN, {}, "21.5", 0.0, 0}};
    spec.rra = {RraSpec{"AVERAGE", 3, 1, 0.5, {}, cur_row}};
    cdp_prep_t cdp;
    std::memset(&cdp, 0, sizeof cdp);
    cdp.state[CDP_PRIMARY].val = 21.5;
    cdp.state[CDP_SECONDARY].val = 21.5;
    cdp.state[CDP_VALUE].val = DNAN;
    // cur_row names the physical row that is newest. With 2 the physical order is also the order
    // of time; with 0 the oldest is row 1 and the rows read 21, 21.5, NaN.
    spec.cdp = {cdp};
    /* physical rows 0, 1, 2 */
    spec.values = {DNAN, 21, 21.5};
    return spec;
}

// This is the document for small_spec(2). The newest row carries the last update, 900, and the two
// before it lie one step of 300 apart, at 600 and 300. The text starts right behind the
// parenthesis, so that the XML declaration is its very first byte.
const char *const small_document = R"(<?xml version="1.0" encoding="utf-8"?>
<kov>
  <version>0003</version>
  <step>300</step>
  <last_update>900</last_update> <!-- 1970-01-01 00:15:00 UTC -->
  <last_update_usec>0</last_update_usec>
  <ds>
    <name>temp</name>
    <type>GAUGE</type>
    <minimal_heartbeat>600</minimal_heartbeat>
    <min>NaN</min>
    <max>NaN</max>
    <last_ds>21.5</last_ds>
    <value>0</value>
    <unknown_sec>0</unknown_sec>
  </ds>
  <rra>
    <cf>AVERAGE</cf>
    <pdp_per_row>1</pdp_per_row>
    <cur_row>2</cur_row>
    <params>
      <xff>0.5</xff>
    </params>
    <cdp_prep>
      <ds>
        <primary_value>21.5</primary_value>
        <secondary_value>21.5</secondary_value>
        <value>NaN</value>
        <unknown_datapoints>0</unknown_datapoints>
      </ds>
    </cdp_prep>
    <database>
      <!-- 1970-01-01 00:05:00 UTC / 300 --> <row><v>NaN</v></row>
      <!-- 1970-01-01 00:10:00 UTC / 600 --> <row><v>21</v></row>
      <!-- 1970-01-01 00:15:00 UTC / 900 --> <row><v>21.5</v></row>
    </database>
  </rra>
</kov>
)";

} // namespace kovtest

#endif
