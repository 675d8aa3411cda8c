/*
 * gateway.cpp: the gateway role.  UPDATE lines become messages of the
 * partition streams, and a client hears "enqueued" only once its message
 * is stored on a quorum; FLUSH waits until every live replica has applied
 * the file's last message.
 *
 * Every replica must read the same text, so each reading is put into one
 * canonical form first: "N" and negative times become absolute
 * sec.usec from this node's clock, non-negative decimal times stay as
 * written, and time-language forms ("@") are refused.  The values must be
 * "U" or numbers, one per data source, and the time must be later (in
 * whole seconds, as the daemon requires) than the last reading published
 * for the file: by this gateway, or found in the stream the first time the
 * file is seen.  Only files created through the cluster (the kov_files
 * table) are taken; others are answered "No such file".
 *
 * A message is one UPDATE line: "update <file> <reading>...", the file
 * named relative to the base directory and quoted as protocol fields are.
 * Its Nats-Msg-Id (node id, boot nonce, counter) makes a resend after a lost
 * acknowledgement a duplicate the stream drops.
 */
#include "node.h"

#include "path_parts.h"
#include "protocol.h"
#include "settings.h"

#include <kov.h>
#include <kov_engine.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace kovd::cluster {

namespace {

/* What the gateway knows of one file: the time of the last reading
 * published for it.  The mutex keeps the check and the publish of one
 * file's readings together. */
struct file_state_t {
    std::mutex m;
    bool known = false;
    long last_stamp = LONG_MIN;
    long ds_count = -1; /* from the file table */
};

std::mutex files_mutex;
std::unordered_map<std::string, std::unique_ptr<file_state_t>> files;
std::atomic<uint64_t> msg_counter{0};

file_state_t &file_state(const std::string &rel) {
    std::lock_guard<std::mutex> lock(files_mutex);
    std::unique_ptr<file_state_t> &fs = files[rel];
    if (!fs) fs = std::make_unique<file_state_t>();
    return *fs;
}

const std::string &boot_nonce() {
    static const std::string nonce = [] {
        unsigned char bytes[8] = {};
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
            uint64_t v = static_cast<uint64_t>(time(nullptr)) ^ (uint64_t(getpid()) << 32);
            memcpy(bytes, &v, sizeof bytes);
        }
        if (fd >= 0) close(fd);
        char hex[17];
        for (int i = 0; i < 8; ++i)
            snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
        return std::string(hex);
    }();
    return nonce;
}

bool is_number(const std::string &text) {
    if (text.empty()) return false;
    errno = 0;
    char *end;
    strtod(text.c_str(), &end);
    return *end == '\0' && end != text.c_str();
}

std::string absolute_time(double t) {
    double sec = std::floor(t);
    long usec = std::lround((t - sec) * 1e6);
    if (usec >= 1000000) {
        sec += 1;
        usec -= 1000000;
    }
    char out[48];
    snprintf(out, sizeof out, "%.0f.%06ld", sec, usec);
    return out;
}

/* The fields of a message body (as buffer_get_field reads them). */
std::vector<std::string> body_fields(const char *body, int len) {
    std::vector<char> text(body, body + len);
    text.push_back('\0');
    char *buffer = text.data();
    size_t size = text.size();
    std::vector<std::string> fields;
    char *field;
    while (size > 0 && buffer_get_field(&buffer, &size, &field) == 0)
        fields.push_back(field);
    return fields;
}

/* The time (whole seconds) a file's next reading must be later than, after
 * the message: its last reading, or the start of a create. */
bool last_stamp_of(const char *body, int len, long *stamp) {
    const std::vector<std::string> f = body_fields(body, len);
    if (f.size() < 3) return false;
    const std::string &t = f[0] == "create" ? f[2] : f.back();
    char *end;
    long v = strtol(t.c_str(), &end, 10);
    if (end == t.c_str() || (*end != ':' && *end != '.' && *end != '\0')) return false;
    *stamp = v;
    return true;
}

/* The file's last message in its stream; null when there is none or the
 * stream cannot say. */
nats_ptr<natsMsg> last_message(int p, const std::string &token, natsStatus *status) {
    natsMsg *m = nullptr;
    jsErrCode err = static_cast<jsErrCode>(0);
    *status = js_GetLastMsg(&m, js, stream_name(p).c_str(), file_subject(p, token).c_str(), nullptr,
                            &err);
    return nats_ptr<natsMsg>(m);
}

