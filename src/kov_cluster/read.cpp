/*
 * read.cpp: copies of cluster files for kovtool's read commands (read.h).
 *
 * One request per file to the replicas (request.h); a replica that is
 * behind, or no answer within the wait, makes the request go out again, up
 * to three times.
 */
#include "read.h"
#include "naming.h"
#include "request.h"

#include "kov.h"

#include <nats/nats.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kov_cluster {

namespace {

// Non-null after connect() returns only when js and partitions are ready too, so the functions
// below test nothing else before using them.
natsConnection *conn = nullptr;
int partitions = 0;

jsCtx *js = nullptr;

/* Connects once per process and reads the partition count. */
bool connect(std::string *error) {
    if (conn != nullptr) return true;
    const char *list = getenv("KOV_CLUSTER");
    if (list == nullptr || *list == '\0') {
        *error = "KOV_CLUSTER names no servers";
        return false;
    }
    std::vector<std::string> urls;
    std::string cur;
    for (const char *p = list;; ++p) {
        // The terminating zero ends an entry just as a comma does, so the last server is kept as
        // well. Empty entries are dropped: "a,,b" gives a and b.
        if (*p == ',' || *p == '\0') {
            if (!cur.empty()) urls.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    // The pointers refer into urls, so they are collected once that vector is complete and no
    // longer moves its strings.
    std::vector<const char *> ptrs;
    for (const std::string &u : urls)
        ptrs.push_back(u.c_str());
    natsOptions *opts = nullptr;
    // Each step runs only while s is still NATS_OK, so the first failure skips the rest and its
    // status reaches the message below.
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetServers(opts, ptrs.data(), static_cast<int>(ptrs.size()));
    if (s == NATS_OK) s = natsConnection_Connect(&conn, opts);
    natsOptions_Destroy(opts);
    kvStore *kv = nullptr;
    kvEntry *e = nullptr;
    if (s == NATS_OK) s = natsConnection_JetStream(&js, conn, nullptr);
    if (s == NATS_OK) s = js_KeyValue(&kv, js, "kov_meta");
    if (s == NATS_OK) s = kvStore_Get(&e, kv, "P");
    // atoi gives 0 for text that is not a number, which the check below rejects together with a
    // count of zero or less.
    if (s == NATS_OK) partitions = atoi(kvEntry_ValueString(e));
    kvEntry_Destroy(e);
    kvStore_Destroy(kv);
    if (s != NATS_OK || partitions <= 0) {
        // Undoes a partial setup, the JetStream context before the connection it was made from.
        // Resetting both pointers lets a later call start afresh instead of taking the early
        // return.
        jsCtx_Destroy(js);
        js = nullptr;
        *error = std::string("cannot reach the cluster: ") + natsStatus_GetText(s);
        natsConnection_Destroy(conn);
        conn = nullptr;
        return false;
    }
    return true;
}

/* A copy of the cluster file in a new private directory; "" on failure. */
std::string fetch_copy(const std::string &name, std::string *dir, std::string *error) {
    if (!connect(error)) return "";
    const char *min = getenv("KOV_CLUSTER_MIN_SEQ");
    // Without the variable the minimum is 0, as it is for text that does not start with a number.
    const uint64_t min_seq = min != nullptr ? strtoull(min, nullptr, 10) : 0;
    std::string bytes;
    uint64_t seq = 0;
    int r = 0;
    // A result of 0 leads to another attempt. 1 means bytes holds the file, and any other value
    // ends the loop at once as a failure.
    for (int attempt = 0; attempt < 3 && r == 0; ++attempt)
        r = replica_request(conn, partitions, name, min_seq, "", &bytes, &seq, error);
    if (r != 1) return "";
    char tmpl[] = "/tmp/kov-cluster-read-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        *error = std::string("cannot make a private directory: ") + strerror(errno);
        return "";
    }
    *dir = tmpl;
    // Only the last component names the copy: "web/a.rrd" becomes a.rrd in the new directory. As
    // each copy has its own directory, "web/a.rrd" and "db/a.rrd" can be used in one command.
    const size_t slash = name.rfind('/');
    const std::string path =
        *dir + "/" + (slash == std::string::npos ? name : name.substr(slash + 1));
    // O_EXCL refuses a path that already exists, and mode 0600 keeps the copy to its owner.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok =
        fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // close can report a write error that write itself did not, so its failure also discards the
    // copy.
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) {
        *error = "cannot write the copy: " + std::string(strerror(errno));
        unlink(path.c_str());
        return "";
    }
    return path;
}

} // namespace

