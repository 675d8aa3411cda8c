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
 * "U" or numbers, and the time must be later (in whole seconds, as the
 * daemon requires) than the last reading published for the file: by this
 * gateway, or found in the stream the first time the file is seen.
 *
 * A message is one UPDATE line: "update <file> <reading>...", the file
 * named relative to the base directory and quoted as protocol fields are.
 * Its Nats-Msg-Id (node id, boot nonce, counter) makes a resend after a lost
 * acknowledgement a duplicate the stream drops.
 */
#include "node.h"

#include "protocol.h"
#include "settings.h"

#include <kov.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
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

/* The time (whole seconds) of the last reading of a message body. */
bool last_stamp_of(const char *body, int len, long *stamp) {
    std::string text(body, static_cast<size_t>(len));
    size_t sp = text.find_last_of(' ');
    if (sp == std::string::npos) return false;
    const char *last = text.c_str() + sp + 1;
    char *end;
    long v = strtol(last, &end, 10);
    if (end == last || (*end != ':' && *end != '.')) return false;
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
natsStatus publish(const std::string &subject, const std::string &stream, const std::string &body,
                   uint64_t *seq, std::string *reason) {
    const std::string id =
        settings.node_id + "." + boot_nonce() + "." + std::to_string(msg_counter.fetch_add(1) + 1);
    natsMsg *raw = nullptr;
    natsStatus s =
        natsMsg_Create(&raw, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
    nats_ptr<natsMsg> msg(raw);
    if (s == NATS_OK) s = natsMsgHeader_Set(raw, "Kov-Op", "update");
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

int handle_update(listen_socket_t *sock, char *buffer, size_t buffer_size) {
    if (!settings.gateway)
        return send_status(sock, RESP_ERR,
                           "this node holds replicas only: send updates to a gateway\n");
    char *field;
    if (buffer_get_field(&buffer, &buffer_size, &field) != 0)
        return send_status(sock, RESP_ERR, "Usage: UPDATE <filename> <values> [<values> ...]\n");
    std::string rel, problem;
    if (!relative_name(field, &rel, &problem)) return send_status(sock, RESP_ERR, problem);
    const std::string token = file_token(rel);
    const int p = partition_of(token);

    file_state_t &fs = file_state(rel);
    std::lock_guard<std::mutex> file_lock(fs.m);
    if (!fs.known) {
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
        if (publish(file_subject(p, token), stream_name(p), body, &seq, &reason) != NATS_OK) {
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

/* Asks every replica of p for its applied sequence; the answers that come
 * within the wait, by node. */
std::map<std::string, uint64_t> applied_sequences(int p, size_t expected, int64_t wait_ms) {
    std::map<std::string, uint64_t> applied;
    natsInbox *inbox = nullptr;
    if (natsInbox_Create(&inbox) != NATS_OK) return applied;
    nats_ptr<natsInbox> inbox_owner(inbox);
    natsSubscription *raw = nullptr;
    if (natsConnection_SubscribeSync(&raw, conn, inbox) != NATS_OK) return applied;
    nats_ptr<natsSubscription> sub(raw);
    if (natsConnection_PublishRequestString(conn, ctl_subject(p).c_str(), inbox, "applied") !=
        NATS_OK)
        return applied;
    const int64_t deadline = mono_ms() + wait_ms;
    while (applied.size() < expected) {
        const int64_t left = deadline - mono_ms();
        if (left <= 0) break;
        natsMsg *m = nullptr;
        if (natsSubscription_NextMsg(&m, raw, left) != NATS_OK) break;
        nats_ptr<natsMsg> reply(m);
        std::string text(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
        char node[80];
        unsigned long long seq;
        char ok[16];
        if (sscanf(text.c_str(), "%79s %llu %15s", node, &seq, ok) == 3 && strcmp(ok, "ready") == 0)
            applied[node] = seq;
    }
    return applied;
}

int handle_flush(listen_socket_t *sock, char *buffer, size_t buffer_size) {
    char *field;
    if (buffer_get_field(&buffer, &buffer_size, &field) != 0)
        return send_status(sock, RESP_ERR, "Usage: FLUSH <filename>\n");
    std::string rel, problem;
    if (!relative_name(field, &rel, &problem)) return send_status(sock, RESP_ERR, problem);
    if (flush_output(sock) != 0) return -1;
    const std::string token = file_token(rel);
    const int p = partition_of(token);
    natsStatus s;
    nats_ptr<natsMsg> last = last_message(p, token, &s);
    if (s == NATS_NOT_FOUND) return send_status(sock, RESP_OK, "Nothing to flush: " + rel + ".\n");
    if (s != NATS_OK)
        return send_status(sock, RESP_ERR, "cluster: cannot flush: " + nats_error(s) + "\n");
    const uint64_t seq = natsMsg_GetSequence(last.get());

    const int64_t deadline = mono_ms() + settings.flush_wait_ms;
    std::string behind;
    for (;;) {
        const std::set<std::string> nodes = live_storage_nodes();
        std::map<std::string, uint64_t> applied = applied_sequences(p, nodes.size(), 500);
        behind.clear();
        for (const std::string &n : nodes) {
            auto it = applied.find(n);
            if (it == applied.end() || it->second < seq) behind += " " + n;
        }
        if (nodes.empty()) behind = " (no live storage node)";
        if (behind.empty())
            return send_status(sock, RESP_OK,
                               "Successfully flushed " + rel + " (seq " + std::to_string(seq) +
                                   ").\n");
        if (mono_ms() >= deadline || stopping) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
        size_t start = prefix.size();
        while (start <= abs.size()) {
            size_t end = abs.find('/', start);
            if (end == std::string::npos) end = abs.size();
            const std::string part = abs.substr(start, end - start);
            if (part == "..") {
                rel->clear();
                break;
            }
            if (!part.empty() && part != ".") {
                if (!rel->empty()) *rel += '/';
                *rel += part;
            }
            start = end + 1;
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

bool gateway_command(const char *name, listen_socket_t *sock, int64_t, char *buffer,
                     size_t buffer_size, int *result) {
    if (strcasecmp(name, "UPDATE") == 0) {
        *result = handle_update(sock, buffer, buffer_size);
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