/* Publishes one message and waits for its acknowledgement, sending it again
 * (same id) while the stream has no leader, up to the publish wait.
 * NATS_OK with the stream sequence, or the last status and a reason. */
natsStatus publish(const char *op, const std::string &subject, const std::string &stream,
                   const std::string &body, uint64_t *seq, std::string *reason) {
    const std::string id =
        settings.node_id + "." + boot_nonce() + "." + std::to_string(msg_counter.fetch_add(1) + 1);
    natsMsg *raw = nullptr;
    natsStatus s =
        natsMsg_Create(&raw, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
    nats_ptr<natsMsg> msg(raw);
    if (s == NATS_OK) s = natsMsgHeader_Set(raw, "Kov-Op", op);
    if (s == NATS_OK) s = natsMsgHeader_Set(raw, "Kov-Gw", settings.node_id.c_str());
    if (s != NATS_OK) {
        *reason = nats_error(s);
        return s;
    }
    const int64_t deadline = mono_ms() + settings.publish_wait_ms;
    for (;;) {
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MsgId = id.c_str();
        po.ExpectStream = stream.c_str();
        po.MaxWait = std::max<int64_t>(100, std::min<int64_t>(2000, deadline - mono_ms()));
        jsPubAck *ack = nullptr;
        jsErrCode err = static_cast<jsErrCode>(0);
        s = js_PublishMsg(&ack, js, raw, &po, &err);
        nats_ptr<jsPubAck> owner(ack);
        if (s == NATS_OK) {
            *seq = ack->Sequence;
            return s;
        }
        *reason = s == NATS_TIMEOUT ? "timeout" : nats_error(s);
        /* A refusal by the stream itself (wrong stream, too large) is final. */
        if (err != 0 && s != NATS_TIMEOUT && s != NATS_NO_RESPONDERS) return s;
        if (mono_ms() >= deadline || stopping) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

/* The data source count of a file in the file table, or -1. */
long table_ds_count(const std::string &token) {
    kvEntry *e = nullptr;
    if (kvStore_Get(&e, kv_files, token.c_str()) != NATS_OK) return -1;
    nats_ptr<kvEntry> entry(e);
    char state[16];
    int p;
    unsigned long long seq;
    long n;
    if (sscanf(kvEntry_ValueString(e), "%15s %d %llu %ld", state, &p, &seq, &n) != 4 ||
        strcmp(state, "ready") != 0)
        return -1;
    return n;
}

/* The file name that starts a request, relative to the base directory.
 * False when it is missing or refused: the client has then had the usage or
 * the reason, and *rc is what answering it returned. */
bool request_file(listen_socket_t *sock, char **buffer, size_t *buffer_size, const char *usage,
                  std::string *rel, int *rc) {
    char *field;
    std::string problem;
    if (buffer_get_field(buffer, buffer_size, &field) != 0) {
        *rc = send_status(sock, RESP_ERR, usage);
        return false;
    }
    if (!relative_name(field, rel, &problem)) {
        *rc = send_status(sock, RESP_ERR, problem);
        return false;
    }
    return true;
}

int handle_update(listen_socket_t *sock, char *buffer, size_t buffer_size) {
    if (!settings.gateway)
        return send_status(sock, RESP_ERR,
                           "this node holds replicas only: send updates to a gateway\n");
    std::string rel;
    int rc;
    if (!request_file(sock, &buffer, &buffer_size,
                      "Usage: UPDATE <filename> <values> [<values> ...]\n", &rel, &rc))
        return rc;
    const std::string token = file_token(rel);
    const int p = partition_of(token);

    file_state_t &fs = file_state(rel);
    std::lock_guard<std::mutex> file_lock(fs.m);
    if (!fs.known) {
        /* Only files created through the cluster are known to the replicas:
         * a message for any other would stop its partition everywhere. */
        fs.ds_count = table_ds_count(token);
        if (fs.ds_count < 0) return send_status(sock, RESP_ERR, "No such file: " + rel + "\n");
        natsStatus s;
        nats_ptr<natsMsg> last = last_message(p, token, &s);
        if (s == NATS_OK) {
            long stamp;
            if (last_stamp_of(natsMsg_GetData(last.get()), natsMsg_GetDataLength(last.get()),
                              &stamp))
                fs.last_stamp = stamp;
        } else if (s != NATS_NOT_FOUND) {
            return send_status(sock, RESP_ERR, "cluster: not stored: " + nats_error(s) + "\n");
        }
        fs.known = true;
    }

    timeval now;
    gettimeofday(&now, nullptr);
    std::string body = "update " + quote_field(rel);
    long last = fs.last_stamp;
    int accepted = 0;
    std::string refusal;
    while (buffer_size > 0) {
        char *value;
        if (buffer_get_field(&buffer, &buffer_size, &value) != 0) break;
        std::string canonical;
        long stamp;
        if (!canonical_reading(value, now, &canonical, &stamp, &refusal)) break;
        const long values = static_cast<long>(std::count(canonical.begin(), canonical.end(), ':'));
        if (values != fs.ds_count) {
            refusal = "expected " + std::to_string(fs.ds_count) + " data source readings (got " +
                      std::to_string(values) + ") from " + value + "\n";
            break;
        }
        if (stamp <= last) {
            refusal = "illegal attempt to update using time " + std::to_string(stamp) +
                      " when last update time is " + std::to_string(last) +
                      " (minimum one second step)\n";
            break;
        }
        last = stamp;
        body += " " + quote_field(canonical);
        ++accepted;
    }
    if (accepted > 0) {
        uint64_t seq = 0;
        std::string reason;
        if (publish("update", file_subject(p, token), stream_name(p), body, &seq, &reason) !=
            NATS_OK) {
            log_msg(LOG_WARNING, "cluster: %s not stored: %s", rel.c_str(), reason.c_str());
            return send_status(sock, RESP_ERR, "cluster: not stored: " + reason + "\n");
        }
        fs.last_stamp = last;
    }
    if (!refusal.empty()) return send_status(sock, RESP_ERR, refusal);
    if (accepted == 0) return send_status(sock, RESP_ERR, "No values updated.\n");
    return send_status(sock, RESP_OK,
                       "errors, enqueued " + std::to_string(accepted) + " value(s).\n");
}

/* The storage nodes whose liveness key is present. */
std::set<std::string> live_storage_nodes() {
    std::set<std::string> nodes;
    kvKeysList list;
    if (kvStore_Keys(&list, kv_live, nullptr) != NATS_OK) return nodes;
    for (int i = 0; i < list.Count; ++i) {
        kvEntry *e = nullptr;
        if (kvStore_Get(&e, kv_live, list.Keys[i]) != NATS_OK) continue;
        nats_ptr<kvEntry> entry(e);
        const std::string role = kvEntry_ValueString(e);
        const std::string key = list.Keys[i];
        if ((role == "storage" || role == "both") && key.compare(0, 5, "node.") == 0)
            nodes.insert(key.substr(5));
    }
    kvKeysList_Destroy(&list);
    return nodes;
}

/* Asks every replica of p for its applied sequence: the answers by node,
 * with a failed partition as no sequence.  Once the `expected` nodes have
 * answered, others get a short while more. */
std::map<std::string, std::optional<uint64_t>>
applied_sequences(int p, const std::set<std::string> &expected, int64_t wait_ms) {
    std::map<std::string, std::optional<uint64_t>> applied;
    natsInbox *inbox = nullptr;
    if (natsInbox_Create(&inbox) != NATS_OK) return applied;
    nats_ptr<natsInbox> inbox_owner(inbox);
    natsSubscription *raw = nullptr;
    if (natsConnection_SubscribeSync(&raw, conn, inbox) != NATS_OK) return applied;
    nats_ptr<natsSubscription> sub(raw);
    if (natsConnection_PublishRequestString(conn, ctl_subject(p).c_str(), inbox, "applied") !=
        NATS_OK)
        return applied;
    int64_t deadline = mono_ms() + wait_ms;
    bool all_in = false;
    for (;;) {
        if (!all_in && std::all_of(expected.begin(), expected.end(),
                                   [&](const std::string &n) { return applied.count(n) != 0; })) {
            all_in = true;
            deadline = std::min(deadline, mono_ms() + 20);
        }
        const int64_t left = deadline - mono_ms();
        if (left <= 0) break;
        natsMsg *m = nullptr;
        if (natsSubscription_NextMsg(&m, raw, left) != NATS_OK) break;
        nats_ptr<natsMsg> reply(m);
        std::string text(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
        char node[80];
        unsigned long long seq;
        char ok[16];
        if (sscanf(text.c_str(), "%79s %llu %15s", node, &seq, ok) == 3) {
            if (strcmp(ok, "ready") == 0)
                applied[node] = seq;
            else
                applied[node] = std::nullopt;
        }
    }
    return applied;
}

/* Waits until at least `want` live replicas of p (all of them when want is
 * 0) have applied seq.  Empty, or the names of the replicas behind. */
std::string wait_applied(int p, uint64_t seq, size_t want) {
    const int64_t deadline = mono_ms() + settings.flush_wait_ms;
    std::string behind;
    for (;;) {
        /* The replicas are the live storage nodes listed for p and whoever
         * answers: a node whose liveness key lapsed while the servers were
         * busy still counts. */
        bool placed = false;
        std::set<std::string> nodes = live_replicas(p, &placed);
        if (!placed) nodes = live_storage_nodes();
        const auto applied = applied_sequences(p, nodes, 500);
        for (const auto &entry : applied)
            nodes.insert(entry.first);
        behind.clear();
        size_t done = 0;
        for (const std::string &n : nodes) {
            auto it = applied.find(n);
            if (it == applied.end() || !it->second || *it->second < seq)
                behind += " " + n;
            else
                ++done;
        }
        if (nodes.empty()) behind = " (no live storage node)";
        if (want > 0 && done >= want) return "";
        if (want == 0 && behind.empty()) return "";
        if (mono_ms() >= deadline || stopping) return behind.empty() ? " (too few)" : behind;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

uint64_t random_seed() {
    uint64_t seed = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, &seed, sizeof seed) != static_cast<ssize_t>(sizeof seed))
        seed = (static_cast<uint64_t>(time(nullptr)) << 20) ^ msg_counter.fetch_add(1);
    if (fd >= 0) close(fd);
    return seed;
}

/* Checks the definitions by creating the file in a private directory with
 * the same engine the replicas run.  "" or the engine's message. */
std::string trial_create(unsigned long step, time_t start, uint64_t seed,
                         std::vector<const char *> defs) {
    char dir[] = "/tmp/kov-gw-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return std::string("cannot check the definitions: ") + kov_strerror(errno);
    const std::string file = std::string(dir) + "/trial.kov";
    std::string problem;
    if (kov_create_seeded(file.c_str(), step, start, 0, seed, static_cast<int>(defs.size()),
                          defs.data()) != 0)
        problem = kov_get_error();
    kov_clear_error();
    unlink(file.c_str());
    rmdir(dir);
    return problem;
}

/* CREATE <file> [--start|-b time] [--step|-s step] [--no-overwrite|-O] DS:... RRA:...
 * The start is made absolute here ("N", seconds, or a negative offset); the
 * name is claimed in the file table (a no-overwrite create must be the
 * first), the create goes through the log with a random seed for its row
 * pointers, and the answer waits until a replica has applied it. */
int handle_create(listen_socket_t *sock, char *buffer, size_t buffer_size) {
    if (!settings.gateway)
        return send_status(sock, RESP_ERR,
                           "this node holds replicas only: send requests to a gateway\n");
    std::string rel, problem;
    int rc;
    if (!request_file(sock, &buffer, &buffer_size,
                      "Usage: CREATE <filename> [--start|-b start time] "
                      "[--step|-s step] [--no-overwrite|-O] DS:... RRA:...\n",
                      &rel, &rc))
        return rc;
    timeval now;
    gettimeofday(&now, nullptr);
    long start = now.tv_sec - 10;
    unsigned long step = 300;
    bool no_overwrite = false;
    std::vector<std::string> defs;
    while (buffer_size > 0) {
        char *field;
        if (buffer_get_field(&buffer, &buffer_size, &field) != 0) break;
        const std::string f = field;
        if (f == "--start" || f == "-b" || f == "--step" || f == "-s") {
            char *arg;
            if (buffer_get_field(&buffer, &buffer_size, &arg) != 0)
                return send_status(sock, RESP_ERR, "option " + f + " needs a value\n");
            std::string canonical;
            long stamp;
            if (f == "--step" || f == "-s") {
                char *end;
                step = isdigit(static_cast<unsigned char>(arg[0])) ? strtoul(arg, &end, 10) : 0;
                if (step == 0 || *end != '\0')
                    return send_status(sock, RESP_ERR, std::string("invalid step '") + arg + "'\n");
            } else if (!canonical_reading(std::string(arg) + ":0", now, &canonical, &stamp,
                                          &problem)) {
                return send_status(sock, RESP_ERR,
                                   std::string("start time: '") + arg +
                                       "': only seconds, N or a negative offset in cluster mode\n");
            } else {
                start = stamp;
            }
        } else if (f == "--no-overwrite" || f == "-O") {
            no_overwrite = true;
        } else {
            defs.push_back(f);
        }
    }
    std::vector<const char *> argv;
    long ds_count = 0;
    for (const std::string &d : defs) {
        argv.push_back(d.c_str());
        if (d.compare(0, 3, "DS:") == 0) ++ds_count;
    }
    const uint64_t seed = random_seed();
    problem = trial_create(step, start, seed, argv);
    if (!problem.empty()) return send_status(sock, RESP_ERR, problem + "\n");

    const std::string token = file_token(rel);
    const int p = partition_of(token);
    file_state_t &fs = file_state(rel);
    std::lock_guard<std::mutex> file_lock(fs.m);
    uint64_t rev = 0;
    natsStatus s = kvStore_CreateString(&rev, kv_files, token.c_str(), "creating");
    if (s != NATS_OK) {
        if (no_overwrite) return send_status(sock, RESP_ERR, "'" + rel + "' already exists\n");
        kvEntry *e = nullptr;
        s = kvStore_Get(&e, kv_files, token.c_str());
        nats_ptr<kvEntry> entry(e);
        if (s == NATS_OK)
            s = kvStore_UpdateString(&rev, kv_files, token.c_str(), "creating",
                                     kvEntry_Revision(e));
        if (s != NATS_OK)
            return send_status(sock, RESP_ERR,
                               "cluster: '" + rel + "' is being created by another request\n");
    }
    char head[96];
    snprintf(head, sizeof head, " %ld %lu %llu", start, step,
             static_cast<unsigned long long>(seed));
    std::string body = "create " + quote_field(rel) + head;
    for (const std::string &d : defs)
        body += " " + quote_field(d);
    uint64_t seq = 0;
    std::string reason;
    if (publish("create", file_subject(p, token), stream_name(p), body, &seq, &reason) != NATS_OK) {
        kvStore_Delete(kv_files, token.c_str());
        return send_status(sock, RESP_ERR, "cluster: not stored: " + reason + "\n");
    }
    const std::string behind = wait_applied(p, seq, 1);
    if (!behind.empty())
        return send_status(sock, RESP_ERR,
                           "cluster: create of " + rel +
                               " stored but not yet applied by any replica\n");
    const std::string entry =
        "ready " + std::to_string(p) + " " + std::to_string(seq) + " " + std::to_string(ds_count);
    kvStore_UpdateString(&rev, kv_files, token.c_str(), entry.c_str(), rev);
    fs.known = true;
    fs.last_stamp = start;
    fs.ds_count = ds_count;
    return send_status(sock, RESP_OK, "created " + rel + "\n");
}

int handle_flush(listen_socket_t *sock, char *buffer, size_t buffer_size) {
    std::string rel;
    int rc;
    if (!request_file(sock, &buffer, &buffer_size, "Usage: FLUSH <filename>\n", &rel, &rc))
        return rc;
    if (flush_output(sock) != 0) return -1;
    const std::string token = file_token(rel);
    const int p = partition_of(token);
    natsStatus s;
    nats_ptr<natsMsg> last = last_message(p, token, &s);
    if (s == NATS_NOT_FOUND) return send_status(sock, RESP_OK, "Nothing to flush: " + rel + ".\n");
    if (s != NATS_OK)
        return send_status(sock, RESP_ERR, "cluster: cannot flush: " + nats_error(s) + "\n");
    const uint64_t seq = natsMsg_GetSequence(last.get());
    const std::string behind = wait_applied(p, seq, 0);
    if (behind.empty())
        return send_status(sock, RESP_OK,
                           "Successfully flushed " + rel + " (seq " + std::to_string(seq) + ").\n");
    return send_status(sock, RESP_ERR,
                       "cluster: flush of " + rel + " timed out, behind:" + behind + "\n");
}

} // namespace

bool relative_name(const char *field, std::string *rel, std::string *problem) {
    const std::string abs = get_abs_path(field);
    if (abs.size() >= FILE_NAME_MAX) {
        *problem = std::string(kov_strerror(ENAMETOOLONG)) + ": " + abs + "\n";
        return false;
    }
    const std::string prefix = config_base_dir + "/";
    rel->clear();
    if (abs.compare(0, prefix.size(), prefix) == 0) {
        for (const std::string &part : path_parts(abs.substr(prefix.size()))) {
            /* a name below the base may not climb out of it */
            if (part == "..") {
                rel->clear();
                break;
            }
            if (!part.empty() && part != ".") {
                if (!rel->empty()) *rel += '/';
                *rel += part;
            }
        }
    }
    if (rel->empty()) {
        *problem = std::string(kov_strerror(EACCES)) + "\n";
        return false;
    }
    return true;
}

bool canonical_reading(const std::string &reading, const timeval &now, std::string *out,
                       long *stamp, std::string *problem) {
    if (reading.find('@') != std::string::npos) {
        *problem = "time form not allowed in cluster mode: '" + reading + "'\n";
        return false;
    }
    const size_t colon = reading.find(':');
    if (colon == std::string::npos || colon == 0) {
        *problem = "Cannot find timestamp in '" + reading + "'!\n";
        return false;
    }
    const std::string t = reading.substr(0, colon);
    const double now_d = double(now.tv_sec) + double(now.tv_usec) / 1e6;
    if (t == "N") {
        *out = absolute_time(now_d);
        *stamp = now.tv_sec;
    } else if (t[0] == '-' && is_number(t)) {
        const double abs_t = now_d + strtod(t.c_str(), nullptr);
        *out = absolute_time(abs_t);
        *stamp = static_cast<long>(std::floor(abs_t));
    } else {
        size_t i = 0;
        while (i < t.size() && isdigit(static_cast<unsigned char>(t[i])))
            ++i;
        size_t int_end = i;
        if (i < t.size() && t[i] == '.') {
            ++i;
            while (i < t.size() && isdigit(static_cast<unsigned char>(t[i])))
                ++i;
        }
        if (int_end == 0 || i != t.size() || int_end > 18) {
            *problem = "Cannot find timestamp in '" + reading + "'!\n";
            return false;
        }
        *out = t;
        *stamp = strtol(t.c_str(), nullptr, 10);
    }
    size_t start = colon + 1;
    for (;;) {
        size_t end = reading.find(':', start);
        const std::string v =
            reading.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (v != "U" && !is_number(v)) {
            *problem = "not a number: '" + v + "' in '" + reading + "'\n";
            return false;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    *out += reading.substr(colon);
    return true;
}

void publish_marks() {
    for (int p = 0; p < settings.partitions && !stopping; ++p) {
        uint64_t seq;
        std::string reason;
        if (publish("mark", mark_subject(p), stream_name(p), "mark", &seq, &reason) != NATS_OK)
            log_msg(LOG_WARNING, "cluster: digest mark of partition %d not stored: %s", p,
                    reason.c_str());
    }
}

bool gateway_command(const char *name, listen_socket_t *sock, int64_t, char *buffer,
                     size_t buffer_size, int *result) {
    if (strcasecmp(name, "UPDATE") == 0) {
        *result = handle_update(sock, buffer, buffer_size);
    } else if (strcasecmp(name, "CREATE") == 0) {
        *result = handle_create(sock, buffer, buffer_size);
    } else if (strcasecmp(name, "FLUSH") == 0) {
        *result = handle_flush(sock, buffer, buffer_size);
    } else if (strcasecmp(name, "FLUSHALL") == 0) {
        *result = send_status(sock, RESP_OK, "Started flush.\n");
    } else if (strcasecmp(name, "PENDING") == 0) {
        /* Nothing waits here: a request is answered once it is stored. */
        *result = send_status(sock, RESP_OK, "updates pending\n");
    } else if (strcasecmp(name, "QUEUE") == 0) {
        *result = send_status(sock, RESP_OK, "in queue.\n");
    } else {
        return false;
    }
    return true;
}

} // namespace kovd::cluster
