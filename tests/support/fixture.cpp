/*
 * fixture.cpp: the file layout writer of the tests.  It builds each record
 * in memory and appends it, section after section, in file order.
 */
#include "fixture.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kovtest {

namespace {

// Copies the record's bytes as they lie in memory, padding included, which is why build_file
// clears the larger records with memset before filling them. T must be a plain record: a pointer
// or std::string member would put addresses into the file.
template <typename T> void append(std::vector<unsigned char> &out, const T &rec) {
    const auto *p = reinterpret_cast<const unsigned char *>(&rec);
    out.insert(out.end(), p, p + sizeof rec);
}

// Longer text is cut to width - 1 bytes, so the field keeps a terminating zero and its unused tail
// is zero too. The width must be at least 1, since width - 1 would wrap at 0.
void copy_text(char *dst, size_t width, const std::string &s) {
    std::memset(dst, 0, width);
    std::memcpy(dst, s.data(), std::min(s.size(), width - 1));
}

} // namespace

std::vector<unsigned char> build_file(const FileSpec &spec) {
    std::vector<unsigned char> out;
    const unsigned long n = spec.ds.size();
    const unsigned long m = spec.rra.size();

    stat_head_t head;
    std::memset(&head, 0, sizeof head);
    std::memcpy(head.cookie, KOV_COOKIE, 4);
    copy_text(head.version, sizeof head.version, spec.version);
    head.float_cookie = KOV_FLOAT_COOKIE;
    head.ds_count = n;
    head.rra_count = m;
    head.step = spec.step;
    append(out, head);

    for (const DsSpec &d : spec.ds) {
        ds_def_t def;
        std::memset(&def, 0, sizeof def);
        copy_text(def.ds_name, DS_NAM_SIZE, d.name);
        copy_text(def.ds_type, DST_SIZE, d.type);
        // Raw slots are taken as given and any beyond MAX_DS_PAR_EN are dropped; slots not
        // supplied stay zero from the memset.
        if (!d.params.empty()) {
            for (size_t i = 0; i < d.params.size() && i < MAX_DS_PAR_EN; i++)
                def.params[i] = d.params[i];
        } else {
            def.params[DS_HEARTBEAT].cnt = d.heartbeat;
            def.params[DS_MIN].val = d.min;
            def.params[DS_MAX].val = d.max;
        }
        append(out, def);
    }
    for (const RraSpec &r : spec.rra) {
        rra_def_t def;
        std::memset(&def, 0, sizeof def);
        copy_text(def.cf_name, CF_NAM_SIZE, r.cf);
        def.rows = r.rows;
        def.pdp_per_row = r.pdp_per_row;
        if (!r.params.empty()) {
            for (size_t i = 0; i < r.params.size() && i < MAX_RRA_PAR_EN; i++)
                def.params[i] = r.params[i];
        } else {
            def.params[RRA_XFF].val = r.xff;
        }
        append(out, def);
    }

    // The version text decides the record's form: "0003" gives 3 and writes seconds with
    // microseconds, while "0001" gives 1 and writes the bare time_t, leaving last_update_usec out.
    if (std::atoi(spec.version.c_str()) >= 3) {
        live_head_t live{spec.last_update, spec.last_update_usec};
        append(out, live);
    } else {
        append(out, spec.last_update);
    }

    for (const DsSpec &d : spec.ds) {
        pdp_prep_t pdp;
        std::memset(&pdp, 0, sizeof pdp);
        copy_text(pdp.last_ds, LAST_DS_LEN, d.last_ds);
        pdp.state[PDP_UNKNOWN_SEC].cnt = d.unknown_sec;
        pdp.state[PDP_VALUE].val = d.pdp_value;
        append(out, pdp);
    }
    // The entry for archive a and source d is at a * n + d, the index Opened::cdp uses. A spec.cdp
    // shorter than m * n is filled up with the defaults below; surplus entries are ignored.
    for (unsigned long i = 0; i < m * n; i++) {
        cdp_prep_t cdp;
        if (i < spec.cdp.size()) {
            cdp = spec.cdp[i];
        } else {
            std::memset(&cdp, 0, sizeof cdp);
            cdp.state[CDP_VALUE].val = NAN;
            cdp.state[CDP_PRIMARY].val = NAN;
            cdp.state[CDP_SECONDARY].val = NAN;
        }
        append(out, cdp);
    }
    for (const RraSpec &r : spec.rra)
        append(out, rra_ptr_t{r.cur_row});

    unsigned long rows = 0;
    for (const RraSpec &r : spec.rra)
        rows += r.rows;
    // Each row holds n values, so without data sources nothing is written however many rows the
    // archives claim: two archives of 5000000 rows give 10000000 * 0 values. A short spec.values
    // is padded with NaN.
    for (unsigned long i = 0; i < rows * n; i++)
        append(out, i < spec.values.size() ? spec.values[i] : static_cast<double>(NAN));
    return out;
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string &path, const FileSpec &spec) {
    write_bytes(path, build_file(spec));
}

FileSpec simple_spec() {
    FileSpec spec;
    spec.ds = {DsSpec{"x"}};
    spec.rra = {RraSpec{"AVERAGE", 10, 1}};
    return spec;
}

} // namespace kovtest
