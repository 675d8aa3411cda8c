/*
 * cluster.cpp: the cluster mode's options, its start and stop, the shared
 * set-up it checks or creates (partition count, streams, buckets), the
 * liveness key every node keeps fresh, and the dispatch of protocol commands
 * to the gateway.
 */
#include "cluster.h"
#include "node.h"

#include "kov_cluster/naming.h"

#include "protocol.h"
#include "settings.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <time.h>

namespace kovd::cluster {

// Written during option parsing and read by the node's threads without a lock, so it must not
// change between start() and stop().
settings_t settings;
// Atomic because threads poll it without a common lock. start() clears it; stop() sets it, which
// also ends the gateway's resend and file table loops.
std::atomic<bool> stopping{false};
natsConnection *conn = nullptr;
jsCtx *js = nullptr;
// One key per running node, "node.<id>", whose value is the role. Its entries expire after
// live_ttl_ms, so a node that dies without calling stop() drops out by itself.
kvStore *kv_live = nullptr;
kvStore *kv_files = nullptr;
kvStore *kv_digest = nullptr;
kvStore *kv_place = nullptr;

// The extern declaration in cluster.h gives this array external linkage; a const at namespace
// scope would otherwise be private to this file.
const char USAGE[] =
    "  -C <urls>     Join the cluster of these NATS servers (nats://h1:p1,h2:p2,...)\n"
    "  -r <role>     Cluster role: gateway, storage or both\n"
    "  -N <id>       Cluster node id\n"
    "  -I <n>=<v>    Cluster setting: partitions, checkpoint, checkpoint-msgs, live,\n"
    "                live-ttl, publish-wait, flush-wait, retry-max, mark, replicas, grace,\n"
    "                audit (times in seconds)\n";

namespace {

kvStore *kv_meta = nullptr;
std::thread live_thread;
std::mutex live_mutex;
std::condition_variable live_cond;
// Kept outside settings because -j is not a cluster option; reset_options() therefore has to clear
// it separately.
bool journal_asked = false;

// Empty parts are dropped, so "a,,b," gives "a" and "b", and a text of separators alone gives an
// empty list.
std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(sep, start);
        std::string part = text.substr(start, end == std::string::npos ? end : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

/* A positive number of seconds (fractions allowed) as milliseconds. */
bool parse_seconds(const std::string &text, int64_t *ms) {
    char *end;
    double v = strtod(text.c_str(), &end);
    // Written as !(v > 0) so that NaN is refused along with zero and negative values. The upper
    // bound also refuses infinity and keeps the conversion to int64_t in range.
    if (end == text.c_str() || *end != '\0' || !(v > 0) || v > 1e9) return false;
    *ms = static_cast<int64_t>(v * 1000 + 0.5);
    // A tiny positive value can still round to zero: 0.0004 s becomes 0.4 + 0.5, cut to 0 ms, and
    // is refused, while 0.25 gives 250.
    return *ms > 0;
}

bool parse_count(const std::string &text, uint64_t max, uint64_t *n) {
    char *end;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the value around, hence the check of the first
    // character. An overflow yields the largest value, which is above every max passed here.
    if (end == text.c_str() || *end != '\0' || v == 0 || v > max || text[0] == '-') return false;
    *n = v;
    return true;
}

int set_tuning(const char *arg) {
    // Items are applied one by one, so those before an invalid item have already changed settings
    // when 2 is returned. For "partitions=16,live=2" both are set in turn.
    for (const std::string &item : split(arg, ',')) {
        // Without a '=' the key is the whole item and the value is empty, which every setting
        // refuses. An unknown key leaves ok false and ends in the same message.
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        bool ok = false;
        uint64_t n;
        if (key == "partitions") {
            ok = parse_count(value, 1024, &n);
            if (ok) settings.partitions = static_cast<int>(n);
        } else if (key == "checkpoint-msgs") {
            ok = parse_count(value, UINT32_MAX, &n);
            if (ok) settings.checkpoint_msgs = n;
        } else if (key == "checkpoint") {
            ok = parse_seconds(value, &settings.checkpoint_ms);
        } else if (key == "live") {
            ok = parse_seconds(value, &settings.live_ms);
        } else if (key == "live-ttl") {
            ok = parse_seconds(value, &settings.live_ttl_ms);
        } else if (key == "publish-wait") {
            ok = parse_seconds(value, &settings.publish_wait_ms);
        } else if (key == "flush-wait") {
            ok = parse_seconds(value, &settings.flush_wait_ms);
        } else if (key == "mark") {
            ok = parse_seconds(value, &settings.mark_ms);
        } else if (key == "retry-max") {
            ok = parse_seconds(value, &settings.retry_max_ms);
        } else if (key == "grace") {
            ok = parse_seconds(value, &settings.grace_ms);
        } else if (key == "replicas") {
            ok = parse_count(value, 64, &n);
            if (ok) settings.replicas = static_cast<int>(n);
        } else if (key == "audit") {
            ok = value == "0" || value == "1";
            settings.audit = value == "1";
        }
        if (!ok) {
            fprintf(stderr, "Invalid cluster setting: -I %s\n", item.c_str());
            return 2;
        }
    }
    return 0;
}

// The id becomes part of the key "node.<id>" and of message ids, where '.' separates the parts.
// Replicas' answers are scanned with "%79s", so an id may hold no blanks and must fit in 79
// characters; 64 does.
bool valid_node_id(const std::string &id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

/* Opens a bucket, creating it when it does not exist yet (nodes starting
 * together may all try; the same configuration makes that harmless). */
natsStatus open_bucket(kvStore **kv, const char *name, int64_t ttl_ms, uint8_t history) {
    natsStatus s = js_KeyValue(kv, js, name);
    // Success and every error other than a missing bucket go straight back; start() decides which
    // errors are worth another try. An existing bucket keeps its configuration, whatever ttl_ms
    // and history say here.
    if (s != NATS_NOT_FOUND) return s;
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = name;
    cfg.History = history;
    // The library takes nanoseconds; 0 means that entries do not expire.
    cfg.TTL = ttl_ms * 1000000;
    cfg.StorageType = js_FileStorage;
    // Counts the servers listed with -C, not those actually in the cluster: three or more URLs
    // give three copies, one or two give a single copy.
    cfg.Replicas = settings.servers.size() >= 3 ? 3 : 1;
    s = js_CreateKeyValue(kv, js, &cfg);
    // If another node won the race, the create fails but the bucket now exists, so the result of
    // this second lookup is the one that counts.
    if (s != NATS_OK) s = js_KeyValue(kv, js, name);
    return s;
}

/* The partition count is fixed by the first node; every other node must
 * have been started with the same one. */
int check_partitions() {
    const std::string mine = std::to_string(settings.partitions);
    uint64_t rev;
    // The create succeeds only while the key is absent, so exactly one node sets the count.
    // partition_of() depends on it: nodes with different counts would look for the same file in
    // different partitions.
    natsStatus s = kvStore_CreateString(&rev, kv_meta, "P", mine.c_str());
    if (s == NATS_OK) return 0;
    kvEntry *e = nullptr;
    s = kvStore_Get(&e, kv_meta, "P");
    if (s != NATS_OK) {
        log_msg(LOG_ERR, "cluster: cannot read the partition count: %s", nats_error(s).c_str());
        return -1;
    }
    // Frees the entry on every return below; the value is copied into a string while the entry is
    // still held.
    nats_ptr<kvEntry> entry(e);
    const std::string theirs = kvEntry_ValueString(e);
    if (theirs != mine) {
        log_msg(LOG_ERR, "cluster: the cluster has %s partitions, this node was started with %s",
                theirs.c_str(), mine.c_str());
        return -1;
    }
    return 0;
}

/* Creates the partition streams that do not exist yet. */
int ensure_streams() {
    for (int p = 0; p < settings.partitions; ++p) {
        const std::string name = stream_name(p);
        // The wildcard takes in both file_subject() and mark_subject(), so for partition 3
        // "kov.p.3.>" stores readings, file changes and marks in one common order.
        const std::string subject = "kov.p." + std::to_string(p) + ".>";
        const char *subjects[] = {subject.c_str()};
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        cfg.Name = name.c_str();
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        // Messages stay until a limit removes them, not until someone has read them, so each
        // replica can read the stream at its own pace.
        cfg.Retention = js_LimitsPolicy;
        cfg.Storage = js_FileStorage;
        cfg.Replicas = settings.servers.size() >= 3 ? 3 : 1;
        // Seven days in nanoseconds. The int64_t comes first so that the whole product is computed
        // in 64 bits.
        cfg.MaxAge = int64_t(7) * 24 * 3600 * 1000000000;
        // For ten minutes the stream recognises a repeated message id, which is what turns a
        // gateway's resend into a dropped duplicate.
        cfg.Duplicates = int64_t(600) * 1000000000;
        cfg.MaxMsgSize = 65536;
        cfg.DenyDelete = true;
        cfg.DenyPurge = true;
        jsStreamInfo *si = nullptr;
        jsErrCode err = static_cast<jsErrCode>(0);
        // The configuration is used only when the stream is missing; a stream that exists is left
        // as it is, even if its settings differ.
        natsStatus s = js_GetStreamInfo(&si, js, name.c_str(), nullptr, &err);
        if (s == NATS_NOT_FOUND) s = js_AddStream(&si, js, &cfg, nullptr, &err);
        /* Another node may have created it in between. */
        if (s != NATS_OK) s = js_GetStreamInfo(&si, js, name.c_str(), nullptr, &err);
        nats_ptr<jsStreamInfo> info(si);
        if (s != NATS_OK) {
            log_msg(LOG_ERR, "cluster: stream %s: %s", name.c_str(), nats_error(s).c_str());
            return -1;
        }
    }
    return 0;
}

void live_thread_main() {
    const std::string key = "node." + settings.node_id;
    // With audit on, a storage node reports "audit" even if it is also a gateway.
    // live_storage_nodes() in the gateway accepts only "storage" and "both", so it leaves such a
    // node out.
    const char *role = settings.storage && settings.audit     ? "audit"
                       : settings.gateway && settings.storage ? "both"
                       : settings.storage                     ? "storage"
                                                              : "gateway";
    std::unique_lock<std::mutex> lock(live_mutex);
    int64_t next_mark = mono_ms() + settings.mark_ms;
    while (!stopping) {
        // The lock is released during the network calls so that stop() can set the flag without
        // waiting for them.
        lock.unlock();
        if (settings.gateway && mono_ms() >= next_mark) {
            publish_marks();
            // Timed from the end of publish_marks(), which waits for its acknowledgements, so slow
            // marks do not pile up.
            next_mark = mono_ms() + settings.mark_ms;
        }
        uint64_t rev;
        natsStatus s = kvStore_PutString(&rev, kv_live, key.c_str(), role);
        // A failed refresh is only logged, because the next round writes the key again.
        if (s != NATS_OK) log_msg(LOG_WARNING, "cluster: liveness key: %s", nats_error(s).c_str());
        lock.lock();
        live_cond.wait_for(lock,
                           std::chrono::milliseconds(std::min(
                               settings.live_ms, std::max<int64_t>(1, next_mark - mono_ms()))),
                           [] { return stopping.load(); });
    }
}

} // namespace

// The library keeps its last error per thread, so call this on the thread that saw the failure,
// before another library call. The detail is added only when it says more than the status text.
std::string nats_error(natsStatus s) {
    const char *last = nats_GetLastError(nullptr);
    std::string text = natsStatus_GetText(s);
    if (last != nullptr && *last != '\0' && text != last) text += std::string(": ") + last;
    return text;
}

std::string file_token(const std::string &name) {
    return kov_cluster::file_token(name);
}

int partition_of(const std::string &token) {
    return kov_cluster::partition_of(token, settings.partitions);
}

// Partition 7 gives "KOV_07". The highest partition allowed, 1023, gives "KOV_1023", which still
// fits the buffer.
std::string stream_name(int p) {
    char name[16];
    snprintf(name, sizeof name, "KOV_%02d", p);
    return name;
}

std::string file_subject(int p, const std::string &token) {
    return "kov.p." + std::to_string(p) + "." + token;
}

// Outside "kov.p.", so questions to the replicas are not stored in a partition stream.
std::string ctl_subject(int p) {
    return "kov.ctl." + std::to_string(p);
}

std::string mark_subject(int p) {
    return "kov.p." + std::to_string(p) + ".=mark";
}

// Unaffected by changes to the system clock, so it suits deadlines and intervals but is not a time
// of day. 12 s and 345678901 ns give 12345.
int64_t mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool enabled() {
    return !settings.servers.empty();
}

void reset_options() {
    settings = settings_t{};
    journal_asked = false;
}

int set_option(int opt, const char *arg) {
    switch (opt) {
    case 'C':
        // A later -C replaces the earlier list instead of adding to it.
        settings.servers.clear();
        for (const std::string &url : split(arg, ','))
            settings.servers.push_back(url);
        if (settings.servers.empty()) {
            fprintf(stderr, "Invalid cluster address: -C %s\n", arg);
            return 2;
        }
        return 0;
    case 'r':
        // Each role sets both flags, so the last -r wins completely.
        if (strcmp(arg, "gateway") == 0) {
            settings.gateway = true;
            settings.storage = false;
        } else if (strcmp(arg, "storage") == 0) {
            settings.gateway = false;
            settings.storage = true;
        } else if (strcmp(arg, "both") == 0) {
            settings.gateway = settings.storage = true;
        } else {
            fprintf(stderr, "Invalid cluster role: -r %s (gateway, storage or both)\n", arg);
            return 2;
        }
        return 0;
    case 'N':
        if (!valid_node_id(arg)) {
            fprintf(stderr, "Invalid node id: -N %s (letters, digits, '-' and '_')\n", arg);
            return 2;
        }
        settings.node_id = arg;
        return 0;
    case 'I':
        return set_tuning(arg);
    case 'j':
        // Only noted here, since -C may come later on the command line; check_options() refuses
        // the combination.
        journal_asked = true;
        return 0;
    }
    return 2;
}

int check_options() {
    // Cluster settings given with -I alone are not counted, so without -C they pass silently.
    const bool cluster_only = !settings.node_id.empty() || settings.gateway || settings.storage;
    if (!enabled()) {
        if (!cluster_only) return 0;
        fprintf(stderr, "-r and -N need -C\n");
        return 2;
    }
    if (!settings.gateway && !settings.storage) {
        fprintf(stderr, "cluster mode needs a role: -r gateway|storage|both\n");
        return 2;
    }
    if (settings.node_id.empty()) {
        fprintf(stderr, "cluster mode needs a node id: -N <id>\n");
        return 2;
    }
    if (journal_asked) {
        fprintf(stderr, "-j is not used in cluster mode: the stream is the journal\n");
        return 2;
    }
    // relative_name() strips the base directory from each name, and messages carry only the rest,
    // so every replica can place the file below its own base.
    if (config_base_dir.empty() || !config_write_base_only) {
        fprintf(stderr, "cluster mode needs -b <dir> and -B: file names are relative to the "
                        "base directory\n");
        return 2;
    }
    return 0;
}

int start() {
    if (!enabled()) return 0;
    // Must come before any thread starts, as their loops end as soon as they see the flag set.
    stopping = false;
    natsOptions *opts = nullptr;
    std::vector<const char *> urls;
    for (const std::string &u : settings.servers)
        urls.push_back(u.c_str());
    natsStatus s = natsOptions_Create(&opts);
    // Each step runs only if the one before succeeded, so s holds the first failure when it is
    // checked after the connect.
    if (s == NATS_OK) s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
    // Once connected, the client tries to reconnect without limit, 100 ms apart. The first connect
    // is not repeated: if it fails, start() gives up.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 100);
    if (s == NATS_OK) s = natsOptions_SetName(opts, ("kov-" + settings.node_id).c_str());
    if (s == NATS_OK) s = natsConnection_Connect(&conn, opts);
    natsOptions_Destroy(opts);
    if (s != NATS_OK) {
        log_msg(LOG_ERR, "cluster: cannot connect to %s: %s", settings.servers[0].c_str(),
                nats_error(s).c_str());
        return -1;
    }
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = settings.publish_wait_ms;
    s = natsConnection_JetStream(&js, conn, &jo);
    /* Servers started together need a moment to elect their JetStream
     * leader: the buckets are tried again for a while. */
    const int64_t deadline = mono_ms() + 60000;
    // A failed JetStream context skips the loop and is reported below. The deadline is looked at
    // only after an attempt, so the buckets are tried at least once.
    while (s == NATS_OK) {
        s = open_bucket(&kv_meta, "kov_meta", 0, 1);
        if (s == NATS_OK) s = open_bucket(&kv_live, "kov_live", settings.live_ttl_ms, 1);
        if (s == NATS_OK) s = open_bucket(&kv_files, "kov_files", 0, 1);
        if (s == NATS_OK) s = open_bucket(&kv_digest, "kov_digest", 0, 1);
        if (s == NATS_OK) s = open_bucket(&kv_place, "kov_place", 0, 5);
        // Only a timeout, a missing responder or a general error may pass with time; any other
        // status ends the loop at once.
        if (s == NATS_OK || mono_ms() >= deadline ||
            (s != NATS_TIMEOUT && s != NATS_NO_RESPONDERS && s != NATS_ERR))
            break;
        // The next round opens all five again, so handles already opened are released first or
        // they would leak.
        for (kvStore **kv : {&kv_meta, &kv_live, &kv_files, &kv_digest, &kv_place}) {
            kvStore_Destroy(*kv);
            *kv = nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        // The loop runs only while s is NATS_OK, so the failure just handled has to be cleared.
        s = NATS_OK;
    }
    if (s != NATS_OK) {
        log_msg(LOG_ERR, "cluster: cannot open the cluster buckets: %s", nats_error(s).c_str());
        stop();
        return -1;
    }
    // The count is checked first, so a node started with a wrong one leaves without creating
    // streams. Both come before the roles start, which publish to these streams.
    if (check_partitions() != 0 || ensure_streams() != 0) {
        stop();
        return -1;
    }
    if (settings.gateway && gateway_start() != 0) {
        stop();
        return -1;
    }
    if (settings.storage && storage_start() != 0) {
        stop();
        return -1;
    }
    // Started last, so the node announces itself only once its roles are running, and
    // publish_marks() finds the gateway's context ready.
    try {
        live_thread = std::thread(live_thread_main);
    } catch (const std::system_error &) {
        log_msg(LOG_ERR, "cluster: cannot start the liveness thread");
        stop();
        return -1;
    }
    log_msg(LOG_INFO, "cluster: node %s joined as %s", settings.node_id.c_str(),
            settings.gateway && settings.storage ? "gateway and storage"
            : settings.storage                   ? "storage"
                                                 : "gateway");
    return 0;
}

void stop() {
    {
        // Setting the flag under the mutex keeps it from falling between the liveness thread's
        // check and its wait, where the wake-up would be lost.
        std::lock_guard<std::mutex> lock(live_mutex);
        stopping = true;
        live_cond.notify_all();
    }
    // Joined first because this thread uses kv_live and the gateway's publishing, both taken down
    // below. After a partial start it may never have run, hence the check.
    if (live_thread.joinable()) live_thread.join();
    gateway_stop();
    storage_stop();
    if (kv_live != nullptr) {
        // Removes the node from view at once instead of after the key's time to live. With the
        // liveness thread gone, nothing here writes it again.
        kvStore_Delete(kv_live, ("node." + settings.node_id).c_str());
        kvStore_Destroy(kv_live);
        kv_live = nullptr;
    }
    // Handles go in the reverse of their dependence: buckets, then the JetStream context, then the
    // connection. Clearing each pointer lets stop() run twice.
    for (kvStore **kv : {&kv_place, &kv_digest, &kv_files, &kv_meta}) {
        if (*kv != nullptr) kvStore_Destroy(*kv);
        *kv = nullptr;
    }
    if (js != nullptr) {
        jsCtx_Destroy(js);
        js = nullptr;
    }
    if (conn != nullptr) {
        natsConnection_Destroy(conn);
        conn = nullptr;
    }
}

bool handle_command(const char *name, listen_socket_t *sock, int64_t now, char *buffer,
                    size_t buffer_size, int *result) {
    if (!enabled()) return false;
    if (strcasecmp(name, "FORGET") == 0) {
        *result = send_status(sock, RESP_ERR, "FORGET is not supported in cluster mode\n");
        return true;
    }
    // Accepted without sending an answer and without any effect.
    if (strcasecmp(name, "WROTE") == 0) {
        *result = 0;
        return true;
    }
    // False from here hands the command back to the daemon's own handling, as for BATCH, where the
    // gateway only resets its batch state first.
    return gateway_command(name, sock, now, buffer, buffer_size, result);
}

} // namespace kovd::cluster
