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

#include "kov_cluster/request.h"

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
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sys/time.h>
#include <thread>
#include <tuple>
#include <utility>
#include <unistd.h>
#include <unordered_map>

namespace kovd::cluster {

namespace {

/* A message on its way to its stream, from the first send until it is
 * acknowledged or given up.  done, ok, seq and reason are guarded by the
 * mutex of its group. */
struct ack_group_t;
struct publish_t {
    std::shared_ptr<ack_group_t> group;
    std::string id, stream;
    int64_t deadline = 0; /* no send after this */
    int line = 0;         /* the line of a batch, 0 outside one */
    long stamp = LONG_MIN;
    std::string refusal; /* a later reading of the line that was not taken */
    bool done = false, ok = false;
    uint64_t seq = 0;
    std::string reason;
    /* The message while it is the library's, the key of `inflight`. */
    natsMsg *msg = nullptr;
    /* While a publishing call runs, a message the library gives back waits
     * for that call to end (see hand_back). */
    std::mutex send_m;
    bool sending = false;
    natsMsg *parked = nullptr;
    bool park_resend = false;
};

/* The publishes one request (an UPDATE, or a whole BATCH) waits for. */
struct ack_group_t {
    std::mutex m;
    std::condition_variable cv;
    size_t outstanding = 0;
    int64_t deadline = 0; /* the latest deadline of its publishes */
    /* The lines to report: (batch line, answer). */
    std::vector<std::pair<int, std::string>> failures;
    /* Those sent, to find the ones still unanswered at the end of the wait. */
    std::vector<std::weak_ptr<publish_t>> sent;
};

/* What the gateway knows of one file: the time of the last reading
 * stored for it and its data source count from the file table.  The mutex
 * keeps the check and the send of one file's readings together; a file
 * has at most one message in flight, so that its messages are stored in
 * the order they were checked in even when one of them has to be sent
 * again. */
struct file_state_t {
    std::mutex m;
    bool known = false;
    long last_stamp = LONG_MIN;
    long ds_count = -1;                 /* from the file table */
    uint64_t rev = 0;                   /* of the file table entry read */
    std::atomic<uint64_t> table_rev{0}; /* the latest revision the watch saw */
    std::shared_ptr<publish_t> in_flight;
};

const char NOT_A_GATEWAY[] = "this node holds replicas only: send requests to a gateway\n";

std::mutex files_mutex;
std::unordered_map<std::string, std::unique_ptr<file_state_t>> files; /* by token */
std::atomic<uint64_t> msg_counter{0};

file_state_t &file_state(const std::string &token) {
    std::lock_guard<std::mutex> lock(files_mutex);
    std::unique_ptr<file_state_t> &fs = files[token];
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

/* ---- Publishing --------------------------------------------------------
 *
 * Every message goes out asynchronously on the gateway's own JetStream
 * context, whatever the connection, and its acknowledgement comes back to
 * on_ack.  A send that failed because the stream had no leader or did not
 * answer in time is made again (same message id, so a stored first copy
 * makes the next one a duplicate) after a short pause, until the publish
 * wait is over; a refusal by the stream itself is final. */

jsCtx *js_async = nullptr;
std::mutex inflight_mutex;
std::unordered_map<const natsMsg *, std::shared_ptr<publish_t>> inflight;

constexpr int64_t RESEND_PAUSE_MS = 50;
std::mutex resend_mutex;
std::condition_variable resend_cond;
std::deque<std::tuple<int64_t, std::shared_ptr<publish_t>, natsMsg *>> resends;
std::thread resend_thread;

void finish(const std::shared_ptr<publish_t> &pub, bool ok, uint64_t seq,
            const std::string &reason) {
    {
        std::lock_guard<std::mutex> lock(inflight_mutex);
        inflight.erase(pub->msg);
    }
    ack_group_t &g = *pub->group;
    std::lock_guard<std::mutex> lock(g.m);
    pub->done = true;
    pub->ok = ok;
    pub->seq = seq;
    pub->reason = reason;
    if (!ok)
        g.failures.emplace_back(pub->line, "cluster: not stored: " + reason + "\n");
    else if (!pub->refusal.empty())
        g.failures.emplace_back(pub->line, pub->refusal);
    --g.outstanding;
    g.cv.notify_all();
}

void queue_resend(const std::shared_ptr<publish_t> &pub, natsMsg *msg) {
    std::lock_guard<std::mutex> lock(resend_mutex);
    resends.emplace_back(mono_ms() + RESEND_PAUSE_MS, pub, msg);
    resend_cond.notify_one();
}

/* A message the library gave back: queued to be sent again, or freed (its
 * publish finished first, so that the address leaves `inflight` before it
 * can be reused).  The acknowledgement can come back before the publishing
 * call has returned; the call then does this itself once it has. */
void hand_back(const std::shared_ptr<publish_t> &pub, natsMsg *msg, bool resend) {
    {
        std::lock_guard<std::mutex> lock(pub->send_m);
        if (pub->sending) {
            pub->parked = msg;
            pub->park_resend = resend;
            return;
        }
    }
    if (resend)
        queue_resend(pub, msg);
    else
        natsMsg_Destroy(msg);
}

/* A send that did not reach the stream: tried again later, or given up. */
void send_failed(const std::shared_ptr<publish_t> &pub, natsMsg *msg, natsStatus s, jsErrCode err,
                 const std::string &reason) {
    const bool final = (err != 0 && s != NATS_TIMEOUT && s != NATS_NO_RESPONDERS) ||
                       mono_ms() + RESEND_PAUSE_MS >= pub->deadline || stopping;
    if (final) finish(pub, false, 0, reason);
    hand_back(pub, msg, !final);
}

void send(const std::shared_ptr<publish_t> &pub, natsMsg *msg) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = pub->id.c_str();
    po.ExpectStream = pub->stream.c_str();
    po.MaxWait = std::max<int64_t>(100, std::min<int64_t>(2000, pub->deadline - mono_ms()));
    {
        std::lock_guard<std::mutex> lock(pub->send_m);
        pub->sending = true;
    }
    natsMsg *taken = msg;
    natsStatus s = js_PublishMsgAsync(js_async, &taken, &po);
    natsMsg *parked;
    bool resend;
    {
        std::lock_guard<std::mutex> lock(pub->send_m);
        pub->sending = false;
        parked = std::exchange(pub->parked, nullptr);
        resend = pub->park_resend;
    }
    if (s != NATS_OK)
        send_failed(pub, msg, s, static_cast<jsErrCode>(0), nats_error(s));
    else if (parked != nullptr)
        hand_back(pub, parked, resend);
}

void on_ack(jsCtx *, natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae, void *) {
    std::shared_ptr<publish_t> pub;
    {
        std::lock_guard<std::mutex> lock(inflight_mutex);
        auto it = inflight.find(msg);
        if (it != inflight.end()) pub = it->second;
    }
    if (!pub) {
        natsMsg_Destroy(msg);
        return;
    }
    if (pa != nullptr) {
        finish(pub, true, pa->Sequence, "");
        hand_back(pub, msg, false);
        return;
    }
    const natsStatus s = pae != nullptr ? pae->Err : NATS_ERR;
    std::string reason = s == NATS_TIMEOUT ? "timeout" : natsStatus_GetText(s);
    if (pae != nullptr && pae->ErrText != nullptr && s != NATS_TIMEOUT)
        reason = std::string(pae->ErrText);
    send_failed(pub, msg, s, pae != nullptr ? pae->ErrCode : static_cast<jsErrCode>(0), reason);
}

void resend_main() {
    std::unique_lock<std::mutex> lock(resend_mutex);
    while (!stopping) {
        if (resends.empty()) {
            resend_cond.wait_for(lock, std::chrono::milliseconds(200));
            continue;
        }
        const int64_t wait = std::get<0>(resends.front()) - mono_ms();
        if (wait > 0) {
            resend_cond.wait_for(lock, std::chrono::milliseconds(wait));
            continue;
        }
        auto [due, pub, msg] = resends.front();
        resends.pop_front();
        lock.unlock();
        send(pub, msg);
        lock.lock();
    }
    while (!resends.empty()) {
        auto [due, pub, msg] = resends.front();
        resends.pop_front();
        lock.unlock();
        finish(pub, false, 0, "the gateway is stopping");
        natsMsg_Destroy(msg);
        lock.lock();
    }
}

/* Sends one message on its way; its outcome reaches the group. */
std::shared_ptr<publish_t> publish_async(const char *op, const std::string &subject, int p,
                                         const std::string &body,
                                         const std::shared_ptr<ack_group_t> &group, int line,
                                         long stamp = LONG_MIN, const std::string &refusal = "") {
    auto pub = std::make_shared<publish_t>();
    pub->group = group;
    pub->stamp = stamp;
    pub->refusal = refusal;
    pub->id =
        settings.node_id + "." + boot_nonce() + "." + std::to_string(msg_counter.fetch_add(1) + 1);
    pub->stream = stream_name(p);
    pub->deadline = mono_ms() + settings.publish_wait_ms;
    pub->line = line;
    {
        std::lock_guard<std::mutex> lock(group->m);
        ++group->outstanding;
        group->deadline = std::max(group->deadline, pub->deadline);
        group->sent.push_back(pub);
    }
    natsMsg *raw = nullptr;
    natsStatus s =
        natsMsg_Create(&raw, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(raw, "Kov-Op", op);
    if (s == NATS_OK) s = natsMsgHeader_Set(raw, "Kov-Gw", settings.node_id.c_str());
    if (s != NATS_OK || js_async == nullptr) {
        natsMsg_Destroy(raw);
        finish(pub, false, 0, s != NATS_OK ? nats_error(s) : "the gateway is not running");
        return pub;
    }
    pub->msg = raw;
    {
        std::lock_guard<std::mutex> lock(inflight_mutex);
        inflight[raw] = pub;
    }
    send(pub, raw);
    return pub;
}

using failures_t = std::vector<std::pair<int, std::string>>;

/* Waits until every publish of the group is answered.  Empty when all were
 * stored; otherwise the lines to report, in order. */
failures_t wait_group(ack_group_t &g) {
    std::unique_lock<std::mutex> lock(g.m);
    /* The last send of a publish waits at most a little past its deadline
     * for its answer; the margin covers a busy library. */
    const int64_t until = g.deadline + 3000;
    while (g.outstanding > 0 && mono_ms() < until)
        g.cv.wait_for(lock, std::chrono::milliseconds(100));
    for (const std::weak_ptr<publish_t> &w : g.sent) {
        std::shared_ptr<publish_t> pub = w.lock();
        if (pub && !pub->done) g.failures.emplace_back(pub->line, "cluster: not stored: timeout\n");
    }
    g.sent.clear();
    failures_t out = g.failures;
    std::sort(out.begin(), out.end());
    return out;
}

/* Publishes one message and waits for it: true with the stream sequence,
 * or false with the answer for the client ("cluster: not stored: ..."). */
bool publish_wait(const char *op, const std::string &subject, int p, const std::string &body,
                  uint64_t *seq, std::string *reason) {
    auto group = std::make_shared<ack_group_t>();
    std::shared_ptr<publish_t> pub = publish_async(op, subject, p, body, group, 0);
    const failures_t failed = wait_group(*group);
    if (!failed.empty()) {
        *reason = failed.front().second;
        return false;
    }
    std::lock_guard<std::mutex> lock(group->m);
    *seq = pub->seq;
    return true;
}

/* Waits until the file's message in flight is answered; once it was
 * stored, the file's last time is the one it carried. */
void settle(file_state_t &fs) {
    if (!fs.in_flight) return;
    publish_t &pub = *fs.in_flight;
    ack_group_t &g = *pub.group;
    std::unique_lock<std::mutex> lock(g.m);
    const int64_t until = pub.deadline + 3000;
    while (!pub.done && mono_ms() < until)
        g.cv.wait_for(lock, std::chrono::milliseconds(100));
    if (pub.done && pub.ok) fs.last_stamp = pub.stamp;
    lock.unlock();
    fs.in_flight.reset();
}

/* The group of the batch running on this connection.  Each connection has
 * a thread of its own for its whole life, so the group lives with that
 * thread; it is started afresh with each BATCH. */
struct batch_slot_t {
    const listen_socket_t *sock = nullptr;
    std::shared_ptr<ack_group_t> group;
};
thread_local batch_slot_t batch_slot;

std::shared_ptr<ack_group_t> &batch_group(const listen_socket_t *sock) {
    if (batch_slot.sock != sock || !batch_slot.group) {
        batch_slot.sock = sock;
        batch_slot.group = std::make_shared<ack_group_t>();
    }
    return batch_slot.group;
}

/* The end of a batch: every line's message answered, the lines that were
 * not stored (or had a reading refused after those taken) reported under
 * their numbers with the batch's other errors. */
int finish_batch(listen_socket_t *sock) {
    if (batch_slot.sock != sock || !batch_slot.group) return 0;
    std::shared_ptr<ack_group_t> group = std::move(batch_slot.group);
    batch_slot.sock = nullptr;
    const failures_t failed = wait_group(*group);
    const int line = sock->batch_cmd;
    int rc = 0;
    for (const auto &[n, text] : failed) {
        sock->batch_cmd = n;
        if (send_status(sock, RESP_ERR, text) != 0) rc = -1;
    }
    sock->batch_cmd = line;
    return rc;
}

/* The file's entry in the file table: its data source count (-1 when the
 * file is not ready) and the entry's revision (0 when there is none). */
long table_ds_count(const std::string &token, uint64_t *rev) {
    *rev = 0;
    kvEntry *e = nullptr;
    if (kvStore_Get(&e, kv_files, token.c_str()) != NATS_OK) return -1;
    nats_ptr<kvEntry> entry(e);
    *rev = kvEntry_Revision(e);
    char state[16];
    int p;
    unsigned long long seq;
    long n;
    if (sscanf(kvEntry_ValueString(e), "%15s %d %llu %ld", state, &p, &seq, &n) != 4 ||
        strcmp(state, "ready") != 0)
        return -1;
    return n;
}

/* Follows the file table, so that a file another gateway creates again
 * (perhaps with other data sources or another start) is read afresh before
 * the next readings for it are checked. */
kvWatcher *files_watcher = nullptr;
std::thread files_watch_thread;

void files_watch_main() {
    while (!stopping) {
        kvEntry *e = nullptr;
        natsStatus s = kvWatcher_Next(&e, files_watcher, 200);
        if (s != NATS_OK || e == nullptr) continue;
        nats_ptr<kvEntry> entry(e);
        std::lock_guard<std::mutex> lock(files_mutex);
        auto it = files.find(kvEntry_Key(e));
        if (it != files.end()) it->second->table_rev = kvEntry_Revision(e);
    }
}

/* Reads what the gateway needs to check a file's readings: its data
 * source count and the time of its last message in the stream.  "" or the
 * answer for the client. */
std::string learn_file(file_state_t &fs, const std::string &rel, const std::string &token, int p) {
    fs.known = false;
    /* Only files created through the cluster are known to the replicas:
     * a message for any other would stop its partition everywhere. */
    fs.ds_count = table_ds_count(token, &fs.rev);
    if (fs.ds_count < 0) return "No such file: " + rel + "\n";
    natsStatus s;
    nats_ptr<natsMsg> last = last_message(p, token, &s);
    fs.last_stamp = LONG_MIN;
    if (s == NATS_OK) {
        long stamp = LONG_MIN;
        if (last_stamp_of(natsMsg_GetData(last.get()), natsMsg_GetDataLength(last.get()), &stamp))
            fs.last_stamp = stamp;
    } else if (s != NATS_NOT_FOUND) {
        return "cluster: not stored: " + nats_error(s) + "\n";
    }
    fs.known = true;
    return "";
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
    if (!settings.gateway) return send_status(sock, RESP_ERR, NOT_A_GATEWAY);
    std::string rel;
    int rc;
    if (!request_file(sock, &buffer, &buffer_size,
                      "Usage: UPDATE <filename> <values> [<values> ...]\n", &rel, &rc))
        return rc;
    const std::string token = file_token(rel);
    const int p = partition_of(token);
    const bool in_batch = sock->batch_start != 0;

    file_state_t &fs = file_state(token);
    std::unique_lock<std::mutex> file_lock(fs.m);
    settle(fs);
    if (!fs.known || fs.table_rev > fs.rev) {
        const std::string problem = learn_file(fs, rel, token, p);
        if (!problem.empty()) return send_status(sock, RESP_ERR, problem);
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
    if (accepted == 0)
        return send_status(sock, RESP_ERR, refusal.empty() ? "No values updated.\n" : refusal);

    /* In a batch the line is answered at its end, once its message is
     * stored; otherwise now. */
    std::shared_ptr<ack_group_t> group =
        in_batch ? batch_group(sock) : std::make_shared<ack_group_t>();
    fs.in_flight = publish_async("update", file_subject(p, token), p, body, group,
                                 in_batch ? sock->batch_cmd : 0, last, in_batch ? refusal : "");
    file_lock.unlock();
    if (in_batch) return 0;
    const failures_t failed = wait_group(*group);
    if (!failed.empty()) {
        log_msg(LOG_WARNING, "cluster: %s %s", rel.c_str(), failed.front().second.c_str());
        return send_status(sock, RESP_ERR, failed.front().second);
    }
    if (!refusal.empty()) return send_status(sock, RESP_ERR, refusal);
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

/* Sends `question` to every replica of p (kov.ctl.<p>) and collects their
 * one-line answers for up to wait_ms; once `enough` holds for those in,
 * others get a short while more. */
std::vector<std::string>
ask_replicas(int p, const std::string &question, int64_t wait_ms,
             const std::function<bool(const std::vector<std::string> &)> &enough) {
    std::vector<std::string> answers;
    natsInbox *inbox = nullptr;
    if (natsInbox_Create(&inbox) != NATS_OK) return answers;
    nats_ptr<natsInbox> inbox_owner(inbox);
    natsSubscription *raw = nullptr;
    if (natsConnection_SubscribeSync(&raw, conn, inbox) != NATS_OK) return answers;
    nats_ptr<natsSubscription> sub(raw);
    if (natsConnection_PublishRequestString(conn, ctl_subject(p).c_str(), inbox,
                                            question.c_str()) != NATS_OK)
        return answers;
    int64_t deadline = mono_ms() + wait_ms;
    bool all_in = false;
    for (;;) {
        if (!all_in && enough(answers)) {
            all_in = true;
            deadline = std::min(deadline, mono_ms() + 20);
        }
        const int64_t left = deadline - mono_ms();
        if (left <= 0) break;
        natsMsg *m = nullptr;
        if (natsSubscription_NextMsg(&m, raw, left) != NATS_OK) break;
        nats_ptr<natsMsg> reply(m);
        answers.emplace_back(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    }
    return answers;
}

/* Asks every replica of p for its applied sequence: the answers by node,
 * with a failed partition as no sequence.  Once the `expected` nodes have
 * answered, others get a short while more. */
std::map<std::string, std::optional<uint64_t>>
applied_sequences(int p, const std::set<std::string> &expected, int64_t wait_ms) {
    std::map<std::string, std::optional<uint64_t>> applied;
    auto parse = [&applied](const std::string &text) {
        char node[80];
        unsigned long long seq;
        char ok[16];
        if (sscanf(text.c_str(), "%79s %llu %15s", node, &seq, ok) == 3) {
            if (strcmp(ok, "ready") == 0)
                applied[node] = seq;
            else
                applied[node] = std::nullopt;
        }
    };
    for (const std::string &text :
         ask_replicas(p, "applied", wait_ms, [&](const std::vector<std::string> &in) {
             applied.clear();
             for (const std::string &t : in)
                 parse(t);
             return std::all_of(expected.begin(), expected.end(),
                                [&](const std::string &n) { return applied.count(n) != 0; });
         }))
        parse(text);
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

/* A private directory below /tmp, removed (with the files left in it
 * named by the user) with the object; path is empty when none could be
 * made. */
struct scratch_dir_t {
    std::string path;
    scratch_dir_t() {
        char dir[] = "/tmp/kov-gw-XXXXXX";
        if (mkdtemp(dir) != nullptr) path = dir;
    }
    ~scratch_dir_t() {
        if (!path.empty()) rmdir(path.c_str());
    }
    scratch_dir_t(const scratch_dir_t &) = delete;
    scratch_dir_t &operator=(const scratch_dir_t &) = delete;
};

/* Checks the definitions by creating the file in a private directory with
 * the same engine the replicas run.  "" or the engine's message. */
std::string trial_create(unsigned long step, time_t start, uint64_t seed,
                         std::vector<const char *> defs) {
    scratch_dir_t dir;
    if (dir.path.empty())
        return std::string("cannot check the definitions: ") + kov_strerror(errno);
    const std::string file = dir.path + "/trial.kov";
    std::string problem;
    if (kov_create_seeded(file.c_str(), step, start, 0, seed, static_cast<int>(defs.size()),
                          defs.data()) != 0)
        problem = kov_get_error();
    kov_clear_error();
    unlink(file.c_str());
    return problem;
}

/* CREATE <file> [--start|-b time] [--step|-s step] [--no-overwrite|-O] DS:... RRA:...
 * The start is made absolute here ("N", seconds, or a negative offset); the
 * name is claimed in the file table (a no-overwrite create must be the
 * first), the create goes through the log with a random seed for its row
 * pointers, and the answer waits until a replica has applied it. */
int handle_create(listen_socket_t *sock, char *buffer, size_t buffer_size) {
    if (!settings.gateway) return send_status(sock, RESP_ERR, NOT_A_GATEWAY);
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
    file_state_t &fs = file_state(token);
    std::lock_guard<std::mutex> file_lock(fs.m);
    settle(fs);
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
    if (!publish_wait("create", file_subject(p, token), p, body, &seq, &reason)) {
        kvStore_Delete(kv_files, token.c_str());
        fs.known = false;
        return send_status(sock, RESP_ERR, reason);
    }
    const std::string behind = wait_applied(p, seq, 1);
    if (!behind.empty())
        return send_status(sock, RESP_ERR,
                           "cluster: create of " + rel +
                               " stored but not yet applied by any replica\n");
    const std::string entry =
        "ready " + std::to_string(p) + " " + std::to_string(seq) + " " + std::to_string(ds_count);
    s = kvStore_UpdateString(&rev, kv_files, token.c_str(), entry.c_str(), rev);
    if (s != NATS_OK) {
        fs.known = false;
        return send_status(sock, RESP_ERR,
                           "cluster: create of " + rel +
                               " applied but not recorded: " + nats_error(s) + "\n");
    }
    fs.known = true;
    fs.last_stamp = start;
    fs.ds_count = ds_count;
    fs.rev = rev;
    return send_status(sock, RESP_OK, "created " + rel + "\n");
}

int handle_flush(listen_socket_t *sock, char *buffer, size_t buffer_size) {
    if (!settings.gateway) return send_status(sock, RESP_ERR, NOT_A_GATEWAY);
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

/* ---- TUNE and RESIZE --------------------------------------------------
 *
 * Both go through the log so that every replica changes its copy at the
 * same place.  Each message carries the definition digest of the file as a
 * replica held it just before, and a replica applies it only while its
 * copy still has that digest: applied again after a restart, it finds the
 * file already changed and leaves it alone. */

/* The options kovtool tune takes, each with one value.  The coefficient
 * reset is left out: done twice, after later readings, it would change
 * them again. */
bool tune_option(const std::string &word) {
    static const char *const names[] = {"-h",
                                        "--heartbeat",
                                        "-d",
                                        "--data-source-type",
                                        "-r",
                                        "--data-source-rename",
                                        "-i",
                                        "--minimum",
                                        "-a",
                                        "--maximum",
                                        "--deltapos",
                                        "--deltaneg",
                                        "--failure-threshold",
                                        "--window-length",
                                        "--alpha",
                                        "--beta",
                                        "--gamma",
                                        "--gamma-deviation"};
    return std::find_if(std::begin(names), std::end(names),
                        [&](const char *n) { return word == n; }) != std::end(names);
}

/* The file's last message sequence in its stream (0 when it has none), and
 * the definition digest a replica that applied that far holds.  "" or the
 * answer for the client. */
std::string current_digest(const std::string &rel, const std::string &token, int p,
                           uint64_t *last_seq, std::string *digest) {
    natsStatus s;
    nats_ptr<natsMsg> last = last_message(p, token, &s);
    if (s != NATS_OK && s != NATS_NOT_FOUND)
        return "cluster: cannot read the stream: " + nats_error(s) + "\n";
    *last_seq = s == NATS_OK ? natsMsg_GetSequence(last.get()) : 0;
    std::string error = "no answer";
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint64_t seq = 0;
        const int r = kov_cluster::replica_request(conn, settings.partitions, rel, *last_seq,
                                                   "digest", digest, &seq, &error);
        if (r < 0) return error + "\n";
        if (r == 0) continue;
        /* A replica that does not know the question answers otherwise. */
        if (digest->size() == 64 &&
            digest->find_first_not_of("0123456789abcdef") == std::string::npos)
            return "";
        return "cluster: the replicas cannot apply " + rel + "'s change through the log\n";
    }
    return "cluster: no definition digest of " + rel + ": " + error + "\n";
}

/* Publishes a tune or resize, waits until a replica has applied it and
 * answers with its outcome, the same on every replica. */
int publish_change(listen_socket_t *sock, const char *op, const std::string &rel,
                   const std::string &token, int p, const std::string &body) {
    uint64_t seq = 0;
    std::string reason;
    if (!publish_wait(op, file_subject(p, token), p, body, &seq, &reason))
        return send_status(sock, RESP_ERR, reason);
    if (!wait_applied(p, seq, 1).empty())
        return send_status(sock, RESP_ERR,
                           "cluster: " + std::string(op) + " of " + rel +
                               " stored but not yet applied by any replica\n");
    const std::string question = "outcome " + std::to_string(seq);
    /* Outcomes are "<node> <seq> done", "<node> <seq> refused <reason>" or
     * "<node> <seq> unknown". */
    auto verdict = [seq](const std::string &text, std::string *why) {
        char node[80], word[16];
        unsigned long long s = 0;
        int used = 0;
        if (sscanf(text.c_str(), "%79s %llu %15s %n", node, &s, word, &used) < 3 || s != seq)
            return 0;
        if (strcmp(word, "done") == 0) return 1;
        if (strcmp(word, "refused") != 0) return 0;
        *why = text.substr(static_cast<size_t>(used));
        return -1;
    };
    const int64_t deadline = mono_ms() + settings.flush_wait_ms;
    while (mono_ms() < deadline && !stopping) {
        std::string why;
        for (const std::string &text :
             ask_replicas(p, question, 500, [&](const std::vector<std::string> &in) {
                 return std::any_of(in.begin(), in.end(),
                                    [&](const std::string &t) { return verdict(t, &why) != 0; });
             })) {
            const int v = verdict(text, &why);
            if (v > 0) return send_status(sock, RESP_OK, std::string(op) + "d " + rel + "\n");
            if (v < 0) {
                if (why.empty() || why.back() != '\n') why += '\n';
                return send_status(sock, RESP_ERR, why);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return send_status(sock, RESP_ERR,
                       "cluster: " + std::string(op) + " of " + rel +
                           " applied, but no replica told its outcome\n");
}

/* The row count of archive `rra` in a copy of the file, or -1 with the
 * answer for the client. */
long archive_rows(const std::string &rel, uint64_t min_seq, unsigned long rra,
                  std::string *problem) {
    std::string bytes, error = "no answer";
    int r = 0;
    uint64_t seq = 0;
    for (int attempt = 0; attempt < 3 && r == 0; ++attempt)
        r = kov_cluster::replica_request(conn, settings.partitions, rel, min_seq, "", &bytes, &seq,
                                         &error);
    if (r != 1) {
        *problem = "cluster: no copy of " + rel + ": " + error + "\n";
        return -1;
    }
    scratch_dir_t dir;
    const std::string file = dir.path.empty() ? "" : dir.path + "/copy.kov";
    int fd = file.empty() ? -1 : open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) {
        *problem = std::string("cluster: cannot keep a copy: ") + kov_strerror(errno) + "\n";
        return -1;
    }
    kov_info_t *info = kov_info_r(file.c_str());
    kov_clear_error();
    unlink(file.c_str());
    long rows = -1, archives = 0;
    const std::string key = "rra[" + std::to_string(rra) + "].rows";
    for (const kov_info_t *i = info; i != nullptr; i = i->next) {
        if (strncmp(i->key, "rra[", 4) == 0 && strstr(i->key, "].rows") != nullptr) ++archives;
        if (key == i->key) rows = static_cast<long>(i->value.cnt);
    }
    kov_info_free(info);
    if (rows < 0)
        *problem = "archive number " + std::to_string(rra) + " out of range: '" + rel + "' has " +
                   std::to_string(archives) + " archives\n";
    return rows;
}

/* A tune or resize: the words after the file name are checked by `check`
 * ("" or the answer), and once the file is known and its definition digest
 * read, `body` makes the message ("" and the answer in *problem to refuse
 * it).  The file's lock is held throughout, so this gateway's readings and
 * changes of the file keep their order. */
using change_body_t = std::function<std::string(const std::string &rel, const std::string &digest,
                                                uint64_t last_seq, std::string *problem)>;
int handle_change(listen_socket_t *sock, char *buffer, size_t buffer_size, const char *op,
                  const char *usage,
                  const std::function<std::string(const std::vector<std::string> &)> &check,
                  const std::function<change_body_t(const std::vector<std::string> &)> &make) {
    if (!settings.gateway) return send_status(sock, RESP_ERR, NOT_A_GATEWAY);
    std::string rel;
    int rc;
    if (!request_file(sock, &buffer, &buffer_size, usage, &rel, &rc)) return rc;
    std::vector<std::string> words;
    char *field;
    while (buffer_size > 0 && buffer_get_field(&buffer, &buffer_size, &field) == 0)
        words.push_back(field);
    std::string problem = check(words);
    if (!problem.empty()) return send_status(sock, RESP_ERR, problem);
    const std::string token = file_token(rel);
    const int p = partition_of(token);
    file_state_t &fs = file_state(token);
    std::lock_guard<std::mutex> file_lock(fs.m);
    settle(fs);
    if (!fs.known || fs.table_rev > fs.rev) {
        problem = learn_file(fs, rel, token, p);
        if (!problem.empty()) return send_status(sock, RESP_ERR, problem);
    }
    uint64_t last_seq = 0;
    std::string digest;
    problem = current_digest(rel, token, p, &last_seq, &digest);
    if (!problem.empty()) return send_status(sock, RESP_ERR, problem);
    const std::string body = make(words)(rel, digest, last_seq, &problem);
    if (body.empty()) return send_status(sock, RESP_ERR, problem);
    return publish_change(sock, op, rel, token, p, body);
}

/* TUNE <file> <option> <value> ... */
int handle_tune(listen_socket_t *sock, char *buffer, size_t buffer_size) {
    static const char usage[] = "Usage: TUNE <filename> <option> <value> [<option> <value> ...]\n";
    auto check = [](const std::vector<std::string> &words) -> std::string {
        if (words.empty() || words.size() % 2 != 0) return usage;
        for (size_t i = 0; i < words.size(); i += 2) {
            if (words[i] == "--aberrant-reset")
                return "--aberrant-reset is not supported in cluster mode: applied again it "
                       "would change the file again\n";
            if (!tune_option(words[i])) return "unknown tune option '" + words[i] + "'\n";
        }
        return "";
    };
    auto make = [](const std::vector<std::string> &words) -> change_body_t {
        return
            [&words](const std::string &rel, const std::string &digest, uint64_t, std::string *) {
                std::string body = "tune " + quote_field(rel) + " " + digest;
                for (const std::string &w : words)
                    body += " " + quote_field(w);
                return body;
            };
    };
    return handle_change(sock, buffer, buffer_size, "tune", usage, check, make);
}

/* RESIZE <file> <archive> GROW|SHRINK <rows>: published with the row count
 * the archive is to have. */
int handle_resize(listen_socket_t *sock, char *buffer, size_t buffer_size) {
    static const char usage[] = "Usage: RESIZE <filename> <archive> GROW|SHRINK <rows>\n";
    auto whole = [](const std::string &w, unsigned long *v) {
        char *end;
        if (w.empty() || !isdigit(static_cast<unsigned char>(w[0]))) return false;
        errno = 0;
        *v = strtoul(w.c_str(), &end, 10);
        return *end == '\0' && errno == 0;
    };
    auto check = [&whole](const std::vector<std::string> &words) -> std::string {
        unsigned long v;
        if (words.size() != 3) return usage;
        if (!whole(words[0], &v)) return "invalid archive number '" + words[0] + "'\n";
        if (words[1] != "GROW" && words[1] != "SHRINK")
            return "invalid resize mode '" + words[1] + "': use GROW or SHRINK\n";
        if (!whole(words[2], &v) || v < 1) return "invalid number of rows '" + words[2] + "'\n";
        return "";
    };
    auto make = [&whole](const std::vector<std::string> &words) -> change_body_t {
        return [&words, &whole](const std::string &rel, const std::string &digest,
                                uint64_t last_seq, std::string *problem) -> std::string {
            unsigned long rra = 0, n = 0;
            whole(words[0], &rra);
            whole(words[2], &n);
            const long rows = archive_rows(rel, last_seq, rra, problem);
            if (rows < 0) return "";
            const unsigned long have = static_cast<unsigned long>(rows);
            if (words[1] == "SHRINK" && n >= have) {
                *problem = "cannot shrink archive " + words[0] + " by " + words[2] +
                           " rows: it has only " + std::to_string(rows) + "\n";
                return "";
            }
            const unsigned long target = words[1] == "GROW" ? have + n : have - n;
            return "resize " + quote_field(rel) + " " + digest + " " + words[0] + " " +
                   std::to_string(target);
        };
    };
    return handle_change(sock, buffer, buffer_size, "resize", usage, check, make);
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
    auto group = std::make_shared<ack_group_t>();
    for (int p = 0; p < settings.partitions && !stopping; ++p)
        publish_async("mark", mark_subject(p), p, "mark", group, p + 1);
    for (const auto &[line, text] : wait_group(*group))
        log_msg(LOG_WARNING, "cluster: digest mark of partition %d %s", line - 1, text.c_str());
}

int gateway_start() {
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = settings.publish_wait_ms;
    jo.PublishAsync.AckHandler = on_ack;
    jo.PublishAsync.MaxPending = 65536;
    natsStatus s = natsConnection_JetStream(&js_async, conn, &jo);
    kvWatchOptions wo;
    kvWatchOptions_Init(&wo);
    wo.IgnoreDeletes = false;
    if (s == NATS_OK) s = kvStore_WatchAll(&files_watcher, kv_files, &wo);
    if (s != NATS_OK) {
        log_msg(LOG_ERR, "cluster: cannot start the gateway: %s", nats_error(s).c_str());
        return -1;
    }
    try {
        resend_thread = std::thread(resend_main);
        files_watch_thread = std::thread(files_watch_main);
    } catch (const std::system_error &) {
        log_msg(LOG_ERR, "cluster: cannot start the gateway's threads");
        return -1;
    }
    return 0;
}

void gateway_stop() {
    {
        std::lock_guard<std::mutex> lock(resend_mutex);
        resend_cond.notify_all();
    }
    if (resend_thread.joinable()) resend_thread.join();
    if (files_watcher != nullptr) kvWatcher_Stop(files_watcher);
    if (files_watch_thread.joinable()) files_watch_thread.join();
    kvWatcher_Destroy(files_watcher);
    files_watcher = nullptr;
    if (js_async != nullptr) {
        /* Publishes still unanswered are not stored as far as their
         * requests know; those requests end with the daemon. */
        jsCtx_Destroy(js_async);
        js_async = nullptr;
    }
}

bool gateway_command(const char *name, listen_socket_t *sock, int64_t, char *buffer,
                     size_t buffer_size, int *result) {
    if (strcmp(name, ".") == 0 || strcasecmp(name, "BATCH") == 0) {
        /* The daemon starts and ends the batch as ever; here the lines'
         * messages are waited for and their failures reported first. */
        if (strcmp(name, ".") == 0) {
            if (flush_output(sock) != 0 || finish_batch(sock) != 0) {
                *result = -1;
                return true;
            }
        } else {
            batch_slot = batch_slot_t{};
        }
        return false;
    }
    if (strcasecmp(name, "UPDATE") == 0) {
        *result = handle_update(sock, buffer, buffer_size);
    } else if (strcasecmp(name, "CREATE") == 0) {
        *result = handle_create(sock, buffer, buffer_size);
    } else if (strcasecmp(name, "FLUSH") == 0) {
        *result = handle_flush(sock, buffer, buffer_size);
    } else if (strcasecmp(name, "TUNE") == 0) {
        *result = handle_tune(sock, buffer, buffer_size);
    } else if (strcasecmp(name, "RESIZE") == 0) {
        *result = handle_resize(sock, buffer, buffer_size);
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
