/*
 * gateway_publish.cpp: the gateway's publisher.  A message is one UPDATE
 * line: "update <file> <reading>...", the file named relative to the base
 * directory and quoted as protocol fields are.  Its Nats-Msg-Id (node id,
 * boot nonce, counter) makes a resend after a lost acknowledgement a
 * duplicate the stream drops.  A request (an UPDATE, or a whole BATCH)
 * waits for the group of its publishes.
 */
#include "gateway.h"

#include "node.h"

#include "protocol.h"
#include "settings.h"

#include <kov.h>
#include <kov_engine.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/time.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <unordered_map>

namespace kovd::cluster {

std::atomic<uint64_t> msg_counter{0};

namespace {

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

/* The group of the batch running on this connection.  Each connection has
 * a thread of its own for its whole life, so the group lives with that
 * thread; it is started afresh with each BATCH. */
struct batch_slot_t {
    const listen_socket_t *sock = nullptr;
    std::shared_ptr<ack_group_t> group;
};
thread_local batch_slot_t batch_slot;

} // namespace

/* Sends one message on its way; its outcome reaches the group. */
std::shared_ptr<publish_t> publish_async(const char *op, const std::string &subject, int p,
                                         const std::string &body,
                                         const std::shared_ptr<ack_group_t> &group, int line,
                                         long stamp, const std::string &refusal) {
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

std::shared_ptr<ack_group_t> &batch_group(const listen_socket_t *sock) {
    if (batch_slot.sock != sock || !batch_slot.group) {
        batch_slot.sock = sock;
        batch_slot.group = std::make_shared<ack_group_t>();
    }
    return batch_slot.group;
}

void begin_batch() {
    batch_slot = batch_slot_t{};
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

void publish_marks() {
    auto group = std::make_shared<ack_group_t>();
    for (int p = 0; p < settings.partitions && !stopping; ++p)
        publish_async("mark", mark_subject(p), p, "mark", group, p + 1);
    for (const auto &[line, text] : wait_group(*group))
        log_msg(LOG_WARNING, "cluster: digest mark of partition %d %s", line - 1, text.c_str());
}

natsStatus publisher_open() {
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = settings.publish_wait_ms;
    jo.PublishAsync.AckHandler = on_ack;
    jo.PublishAsync.MaxPending = 65536;
    return natsConnection_JetStream(&js_async, conn, &jo);
}

void publisher_close() {
    if (js_async != nullptr) {
        /* Publishes still unanswered are not stored as far as their
         * requests know; those requests end with the daemon. */
        jsCtx_Destroy(js_async);
        js_async = nullptr;
    }
}

void resender_start() {
    resend_thread = std::thread(resend_main);
}

void resender_stop() {
    {
        std::lock_guard<std::mutex> lock(resend_mutex);
        resend_cond.notify_all();
    }
    if (resend_thread.joinable()) resend_thread.join();
}

} // namespace kovd::cluster
