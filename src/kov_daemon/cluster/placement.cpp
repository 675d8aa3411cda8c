/*
 * placement.cpp: which storage nodes hold which partitions.
 *
 * The assignment lives in the kov_place bucket, one key per partition:
 * part.<p> = "<epoch> <node>,<node>,...", changed only by compare-and-set
 * (an update at the revision read), so that when several nodes decide at
 * once one wins and the others read its choice on their next pass.
 *
 * Every storage node watches kov_live and remembers, per node, when its key
 * was last put.  A node whose key has not been put for the grace time is
 * dead; a listed replica that
 * is dead is replaced by the best live storage node that does not hold the
 * partition (rendezvous hashing of node id and partition), and a partition
 * with fewer replicas than wanted takes live nodes in the same order.  A
 * dead replica with no one to replace it stays listed: it resumes from its
 * checkpoint when it comes back.  While this node's own key does not move
 * (the servers are electing a leader, the connection is down) nothing is
 * decided, so a stall of the key-value store is not taken for dead nodes.
 *
 * Each node then applies the partitions it is listed for and lets go of
 * the others (storage.cpp).  A node started with -I audit=1 applies every
 * partition and is never listed.
 */
#include "node.h"

#include "kov_cluster/naming.h"

#include "protocol.h"
#include "settings.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace kovd::cluster {

