/*
 * journal.h: the daemon's journal of accepted readings, forgotten files and
 * completed writes, replayed through the protocol handlers at start-up.
 *
 * Journal files are grouped by generation: the files written between two
 * rotations (done by the flush thread once per flush interval) form one
 * generation.  A generation is deleted only once every reading it records
 * has been written, and never before the rotation after the one that
 * closed it.  Every line is handed to the operating system as soon as it is
 * written, so a reading that a client was told about survives a crash of
 * the daemon; while the journal cannot be written, no update is accepted.
 */
#ifndef KOV_DAEMON_JOURNAL_H
#define KOV_DAEMON_JOURNAL_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kovd {

/* The longest journal line replay accepts, newline included. */
constexpr size_t JOURNAL_LINE_MAX = 4095;
constexpr uint64_t JOURNAL_MAX = 1073741824;

/* Appends "command text\n".  0 (also when journaling is off), or the errno
 * of a failed write: the line is then not in the journal, which keeps one
 * file and tries it again with the next line. */
int journal_write(const char *command, const std::string &text);

/* Journals values[from..] of `file` as "update" lines, each short enough to
 * be replayed, all in one write.  0 or the errno of the failure; *gen gets
 * the generation of the lines (the current one when journaling is off). */
int journal_readings(const std::string &file, const std::vector<std::string> &values, size_t from,
                     uint64_t *gen);

/* Appends to `block` the "update" lines that journal values[from..] of
 * `file`, each short enough to be replayed. */
void journal_reading_lines(const std::string &file, const std::vector<std::string> &values,
                           size_t from, std::string *block);

/* Appends a block of whole lines with one write.  0 or the errno of the
 * failure (none of the block is then in the journal); *gen gets the
 * generation of the lines. */
int journal_write_block(const std::string &block, uint64_t *gen);

/* The lock that orders readings between the cache and the journal: held
 * by a connection from the check of the readings of one read, through
 * their journal write, to their taking into the cache, and by FORGET and
 * the journal's rotation, so that each file's readings are journaled in
 * the order in which the cache takes them.  Taken before any stripe of the
 * cache; the journal's own lock nests inside both.  It is held for many
 * lines, so a thread that finds it taken sleeps at once. */
std::unique_lock<std::mutex> journal_order_lock();

/* The generation that lines written now go into. */
uint64_t journal_generation();

/* True once a line that should have been journaled did not reach a file. */
bool journal_lines_lost();

/* Closes the open file, starts a new generation, and deletes the closed
 * generations older than `keep_from_gen` except the one just closed. */
void journal_rotate(uint64_t keep_from_gen);

/* Replays every journal file of the journal directory and opens a new one.
 * Runs before any other thread exists.  The number of files replayed. */
int journal_init();

/* Replays one journal file: 1 if at least one entry was replayed, else 0. */
int journal_replay(const std::string &file);

/* Closes the journal at shutdown; deletes its files when every reading was
 * written (`all_written`), else keeps them for the next start. */
void journal_done(bool all_written);

} // namespace kovd

#endif
