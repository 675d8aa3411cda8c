/*
 * gateway.h: what the files of the gateway role share: a publish and the
 * group of publishes a request waits for, what the gateway knows of a
 * file, and the steps the UPDATE path (gateway.cpp), the publisher
 * (gateway_publish.cpp) and CREATE, FLUSH, TUNE and RESIZE
 * (gateway_admin.cpp) call in one another.
 */
#ifndef KOV_DAEMON_CLUSTER_GATEWAY_H
#define KOV_DAEMON_CLUSTER_GATEWAY_H

#include "node.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kovd::cluster {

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

inline constexpr char NOT_A_GATEWAY[] =
    "this node holds replicas only: send requests to a gateway\n";

/* Counts the gateway's messages (their ids) since it started. */
extern std::atomic<uint64_t> msg_counter;

/* ---- gateway.cpp ---- */

/* The file's entry in the gateway's table, made on first use. */
file_state_t &file_state(const std::string &token);
/* The file's last message in its stream; null when there is none or the
 * stream cannot say. */
nats_ptr<natsMsg> last_message(int p, const std::string &token, natsStatus *status);
/* Reads what the gateway needs to check a file's readings: its data
 * source count and the time of its last message in the stream.  "" or the
 * answer for the client. */
std::string learn_file(file_state_t &fs, const std::string &rel, const std::string &token, int p);
/* The file name that starts a request, relative to the base directory.
 * False when it is missing or refused: the client has then had the usage or
 * the reason, and *rc is what answering it returned. */
bool request_file(listen_socket_t *sock, char **buffer, size_t *buffer_size, const char *usage,
                  std::string *rel, int *rc);

/* ---- gateway_publish.cpp ---- */

/* Sends one message on its way; its outcome reaches the group. */
std::shared_ptr<publish_t> publish_async(const char *op, const std::string &subject, int p,
                                         const std::string &body,
                                         const std::shared_ptr<ack_group_t> &group, int line,
                                         long stamp = LONG_MIN, const std::string &refusal = "");
using failures_t = std::vector<std::pair<int, std::string>>;
/* Waits until every publish of the group is answered.  Empty when all were
 * stored; otherwise the lines to report, in order. */
failures_t wait_group(ack_group_t &g);
/* Publishes one message and waits for it: true with the stream sequence,
 * or false with the answer for the client ("cluster: not stored: ..."). */
bool publish_wait(const char *op, const std::string &subject, int p, const std::string &body,
                  uint64_t *seq, std::string *reason);
/* Waits until the file's message in flight is answered; once it was
 * stored, the file's last time is the one it carried. */
void settle(file_state_t &fs);
/* The group of the batch running on this connection; begin_batch starts
 * a fresh one with each BATCH. */
std::shared_ptr<ack_group_t> &batch_group(const listen_socket_t *sock);
void begin_batch();
/* The end of a batch: every line's message answered, the lines that were
 * not stored (or had a reading refused after those taken) reported under
 * their numbers with the batch's other errors. */
int finish_batch(listen_socket_t *sock);
/* The gateway's own JetStream context, its acknowledgements handed to the
 * publisher, and the thread that makes the sends again (resender_start
 * throws std::system_error when the thread cannot be made). */
natsStatus publisher_open();
void publisher_close();
void resender_start();
void resender_stop();

/* ---- gateway_admin.cpp ---- */

int handle_create(listen_socket_t *sock, char *buffer, size_t buffer_size);
int handle_flush(listen_socket_t *sock, char *buffer, size_t buffer_size);
int handle_tune(listen_socket_t *sock, char *buffer, size_t buffer_size);
int handle_resize(listen_socket_t *sock, char *buffer, size_t buffer_size);

} // namespace kovd::cluster

#endif
