/*
 * open_fuzz.cpp: opens arbitrary bytes as a database file, read-only, and
 * runs every reader over whatever passes the header checks.
 *
 * The bytes are written to a temporary file.  When kov_open accepts it, the
 * header records are walked field by field (every byte a reader may touch
 * must lie inside the mapping, which AddressSanitizer cannot see, so each
 * record is checked against the file length here), the rows are read
 * through the cursor, and the info report, the last-update report, a fetch,
 * a dump, first and last run on the file.  None of them may read outside the file, and
 * each either succeeds or fails with a message.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kov.h"

namespace {

/* The scratch directory, removed when the fuzzer exits. */
std::string scratch_dir;
void remove_scratch() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir, ec);
}

struct Paths {
    std::string dir, db, dump;
};

const Paths &paths() {
    static Paths p;
    if (p.dir.empty()) {
        char dir[] = "/tmp/kov_open_fuzz.XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        scratch_dir = dir;
        atexit(remove_scratch);
        p.dir = dir;
        p.db = p.dir + "/f.kov";
        p.dump = p.dir + "/f.xml";
    }
    return p;
}

/* The address range [p, p + len) must lie inside the mapping. */
void inside(const void *base, size_t file_len, const void *p, size_t len) {
    uintptr_t b = reinterpret_cast<uintptr_t>(base), q = reinterpret_cast<uintptr_t>(p);
    if (q < b || q - b > file_len || len > file_len - (q - b)) __builtin_trap();
}

/* a * b, which must not overflow for a header that was accepted */
size_t times(size_t a, size_t b) {
    size_t r;
    if (__builtin_mul_overflow(a, b, &r)) __builtin_trap();
    return r;
}

volatile unsigned long sink;

void walk_header(const kov_t &kov, kov_file_t *f) {
    const void *base = kov.stat_head;
    const size_t len = f->file_len;
    const stat_head_t *sh = kov.stat_head;
    inside(base, len, sh, sizeof *sh);
    const unsigned long n = sh->ds_count, m = sh->rra_count;
    inside(base, len, kov.ds_def, times(n, sizeof(ds_def_t)));
    inside(base, len, kov.rra_def, times(m, sizeof(rra_def_t)));
    if (kov.legacy_last_up != nullptr)
        inside(base, len, kov.legacy_last_up, sizeof(time_t));
    else
        inside(base, len, kov.live_head, sizeof(live_head_t));
    inside(base, len, kov.pdp_prep, times(n, sizeof(pdp_prep_t)));
    inside(base, len, kov.cdp_prep, times(times(n, m), sizeof(cdp_prep_t)));
    inside(base, len, kov.rra_ptr, times(m, sizeof(rra_ptr_t)));
    if (f->header_len > len) __builtin_trap();

    unsigned long acc = 0;
    for (unsigned long i = 0; i < n; i++)
        acc += kov.ds_def[i].params[0].cnt + strnlen(kov.ds_def[i].ds_name, DS_NAM_SIZE) +
               strnlen(kov.pdp_prep[i].last_ds, LAST_DS_LEN);
    for (unsigned long i = 0; i < m; i++)
        acc += kov.rra_def[i].rows + kov.rra_ptr[i].cur_row;
    for (unsigned long i = 0; i < n * m; i++)
        acc += kov.cdp_prep[i].state[0].cnt;
    sink = acc;

    /* the rows through the cursor: never more than the file holds */
    char row[4096];
    ssize_t got, total = 0;
    while ((got = kov_read(f, row, sizeof row)) > 0)
        total += got;
    if (got < 0 || static_cast<size_t>(total) != len - f->header_len) __builtin_trap();
}

void run_readers(const std::string &db, const std::string &dump) {
    kov_info_t *info = kov_info_r(db.c_str());
    if (info != nullptr) kov_info_free(info);
    kov_clear_error();

    time_t last;
    unsigned long ds_cnt;
    char **names, **last_ds;
    if (kov_lastupdate_r(db.c_str(), &last, &ds_cnt, &names, &last_ds) == 0) {
        for (unsigned long i = 0; i < ds_cnt; i++) {
            kov_freemem(names[i]);
            kov_freemem(last_ds[i]);
        }
        kov_freemem(names);
        kov_freemem(last_ds);
    }
    kov_clear_error();

    /* the default range: the day before now */
    const char *argv[] = {"fetch", db.c_str(), "AVERAGE", nullptr};
    time_t start, end;
    unsigned long step;
    double *data;
    if (kov_fetch(3, const_cast<char **>(argv), &start, &end, &step, &ds_cnt, &names, &data) == 0) {
        for (unsigned long i = 0; i < ds_cnt; i++)
            kov_freemem(names[i]);
        kov_freemem(names);
        kov_freemem(data);
    }
    kov_clear_error();

    kov_dump_r(db.c_str(), dump.c_str());
    kov_clear_error();

    for (const char *index : {"0", "1"}) {
        const char *first[] = {"first", db.c_str(), "--rraindex", index, nullptr};
        kov_first(4, const_cast<char **>(first));
        kov_clear_error();
    }
    kov_last_r(db.c_str());
    kov_clear_error();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Paths &p = paths();
    FILE *out = fopen(p.db.c_str(), "wb");
    if (out == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, out) != size) abort();
    fclose(out);

    kov_t kov;
    kov_init(&kov);
    kov_file_t *f = kov_open(p.db.c_str(), &kov, KOV_READONLY);
    if (f == nullptr) {
        if (!kov_test_error()) __builtin_trap(); /* a refusal always says why */
        kov_clear_error();
        kov_free(&kov);
        return 0;
    }
    walk_header(kov, f);
    kov_close(f);
    kov_free(&kov);
    kov_clear_error();

    run_readers(p.db, p.dump);
    unlink(p.dump.c_str());
    return 0;
}
