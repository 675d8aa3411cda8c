/*
 * kov_info.cpp: info lists (the typed key/value lists that the info report,
 * the verbose update and the graph operation return) and the info report
 * itself, which lists a file's whole configuration and state.
 */
#include "kov.h"
#include "kov_client.h"
#include "kov_internal.h"
#include "kov_ops.h"
#include "kov_rpncalc.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Appends a node after info and returns it, so a list is built by passing the previous result each
// time; info must be the tail, since its next pointer is overwritten. A null info starts a new
// list. The node takes over key itself but gets its own copy of a string or blob, so the caller
// keeps those. On null nothing was linked and key still belongs to the caller.
kov_info_t *kov_info_push(kov_info_t *info, char *key, kov_info_type_t type, kov_infoval_t value) {
    auto *next = static_cast<kov_info_t *>(std::calloc(1, sizeof(kov_info_t)));
    if (next == nullptr) return nullptr;
    next->key = key;
    next->type = type;
    switch (type) {
    case KOV_INFO_STR:
        // A null string is stored as an empty one, so the printer always has text for this type.
        next->value.str = strdup(value.str != nullptr ? value.str : "");
        if (next->value.str == nullptr) {
            std::free(next);
            return nullptr;
        }
        break;
    case KOV_INFO_BLO:
        next->value.blob.size = value.blob.size;
        // malloc(0) may return null, which would look like a failed allocation; an empty blob
        // therefore gets one byte.
        next->value.blob.ptr =
            static_cast<unsigned char *>(std::malloc(value.blob.size ? value.blob.size : 1));
        if (next->value.blob.ptr == nullptr) {
            std::free(next);
            return nullptr;
        }
        if (value.blob.size) std::memcpy(next->value.blob.ptr, value.blob.ptr, value.blob.size);
        break;
    default:
        // The numeric types hold no pointer, so copying the whole union is enough.
        next->value = value;
        break;
    }
    if (info != nullptr) info->next = next;
    return next;
}

void kov_info_print(const kov_info_t *data) {
    for (; data != nullptr; data = data->next) {
        std::printf("%s = ", data->key);
        switch (data->type) {
        case KOV_INFO_VAL:
            // NaN is spelled out because the text printf gives for it differs between platforms.
            // Other values get ten decimals in exponent form: 300 prints as 3.0000000000e+02.
            if (std::isnan(data->value.val))
                std::printf("NaN\n");
            else
                std::printf("%0.10e\n", data->value.val);
            break;
        case KOV_INFO_CNT:
            std::printf("%lu\n", data->value.cnt);
            break;
        case KOV_INFO_STR:
            std::printf("\"%s\"\n", data->value.str);
            break;
        case KOV_INFO_INT:
            std::printf("%d\n", data->value.intval);
            break;
        case KOV_INFO_BLO:
            // The size line tells a reader how many raw bytes follow; they may contain zeros,
            // hence fwrite, and no newline is added after them.
            std::printf("BLOB_SIZE:%lu\n", data->value.blob.size);
            std::fwrite(data->value.blob.ptr, 1, data->value.blob.size, stdout);
            break;
        }
    }
}

// Frees the keys too, so each key must come from malloc or strdup. A null list is fine.
void kov_info_free(kov_info_t *data) {
    while (data != nullptr) {
        // The link is read before the node that holds it is freed.
        kov_info_t *next = data->next;
        std::free(data->key);
        if (data->type == KOV_INFO_STR) std::free(data->value.str);
        if (data->type == KOV_INFO_BLO) std::free(data->value.blob.ptr);
        std::free(data);
        data = next;
    }
}

namespace {

/* Appends entries to a list and remembers the first failure. */
class InfoBuilder {
  public:
    // Frees whatever was not released, so a report given up halfway does not leak.
    ~InfoBuilder() { kov_info_free(first_); }