// Builds a replacement argument list in which cluster names are exchanged for paths of fetched
// copies; argv itself is left unchanged. The loop stops at the first failure, with ok_ false and
// the message in the error context.
local_copies::local_copies(int argc, char **argv, bool allowed) {
    static const char kPlain[] = "cluster:";
    static const char kInDef[] = "=cluster\\:";
    bool reads = false, changes = false;
    if (argc > 1) {
        for (const char *w :
             {"fetch", "xport", "info", "first", "last", "lastupdate", "graph", "graphv", "dump"})
            reads = reads || strcmp(argv[1], w) == 0;
        for (const char *w : {"create", "tune", "resize"})
            changes = changes || strcmp(argv[1], w) == 0;
    }
    for (int i = 0; i < argc && ok_; ++i) {
        std::string word = argv[i];
        std::string name, before, after;
        if (!reads) {
            // create, tune and resize keep their "cluster:" words unchanged. Other commands that
            // are not in the read list are refused when such a word follows the command.
            if (!changes && i > 1 && word.compare(0, strlen(kPlain), kPlain) == 0) {
                kov_set_error("%s: cluster files are changed through a gateway", argv[i]);
                ok_ = false;
            }
        } else if (i > 1 && word.compare(0, strlen(kPlain), kPlain) == 0) {
            name = word.substr(strlen(kPlain));
        } else if (size_t at = word.find(kInDef); at != std::string::npos) {
            /* DEF:vname=cluster\:<name>:ds:CF, the name ending at the
             * next colon that is not escaped. */
            before = word.substr(0, at + 1);
            // With DEF:v=cluster\:web/a.rrd:ds0:AVERAGE, before is "DEF:v=", name is "web/a.rrd"
            // and after is ":ds0:AVERAGE". Joining them around the path gives a definition that
            // reads the local copy.
            size_t j = at + strlen(kInDef);
            while (j < word.size() && word[j] != ':') {
                // A backslash is dropped and the character after it is taken literally, so "a\:b"
                // yields "a:b" instead of ending at the colon.
                if (word[j] == '\\' && j + 1 < word.size()) ++j;
                name += word[j++];
            }
            after = word.substr(j);
        }
        // This test comes before fetch_copy, so a session that may not read cluster files opens no
        // connection. A word with an empty name passes through unchanged.
        if (!name.empty() && !allowed) {
            kov_set_error("cluster:%s: cluster files cannot be read in this session", name.c_str());
            ok_ = false;
        } else if (!name.empty()) {
            std::string error, dir;
            const std::string path = fetch_copy(name, &dir, &error);
            // The directory is recorded even if writing the copy failed, because fetch_copy sets
            // dir as soon as it exists and the destructor has to remove it.
            if (!dir.empty()) dirs_.push_back(dir);
            if (!path.empty()) files_.push_back(path);
            if (path.empty()) {
                kov_set_error("cluster:%s: %s", name.c_str(), error.c_str());
                ok_ = false;
            }
            word = before + path + after;
        }
        words_.push_back(word);
    }
    // Pointers are taken only after words_ has reached its final size, since a growing vector
    // moves its strings and would leave earlier pointers dangling. They stay valid as long as
    // words_ is not changed.
    for (std::string &w : words_)
        pointers_.push_back(w.data());
    // Ends the list with a null pointer, as argv does.
    pointers_.push_back(nullptr);
}

local_copies::~local_copies() {
    // Files go first because rmdir removes only empty directories. The copies therefore last
    // exactly as long as this object.
    for (const std::string &file : files_)
        unlink(file.c_str());
    for (const std::string &dir : dirs_)
        rmdir(dir.c_str());
}

/* The digest marks of partition p: whether the replicas that applied the
 * latest mark agree on the bytes of the partition. */
void print_digests(int p) {
    // Needs a successful connect() first, as it uses js. Prints nothing when the bucket cannot be
    // opened or holds no usable mark for the partition.
    kvStore *kv = nullptr;
    kvKeysList keys{};
    if (js_KeyValue(&kv, js, "kov_digest") != NATS_OK) return;
    std::map<unsigned long long, std::map<std::string, std::vector<std::string>>> by_mark;
    // The dot keeps partition 1 from matching keys of partition 10; what follows it in the key is
    // printed as the replica's name.
    const std::string prefix = std::to_string(p) + ".";
    if (kvStore_Keys(&keys, kv, nullptr) == NATS_OK) {
        for (int i = 0; i < keys.Count; ++i) {
            const std::string key = keys.Keys[i];
            if (key.compare(0, prefix.size(), prefix) != 0) continue;
            kvEntry *e = nullptr;
            if (kvStore_Get(&e, kv, keys.Keys[i]) != NATS_OK) continue;
            unsigned long long seq = 0;
            char digest[80] = {};
            // Entries lacking either the mark number or the digest are ignored. The width 79
            // leaves room for the terminating zero in digest.
            if (sscanf(kvEntry_ValueString(e), "%llu %79s", &seq, digest) == 2)
                by_mark[seq][digest].push_back(key.substr(prefix.size()));
            kvEntry_Destroy(e);
        }
        kvKeysList_Destroy(&keys);
    }
    kvStore_Destroy(kv);
    if (by_mark.empty()) return;
    // The map is ordered by mark, so its last element is the latest one. If A and B stand at mark
    // 200 and C at 100, only A and B are compared and C is not reported as differing.
    const auto &[seq, digests] = *by_mark.rbegin();
    if (digests.size() == 1) {
        printf("  digest at mark %llu: %zu replicas agree\n", seq, digests.begin()->second.size());
        return;
    }
    printf("  digest at mark %llu: replicas DIFFER:", seq);
    for (const auto &[digest, nodes] : digests) {
        printf(" [");
        for (const std::string &n : nodes)
            printf(" %s", n.c_str());
        // The digest is cut to 12 characters for display only; the grouping used all that was
        // read.
        printf(" ] %.12s", digest.c_str());
    }
    printf("\n");
}

