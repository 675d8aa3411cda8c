/*
 * snapshot.h: a storage node's copy of a partition as a whole: the files
 * that belong to it, their digests, and a snapshot taken from a ready
 * replica (snapshot.cpp).
 */
#ifndef KOV_DAEMON_CLUSTER_SNAPSHOT_H
#define KOV_DAEMON_CLUSTER_SNAPSHOT_H

#include <cstdint>
#include <string>
#include <vector>

namespace kovd::cluster {

/* The files of partition p below the base directory, relative to it and in
 * name order (the cluster's own directory and files in the making left
 * out). */
std::vector<std::string> partition_files(int p);
/* The lowercase hex SHA-256 of a file's bytes; "" when it cannot be read. */
std::string file_sha256(const std::string &path);
std::string bytes_sha256(const std::string &bytes);

/* A snapshot of partition p from a ready replica: the list of its files and
 * a copy of each, every copy checked against the digest the replica sent,
 * then put in place (files of p the replica does not have are removed).
 * *seq is a sequence every copied file had reached: applying the stream
 * after it redoes only what the copies hold already.  The placed files are
 * added to *placed (still to be synced).  False with the reason. */
bool take_snapshot(int p, uint64_t *seq, std::vector<std::string> *placed, std::string *problem);

/* Removes this node's copy of partition p (its files and its checkpoint). */
void remove_copy(int p, const std::string &state_file);

/* A name from a message or a replica must stay below the base directory. */
bool safe_relative(const std::string &rel);

/* A file name in token form back as the name. */
std::string token_name(const std::string &token);

} // namespace kovd::cluster

#endif