    void val(std::string key, double v) {
        kov_infoval_t x;
        x.val = v;
        push(std::move(key), KOV_INFO_VAL, x);
    }
    void cnt(std::string key, unsigned long v) {
        kov_infoval_t x;
        x.cnt = v;
        push(std::move(key), KOV_INFO_CNT, x);
    }
    void str(std::string key, const char *v) {
        kov_infoval_t x;
        // The cast only satisfies the union's non-const member; kov_info_push reads the text and
        // copies it, so temporaries may be passed.
        x.str = const_cast<char *>(v);
        push(std::move(key), KOV_INFO_STR, x);
    }
    bool failed() const { return failed_; }
    // Hands the list to the caller and clears first_, so the destructor leaves it alone. Add
    // nothing afterwards: last_ still points into the list given away.
    kov_info_t *release() {
        kov_info_t *list = first_;
        first_ = nullptr;
        return list;
    }

  private:
    void push(std::string key, kov_info_type_t type, kov_infoval_t value) {
        // After one failure every later addition does nothing, so callers need to test failed()
        // just once, at the end.
        if (failed_) return;
        char *k = strdup(key.c_str());
        kov_info_t *next = k != nullptr ? kov_info_push(last_, k, type, value) : nullptr;
        if (next == nullptr) {
            // A failed kov_info_push has not taken the key, so it is freed here; k is null when
            // strdup itself failed.
            std::free(k);
            failed_ = true;
            return;
        }
        if (first_ == nullptr) first_ = next;
        last_ = next;
    }

