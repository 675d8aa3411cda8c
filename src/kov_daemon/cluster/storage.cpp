/*
 * storage.cpp: the storage role.  One thread per partition reads the
 * partition's stream through an ordered consumer and applies every message,
 * in stream order, to this node's copy of the files below the base
 * directory; its checkpoint is the only record of how far it got.
 *
 * Exactly-once effect: a message is applied with kov_update_r_outcome; a
 * reading the engine refuses for what it is (its time not after the file's
 * last update, its value count or syntax) is skipped, the same way on every
 * replica, and the readings after it are applied one call further on.  A
 * restart resumes after the checkpoint and applies some messages again:
 * their readings are no later than the file's last update and are refused
 * before anything is written.  A failure of the environment (I/O, a lock
 * held by another writer, memory) is never skipped: the partition stops,
 * answers "failed" to queries, leaves the read queue group, and is tried
 * again after a growing pause.
 *
 * Reads: while a partition applies, the node is in its read queue group;
 * a request names a file and the least sequence the copy must have reached
 * (waiting up to 2 s, then "behind"), and the partition's thread sends the
 * whole file between two messages, in chunks, so that a copy never holds
 * half an update.
 *
 * Digest marks: on applying a mark message the replica records the SHA-256
 * of its copy of the partition in kov_digest, so that a replica whose bytes
 * went astray (a torn write, a damaged disk) shows up as the odd one out.
 *
 * Checkpoint of partition p, every checkpoint interval or message count and
 * at a clean stop: fdatasync each file written since the last one, then
 * <base>/.cluster/p<p>.state is replaced (temporary file, fsync, rename,
 * fsync of the directory).  It holds the stream's name and creation time,
 * the applied sequence, the boot id and whether the node stopped cleanly.
 * A copy that cannot be trusted to resume by redo (the stream was created
 * again, messages after its checkpoint are no longer kept, the machine
 * restarted without a clean stop, so pages after the checkpoint may be
 * missing, or a file of the partition is gone) and a new copy take a
 * snapshot from a ready replica (snapshot.cpp) and apply the stream from
 * there.  A new copy with no ready replica to copy from applies the stream
 * from its first message while the stream still has it.  A partition joins
 * reads (and so serves snapshots) only once it has caught up with the
 * stream's last message as of its start.
 *
 * Which partitions a node applies is placement's choice (placement.cpp): a
 * partition is started when the node is listed for it and stopped, its
 * copy deleted, when it no longer is.
 *
 * Tune and resize messages carry the definition digest of the file as the
 * gateway saw it; they are applied only while the copy still has it, so
 * that applying one again after a restart leaves the file alone.  Their
 * outcome is kept for the gateway to ask ("outcome <seq>" on kov.ctl.<p>).
 */
#include "node.h"
#include "snapshot.h"

#include "kov_cluster/naming.h"

#include "protocol.h"
#include "settings.h"

#include <kov.h>
#include <kov_engine.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <glib.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kovd::cluster {