int print_status(int argc, char **argv) {
    if (argc != 2 || strcmp(argv[1], "status") != 0) {
        kov_set_error("Usage: kovtool cluster status");
        return -1;
    }
    std::string error;
    if (!connect(&error)) {
        kov_set_error("%s", error.c_str());
        return -1;
    }
    kvStore *live = nullptr;
    kvKeysList keys{};
    // The node list is optional: if the bucket or its keys cannot be read, the partitions are
    // still printed.
    if (js_KeyValue(&live, js, "kov_live") == NATS_OK &&
        kvStore_Keys(&keys, live, nullptr) == NATS_OK) {
        printf("nodes:");
        for (int i = 0; i < keys.Count; ++i) {
            kvEntry *e = nullptr;
            if (kvStore_Get(&e, live, keys.Keys[i]) != NATS_OK) continue;
            const char *key = keys.Keys[i];
            printf(" %s (%s)", strncmp(key, "node.", 5) == 0 ? key + 5 : key,
                   kvEntry_ValueString(e));
            kvEntry_Destroy(e);
        }
        printf("\n");
        kvKeysList_Destroy(&keys);
    }
    kvStore_Destroy(live);
    printf("partitions: %d\n", partitions);
    for (int p = 0; p < partitions; ++p) {
        char stream[16];
        snprintf(stream, sizeof stream, "KOV_%02d", p);
        jsStreamInfo *si = nullptr;
        // These defaults stay when the stream cannot be queried, and the line then shows last 0
        // and leader "?".
        uint64_t last = 0;
        std::string leader = "?";
        if (js_GetStreamInfo(&si, js, stream, nullptr, nullptr) == NATS_OK) {
            last = si->State.LastSeq;
            if (si->Cluster != nullptr && si->Cluster->Leader != nullptr)
                leader = si->Cluster->Leader;
        }
        jsStreamInfo_Destroy(si);
        printf("%s: last %llu, leader %s\n", stream, static_cast<unsigned long long>(last),
               leader.c_str());
        natsInbox *inbox = nullptr;
        natsSubscription *sub = nullptr;
        if (natsInbox_Create(&inbox) != NATS_OK) continue;
        // The subscription is made before the request is published, so that an early reply is not
        // missed.
        if (natsConnection_SubscribeSync(&sub, conn, inbox) == NATS_OK &&
            natsConnection_PublishRequestString(conn, ("kov.ctl." + std::to_string(p)).c_str(),
                                                inbox, "applied") == NATS_OK) {
            natsMsg *m = nullptr;
            // Several nodes may answer, and their number is not known here, so replies are read
            // until 300 ms pass without one. A partition therefore takes at least that long unless
            // receiving fails earlier.
            while (natsSubscription_NextMsg(&m, sub, 300) == NATS_OK) {
                // The length is passed explicitly, so the text does not depend on a terminating
                // zero in the message.
                std::string text(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
                natsMsg_Destroy(m);
                char node[80], state[16];
                unsigned long long seq = 0, refused = 0;
                // The refused count may be absent and then prints as 0. A node can have applied
                // more than the last number read earlier, so lag stops at 0: with last 120,
                // applied 118 gives 2 and applied 121 gives 0.
                if (sscanf(text.c_str(), "%79s %llu %15s %llu", node, &seq, state, &refused) >= 3)
                    printf("  %-12s applied %llu, lag %llu, %s, %llu refused\n", node, seq,
                           seq < last ? static_cast<unsigned long long>(last) - seq : 0ULL, state,
                           refused);
            }
        }
        natsSubscription_Destroy(sub);
        natsInbox_Destroy(inbox);
        print_digests(p);
    }
    return 0;
}

} // namespace kov_cluster