    kov_info_t *first_ = nullptr;
    kov_info_t *last_ = nullptr;
    bool failed_ = false;
};

/* The fields of a table that the report shows for an archive of CF cf, in
 * the report's order. */
std::vector<const kov::CfField *> shown_fields(std::span<const kov::CfField> table, int cf,
                                               int version) {
    std::vector<const kov::CfField *> shown;
    for (const kov::CfField &f : table)
        if (f.info_key != nullptr && f.of(cf, version)) shown.push_back(&f);
    // The sort is stable, so fields of equal rank keep their table order. The result points into
    // the table, which must outlive it.
    std::stable_sort(shown.begin(), shown.end(), [](const kov::CfField *x, const kov::CfField *y) {
        return x->info_rank < y->info_rank;
    });
    return shown;
}

void report_field(InfoBuilder &b, const std::string &prefix, const kov::CfField &f,
                  const kov_unival_t *slots, const rra_def_t &rra) {
    switch (f.type) {
    case kov::FieldType::value:
        b.val(prefix + f.info_key, slots[f.slot].val);
        break;
    case kov::FieldType::count:
        b.cnt(prefix + f.info_key, slots[f.slot].cnt);
        break;
    case kov::FieldType::history:
        // The temporary string lives until the end of this statement, by which time the list has
        // its own copy.
        b.str(prefix + f.info_key, kov::failure_history_text(slots, rra).c_str());
        break;
    }
}

void report_rra(InfoBuilder &b, const kov_t &kov, unsigned long a, int version) {
    const rra_def_t &rra = kov.rra_def[a];
    const std::string cf = kov::field_text(rra.cf_name, CF_NAM_SIZE);
    const std::string p = kov::format("rra[%lu].", a);
    b.str(p + "cf", cf.c_str());
    b.cnt(p + "rows", rra.rows);
    b.cnt(p + "cur_row", kov.rra_ptr[a].cur_row);
    b.cnt(p + "pdp_per_row", rra.pdp_per_row);

    /* An unknown keyword reports like the plain CFs: the values shown are
     * whatever the file holds. */
    int code = kov::archive_cf(rra);
    // The fallback only selects which fields are shown; the cf entry above still prints the
    // keyword as stored.
    if (code < 0) code = CF_AVERAGE;
    for (const kov::CfField *f : shown_fields(kov::archive_params, code, version))
        report_field(b, p, *f, rra.params, rra);

    const std::vector<const kov::CfField *> state = shown_fields(kov::archive_state, code, version);
    const unsigned long n = kov.stat_head->ds_count;
    for (unsigned long d = 0; d < n; d++) {
        const std::string q = p + kov::format("cdp_prep[%lu].", d);
        // State entries are grouped by archive, then by data source: with 3 data sources, archive
        // 2 and data source 1 use entry 2 * 3 + 1 = 7.
        for (const kov::CfField *f : state)
            report_field(b, q, *f, kov.cdp_prep[a * n + d].state, rra);
    }
}

kov_info_t *build_report(const char *filename, const kov_t &kov) {
    InfoBuilder b;
    const int version = kov::file_version(kov.stat_head);
    const std::string version_text =
        kov::field_text(kov.stat_head->version, sizeof kov.stat_head->version);
    b.str("filename", filename);
    b.str("kov_version", version_text.c_str());
    b.cnt("step", kov.stat_head->step);
    b.cnt("last_update", static_cast<unsigned long>(kov.live_head->last_update));
    b.cnt("header_size", static_cast<unsigned long>(kov_get_header_size(&kov)));

    for (unsigned long d = 0; d < kov.stat_head->ds_count; d++) {
        const ds_def_t &ds = kov.ds_def[d];
        const std::string p = "ds[" + kov::field_text(ds.ds_name, DS_NAM_SIZE) + "].";
        const std::string type = kov::field_text(ds.ds_type, DST_SIZE);
        b.cnt(p + "index", d);
        b.str(p + "type", type.c_str());
        // A COMPUTE source keeps its compact expression in the parameter slots from DS_CDEF on, so
        // heartbeat, minimum and maximum are read only for the other types.
        if (type == "COMPUTE") {
            char *text = nullptr;
            if (rpn_compact2str_n(reinterpret_cast<const rpn_cdefds_t *>(&ds.params[DS_CDEF]),
                                  kov.ds_def, kov.stat_head->ds_count, &text) != 0) {
                /* A damaged expression is shown as what could be read. */
                kov_clear_error();
            }
            // text stays null if the conversion produced nothing, and the entry is then empty; the
            // report goes on either way.
            b.str(p + "cdef", text != nullptr ? text : "");
            std::free(text);
        } else {
            b.cnt(p + "minimal_heartbeat", ds.params[DS_HEARTBEAT].cnt);
            b.val(p + "min", ds.params[DS_MIN].val);
            b.val(p + "max", ds.params[DS_MAX].val);
        }
        const std::string last_ds = kov::field_text(kov.pdp_prep[d].last_ds, LAST_DS_LEN);
        b.str(p + "last_ds", last_ds.c_str());
        b.val(p + "value", kov.pdp_prep[d].state[PDP_VALUE].val);
        b.cnt(p + "unknown_sec", kov.pdp_prep[d].state[PDP_UNKNOWN_SEC].cnt);
    }

    for (unsigned long a = 0; a < kov.stat_head->rra_count; a++)
        report_rra(b, kov, a, version);

    if (b.failed()) {
        kov_set_error("out of memory in info");
        // The builder's destructor frees the partial list: the caller gets a whole report or none.
        return nullptr;
    }
    return b.release();
}

} // namespace

// The list holds copies of everything it shows, so it stays valid after the database is closed.
// The caller frees it with kov_info_free.
kov_info_t *kov_info_r(const char *filename) {
    kov::Database db;
    if (!db.open(filename, KOV_READONLY)) return nullptr;
    kov_info_t *list = build_report(filename, db.kov());
    // A failed close discards even a finished report, so a non-null result means that open, report
    // and close all succeeded.
    if (db.close() != 0) {
        kov_info_free(list);
        return nullptr;
    }
    return list;
}

kov_info_t *kov_info(int argc, char **argv) {
    kov::DaemonOption daemon;
    std::vector<const char *> operands;
    // Exactly one file is accepted. argv[0] is printed after "kovtool" in the usage text, so it
    // should hold the operation's name.
    if (kov::scan_with_daemon(argc, argv, &daemon, &operands) != 0 || operands.size() != 1) {
        kov_set_error("Usage: kovtool %s [--daemon <addr>] <file>", argv[0]);
        return nullptr;
    }
    const char *file = operands[0];
    /* A daemon that is configured but unreachable is an error too: the file
     * may lack readings that the daemon holds. */
    if (kov::flush_daemon_first(daemon.get(), file) != 0) return nullptr;
    return kov_info_r(file);
}
