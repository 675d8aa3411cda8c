/*
 * files.h: how the daemon names, checks and opens the database files that
 * clients send readings for.
 *
 * Every name a client sends is resolved to its canonical path (every ".",
 * "..", repeated "/" and symbolic link resolved), which is the file's one
 * key in the cache, so that all spellings of a file share one entry and one
 * writer.  Under -B the canonical path must lie below the base directory,
 * and the queue threads open it relative to the base directory with the
 * kernel's beneath-resolution, so that a link swapped in after the check
 * makes the open fail instead of redirecting it.  The layout of a file (the
 * types of the data sources that take values, its last update) is read from
 * its header so that readings the write would refuse are refused before
 * they are acknowledged.
 */
#ifndef KOV_DAEMON_FILES_H
#define KOV_DAEMON_FILES_H

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace kovd {

/* What a file's header says about the readings it takes. */
struct file_layout_t {
    std::vector<int> value_types; /* DST codes of the data sources that take values, in order */
    int64_t last_update = 0;      /* seconds of the file's last update */
    /* Identity of the file when the header was read: a change of any of
     * these makes the next UPDATE read the header again. */
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec ctime = {0, 0};
};

/* The canonical path of a name (absolute, or relative to the working
 * directory), and, when `st` is given, the status of the file it names.
 * 0, or the errno of the failure. */
int canonical_path(const std::string &name, std::string *canonical, struct stat *st = nullptr);

/* The name with repeated "/", "." and ".." removed by their text alone: the
 * key of a file that can no longer be resolved (FORGET of a removed file). */
std::string lexical_path(const std::string &name);

/* Whether a canonical path lies below the base directory. */
bool below_base(const std::string &canonical);

/* Opens the base directory for the beneath-resolution (under -B); false
 * with errno when it cannot be opened. */
bool open_base_dir();

/* Opens a cached file (its canonical path) for reading and writing: under
 * -B beneath the base directory without following any link.  The
 * descriptor, or -1 with errno. */
int open_for_write(const std::string &canonical);

/* Whether the file's status differs from the one its layout was read
 * with. */
bool layout_stale(const struct stat &st, const file_layout_t &layout);

/* Reads the layout from the header.  0, or -1 with the message set in the
 * error context. */
int read_layout(const std::string &canonical, file_layout_t *layout);

/* Checks one reading against a layout and the newest accepted time, as the
 * write would.  "" when it would be taken; otherwise the reason, ending in a
 * newline (the rest of the answer after "-1 "). */
std::string check_reading(const std::string &file, const char *reading, const file_layout_t &layout,
                          int64_t last_stamp, int64_t *stamp);

} // namespace kovd

#endif
