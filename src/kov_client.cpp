/*
 * kov_client.cpp: the library's client of the caching daemon kovcached.
 *
 * One connection per process, made by kovc_connect from an address text
 * ("unix:/path" or "/path" for a local socket, "host", "host:port",
 * "[v6addr]" or "[v6addr]:port" over the network) and kept open across
 * requests.  A mutex makes connecting, disconnecting and every
 * request/response exchange atomic, so threads share the connection one
 * exchange at a time.  Requests are single protocol lines ("update",
 * "flush", "STATS") built in a fixed 4096-byte buffer with spaces and
 * backslashes escaped; a response is a status line "N message" followed by
 * N lines.  Any transport failure drops the connection, so that the next
 * kovc_connect starts afresh.
 *
 * Writes go out with send(MSG_NOSIGNAL): a daemon that has gone away shows
 * up as a failed request, never as a SIGPIPE that kills the caller.
 */
#include "kov_client.h"
#include "kov.h"
#include "kov_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kRequestSize = 4096; /* the whole request, newline included */
constexpr size_t kLineMax = 4095;     /* longest response line kept */
constexpr size_t kAddressMax = 1024;  /* longest network address text used */
constexpr size_t kUnixPathMax = 107;  /* bytes of a socket path used */

/* The one connection of the process.  `sd` is invalid when not connected;
 * `rbuf` from `rpos` on holds bytes received but not yet taken as lines. */
struct Connection {
    kov::UniqueFd sd;
    bool has_path = false;
    std::string sd_path;
    std::string rbuf;
    size_t rpos = 0;
};

Connection conn; /* the process's connection, under `lock` */
std::mutex lock;
/* Set by kovc_refuse_connections: every daemon address is refused. */
std::atomic<bool> refused{false};

/* A parsed response: the status number and the lines that followed. */
struct Response {
    int status = 0;
    std::string message;
    std::vector<std::string> lines;
};

void close_connection(Connection &conn) {
    conn.sd.reset();
    conn.rbuf.clear();
    conn.rpos = 0;
    conn.has_path = false;
    conn.sd_path.clear();
}

bool is_local_address(const std::string &addr) {
    return addr.compare(0, 5, "unix:") == 0 || (!addr.empty() && addr[0] == '/');
}

/* Connects to the local socket at `path` into *out.  Returns 0, or the
 * error number of the socket or connect call. */
int kovc_connect_unix(const char *path, kov::UniqueFd *out) {
    kov::UniqueFd fd(::socket(PF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    struct sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path, kUnixPathMax);
    if (::connect(fd.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) return errno;
    *out = std::move(fd);
    return 0;
}

/* Connects over the network to "host", "host:port", "[host]" or
 * "[host]:port" (the port defaults to KOVCACHED_DEFAULT_PORT) into *out.
 * Returns 0;
 * -1 with a message for a malformed address or a failed lookup; else the
 * error number of the last address tried. */
int kovc_connect_network(const char *addr_orig, kov::UniqueFd *out) {
    std::string addr(addr_orig, strnlen(addr_orig, kAddressMax));
    std::string host;
    std::string port;
    bool has_port = false;

    if (!addr.empty() && addr[0] == '[') {
        size_t close = addr.find(']');
        if (close == std::string::npos) {
            kov_set_error("malformed address: %s", addr.c_str());
            return -1;
        }
        host = addr.substr(1, close - 1);
        std::string rest = addr.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                kov_set_error("garbage after address: %s", rest.c_str());
                return -1;
            }
            port = rest.substr(1);
            has_port = true;
        }
    } else {
        size_t colon = addr.rfind(':');
        if (colon == std::string::npos) {
            host = addr;
        } else {
            host = addr.substr(0, colon);
            port = addr.substr(colon + 1);
            has_port = true;
        }
    }
    if (!has_port) port = KOVCACHED_DEFAULT_PORT;

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    struct addrinfo *res = nullptr;
    int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0) {
        kov_set_error("failed to resolve address `%s' (port %s): %s", host.c_str(), port.c_str(),
                      gai_strerror(gai));
        return -1;
    }
    std::unique_ptr<struct addrinfo, void (*)(struct addrinfo *)> owner(res, ::freeaddrinfo);

    int status = 0;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        kov::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            status = errno;
            continue;
        }
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            status = errno;
            continue;
        }
        *out = std::move(fd);
        return 0;
    }
    return status != 0 ? status : ECONNREFUSED;
}

