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
 * The publisher is in gateway_publish.cpp; CREATE, FLUSH, TUNE and RESIZE
 * are in gateway_admin.cpp.
 */
#include "gateway.h"

#include "node.h"

#include "kov_cluster/request.h"

#include "path_parts.h"
#include "protocol.h"
#include "settings.h"

#include <kov.h>
#include <kov_engine.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/time.h>
#include <thread>
#include <unordered_map>

namespace kovd::cluster {

namespace {

std::mutex files_mutex;
std::unordered_map<std::string, std::unique_ptr<file_state_t>> files; /* by token */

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

} // namespace

file_state_t &file_state(const std::string &token) {
    std::lock_guard<std::mutex> lock(files_mutex);
    std::unique_ptr<file_state_t> &fs = files[token];
    if (!fs) fs = std::make_unique<file_state_t>();
    return *fs;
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

namespace {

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

} // namespace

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

namespace {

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

int gateway_start() {
    natsStatus s = publisher_open();
    kvWatchOptions wo;
    kvWatchOptions_Init(&wo);
    wo.IgnoreDeletes = false;
    if (s == NATS_OK) s = kvStore_WatchAll(&files_watcher, kv_files, &wo);
    if (s != NATS_OK) {
        log_msg(LOG_ERR, "cluster: cannot start the gateway: %s", nats_error(s).c_str());
        return -1;
    }
    try {
        resender_start();
        files_watch_thread = std::thread(files_watch_main);
    } catch (const std::system_error &) {
        log_msg(LOG_ERR, "cluster: cannot start the gateway's threads");
        return -1;
    }
    return 0;
}

void gateway_stop() {
    resender_stop();
    if (files_watcher != nullptr) kvWatcher_Stop(files_watcher);
    if (files_watch_thread.joinable()) files_watch_thread.join();
    kvWatcher_Destroy(files_watcher);
    files_watcher = nullptr;
    publisher_close();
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
            begin_batch();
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
