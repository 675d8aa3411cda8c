/*
 * kov_format_tables.h: what the library's sources know about the keywords
 * and the per-CF slots of the file format, in one place (defined in
 * kov_format.cpp; not installed).
 *
 * - the DS type and CF keywords, looked up both ways without touching the
 *   error context (dst_conv and cf_conv in kov.h are the forms that set a
 *   message);
 * - the CF code of an archive, whatever bytes its keyword field holds;
 * - the table of the per-CF fields: for every parameter slot of rra_def_t
 *   and state slot of cdp_prep_t that some CF uses, its name, slot, type,
 *   the CFs and file versions that have it and its place in the info
 *   report.  Dump writes, restore reads and info reports exactly the
 *   fields of this table, in its order.
 */
#ifndef KOV_FORMAT_TABLES_H
#define KOV_FORMAT_TABLES_H

#include <cstring>
#include <span>
#include <string>

#include "kov_format.h"

namespace kov {

/* The code of a DS type or CF keyword, or -1; unlike dst_conv and cf_conv
 * these set no message, for callers to whom a miss is not a failure. */
int dst_code(const char *keyword);
int cf_code(const char *keyword);

/* A fixed-width text field (a name or keyword) up to its NUL, or all of it
 * when a damaged file left no NUL there. */
inline std::string field_text(const char *p, size_t width) {
    return std::string(p, strnlen(p, width));
}

/* The keyword of a DS type or CF code, or null for a number that is no
 * code. */
const char *dst_keyword(int code);
const char *cf_keyword(int code);

/* The CF code of an archive, or -1 when its field holds no known keyword
 * (a field without its NUL included). */
int archive_cf(const rra_def_t &rra);

enum class FieldType {
    value,  /* kov_unival_t.val */
    count,  /* kov_unival_t.cnt */
    history /* the violation history bytes of a FAILURES entry, from the slot on */
};

/* One per-CF field of an archive definition or CDP entry. */
struct CfField {
    const char *name; /* the element name in a dump */
    int slot;         /* index into params or state */
    FieldType type;
    unsigned cfs;      /* one bit (1 << code) per CF that has the field */
    int since_version; /* the first file version that has it */
    /* The key after "rra[%d]." or "rra[%d].cdp_prep[%d]." in the info
     * report, null when the report leaves the field out; info_rank orders
     * the report's fields of one CF. */
    const char *info_key;
    int info_rank;

    /* Whether an archive of CF code cf in a file of that version has it. */
    bool of(int cf, int version) const {
        return cf >= 0 && cf < 32 && (cfs >> cf & 1u) != 0 && version >= since_version;
    }
};

/* The fields of rra_def_t.params and of cdp_prep_t.state, each in the
 * order of a dump. */
extern const std::span<const CfField> archive_params;
extern const std::span<const CfField> archive_state;

/* The violation history of a FAILURES entry (its state slots) as text: one
 * character per position of the archive's failure window, "1" for a byte
 * of 1 and "0" for any other, the window kept to the bytes there are. */
std::string failure_history_text(const kov_unival_t *state, const rra_def_t &rra);

} // namespace kov

#endif
