/*
 * request.h: one request to the replicas of a cluster file, shared by
 * kovtool's read client and the gateways.  The request goes to the file's
 * partition subject, where the servers' queue group hands it to one ready
 * replica; the replica answers on a private inbox in chunks with the
 * headers Kov-Status (ok, error, behind), Kov-Seq (its applied sequence)
 * and Kov-Chunk (i/n).
 */
#ifndef KOV_CLUSTER_REQUEST_H
#define KOV_CLUSTER_REQUEST_H

#include <nats/nats.h>

#include <cstdint>
#include <string>

namespace kov_cluster {

/* The text with every space and backslash quoted by a backslash, as the
 * protocol's fields are. */
std::string quoted(const std::string &text);

/* Asks a replica of the file for `what`: "" for a copy of the whole file,
 * or a word the replicas know ("digest").  Only a replica that has applied
 * min_seq answers.  The reply's chunks, joined, go to *bytes and the
 * replica's applied sequence to *seq.  1 done, 0 worth trying again (no
 * ready replica, behind, a lost reply) with the reason in *error, -1 a
 * refusal by the replica in *error. */
int replica_request(natsConnection *nc, int partitions, const std::string &name, uint64_t min_seq,
                    const std::string &what, std::string *bytes, uint64_t *seq, std::string *error);

} // namespace kov_cluster

#endif