namespace {

std::thread place_thread;
std::mutex place_mutex;
std::condition_variable place_cond;

/* What this node has seen of another's liveness key. */
struct seen_t {
    int64_t moved = 0; /* when the key was last put, mono_ms() */
    bool present = false;
    bool storage = false;
};

std::string place_key(int p) {
    return "part." + std::to_string(p);
}

struct assignment_t {
    uint64_t epoch = 0;
    std::vector<std::string> replicas;
};

bool parse_assignment(const std::string &text, assignment_t *a) {
    std::istringstream in(text);
    std::string list;
    if (!(in >> a->epoch)) return false;
    in >> list;
    a->replicas.clear();
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) a->replicas.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

std::string format_assignment(const assignment_t &a) {
    std::string text = std::to_string(a.epoch) + " ";
    for (size_t i = 0; i < a.replicas.size(); ++i)
        text += (i > 0 ? "," : "") + a.replicas[i];
    return text;
}

/* The live storage nodes in the order partition p prefers them. */
std::vector<std::string> ranked(int p, const std::vector<std::string> &nodes) {
    std::vector<std::pair<uint32_t, std::string>> scored;
    for (const std::string &n : nodes)
        scored.emplace_back(kov_cluster::fnv1a(n + "/" + std::to_string(p)), n);
    std::sort(scored.begin(), scored.end(), [](const auto &a, const auto &b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    std::vector<std::string> out;
    for (const auto &s : scored)
        out.push_back(s.second);
    return out;
}

/* What this node sees of the liveness keys, through a watcher of kov_live:
 * every put moves a node's revision.  (A listing of the bucket's keys taken
 * while nodes write their keys can miss some, so it is not used.) */
class observer_t {
  public:
    ~observer_t() { kvWatcher_Destroy(watcher_); }

    /* Takes in what the watcher has for up to `wait_ms`; false while there
     * is no watcher (it is made again on the next call). */
    bool poll(int64_t wait_ms) {
        /* A watcher that has not shown this node's own puts for a while may
         * have lost its consumer on a server that went away: a new one. */
        if (watcher_ != nullptr && mono_ms() - watching_since_ > 2 * settings.live_ttl_ms &&
            silent_ms(settings.node_id) > 2 * settings.live_ttl_ms) {
            kvWatcher_Destroy(watcher_);
            watcher_ = nullptr;
        }
        if (watcher_ == nullptr) {
            watching_since_ = mono_ms();
            kvWatchOptions opts;
            kvWatchOptions_Init(&opts);
            opts.MetaOnly = false;
            if (kvStore_WatchAll(&watcher_, kv_live, &opts) != NATS_OK) {
                watcher_ = nullptr;
                return false;
            }
        }
        const int64_t until = mono_ms() + wait_ms;
        for (;;) {
            const int64_t left = std::max<int64_t>(1, until - mono_ms());
            kvEntry *e = nullptr;
            natsStatus s = kvWatcher_Next(&e, watcher_, left);
            if (s == NATS_TIMEOUT) return true;
            if (s != NATS_OK) {
                kvWatcher_Destroy(watcher_);
                watcher_ = nullptr;
                return false;
            }
            if (e != nullptr) {
                nats_ptr<kvEntry> entry(e);
                take(kvEntry_Key(e),
                     kvEntry_Operation(e) == kvOp_Put ? kvEntry_ValueString(e) : nullptr);
            }
            if (mono_ms() >= until) return true;
        }
    }

    /* How long the node has been silent: since its key last moved, or since
     * this node started watching for one never seen. */
    int64_t silent_ms(const std::string &id) const {
        auto it = seen_.find(id);
        return mono_ms() - (it != seen_.end() ? it->second.moved : started_);
    }
    bool alive(const std::string &id) const {
        auto it = seen_.find(id);
        return it != seen_.end() && it->second.present && silent_ms(id) < settings.live_ttl_ms;
    }

    std::vector<std::string> live_storage() const {
        std::vector<std::string> nodes;
        for (const auto &entry : seen_)
            if (entry.second.storage && alive(entry.first)) nodes.push_back(entry.first);
        return nodes;
    }

  private:
    /* A put (role given) or a deletion of key "node.<id>". */
    void take(const char *key, const char *role) {
        if (strncmp(key, "node.", 5) != 0) return;
        seen_t &s = seen_[key + 5];
        s.present = role != nullptr;
        if (role == nullptr) return; /* a clean stop: silent from its last put */
        s.moved = mono_ms();
        s.storage = strcmp(role, "storage") == 0 || strcmp(role, "both") == 0;
    }

    kvWatcher *watcher_ = nullptr;
    int64_t watching_since_ = 0;
    std::map<std::string, seen_t> seen_;
    int64_t started_ = mono_ms();
};

/* The assignment of p after this pass: dead replicas replaced and missing
 * ones added, best first.  Unchanged when there is nothing to do. */
assignment_t reassign(int p, const assignment_t &now, const observer_t &obs) {
    assignment_t next = now;
    const std::vector<std::string> candidates = ranked(p, obs.live_storage());
    auto spare = [&]() -> std::string {
        for (const std::string &c : candidates)
            if (std::find(next.replicas.begin(), next.replicas.end(), c) == next.replicas.end())
                return c;
        return "";
    };
    for (std::string &r : next.replicas) {
        if (obs.silent_ms(r) < settings.grace_ms) continue;
        const std::string c = spare();
        if (c.empty()) break;
        log_msg(LOG_NOTICE, "cluster: partition %d: %s silent for %lld s, replaced by %s", p,
                r.c_str(), static_cast<long long>(obs.silent_ms(r) / 1000), c.c_str());
        r = c;
    }
    while (next.replicas.size() < static_cast<size_t>(settings.replicas)) {
        const std::string c = spare();
        if (c.empty()) break;
        next.replicas.push_back(c);
    }
    if (next.replicas != now.replicas) ++next.epoch;
    return next;
}

/* One pass over the partitions: decide where needed, then hold what this
 * node is listed for. */
void place_pass(observer_t &obs) {
    const bool may_decide = obs.alive(settings.node_id);
    for (int p = 0; p < settings.partitions && !stopping; ++p) {
        if (settings.audit) {
            storage_hold(p, true);
            continue;
        }
        const std::string key = place_key(p);
        kvEntry *e = nullptr;
        natsStatus s = kvStore_Get(&e, kv_place, key.c_str());
        nats_ptr<kvEntry> entry(e);
        assignment_t now;
        uint64_t rev = 0;
        if (s == NATS_OK) {
            rev = kvEntry_Revision(e);
            if (!parse_assignment(kvEntry_ValueString(e), &now)) {
                log_msg(LOG_ERR, "cluster: damaged assignment %s: '%s'", key.c_str(),
                        kvEntry_ValueString(e));
                continue;
            }
        } else if (s != NATS_NOT_FOUND) {
            continue; /* the bucket cannot say now; try again next pass */
        }
        if (may_decide) {
            const assignment_t next = reassign(p, now, obs);
            if (next.replicas != now.replicas) {
                const std::string text = format_assignment(next);
                uint64_t new_rev;
                s = rev == 0
                        ? kvStore_CreateString(&new_rev, kv_place, key.c_str(), text.c_str())
                        : kvStore_UpdateString(&new_rev, kv_place, key.c_str(), text.c_str(), rev);
                /* Another node changed it first: its choice is read next pass. */
                if (s != NATS_OK) continue;
                log_msg(LOG_INFO, "cluster: partition %d held by %s", p, text.c_str());
                now = next;
            }
        }
        const bool listed = std::find(now.replicas.begin(), now.replicas.end(), settings.node_id) !=
                            now.replicas.end();
        /* Letting go needs a known assignment; an unknown one keeps the copy. */
        if (listed || rev != 0) storage_hold(p, listed);
    }
}

void pause(int64_t ms) {
    std::unique_lock<std::mutex> lock(place_mutex);
    place_cond.wait_for(lock, std::chrono::milliseconds(ms), [] { return stopping.load(); });
}

void place_thread_main() {
    observer_t obs;
    int64_t next_pass = mono_ms();
    while (!stopping) {
        /* The watcher's wait is the pause between two passes, in short
         * steps so that a stop is not kept waiting. */
        const int64_t step = std::min<int64_t>(250, std::max<int64_t>(1, next_pass - mono_ms()));
        if (!obs.poll(step)) pause(step);
        if (mono_ms() >= next_pass && !stopping) {
            place_pass(obs);
            next_pass = mono_ms() + settings.live_ms;
        }
    }
}

} // namespace

std::vector<std::string> placed_replicas(int p, bool *known) {
    *known = false;
    kvEntry *e = nullptr;
    if (kv_place == nullptr || kvStore_Get(&e, kv_place, place_key(p).c_str()) != NATS_OK)
        return {};
    nats_ptr<kvEntry> entry(e);
    assignment_t a;
    if (!parse_assignment(kvEntry_ValueString(e), &a)) return {};
    *known = true;
    return a.replicas;
}

std::set<std::string> live_replicas(int p, bool *known) {
    std::set<std::string> live;
    for (const std::string &n : placed_replicas(p, known)) {
        kvEntry *e = nullptr;
        if (kvStore_Get(&e, kv_live, ("node." + n).c_str()) == NATS_OK) live.insert(n);
        nats_ptr<kvEntry> entry(e);
    }
    return live;
}

int placement_start() {
    /* The partitions listed for this node already (or all, on an audit
     * node) are taken up before the node says it has joined. */
    {
        observer_t first;
        place_pass(first);
    }
    try {
        place_thread = std::thread(place_thread_main);
    } catch (const std::system_error &) {
        log_msg(LOG_ERR, "cluster: cannot start the placement thread");
        return -1;
    }
    return 0;
}

void placement_stop() {
    {
        std::lock_guard<std::mutex> lock(place_mutex);
        place_cond.notify_all();
    }
    if (place_thread.joinable()) place_thread.join();
}

} // namespace kovd::cluster
