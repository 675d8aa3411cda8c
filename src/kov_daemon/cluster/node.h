/*
 * node.h: what the gateway and storage roles of a cluster node share: the
 * settings, the one NATS connection with its JetStream context and key-value
 * buckets, owners for the library's objects, and the naming rules (file
 * tokens, partitions, subjects, stream names).
 *
 * Names of the shared set-up:
 *   stream KOV_<p>          messages of partition p, subjects kov.p.<p>.<token>
 *   kov.ctl.<p>             applied-sequence queries; every replica answers
 *   kov.r.<p>               read requests, queue group kovr.<p>: a copy of one file,
 *                           its definition digest, or the list of p's files (snapshots)
 *   KV kov_meta  "P"        the partition count, fixed by the first node
 *   KV kov_live  node.<id>  liveness of each node, kept by a short TTL
 *   KV kov_files <token>    "creating", or "ready <p> <create seq> <ds count>" for a
 *                           file created through the cluster
 *   KV kov_digest <p>.<id>  "<mark seq> <sha256>": the partition's files as replica <id>
 *                           held them when it applied the digest mark at that seq
 *   KV kov_place part.<p>   "<epoch> <id>,<id>,...": the storage nodes holding partition p
 *   kov.p.<p>.=mark         digest marks (no file token starts "=m")
 */
#ifndef KOV_DAEMON_CLUSTER_NODE_H
#define KOV_DAEMON_CLUSTER_NODE_H

#include <nats/nats.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "listen_socket.h"

namespace kovd::cluster {

struct settings_t {
    std::vector<std::string> servers; /* -C, split at commas */
    bool gateway = false;             /* -r gateway|both */
    bool storage = false;             /* -r storage|both */
    std::string node_id;              /* -N */
    int partitions = 16;              /* -I partitions=N */
    int64_t checkpoint_ms = 10000;    /* -I checkpoint=S: longest time between checkpoints */
    uint64_t checkpoint_msgs = 50000; /* -I checkpoint-msgs=N */
    int64_t live_ms = 3000;           /* -I live=S: liveness key refresh */
    int64_t live_ttl_ms = 15000;      /* -I live-ttl=S: a silent node's key expires */
    int64_t publish_wait_ms = 5000;   /* -I publish-wait=S: a publish gives up */
    int64_t flush_wait_ms = 30000;    /* -I flush-wait=S: FLUSH gives up on slow replicas */
    int64_t retry_max_ms = 30000;     /* -I retry-max=S: longest pause before a failed
                                         partition is tried again */
    int64_t mark_ms = 600000;         /* -I mark=S: a gateway's digest marks */
    int replicas = 3;                 /* -I replicas=N: storage nodes holding a partition */
    int64_t grace_ms = 120000;        /* -I grace=S: a silent replica is replaced */
    bool audit = false;               /* -I audit=1: apply every partition from the log,
                                         never listed in the assignment, never a snapshot */
};
extern settings_t settings;
extern std::atomic<bool> stopping;

/* Owners of the library's objects. */
struct nats_deleter {
    void operator()(natsMsg *m) const { natsMsg_Destroy(m); }
    void operator()(natsSubscription *s) const { natsSubscription_Destroy(s); }
    void operator()(jsPubAck *a) const { jsPubAck_Destroy(a); }
    void operator()(jsStreamInfo *i) const { jsStreamInfo_Destroy(i); }
    void operator()(jsMsgMetaData *m) const { jsMsgMetaData_Destroy(m); }
    void operator()(kvEntry *e) const { kvEntry_Destroy(e); }
    void operator()(natsInbox *i) const { natsInbox_Destroy(i); }
};
template <typename T> using nats_ptr = std::unique_ptr<T, nats_deleter>;

/* The connection and what hangs on it, valid between start() and stop(). */
extern natsConnection *conn;
extern jsCtx *js;
extern kvStore *kv_live;
extern kvStore *kv_files;
extern kvStore *kv_digest;
extern kvStore *kv_place;

/* The library's last error text for a status. */
std::string nats_error(natsStatus s);

/* The file's token and partition (kov_cluster/naming.h) in this cluster. */
std::string file_token(const std::string &name);
int partition_of(const std::string &token);
std::string stream_name(int p);
std::string file_subject(int p, const std::string &token);
std::string ctl_subject(int p);

/* Milliseconds of a monotonic clock. */
int64_t mono_ms();

/* The storage role (storage.cpp).  storage_hold: placement asks the node
 * to apply partition p, or to let go of it and delete its copy. */
int storage_start();
void storage_stop();
void storage_hold(int p, bool hold);

/* The SHA-256 (lowercase hex) of a file's definitions: its static header,
 * data source and archive definitions as stored.  Tune and resize through
 * the log carry it as their guard.  "" with the reason in *problem. */
std::string definition_digest(const std::string &path, std::string *problem);

/* Placement (placement.cpp): the thread of a storage node, and the replicas
 * listed for p (*known false when the assignment cannot be read). */
int placement_start();
void placement_stop();
std::vector<std::string> placed_replicas(int p, bool *known);
/* The replicas listed for p whose liveness key is there (read key by key:
 * a listing of the bucket's keys taken while nodes put theirs can miss
 * some). */
std::set<std::string> live_replicas(int p, bool *known);

/* The gateway's checks (gateway.cpp).  relative_name: the file name of a
 * request as the cluster knows it, relative to the base directory without
 * "." or empty components; names outside the base are refused.
 * canonical_reading: one reading in the form every replica reads alike
 * ("N" and negative times made absolute sec.usec from `now`, the values "U"
 * or numbers), with its time in whole seconds.  Both return false with the
 * refusal (one protocol line) in *problem. */
bool relative_name(const char *field, std::string *rel, std::string *problem);
bool canonical_reading(const std::string &reading, const struct timeval &now, std::string *out,
                       long *stamp, std::string *problem);

/* The subject of partition p's digest marks. */
std::string mark_subject(int p);

/* The gateway role (gateway.cpp): its publisher and file table watch
 * (start: 0, or -1 after a logged message), its digest marks and its
 * protocol commands. */
int gateway_start();
void gateway_stop();
void publish_marks();
bool gateway_command(const char *name, listen_socket_t *sock, int64_t now, char *buffer,
                     size_t buffer_size, int *result);

} // namespace kovd::cluster

#endif