namespace {

/* A read request waiting for its partition's thread. */
struct read_request_t {
    std::string reply, name, kind; /* kind: "" (the file), "list" or "digest" */
    uint64_t min_seq = 0;
    int64_t deadline = 0;
};

struct partition_t {
    int p = 0;
    std::string stream;
    std::atomic<uint64_t> applied{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> quit{false}; /* placement let go of the partition */
    /* What a replica that is not ready is doing, as queries are told:
     * "snapshot", "catching-up" or "failed". */
    std::atomic<const char *> state{"catching-up"};
    bool held = false;   /* placement's thread only */
    std::string problem; /* why the copy cannot resume by redo: take a snapshot */
    bool fresh = false;  /* no checkpoint: a new copy */
    int64_t stream_created = 0;
    std::atomic<uint64_t> refused{0};
    std::set<std::string> dirty;
    uint64_t since_checkpoint = 0;
    int64_t checkpoint_time = 0;
    natsSubscription *ctl = nullptr;
    natsSubscription *reads = nullptr; /* in queue group kovr.<p> while the partition applies */
    std::mutex rq_mutex;
    std::deque<read_request_t> rq;
    std::mutex outcome_mutex;
    std::deque<std::pair<uint64_t, std::string>> outcomes; /* of the last tunes and resizes */
    std::thread thread;
};

/* How many outcomes of tunes and resizes a partition remembers. */
constexpr size_t OUTCOMES_KEPT = 256;

/* How long a read waits for the replica to reach its minimum sequence. */
constexpr int64_t READ_BEHIND_WAIT_MS = 2000;
/* Replies are cut into chunks well below the servers' max_payload. */
constexpr size_t READ_CHUNK = 512 * 1024;

std::vector<std::unique_ptr<partition_t>> partitions;
std::mutex wait_mutex;
std::condition_variable wait_cond;

std::string state_dir() {
    return config_base_dir + "/.cluster";
}
std::string state_path(int p) {
    char name[32];
    snprintf(name, sizeof name, "/p%02d.state", p);
    return state_dir() + name;
}

std::string boot_id() {
    char buf[64] = {};
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "unknown";
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    std::string id(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id.empty() ? "unknown" : id;
}

struct saved_state_t {
    bool present = false;
    std::string stream;
    int64_t created = 0;
    uint64_t seq = 0;
    std::string boot;
    bool clean = false;
};

bool read_state(int p, saved_state_t *st, std::string *problem) {
    FILE *f = fopen(state_path(p).c_str(), "re");
    if (f == nullptr) {
        if (errno == ENOENT) return true;
        *problem = "cannot read " + state_path(p) + ": " + strerror(errno);
        return false;
    }
    char stream[64] = {}, boot[64] = {};
    long long created = 0;
    unsigned long long seq = 0;
    int clean = 0;
    int n = fscanf(f, "stream %63s\ncreated %lld\nseq %llu\nboot %63s\nclean %d\n", stream,
                   &created, &seq, boot, &clean);
    fclose(f);
    if (n != 5) {
        *problem = "damaged checkpoint " + state_path(p);
        return false;
    }
    st->present = true;
    st->stream = stream;
    st->created = created;
    st->seq = seq;
    st->boot = boot;
    st->clean = clean != 0;
    return true;
}

bool sync_dir(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

/* Writes the checkpoint of the partition; false (logged) when a file or the
 * state could not be made durable, so that the old checkpoint stays. */
bool checkpoint(partition_t &part, bool clean) {
    for (auto it = part.dirty.begin(); it != part.dirty.end();) {
        int fd = open(it->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && fdatasync(fd) == 0) {
            close(fd);
            it = part.dirty.erase(it);
            continue;
        }
        const int err = errno;
        if (fd >= 0) close(fd);
        if (err == ENOENT) {
            it = part.dirty.erase(it);
            continue;
        }
        log_msg(LOG_ERR, "cluster: checkpoint of partition %d: sync of %s: %s", part.p, it->c_str(),
                strerror(err));
        return false;
    }
    char text[256];
    int len = snprintf(text, sizeof text, "stream %s\ncreated %lld\nseq %llu\nboot %s\nclean %d\n",
                       part.stream.c_str(), static_cast<long long>(part.stream_created),
                       static_cast<unsigned long long>(part.applied.load()), boot_id().c_str(),
                       clean ? 1 : 0);
    const std::string path = state_path(part.p), tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write(fd, text, static_cast<size_t>(len)) == len && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0 && sync_dir(state_dir());
    if (!ok) {
        log_msg(LOG_ERR, "cluster: checkpoint of partition %d: %s: %s", part.p, path.c_str(),
                strerror(errno));
        return false;
    }
    part.since_checkpoint = 0;
    part.checkpoint_time = mono_ms();
    return true;
}

enum class applied_t { done, failed, skipped, incomplete };

/* A create: "create <file> <start> <step> <seed> <definition>...".  It
 * always replaces the file (the gateway's claim in the file table gave
 * --no-overwrite its meaning), so every replica ends with the same bytes
 * whatever it held before; a redo creates again and the messages after it
 * are applied again.  The gateway checked the definitions with the same
 * engine, so a failure here is one of the environment. */
applied_t apply_create(partition_t &part, const std::string &path, char *buffer, size_t size,
                       uint64_t seq) {
    std::vector<const char *> fields;
    char *field;
    while (size > 0 && buffer_get_field(&buffer, &size, &field) == 0)
        fields.push_back(field);
    char *end1, *end2, *end3;
    if (fields.size() < 3) return applied_t::skipped;
    const long start = strtol(fields[0], &end1, 10);
    const unsigned long step = strtoul(fields[1], &end2, 10);
    const unsigned long long seed = strtoull(fields[2], &end3, 10);
    if (*end1 != '\0' || *end2 != '\0' || *end3 != '\0') return applied_t::skipped;
    const size_t slash = path.rfind('/');
    if (kov_mkdir_p(path.substr(0, slash).c_str(), 0755) != 0 ||
        kov_create_seeded(path.c_str(), step, start, 0, seed, static_cast<int>(fields.size() - 3),
                          fields.data() + 3) != 0) {
        log_msg(LOG_ERR, "cluster: partition %d seq %llu: create %s: %s", part.p,
                static_cast<unsigned long long>(seq), path.c_str(), kov_get_error());
        kov_clear_error();
        return applied_t::failed;
    }
    part.dirty.insert(path);
    return applied_t::done;
}

void remember_outcome(partition_t &part, uint64_t seq, const std::string &outcome) {
    std::lock_guard<std::mutex> lock(part.outcome_mutex);
    part.outcomes.emplace_back(seq, outcome);
    if (part.outcomes.size() > OUTCOMES_KEPT) part.outcomes.pop_front();
}

/* The archive count and the rows of archive `rra` from a file's header. */
bool archive_rows(const std::string &path, unsigned long rra, unsigned long *rows) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    stat_head_t head;
    rra_def_t def;
    bool ok = pread(fd, &head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
              rra < head.rra_count && head.ds_count < 100000;
    if (ok) {
        const off_t at = static_cast<off_t>(sizeof head + head.ds_count * sizeof(ds_def_t) +
                                            rra * sizeof(rra_def_t));
        ok = pread(fd, &def, sizeof def, at) == static_cast<ssize_t>(sizeof def);
    }
    close(fd);
    if (ok) *rows = def.rows;
    return ok;
}

/* A tune or resize: "<digest> <arguments>...", applied only while the copy
 * has the definition digest the gateway saw.  A refusal (the digest moved on,
 * the engine refused the change) is the same on every replica and skipped;
 * a failure of the environment stops the partition. */
applied_t apply_change(partition_t &part, bool resize, const std::string &rel,
                       const std::string &path, char *buffer, size_t size, uint64_t seq) {
    std::vector<std::string> args;
    char *field;
    while (size > 0 && buffer_get_field(&buffer, &size, &field) == 0)
        args.push_back(field);
    std::string problem;
    const std::string digest = definition_digest(path, &problem);
    if (digest.empty() && access(path.c_str(), F_OK) == 0) {
        log_msg(LOG_ERR, "cluster: partition %d seq %llu: %s", part.p,
                static_cast<unsigned long long>(seq), problem.c_str());
        return applied_t::failed;
    }
    std::string refusal;
    if (args.empty()) {
        refusal = "malformed message";
    } else if (digest.empty()) {
        refusal = "No such file: " + rel;
    } else if (args[0] != digest) {
        refusal = "the definitions of " + rel + " changed since the request was made";
    } else if (resize) {
        unsigned long rra, rows, now_rows;
        char *e1 = nullptr, *e2 = nullptr;
        if (args.size() == 3) {
            rra = strtoul(args[1].c_str(), &e1, 10);
            rows = strtoul(args[2].c_str(), &e2, 10);
        }
        if (args.size() != 3 || *e1 != '\0' || *e2 != '\0' || rows == 0) {
            refusal = "malformed resize";
        } else if (!archive_rows(path, rra, &now_rows)) {
            refusal = "archive number " + args[1] + " out of range";
        } else if (now_rows == rows) {
            refusal = "archive " + args[1] + " has " + args[2] + " rows already";
        } else {
            const size_t slash = path.rfind('/');
            const std::string tmp =
                path.substr(0, slash + 1) + ".kovtmp.resize." + path.substr(slash + 1);
            const bool grow = rows > now_rows;
            if (kov_resize_into(path.c_str(), rra, grow ? 1 : 0,
                                grow ? rows - now_rows : now_rows - rows, tmp.c_str()) != 0) {
                refusal = kov_get_error();
                kov_clear_error();
                unlink(tmp.c_str());
            } else if (rename(tmp.c_str(), path.c_str()) != 0) {
                log_msg(LOG_ERR, "cluster: partition %d seq %llu: resize of %s: %s", part.p,
                        static_cast<unsigned long long>(seq), path.c_str(), strerror(errno));
                unlink(tmp.c_str());
                return applied_t::failed;
            }
        }
    } else {
        std::vector<const char *> argv = {"tune", path.c_str()};
        for (size_t i = 1; i < args.size(); ++i) {
            /* A reset is not idempotent: done again after later readings it
             * would change them. */
            const std::string &a = args[i];
            const std::string reset = "--aberrant-reset";
            if ((a.size() >= 4 && reset.compare(0, a.size(), a) == 0) ||
                a.compare(0, reset.size() + 1, reset + "=") == 0)
                refusal = "--aberrant-reset is not allowed in cluster mode";
            argv.push_back(args[i].c_str());
        }
        if (refusal.empty() &&
            kov_tune(static_cast<int>(argv.size()), const_cast<char **>(argv.data())) != 0) {
            refusal = kov_get_error();
            kov_clear_error();
        }
    }
    part.dirty.insert(path);
    remember_outcome(part, seq, refusal.empty() ? "done" : "refused " + refusal);
    if (!refusal.empty()) {
        ++part.refused;
        log_msg(LOG_INFO, "cluster: partition %d seq %llu: %s %s refused: %s", part.p,
                static_cast<unsigned long long>(seq), resize ? "resize" : "tune", rel.c_str(),
                refusal.c_str());
    }
    return applied_t::done;
}

/* A digest mark: the SHA-256 of each of the partition's files, in name
 * order, summed up into one digest of "<name> <sha256>" lines, recorded in
 * kov_digest as "<mark seq> <digest>".  Replicas that agree on the bytes
 * agree on the digest at the same mark. */
void record_digest(partition_t &part, uint64_t seq) {
    GChecksum *all = g_checksum_new(G_CHECKSUM_SHA256);
    for (const std::string &rel : partition_files(part.p)) {
        const std::string line = rel + " " + file_sha256(config_base_dir + "/" + rel) + "\n";
        g_checksum_update(all, reinterpret_cast<const guchar *>(line.data()),
                          static_cast<gssize>(line.size()));
    }
    const std::string value = std::to_string(seq) + " " + g_checksum_get_string(all);
    g_checksum_free(all);
    const std::string key = std::to_string(part.p) + "." + settings.node_id;
    uint64_t rev;
    natsStatus s = kvStore_PutString(&rev, kv_digest, key.c_str(), value.c_str());
    if (s != NATS_OK)
        log_msg(LOG_WARNING, "cluster: partition %d: digest not recorded: %s", part.p,
                nats_error(s).c_str());
}

/* Applies one message.  Refused readings are counted and skipped; `failed`
 * only for a failure of the environment, with nothing to skip. */
applied_t apply_message(partition_t &part, natsMsg *msg, uint64_t seq) {
    std::vector<char> body(natsMsg_GetData(msg), natsMsg_GetData(msg) + natsMsg_GetDataLength(msg));
    body.push_back('\0');
    char *buffer = body.data();
    size_t size = body.size();
    char *cmd, *file;
    const char *op = nullptr;
    natsMsgHeader_Get(msg, "Kov-Op", &op);
    if (op != nullptr && strcmp(op, "mark") == 0) {
        record_digest(part, seq);
        return applied_t::done;
    }
    const bool known_op = op == nullptr || strcmp(op, "update") == 0 || strcmp(op, "create") == 0 ||
                          strcmp(op, "tune") == 0 || strcmp(op, "resize") == 0;
    if (!known_op || buffer_get_field(&buffer, &size, &cmd) != 0 ||
        (op != nullptr && strcasecmp(cmd, op) != 0)) {
        log_msg(LOG_ERR, "cluster: partition %d seq %llu: operation '%s' unknown to this node",
                part.p, static_cast<unsigned long long>(seq), op != nullptr ? op : "");
        return applied_t::failed;
    }
    if (buffer_get_field(&buffer, &size, &file) != 0 || !safe_relative(file)) {
        log_msg(LOG_WARNING, "cluster: partition %d seq %llu: no file below the base; skipped",
                part.p, static_cast<unsigned long long>(seq));
        ++part.refused;
        return applied_t::done;
    }
    const std::string path = config_base_dir + "/" + file;
    if (strcasecmp(cmd, "tune") == 0 || strcasecmp(cmd, "resize") == 0)
        return apply_change(part, strcasecmp(cmd, "resize") == 0, file, path, buffer, size, seq);
    if (strcasecmp(cmd, "create") == 0) {
        applied_t r = apply_create(part, path, buffer, size, seq);
        if (r != applied_t::skipped) return r;
        log_msg(LOG_WARNING, "cluster: partition %d seq %llu: malformed create; skipped", part.p,
                static_cast<unsigned long long>(seq));
        ++part.refused;
        return applied_t::done;
    }
    std::vector<const char *> readings;
    while (size > 0) {
        char *value;
        if (buffer_get_field(&buffer, &size, &value) != 0) break;
        readings.push_back(value);
    }
    size_t i = 0;
    while (i < readings.size()) {
        kov_update_outcome_t out{};
        kov_update_r_outcome(path.c_str(), nullptr, static_cast<int>(readings.size() - i),
                             readings.data() + i, &out);
        if (out.applied > 0) part.dirty.insert(path);
        if (out.status == KOV_UPDATE_DONE) break;
        if (out.status == KOV_UPDATE_FAILED) {
            log_msg(LOG_ERR, "cluster: partition %d seq %llu: %s", part.p,
                    static_cast<unsigned long long>(seq), kov_get_error());
            kov_clear_error();
            /* Created through the log, the file is on every copy: without
             * it this copy is incomplete. */
            if (out.sys_errno == ENOENT) return applied_t::incomplete;
            return applied_t::failed;
        }
        ++part.refused;
        log_msg(LOG_DEBUG, "cluster: partition %d seq %llu refused: %s", part.p,
                static_cast<unsigned long long>(seq), kov_get_error());
        kov_clear_error();
        i += static_cast<size_t>(out.applied) + 1;
    }
    return applied_t::done;
}

/* Read requests: "<min_seq> <name>"; queued for the partition's thread,
 * which copies the file between two messages. */
void read_handler(natsConnection *, natsSubscription *, natsMsg *msg, void *closure) {
    nats_ptr<natsMsg> owner(msg);
    partition_t *part = static_cast<partition_t *>(closure);
    const char *reply = natsMsg_GetReply(msg);
    if (reply == nullptr) return;
    std::vector<char> body(natsMsg_GetData(msg), natsMsg_GetData(msg) + natsMsg_GetDataLength(msg));
    body.push_back('\0');
    char *buffer = body.data();
    size_t size = body.size();
    char *seq, *name;
    if (buffer_get_field(&buffer, &size, &seq) != 0 || buffer_get_field(&buffer, &size, &name) != 0)
        return;
    read_request_t rq;
    char *kind;
    if (size > 0 && buffer_get_field(&buffer, &size, &kind) == 0) rq.kind = kind;
    rq.reply = reply;
    rq.name = name;
    rq.min_seq = strtoull(seq, nullptr, 10);
    rq.deadline = mono_ms() + READ_BEHIND_WAIT_MS;
    std::lock_guard<std::mutex> lock(part->rq_mutex);
    part->rq.push_back(std::move(rq));
}

void send_reply(const std::string &reply, const char *status, uint64_t seq, const char *data,
                size_t len, size_t chunk, size_t chunks, const std::string &sha = "") {
    natsMsg *raw = nullptr;
    if (natsMsg_Create(&raw, reply.c_str(), nullptr, data, static_cast<int>(len)) != NATS_OK)
        return;
    nats_ptr<natsMsg> msg(raw);
    const std::string seq_text = std::to_string(seq);
    const std::string chunk_text = std::to_string(chunk) + "/" + std::to_string(chunks);
    natsMsgHeader_Set(raw, "Kov-Status", status);
    natsMsgHeader_Set(raw, "Kov-Seq", seq_text.c_str());
    natsMsgHeader_Set(raw, "Kov-Chunk", chunk_text.c_str());
    if (!sha.empty()) natsMsgHeader_Set(raw, "Kov-Sha256", sha.c_str());
    natsConnection_PublishMsg(conn, raw);
}

void serve_read(partition_t &part, const read_request_t &rq) {
    const uint64_t seq = part.applied;
    if (rq.kind == "list") {
        std::string list;
        for (const std::string &rel : partition_files(part.p))
            list += file_token(rel) + "\n";
        send_reply(rq.reply, "ok", seq, list.data(), list.size(), 0, 1);
        return;
    }
    if (!safe_relative(rq.name)) {
        const std::string text = std::string(kov_strerror(EACCES));
        send_reply(rq.reply, "error", seq, text.data(), text.size(), 0, 1);
        return;
    }
    const std::string path = config_base_dir + "/" + rq.name;
    if (rq.kind == "digest") {
        std::string problem;
        const std::string digest = definition_digest(path, &problem);
        if (digest.empty())
            send_reply(rq.reply, "error", seq, problem.data(), problem.size(), 0, 1);
        else
            send_reply(rq.reply, "ok", seq, digest.data(), digest.size(), 0, 1);
        return;
    }
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    char buf[65536];
    ssize_t n;
    while (ok && (n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            ok = false;
            break;
        }
        bytes.append(buf, static_cast<size_t>(n));
    }
    const int err = errno;
    if (fd >= 0) close(fd);
    if (!ok) {
        const std::string text =
            err == ENOENT ? "No such file: " + rq.name : rq.name + ": " + kov_strerror(err);
        send_reply(rq.reply, "error", seq, text.data(), text.size(), 0, 1);
        return;
    }
    const size_t chunks = std::max<size_t>(1, (bytes.size() + READ_CHUNK - 1) / READ_CHUNK);
    const std::string sha = bytes_sha256(bytes);
    for (size_t i = 0; i < chunks; ++i) {
        const size_t off = i * READ_CHUNK;
        send_reply(rq.reply, "ok", seq, bytes.data() + off,
                   std::min(READ_CHUNK, bytes.size() - std::min(bytes.size(), off)), i, chunks,
                   sha);
    }
}

/* Answers the waiting reads this replica is far enough for; a read that
 * waited too long is told the replica is behind. */
void serve_reads(partition_t &part) {
    std::deque<read_request_t> waiting;
    {
        std::lock_guard<std::mutex> lock(part.rq_mutex);
        waiting.swap(part.rq);
    }
    if (waiting.empty()) return;
    std::deque<read_request_t> later;
    const int64_t now = mono_ms();
    for (read_request_t &rq : waiting) {
        if (part.applied >= rq.min_seq)
            serve_read(part, rq);
        else if (now >= rq.deadline)
            send_reply(rq.reply, "behind", part.applied, nullptr, 0, 0, 1);
        else
            later.push_back(std::move(rq));
    }
    std::lock_guard<std::mutex> lock(part.rq_mutex);
    for (read_request_t &rq : later)
        part.rq.push_front(std::move(rq));
}

void leave_reads(partition_t &part) {
    if (part.reads == nullptr) return;
    natsSubscription_Unsubscribe(part.reads);
    natsSubscription_Destroy(part.reads);
    part.reads = nullptr;
}

void join_reads(partition_t &part) {
    if (part.reads != nullptr) return;
    const std::string group = "kovr." + std::to_string(part.p);
    natsStatus s =
        natsConnection_QueueSubscribe(&part.reads, conn, kov_cluster::read_subject(part.p).c_str(),
                                      group.c_str(), read_handler, &part);
    if (s != NATS_OK) {
        part.reads = nullptr;
        log_msg(LOG_WARNING, "cluster: partition %d: cannot serve reads: %s", part.p,
                nats_error(s).c_str());
    }
}

nats_ptr<natsSubscription> subscribe(partition_t &part) {
    const std::string filter = "kov.p." + std::to_string(part.p) + ".>";
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = part.stream.c_str();
    so.Ordered = true;
    so.Config.DeliverPolicy = js_DeliverByStartSequence;
    so.Config.OptStartSeq = part.applied + 1;
    natsSubscription *sub = nullptr;
    jsErrCode err = static_cast<jsErrCode>(0);
    natsStatus s = js_SubscribeSync(&sub, js, filter.c_str(), nullptr, &so, &err);
    if (s != NATS_OK) {
        log_msg(LOG_WARNING, "cluster: partition %d: cannot subscribe: %s", part.p,
                nats_error(s).c_str());
        return nullptr;
    }
    natsSubscription_SetPendingLimits(sub, -1, 256 * 1024 * 1024);
    return nats_ptr<natsSubscription>(sub);
}

/* Waits for the pause, or less when the node stops or lets go of p. */
void pause_ms(const partition_t &part, int64_t ms) {
    std::unique_lock<std::mutex> lock(wait_mutex);
    wait_cond.wait_for(lock, std::chrono::milliseconds(ms),
                       [&] { return stopping.load() || part.quit.load(); });
}

bool running(const partition_t &part) {
    return !stopping && !part.quit;
}

/* The stream's first and last sequence; false when it cannot say. */
bool stream_bounds(const partition_t &part, uint64_t *first, uint64_t *last, int64_t *created) {
    jsStreamInfo *si = nullptr;
    jsErrCode err = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, js, part.stream.c_str(), nullptr, &err);
    nats_ptr<jsStreamInfo> info(si);
    if (s != NATS_OK) return false;
    *first = si->State.Msgs > 0 ? si->State.FirstSeq : si->State.LastSeq + 1;
    *last = si->State.LastSeq;
    if (created != nullptr) *created = si->Created;
    return true;
}

/* Gives the partition a copy it may apply the stream to: a snapshot from a
 * ready replica, or for a new copy (and always on an audit node) the stream
 * from its first message while the stream still has it. */
bool recover(partition_t &part) {
    uint64_t first = 0, last = 0;
    if (!stream_bounds(part, &first, &last, &part.stream_created)) return false;
    const bool whole_log = first <= 1;
    std::string problem = "the stream no longer starts at its first message";
    if (!settings.audit) {
        std::vector<std::string> placed;
        uint64_t seq = 0;
        if (take_snapshot(part.p, &seq, &placed, &problem)) {
            part.dirty.insert(placed.begin(), placed.end());
            part.applied = seq;
            if (!checkpoint(part, false)) return false;
            log_msg(LOG_NOTICE,
                    "cluster: partition %d: snapshot of %zu files at seq %llu taken; catching up",
                    part.p, placed.size(), static_cast<unsigned long long>(seq));
            part.problem.clear();
            part.fresh = false;
            return true;
        }
    }
    if ((part.fresh || settings.audit) && whole_log) {
        if (!part.fresh) remove_copy(part.p, state_path(part.p));
        part.applied = 0;
        part.problem.clear();
        part.fresh = false;
        log_msg(LOG_INFO, "cluster: partition %d: applying the stream from its first message",
                part.p);
        return true;
    }
    log_msg(LOG_WARNING, "cluster: partition %d: no snapshot yet (%s); trying again", part.p,
            problem.c_str());
    return false;
}

/* Reads the checkpoint and decides whether the copy may resume by redo:
 * if not, part.problem says why. */
void prepare(partition_t &part) {
    saved_state_t st;
    part.problem.clear();
    part.fresh = false;
    if (!read_state(part.p, &st, &part.problem)) return;
    uint64_t first = 0, last = 0;
    int64_t created = 0;
    if (!stream_bounds(part, &first, &last, &created)) {
        part.problem = "stream " + part.stream + " cannot be read";
        return;
    }
    part.stream_created = created;
    if (!st.present) {
        part.fresh = true;
        part.problem = "a new copy";
        return;
    }
    part.applied = st.seq;
    if (st.stream != part.stream || st.created != created)
        part.problem = "the stream was created again after the checkpoint";
    else if (!st.clean && st.boot != boot_id())
        part.problem = "the machine restarted without a clean stop";
    else if (first > st.seq + 1)
        part.problem = "messages after the checkpoint are no longer in the stream";
}

void apply_thread_main(partition_t *part) {
    int64_t backoff = 100;
    part->checkpoint_time = mono_ms();
    prepare(*part);
    while (running(*part)) {
        if (!part->problem.empty()) {
            part->state = "snapshot";
            log_msg(LOG_NOTICE, "cluster: partition %d: %s; taking a snapshot", part->p,
                    part->problem.c_str());
            if (!recover(*part)) {
                pause_ms(*part, backoff);
                backoff = std::min(backoff * 2, settings.retry_max_ms);
                continue;
            }
        }
        part->state = "catching-up";
        nats_ptr<natsSubscription> sub = subscribe(*part);
        uint64_t first = 0, caught_up = 0;
        if (!sub || !stream_bounds(*part, &first, &caught_up, nullptr)) {
            part->state = "failed";
            pause_ms(*part, backoff);
            backoff = std::min(backoff * 2, settings.retry_max_ms);
            continue;
        }
        bool failed = false;
        while (running(*part) && !failed) {
            if (!part->ready && part->applied >= caught_up) {
                part->ready = true;
                join_reads(*part);
            }
            serve_reads(*part);
            natsMsg *raw = nullptr;
            natsStatus s = natsSubscription_NextMsg(&raw, sub.get(), 20);
            nats_ptr<natsMsg> msg(raw);
            const bool due = part->since_checkpoint > 0 &&
                             (part->since_checkpoint >= settings.checkpoint_msgs ||
                              mono_ms() - part->checkpoint_time >= settings.checkpoint_ms);
            if (due) checkpoint(*part, false);
            if (s == NATS_TIMEOUT) continue;
            if (s != NATS_OK) {
                log_msg(LOG_WARNING, "cluster: partition %d: %s; subscribing again", part->p,
                        nats_error(s).c_str());
                break;
            }
            jsMsgMetaData *m = nullptr;
            if (natsMsg_GetMetaData(&m, raw) != NATS_OK) continue; /* not a stream message */
            nats_ptr<jsMsgMetaData> meta(m);
            const uint64_t seq = m->Sequence.Stream;
            if (seq <= part->applied) continue;
            applied_t r = applied_t::done;
            if (seq != part->applied + 1) {
                part->problem = "messages " + std::to_string(part->applied + 1) + " to " +
                                std::to_string(seq - 1) + " are gone from the stream";
            } else {
                r = apply_message(*part, raw, seq);
                if (r == applied_t::incomplete)
                    part->problem = "a file of the partition is missing from this copy";
            }
            if (!part->problem.empty() || r == applied_t::failed) {
                failed = true;
                break;
            }
            part->applied = seq;
            ++part->since_checkpoint;
            backoff = 100;
        }
        if (failed || !part->ready) {
            part->ready = false;
            leave_reads(*part);
        }
        sub.reset();
        if (failed && part->problem.empty()) {
            part->state = "failed";
            pause_ms(*part, backoff);
            backoff = std::min(backoff * 2, settings.retry_max_ms);
        }
    }
    part->ready = false;
    leave_reads(*part);
    if (part->quit) return; /* its copy is deleted */
    if (part->problem.empty() && !checkpoint(*part, true))
        log_msg(LOG_ERR, "cluster: partition %d: no clean checkpoint at stop", part->p);
}

void ctl_handler(natsConnection *nc, natsSubscription *, natsMsg *msg, void *closure) {
    nats_ptr<natsMsg> owner(msg);
    partition_t *part = static_cast<partition_t *>(closure);
    const char *reply = natsMsg_GetReply(msg);
    if (reply == nullptr) return;
    const std::string body(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    if (body.compare(0, 8, "outcome ") == 0) {
        const uint64_t seq = strtoull(body.c_str() + 8, nullptr, 10);
        std::string text = settings.node_id + " " + std::to_string(seq) + " unknown";
        {
            std::lock_guard<std::mutex> lock(part->outcome_mutex);
            for (const auto &o : part->outcomes)
                if (o.first == seq)
                    text = settings.node_id + " " + std::to_string(seq) + " " + o.second;
        }
        natsConnection_PublishString(nc, reply, text.c_str());
        return;
    }
    char text[160];
    snprintf(text, sizeof text, "%s %llu %s %llu", settings.node_id.c_str(),
             static_cast<unsigned long long>(part->applied.load()),
             part->ready ? "ready" : part->state.load(),
             static_cast<unsigned long long>(part->refused.load()));
    natsConnection_PublishString(nc, reply, text);
}

} // namespace

int storage_start() {
    if (kov_mkdir_p(state_dir().c_str(), 0755) != 0) {
        log_msg(LOG_ERR, "cluster: cannot create %s: %s", state_dir().c_str(), strerror(errno));
        return -1;
    }
    /* Tune and resize are applied here, to this node's own files: never
     * through a caching daemon a client setting might name. */
    unsetenv("KOVCACHED_ADDRESS");
    for (int p = 0; p < settings.partitions; ++p) {
        auto part = std::make_unique<partition_t>();
        part->p = p;
        part->stream = stream_name(p);
        partitions.push_back(std::move(part));
    }
    return placement_start();
}

void storage_hold(int p, bool hold) {
    partition_t &part = *partitions.at(static_cast<size_t>(p));
    if (hold == part.held) {
        /* A copy left from before a restart that is no longer listed. */
        if (!hold && access(state_path(p).c_str(), F_OK) == 0) {
            remove_copy(p, state_path(p));
            log_msg(LOG_NOTICE, "cluster: partition %d is held by other nodes; copy deleted", p);
        }
        return;
    }
    if (hold) {
        natsStatus s =
            natsConnection_Subscribe(&part.ctl, conn, ctl_subject(p).c_str(), ctl_handler, &part);
        if (s != NATS_OK) {
            part.ctl = nullptr;
            log_msg(LOG_ERR, "cluster: partition %d: %s", p, nats_error(s).c_str());
            return;
        }
        part.quit = false;
        part.ready = false;
        part.since_checkpoint = 0;
        try {
            part.thread = std::thread(apply_thread_main, &part);
        } catch (const std::system_error &) {
            log_msg(LOG_ERR, "cluster: cannot start the apply thread of partition %d", p);
            natsSubscription_Unsubscribe(part.ctl);
            natsSubscription_Destroy(part.ctl);
            part.ctl = nullptr;
            return;
        }
        part.held = true;
        log_msg(LOG_INFO, "cluster: partition %d: held here", p);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(wait_mutex);
        part.quit = true;
        wait_cond.notify_all();
    }
    if (part.thread.joinable()) part.thread.join();
    natsSubscription_Unsubscribe(part.ctl);
    natsSubscription_Destroy(part.ctl);
    part.ctl = nullptr;
    part.dirty.clear();
    part.applied = 0;
    remove_copy(p, state_path(p));
    part.held = false;
    log_msg(LOG_NOTICE, "cluster: partition %d is held by other nodes now; copy deleted", p);
}

void storage_stop() {
    placement_stop();
    {
        std::lock_guard<std::mutex> lock(wait_mutex);
        wait_cond.notify_all();
    }
    for (auto &part : partitions) {
        if (part->ctl != nullptr) natsSubscription_Unsubscribe(part->ctl);
        if (part->thread.joinable()) part->thread.join();
    }
    for (auto &part : partitions)
        if (part->ctl != nullptr) natsSubscription_Destroy(part->ctl);
    partitions.clear();
}

} // namespace kovd::cluster