/* Connects to an address text of any form into *out: 0, or the status of
 * kovc_connect_unix or kovc_connect_network. */
int connect_address(const char *addr, kov::UniqueFd *out) {
    if (std::strncmp(addr, "unix:", 5) == 0) return kovc_connect_unix(addr + 5, out);
    if (addr[0] == '/') return kovc_connect_unix(addr, out);
    return kovc_connect_network(addr, out);
}

/* Sets the message of a failed connect with status (see kovc_connect). */
void connect_failed(int status) {
    if (status < 0) {
        std::string reason = kov_test_error() ? kov_get_error() : "Internal error";
        kov_set_error("Unable to connect to kovcached: %s", reason.c_str());
    } else {
        kov_set_error("Unable to connect to kovcached: %s", kov_strerror(status));
    }
}

/*
 * Canonical names of files for a local daemon, as realpath gave them.  A
 * name is looked up again only when it is new or the working directory
 * has changed since (a relative name then means another file); realpath
 * cost more than the rest of an update request.  Bounded: full, it starts
 * afresh.  Its own lock, as batches resolve names outside the
 * connection's.
 */
struct PathCache {
    std::mutex lock;
    std::string cwd;
    std::unordered_map<std::string, std::string> names;
};

PathCache path_cache;
constexpr size_t kPathCacheMax = 4096;

/* The canonical absolute name of file into *out; false with the message
 * "realpath(%s): %s". */
bool canonical_name(const char *file, std::string *out) {
    std::lock_guard<std::mutex> guard(path_cache.lock);
    bool cacheable = true;
    if (file[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            cacheable = false; /* no way to tell whether it changed */
        } else if (path_cache.cwd != cwd) {
            path_cache.names.clear();
            path_cache.cwd = cwd;
        }
    }
    if (cacheable) {
        if (auto hit = path_cache.names.find(file); hit != path_cache.names.end()) {
            *out = hit->second;
            return true;
        }
    }
    kov::malloc_ptr<char> real(::realpath(file, nullptr));
    if (!real) {
        kov_set_error("realpath(%s): %s", file, kov_strerror(errno));
        return false;
    }
    *out = real.get();
    if (cacheable) {
        if (path_cache.names.size() >= kPathCacheMax) path_cache.names.clear();
        path_cache.names.emplace(file, *out);
    }
    return true;
}

/* Names `file` as the daemon at `address` should see it, with a message
 * when the name cannot be used: a local daemon gets the canonical absolute
 * path, a remote one the name unchanged, and absolute names are refused
 * for a remote one. */
bool name_for(const std::string &address, const char *file, std::string *out) {
    if (is_local_address(address)) return canonical_name(file, out);
    if (file[0] == '/') {
        kov_set_error("absolute path names not allowed when talking to a remote daemon");
        return false;
    }
    *out = file;
    return true;
}

/* name_for the daemon of the process's connection; false without a
 * connection address (no message). */
bool get_path(const char *file, std::string *out) {
    if (!conn.has_path) return false;
    return name_for(conn.sd_path, file, out);
}

/* The fixed-size request buffer: fields are appended escaped and followed
 * by one space; the last space becomes the newline. */
struct RequestBuffer {
    char data[kRequestSize];
    size_t used = 0;
};

/* Appends `text` with each space and backslash preceded by a backslash,
 * then a separator space.  Returns -1, the buffer unchanged, when that does
 * not fit; else 0. */
int buffer_add_string(const char *text, RequestBuffer *buf) {
    size_t need = 1;
    for (const char *p = text; *p != '\0'; ++p)
        need += (*p == ' ' || *p == '\\') ? 2 : 1;
    if (need > kRequestSize - buf->used) return -1;
    char *out = buf->data + buf->used;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\\') *out++ = '\\';
        *out++ = *p;
    }
    *out = ' ';
    buf->used += need;
    return 0;
}

/* Appends a reading; "N:" at its start becomes the current time in
 * seconds, as the daemon accepts only numeric timestamps. */
