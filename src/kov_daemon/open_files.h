/*
 * open_files.h: the descriptors the queue threads keep open on the files
 * they write, so that a busy file is not opened and closed for every write.
 *
 * At most one queue thread writes a file at a time, so a descriptor is
 * taken out of the cache for a write and handed back after it.  The cache
 * is bounded (by a share of the descriptor limit); the least recently
 * written file's descriptor is closed first.  A descriptor whose file has
 * been replaced since it was opened (another file, or a link, now at the
 * name: tune, resize, restore or anything else) is closed and the name
 * opened anew, as a first write would.
 */
#ifndef KOV_DAEMON_OPEN_FILES_H
#define KOV_DAEMON_OPEN_FILES_H

#include <string>

namespace kovd {

/* A read-write descriptor of the file at a canonical path: the cached one
 * while it still is the file at that name, or one opened now as
 * open_for_write does.  -1 with errno when it cannot be opened. */
int take_open_file(const std::string &canonical);

/* Hands the descriptor of a write back for the next write of the file. */
void keep_open_file(const std::string &canonical, int fd);

/* Closes the cached descriptor of a file, if any (its entry leaves the
 * cache, and a removed file's space is not held). */
void drop_open_file(const std::string &canonical);

/* Closes every cached descriptor. */
void close_open_files();

/* The most descriptors the cache keeps: at most 1024 and a quarter of the
 * descriptor limit. */
size_t open_files_bound();

} // namespace kovd

#endif
