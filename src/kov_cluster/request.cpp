/*
 * request.cpp: a request to the replicas of a cluster file and the joining
 * of its chunked reply (request.h).
 */
#include "request.h"
#include "naming.h"

#include <cstdio>
#include <memory>

namespace kov_cluster {

namespace {

constexpr int64_t REPLY_WAIT_MS = 5000;

// A missing header and an empty one both come back as "", so callers compare the text without a
// null check. The value is copied into a string that does not depend on the message's lifetime.
std::string header(natsMsg *m, const char *key) {
    const char *v = nullptr;
    if (natsMsgHeader_Get(m, key, &v) != NATS_OK || v == nullptr) return "";
    return v;
}

} // namespace

std::string quoted(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

int replica_request(natsConnection *nc, int partitions, const std::string &name, uint64_t min_seq,
                    const std::string &what, std::string *bytes, uint64_t *seq,
                    std::string *error) {
    const int p = partition_of(file_token(name), partitions);
    natsInbox *inbox = nullptr;
    natsSubscription *sub = nullptr;
    if (natsInbox_Create(&inbox) != NATS_OK) return 0;
    std::unique_ptr<natsInbox, void (*)(natsInbox *)> inbox_owner(inbox, natsInbox_Destroy);
    // The subscription exists before the request is published, otherwise a fast reply could arrive
    // with nobody listening.
    if (natsConnection_SubscribeSync(&sub, nc, inbox) != NATS_OK) return 0;
    std::unique_ptr<natsSubscription, void (*)(natsSubscription *)> sub_owner(
        sub, natsSubscription_Destroy);
    std::string body = std::to_string(min_seq) + " " + quoted(name);
    if (!what.empty()) body += " " + what;
    if (natsConnection_PublishRequest(nc, read_subject(p).c_str(), inbox, body.data(),
                                      static_cast<int>(body.size())) != NATS_OK)
        return 0;
    bytes->clear();
    // Starting at 1 makes the loop wait for a first message; each chunk then states the real
    // count.
    size_t expected = 1;
    for (size_t got = 0; got < expected;) {
        natsMsg *m = nullptr;
        if (natsSubscription_NextMsg(&m, sub, REPLY_WAIT_MS) != NATS_OK) {
            *error = "no ready replica answered";
            return 0;
        }
        std::unique_ptr<natsMsg, void (*)(natsMsg *)> msg(m, natsMsg_Destroy);
        // The NATS server itself sends this status when a subject has no subscriber, so this case
        // ends at once instead of after REPLY_WAIT_MS.
        if (header(m, "Status") == "503") {
            *error = "no ready replica holds the partition";
            return 0;
        }
        const std::string status = header(m, "Kov-Status");
        if (status == "behind") {
            *error = "the replicas are behind sequence " + std::to_string(min_seq);
            return 0;
        }
        if (status != "ok") {
            error->assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
            return -1;
        }
        size_t chunk = 0, chunks = 1;
        // A three-chunk reply counts 0/3, 1/3, 2/3. Without the header the defaults 0 and 1 stand,
        // which describe a whole reply in one message.
        sscanf(header(m, "Kov-Chunk").c_str(), "%zu/%zu", &chunk, &chunks);
        // A lost, repeated or swapped chunk shows here, because the index must equal the number
        // already joined.
        if (chunk != got || chunks == 0) {
            *error = "a reply came out of order";
            return 0;
        }
        expected = chunks;
        *seq = strtoull(header(m, "Kov-Seq").c_str(), nullptr, 10);
        bytes->append(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
        ++got;
    }
    return 1;
}

} // namespace kov_cluster