int buffer_add_value(const char *value, RequestBuffer *buf) {
    std::string text;
    if (std::strncmp(value, "N:", 2) == 0) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%lu:", static_cast<unsigned long>(std::time(nullptr)));
        text = stamp;
        text += value + 2;
    } else {
        text = value;
    }
    if (text.size() > kRequestSize - 1) text.resize(kRequestSize - 1);
    return buffer_add_string(text.c_str(), buf);
}

/* Sends all of `data`.  Returns true when every byte went out. */
bool send_all(Connection &conn, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = ::send(conn.sd.get(), data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

/* Reads one line into `line`, without its newline; bytes beyond kLineMax
 * are dropped, so an overlong line still counts as one line.  A last line
 * that ends without a newline is taken as it is.  Returns false at the end
 * of input with nothing read, or on a read error. */
bool read_line(Connection &conn, std::string *line) {
    line->clear();
    bool got = false;
    for (;;) {
        if (conn.rpos == conn.rbuf.size()) {
            char chunk[4096];
            ssize_t n = ::recv(conn.sd.get(), chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return got;
            conn.rbuf.assign(chunk, static_cast<size_t>(n));
            conn.rpos = 0;
        }
        got = true;
        const char *begin = conn.rbuf.data() + conn.rpos;
        size_t avail = conn.rbuf.size() - conn.rpos;
        const char *nl = static_cast<const char *>(std::memchr(begin, '\n', avail));
        size_t take = nl != nullptr ? static_cast<size_t>(nl - begin) : avail;
        if (line->size() < kLineMax) line->append(begin, std::min(take, kLineMax - line->size()));
        conn.rpos += take;
        if (nl != nullptr) {
            conn.rpos += 1;
            return true;
        }
    }
}

/* Removes trailing newlines and carriage returns. */
void chomp(std::string *s) {
    while (!s->empty() && (s->back() == '\n' || s->back() == '\r'))
        s->pop_back();
}

/* Reads a status line and the lines it announces into `resp`.  Returns 0
 * (a refusal sets "kovcached: <message>"), or a negative code after which
 * the connection is closed: -1 not connected, -3 no status line, -4 no
 * number in it, -6 fewer lines than announced. */
int response_read(Connection &conn, Response *resp) {
    if (!conn.sd) return -1;
    std::string line;
    if (!read_line(conn, &line)) {
        close_connection(conn);
        return -3;
    }
    chomp(&line);
    const char *start = line.c_str();
    char *end = nullptr;
    errno = 0;
    long status = std::strtol(start, &end, 0);
    if (end == start || errno == ERANGE || status < INT_MIN || status > INT_MAX) {
        close_connection(conn);
        return -4;
    }
    end += std::strspn(end, " \t");
    resp->status = static_cast<int>(status);
    resp->message = end;
    if (status < 0) kov_set_error("kovcached: %s", resp->message.c_str());
    if (status <= 0) return 0;

    /* The lines are kept as they arrive rather than reserved up front, so a
     * wild count costs nothing until lines actually come. */
    for (long i = 0; i < status; ++i) {
        if (!read_line(conn, &line)) {
            resp->lines.clear();
            close_connection(conn);
            return -6;
        }
        chomp(&line);
        resp->lines.push_back(line);
    }
    return 0;
}

/* Sends one request and reads its response.  Returns 0 with the response;
 * ENOTCONN without a connection; a negative code with a message when the
 * exchange failed (the connection is then closed). */
int request(Connection &conn, const char *data, size_t len, Response *resp) {
    if (!conn.sd) return ENOTCONN;
    if (!send_all(conn, data, len)) {
        close_connection(conn);
        /* The number is the count of whole requests written: none. */
        kov_set_error("request: socket error (%d) while talking to kovcached", 0);
        return -1;
    }
    int status = response_read(conn, resp);
    if (status < 0) kov_set_error("request: internal error while talking to kovcached");
    return status;
}

/* Sends "<command> <file> [values...]" and returns 0 when the daemon
 * accepted it, -1 (message set) when it refused or the file cannot be
 * named, ENOTCONN without a connection, ENOBUFS when the request does not
 * fit into its buffer, or the negative code of a failed exchange. */
int file_request(const char *command, const char *file, int values_num, const char *const *values,
                 bool cluster_name = false) {
    RequestBuffer buf;
    if (buffer_add_string(command, &buf) != 0) return ENOBUFS;

    std::lock_guard<std::mutex> guard(lock);
    /* Without a connection there is no name; report it as the transport
     * error it is rather than as an unexplained refusal. */
    if (!conn.has_path || !conn.sd) return ENOTCONN;
    std::string path = file; /* a cluster file is named as the cluster knows it */
    if (!cluster_name && !get_path(file, &path)) return -1;
    if (buffer_add_string(path.c_str(), &buf) != 0) return ENOBUFS;
    for (int i = 0; i < values_num; ++i)
        if (buffer_add_value(values[i], &buf) != 0) return ENOBUFS;
    buf.data[buf.used - 1] = '\n';

    Response resp;
    int status = request(conn, buf.data, buf.used, &resp);
    if (status != 0) return status;
    /* A positive count would read as a system error number to the caller;
     * the daemon answers these requests with 0 or -1 anyway. */
    return resp.status < 0 ? -1 : 0;
}

struct StatsKey {
    const char *name;
    uint16_t type;
};

const StatsKey stats_keys[] = {
    {"QueueLength", KOVC_STATS_TYPE_GAUGE},       {"TreeDepth", KOVC_STATS_TYPE_GAUGE},
    {"TreeNodesNumber", KOVC_STATS_TYPE_GAUGE},   {"DataSetsWritten", KOVC_STATS_TYPE_COUNTER},
    {"FlushesReceived", KOVC_STATS_TYPE_COUNTER}, {"JournalBytes", KOVC_STATS_TYPE_COUNTER},
    {"JournalRotate", KOVC_STATS_TYPE_COUNTER},   {"UpdatesReceived", KOVC_STATS_TYPE_COUNTER},
    {"UpdatesWritten", KOVC_STATS_TYPE_COUNTER},
};

/* Parses "Key: value" into `entry` (name not set).  Returns false for a
 * line without a colon, an unknown key or a value that is not a number. */
bool parse_stats_line(const std::string &line, std::string *key, kovc_stats_t *entry) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    key->assign(line, 0, colon);
    const char *value = line.c_str() + colon + 1;
    value += std::strspn(value, " \t");
    for (const StatsKey &known : stats_keys) {
        if (*key != known.name) continue;
        char *end = nullptr;
        entry->type = known.type;
        if (known.type == KOVC_STATS_TYPE_GAUGE) {
            entry->value.gauge = kov::strtod_c(value, &end);
        } else {
            if (*value == '-') return false;
            entry->value.counter = std::strtoull(value, &end, 0);
        }
        return end != value;
    }
    return false;
}

} // namespace

int kovc_connect(const char *addr) {
    if (addr == nullptr) addr = std::getenv(ENV_KOVCACHED_ADDRESS);
    /* An empty address names no daemon, like an unset one. */
    if (addr == nullptr || addr[0] == '\0') return 0;
    if (refused) {
        kov_set_error("Unable to connect to kovcached: connections to '%s' are refused in this "
                      "process",
                      addr);
        return -1;
    }

    std::lock_guard<std::mutex> guard(lock);
    if (conn.sd && conn.has_path && conn.sd_path == addr) return 0;

    close_connection(conn);
    kov_clear_error();
    int status = connect_address(addr, &conn.sd);
    if (status != 0 || !conn.sd) {
        if (status == 0) status = -1;
        connect_failed(status);
        close_connection(conn);
        return status;
    }
    conn.sd_path = addr;
    conn.has_path = true;
    return 0;
}

void kovc_refuse_connections(void) {
    refused = true;
    kovc_disconnect();
}

int kovc_is_connected(const char *daemon_addr) {
    std::lock_guard<std::mutex> guard(lock);
    if (!conn.sd || !conn.has_path) return 0;
    if (daemon_addr == nullptr) {
        const char *env = std::getenv(ENV_KOVCACHED_ADDRESS);
        return env != nullptr && env[0] != '\0';
    }
    return conn.sd_path == daemon_addr;
}

int kovc_disconnect(void) {
    std::lock_guard<std::mutex> guard(lock);
    close_connection(conn);
    return 0;
}

int kovc_update(const char *filename, int values_num, const char *const *values) {
    if (filename == nullptr || values_num < 0 || (values_num > 0 && values == nullptr)) return -1;
    return file_request("update", filename, values_num, values);
}

int kovc_create(const char *filename, int argc, const char *const *argv) {
    return kovc_cluster_request("create", filename, argc, argv);
}

int kovc_cluster_request(const char *command, const char *filename, int argc,
                         const char *const *argv) {
    if (command == nullptr || filename == nullptr || argc < 0 || (argc > 0 && argv == nullptr))
        return -1;
    return file_request(command, filename, argc, argv, true);
}

int kovc_flush(const char *filename) {
    if (filename == nullptr) return -1;
    return file_request("flush", filename, 0, nullptr);
}

int kovc_flush_if_daemon(const char *opt_daemon, const char *filename) {
    kovc_connect(opt_daemon);
    if (!kovc_is_connected(opt_daemon)) return 0;
    kov_clear_error();
    int status = kovc_flush(filename);
    if (status != 0 && !kov_test_error()) {
        const char *name = filename != nullptr ? filename : "(null)";
        if (status > 0)
            kov_set_error("kovc_flush (%s) failed: %s", name, kov_strerror(status));
        else
            kov_set_error("kovc_flush (%s) failed with status %i.", name, status);
    }
    return status;
}

int kovc_stats_get(kovc_stats_t **ret_stats) {
    if (ret_stats == nullptr) return EINVAL;
    static const char stats_request[] = "STATS\n";
    Response resp;
    {
        std::lock_guard<std::mutex> guard(lock);
        int status = request(conn, stats_request, sizeof stats_request - 1, &resp);
        if (status != 0) return status;
    }
    if (resp.status <= 0) return EIO;

    kovc_stats_t *head = nullptr;
    kovc_stats_t **tail = &head;
    std::string key;
    for (const std::string &line : resp.lines) {
        kovc_stats_t entry;
        std::memset(&entry, 0, sizeof entry);
        if (!parse_stats_line(line, &key, &entry)) continue;
        auto *node = static_cast<kovc_stats_t *>(std::malloc(sizeof(kovc_stats_t)));
        char *name = strdup(key.c_str());
        if (node == nullptr || name == nullptr) {
            std::free(node);
            std::free(name);
            kovc_stats_free(head);
            return ENOMEM;
        }
        *node = entry;
        node->name = name;
        node->next = nullptr;
        *tail = node;
        tail = &node->next;
    }
    if (head == nullptr) return EPROTO;
    *ret_stats = head;
    return 0;
}

void kovc_stats_free(kovc_stats_t *ret_stats) {
    while (ret_stats != nullptr) {
        kovc_stats_t *next = ret_stats->next;
        std::free(ret_stats->name);
        std::free(ret_stats);
        ret_stats = next;
    }
}

/* ---- batches -------------------------------------------------------- */

struct kovc_batch_s {
    Connection conn;
    std::string out;  /* requests not yet sent */
    int commands = 0; /* updates in the current batch */
};

namespace {

constexpr size_t kBatchSendAt = 64 * 1024;

/* Sends what the batch has queued; 0, or an error number with the message
 * (the connection is then closed). */
int batch_send(kovc_batch_t *b) {
    if (!b->conn.sd) {
        kov_set_error("request: socket error (%d) while talking to kovcached", 0);
        return ENOTCONN;
    }
    errno = 0;
    if (!send_all(b->conn, b->out.data(), b->out.size())) {
        const int err = errno != 0 ? errno : EIO;
        close_connection(b->conn);
        b->out.clear();
        b->commands = 0;
        kov_set_error("request: socket error (%d) while talking to kovcached", 0);
        return err;
    }
    b->out.clear();
    return 0;
}

/* Adds an entry to the end of an error list. */
bool add_batch_error(kovc_batch_error_t ***tail, long index, const std::string &message) {
    auto *e = static_cast<kovc_batch_error_t *>(std::calloc(1, sizeof(kovc_batch_error_t)));
    char *text = strdup(message.c_str());
    if (e == nullptr || text == nullptr) {
        std::free(e);
        std::free(text);
        return false;
    }
    e->index = static_cast<int>(index);
    e->message = text;
    **tail = e;
    *tail = &e->next;
    return true;
}

/* Reads the answers of a batch of `commands` updates: the answer to BATCH,
 * then either the batch's error report or, when BATCH itself was refused,
 * one answer per update and one to ".".  0 with *errors, or a negative
 * code with the message. */
int batch_answers(kovc_batch_t *b, int commands, kovc_batch_error_t **errors) {
    kovc_batch_error_t *head = nullptr;
    kovc_batch_error_t **tail = &head;
    auto fail = [&](int status, const char *msg) {
        kovc_batch_errors_free(head);
        kov_set_error("%s", msg);
        return status;
    };
    Response go;
    if (int st = response_read(b->conn, &go); st != 0)
        return fail(st, "request: internal error while talking to kovcached");
    /* The refusals are reported in the list, not in the context. */
    kov_clear_error();
    if (go.status < 0) {
        for (int i = 1; i <= commands; i++) {
            Response r;
            if (int st = response_read(b->conn, &r); st != 0)
                return fail(st, "request: internal error while talking to kovcached");
            if (r.status < 0 && !add_batch_error(&tail, i, r.message))
                return fail(ENOMEM, "out of memory in kovc_batch_end");
        }
    }
    Response done;
    if (int st = response_read(b->conn, &done); st != 0)
        return fail(st, "request: internal error while talking to kovcached");
    kov_clear_error();
    if (go.status >= 0) {
        for (const std::string &line : done.lines) {
            char *end = nullptr;
            const long index = std::strtol(line.c_str(), &end, 10);
            if (end == line.c_str()) continue;
            std::string message = end + std::strspn(end, " ");
            chomp(&message);
            if (!add_batch_error(&tail, index, message))
                return fail(ENOMEM, "out of memory in kovc_batch_end");
        }
    }
    *errors = head;
    return 0;
}

} // namespace

kovc_batch_t *kovc_batch_open(const char *addr) {
    kov_clear_error();
    if (addr == nullptr) addr = std::getenv(ENV_KOVCACHED_ADDRESS);
    if (addr == nullptr || addr[0] == '\0') {
        kov_set_error("Unable to connect to kovcached: no daemon address");
        return nullptr;
    }
    try {
        std::unique_ptr<kovc_batch_t> b(new kovc_batch_t);
        int status = connect_address(addr, &b->conn.sd);
        if (status != 0 || !b->conn.sd) {
            connect_failed(status != 0 ? status : -1);
            return nullptr;
        }
        b->conn.sd_path = addr;
        b->conn.has_path = true;
        return b.release();
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in kovc_batch_open");
        return nullptr;
    }
}

int kovc_batch_update(kovc_batch_t *batch, const char *filename, int values_num,
                      const char *const *values) {
    if (batch == nullptr || filename == nullptr || values_num < 0 ||
        (values_num > 0 && values == nullptr))
        return -1;
    RequestBuffer buf;
    std::string path;
    if (!name_for(batch->conn.sd_path, filename, &path)) return -1;
    if (buffer_add_string("update", &buf) != 0 || buffer_add_string(path.c_str(), &buf) != 0)
        return ENOBUFS;
    for (int i = 0; i < values_num; ++i)
        if (buffer_add_value(values[i], &buf) != 0) return ENOBUFS;
    buf.data[buf.used - 1] = '\n';
    try {
        if (batch->commands == 0) batch->out += "BATCH\n";
        batch->out.append(buf.data, buf.used);
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in kovc_batch_update");
        return ENOMEM;
    }
    batch->commands++;
    return batch->out.size() >= kBatchSendAt ? batch_send(batch) : 0;
}

int kovc_batch_end(kovc_batch_t *batch, kovc_batch_error_t **errors) {
    if (batch == nullptr || errors == nullptr) return EINVAL;
    *errors = nullptr;
    const int commands = batch->commands;
    if (commands == 0) return 0;
    batch->commands = 0;
    try {
        batch->out += ".\n";
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in kovc_batch_end");
        return ENOMEM;
    }
    if (int err = batch_send(batch); err != 0) return err;
    return batch_answers(batch, commands, errors);
}

void kovc_batch_errors_free(kovc_batch_error_t *errors) {
    while (errors != nullptr) {
        kovc_batch_error_t *next = errors->next;
        std::free(errors->message);
        std::free(errors);
        errors = next;
    }
}

void kovc_batch_close(kovc_batch_t *batch) {
    delete batch;
}
