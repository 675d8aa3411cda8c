/*
 * naming.h: how a cluster names a file, shared by the nodes (kovcached -C)
 * and the read client: its subject token and its partition.
 */
#ifndef KOV_CLUSTER_NAMING_H
#define KOV_CLUSTER_NAMING_H

#include <cstdint>
#include <string>

namespace kov_cluster {

/* A file name below the base as it appears in subjects: bytes outside
 * [A-Za-z0-9_-] are written =XX (so no '.', '/', space, '*' or '>'). */
std::string file_token(const std::string &name);
/* FNV-1a-32 of the bytes. */
uint32_t fnv1a(const std::string &text);
/* FNV-1a-32 of the token, modulo the partition count: the server's own
 * partition() function, so that subjects could also be mapped there. */
int partition_of(const std::string &token, int partitions);
/* The read requests of partition p go to this subject, in queue group
 * "kovr.<p>". */
std::string read_subject(int p);

} // namespace kov_cluster

#endif
