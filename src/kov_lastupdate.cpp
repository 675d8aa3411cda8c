/*
 * kov_lastupdate.cpp: the lastupdate operation: kov_lastupdate_r copies a
 * file's last-update seconds, its data source names and the text of each
 * source's last reading; kov_lastupdate prints them as a report:
 *
 *                               x                            y
 *
 *   1104537600: 12 U
 */
#include "kov.h"
#include "kov_internal.h"
#include "kov_ops.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The operation runs in two halves: one opens the database read-only, copies what the report needs
// into malloc'ed memory and closes it again, the other prints from those copies. No database is
// therefore open while output is written, and a slow or failing stdout cannot affect one. On
// success the arrays and their strings belong to the caller, which releases them with free.
const char *const kUsage = "Usage: kovtool lastupdate filename.kov";

/* A malloc'ed copy of the first size bytes of field, cut at its NUL. */
char *copy_field(const char *field, size_t size) {
    // A field filled to its last byte has no NUL, so the search stops at size and the copy adds
    // its own terminator.
    size_t len = strnlen(field, size);
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, field, len);
    copy[len] = '\0';
    return copy;
}

// Null entries are harmless to free, so a partly filled array may be passed with its full count.
void free_array(char **array, unsigned long count) {
    if (array == nullptr) return;
    for (unsigned long i = 0; i < count; ++i)
        std::free(array[i]);
    std::free(array);
}

} // namespace

int kov_lastupdate_r(const char *filename, time_t *last_update, unsigned long *ds_cnt,
                     char ***ds_names, char ***last_ds) {
    kov_clear_error();
    kov::Database db;
    if (!db.open(filename, KOV_READONLY)) return -1;
    const kov_t &kov = db.kov();

    // Taken by value, since close() unmaps the file and clears the record.
    const unsigned long n = kov.stat_head->ds_count;
    const time_t seconds = kov.live_head->last_update;
    /* calloc so that a partial array can be released whole. */
    char **names = static_cast<char **>(std::calloc(n ? n : 1, sizeof(char *)));
    char **values = static_cast<char **>(std::calloc(n ? n : 1, sizeof(char *)));
    bool ok = names != nullptr && values != nullptr;
    for (unsigned long i = 0; ok && i < n; ++i) {
        names[i] = copy_field(kov.ds_def[i].ds_name, sizeof kov.ds_def[i].ds_name);
        values[i] = copy_field(kov.pdp_prep[i].last_ds, sizeof kov.pdp_prep[i].last_ds);
        ok = names[i] != nullptr && values[i] != nullptr;
    }
    // Closed before either result is tested, so a failed close also discards the copies.
    const int closed = db.close();
    if (!ok || closed != 0) {
        free_array(names, n);
        free_array(values, n);
        if (!ok) kov_set_error("out of memory in lastupdate");
        return -1;
    }
    *last_update = seconds;
    *ds_cnt = n;
    *ds_names = names;
    *last_ds = values;
    return 0;
}

int kov_lastupdate(int argc, char **argv) {
    kov_clear_error();
    const char *filename = kov::single_file_operand(argc, argv, kUsage);
    if (filename == nullptr) return -1;

    time_t last_update;
    unsigned long n;
    char **names, **values;
    // On failure the outputs are left unset, so there is nothing to free here.
    if (kov_lastupdate_r(filename, &last_update, &n, &names, &values) != 0) return -1;

    bool ok = true;
    {
        kov::CNumericScope c_numbers;
        for (unsigned long i = 0; i < n && ok; ++i)
            ok = std::printf(" %28s", names[i]) >= 0;
        ok = ok && std::printf("\n\n%10lu:", static_cast<unsigned long>(last_update)) >= 0;
        for (unsigned long i = 0; i < n && ok; ++i)
            ok = std::printf(" %s", values[i]) >= 0;
        // Output is buffered, so a full disk may only show up at the flush.
        ok = ok && std::printf("\n") >= 0 && std::fflush(stdout) == 0;
    }
    // Saved first because the calls below may change errno.
    const int err = errno;
    free_array(names, n);
    free_array(values, n);
    if (!ok) {
        kov_set_error("writing to standard output: %s", kov_strerror(err));
        return -1;
    }
    return 0;
}
