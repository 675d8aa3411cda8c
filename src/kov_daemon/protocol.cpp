/*
 * protocol.cpp: the request parser, the command table and the command
 * handlers of kovcached (UPDATE's steps are in update.cpp).
 *
 * A request is one line split into fields at single spaces; a backslash
 * takes the next byte literally.  The first field names a command of the
 * table below (without regard to case).  A response is a status line "N
 * message" followed by N lines (N is -1 for an error, with no lines).  In
 * batch mode successes are dropped and errors collect, numbered by their
 * line, until "." ends the batch.
 */
#include "protocol.h"
#include "update_request.h"

#include "cache.h"
#include "files.h"
#include "cluster/cluster.h"
#include "journal.h"
#include "settings.h"
#include "stats.h"

#include "kov.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace kovd {

namespace {

/* Collected responses are written once they reach this size. */
constexpr size_t OBUF_FLUSH_BYTES = 65536;

/* Formats one protocol line.  A text that does not fit is cut, and its last
 * byte becomes the newline that was cut off, so that a long file name or
 * reading can never break the line count of a response. */
int format_line(char *out, const char *fmt, va_list ap) {
    int len = vsnprintf(out, LINE_MAX_BYTES, fmt, ap);
    if (len < 0) return -1;
    if (static_cast<size_t>(len) >= LINE_MAX_BYTES) {
        len = LINE_MAX_BYTES - 1;
        if (out[len - 1] != '\n') out[len - 1] = '\n';
    }
    return len;
}

int count_lines(const std::string &text) {
    int n = 0;
    for (char c : text)
        if (c == '\n') ++n;
    return n;
}

/* Appends response lines; -1 when memory runs out. */
int add_to_wbuf(listen_socket_t *sock, const char *text, size_t len) {
    try {
        sock->wbuf.append(text, len);
    } catch (const std::bad_alloc &) {
        log_msg(LOG_ERR, "add_to_wbuf: realloc failed");
        return -1;
    }
    return 0;
}

/* How long one wait for a full connection to take bytes lasts before the
 * run state is looked at again. */
constexpr int WRITE_WAIT_MS = 100;

/* Writes all of the bytes to a (non-blocking) connection, repeating partial
 * writes.  While the client does not take them, the writer waits as long as
 * the daemon runs, and gives up once shutdown has begun, so that a client
 * that never reads cannot hold shutdown.  False on failure. */
bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (state != RUNNING) return false;
            struct pollfd pfd = {fd, POLLOUT, 0};
            if (poll(&pfd, 1, WRITE_WAIT_MS) < 0 && errno != EINTR) return false;
            continue;
        }
        if (n < 1) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

/* Adds one result line to the connection's pending lines (nothing without
 * a connection or in batch mode). */
__attribute__((format(printf, 2, 3))) int add_response_info(listen_socket_t *sock, const char *fmt,
                                                            ...) {
    if (sock == nullptr || sock->batch_start != 0) return 0;
    char line[LINE_MAX_BYTES];
    va_list ap;
    va_start(ap, fmt);
    int len = format_line(line, fmt, ap);
    va_end(ap);
    if (len < 0) {
        log_msg(LOG_ERR, "add_response_info: vnsprintf failed");
        return -1;
    }
    return add_to_wbuf(sock, line, static_cast<size_t>(len));
}

/* Appends the decimal digits of `n` to `out`. */
char *put_number(char *out, long long n) {
    return std::to_chars(out, out + 24, n).ptr;
}

/* Cuts a formatted line to LINE_MAX_BYTES, its last byte becoming the
 * newline that was cut off. */
size_t cut_line(char *line, size_t len) {
    if (len < LINE_MAX_BYTES) return len;
    len = LINE_MAX_BYTES - 1;
    line[len - 1] = '\n';
    return len;
}

/* Sends a response whose message (ending in a newline) is formatted: the
 * status line, then (for a success) the pending lines.  Without a
 * connection the status itself is the result; in batch mode successes are
 * dropped and errors are kept, numbered, for the end of the batch.  -1 when
 * the socket cannot be written. */
int send_message_now(listen_socket_t *sock, int status, const char *message, size_t mlen) {
    /* Waiting UPDATE requests are answered first, in their order. */
    if (has_deferred_updates(sock) && commit_updates(sock) != 0) return -1;
    char line[LINE_MAX_BYTES + 24];
    size_t len;
    if (sock->batch_start != 0) {
        len = static_cast<size_t>(put_number(line, sock->batch_cmd) - line);
        line[len++] = ' ';
        const size_t take = std::min(mlen, sizeof line - len);
        memcpy(line + len, message, take);
        len = cut_line(line, len + take);
        return add_to_wbuf(sock, line, len);
    }
    len = static_cast<size_t>(put_number(line, status != RESP_OK ? -1 : count_lines(sock->wbuf)) -
                              line);
    line[len++] = ' ';
    const size_t take = std::min(mlen, sizeof line - len);
    memcpy(line + len, message, take);
    len = cut_line(line, len + take);
    int result = 0;
    if (sock->defer_output) {
        try {
            sock->obuf.append(line, len);
            if (status == RESP_OK) sock->obuf += sock->wbuf;
        } catch (const std::bad_alloc &) {
            log_msg(LOG_ERR, "add_to_wbuf: realloc failed");
            result = -1;
        }
        sock->wbuf.clear();
        if (result == 0 && sock->obuf.size() >= OBUF_FLUSH_BYTES) result = flush_output(sock);
        return result;
    }
    if (!write_all(sock->fd, line, len)) {
        log_msg(LOG_INFO, "send_response: could not write status message");
        result = -1;
    } else if (status == RESP_OK && !sock->wbuf.empty() &&
               !write_all(sock->fd, sock->wbuf.data(), sock->wbuf.size())) {
        log_msg(LOG_INFO, "send_response: could not write results");
        result = -1;
    }
    sock->wbuf.clear();
    sock->wbuf.shrink_to_fit();
    return result;
}

} // namespace

/* The answer to readings taken, the most frequent of all, put together
 * from its parts. */
int send_enqueued(listen_socket_t *sock, size_t count) {
    if (sock == nullptr) return RESP_OK;
    if (sock->batch_start != 0) return 0;
    static constexpr char head[] = "errors, enqueued ";
    static constexpr char tail[] = " value(s).\n";
    char message[sizeof head + sizeof tail + 24];
    char *p = std::copy(head, head + sizeof head - 1, message);
    p = put_number(p, static_cast<long long>(count));
    p = std::copy(tail, tail + sizeof tail - 1, p);
    return send_message_now(sock, RESP_OK, message, static_cast<size_t>(p - message));
}

/* Sends a response with a printf-formatted message (see send_message_now). */
__attribute__((format(printf, 3, 4))) int send_response(listen_socket_t *sock, int status,
                                                        const char *fmt, ...) {
    if (sock == nullptr) return status;
    if (sock->batch_start != 0 && status == RESP_OK) return 0;
    char message[LINE_MAX_BYTES];
    va_list ap;
    va_start(ap, fmt);
    int mlen = format_line(message, fmt, ap);
    va_end(ap);
    if (mlen < 0) mlen = 0;
    return send_message_now(sock, status, message, static_cast<size_t>(mlen));
}

int syntax_error(listen_socket_t *sock, const command_t *cmd) {
    return send_response(sock, RESP_ERR, "Usage: %s",
                         cmd->syntax != nullptr ? cmd->syntax : "Syntax error.\n");
}

/* With -B and -b, a client may name only files below the base directory:
 * the name as written (no "../", an absolute name only inside the base)
 * and its canonical path, every link followed.  1 allowed; 0 refused, the
 * refusal already answered. */
bool access_allowed(const std::string &written, const std::string &canonical) {
    if (!config_write_base_only || config_base_dir.empty()) return true;
    return written.find("../") == std::string::npos && below_base(written) && below_base(canonical);
}

int check_file_access(const std::string &written, const std::string &canonical,
                      listen_socket_t *sock) {
    if (sock == nullptr || access_allowed(written, canonical)) return 1;
    if (sock->fd >= 0) send_response(sock, RESP_ERR, "%s\n", kov_strerror(EACCES));
    return 0;
}

/* Resolves a file name field to the file's canonical path, the key of its
 * cache entry, and checks it against the base directory.  A name that does
 * not fit into FILE_NAME_MAX bytes is refused as a whole: cutting it could
 * make it name another file.  True with the name; false once the refusal
 * is answered (*result is the handler's result). */
bool resolve_file(listen_socket_t *sock, const char *field, resolve_t how, std::string *name,
                  int *result, struct stat *st) {
    *result = 0;
    const std::string written = get_abs_path(field);
    auto too_long = [&](const std::string &n) {
        *result = send_response(sock, RESP_ERR, "%s (%zu bytes, at most %zu): %s\n",
                                kov_strerror(ENAMETOOLONG), n.size(), FILE_NAME_MAX - 1, n.c_str());
        return false;
    };
    if (written.size() >= FILE_NAME_MAX) return too_long(written);
    const bool base_only = config_write_base_only && !config_base_dir.empty() && sock != nullptr;
    std::string canonical;
    if (int err = canonical_path(written, &canonical, st); err != 0) {
        if (how == resolve_t::may_be_gone) {
            canonical = lexical_path(written);
        } else if (base_only && err != ENOENT) {
            /* A name that cannot be resolved is never taken for one
             * inside the base. */
            if (sock->fd >= 0)
                *result = send_response(sock, RESP_ERR, "%s\n", kov_strerror(EACCES));
            return false;
        } else {
            log_msg(LOG_NOTICE, "handle_request_update: stat (%s) failed.", written.c_str());
            if (base_only && !check_file_access(written, lexical_path(written), sock)) return false;
            if (err == ENOENT)
                *result = send_response(sock, RESP_ERR, "No such file: %s\n", written.c_str());
            else
                *result = send_response(sock, RESP_ERR, "stat failed with error %i.\n", err);
            return false;
        }
    }
    if (!check_file_access(written, canonical, sock)) return false;
    if (canonical.size() >= FILE_NAME_MAX) return too_long(canonical);
    *name = std::move(canonical);
    return true;
}

namespace {

int handle_request_wrote(const command_t *, listen_socket_t *, int64_t now, char *buffer, size_t) {
    /* The daemon journals the canonical name; any other spelling of it
     * finds the same entry. */
    std::string name;
    if (canonical_path(get_abs_path(buffer), &name) != 0) name = lexical_path(get_abs_path(buffer));
    cache_entry_lock entry(name);
    cache_item_t *ci = entry.find();
    if (ci != nullptr) {
        ci->values.clear();
        wipe_ci_values(ci, now);
        remove_from_queue(ci);
    }
    return 0;
}

int handle_request_flush(const command_t *cmd, listen_socket_t *sock, int64_t, char *buffer,
                         size_t buffer_size) {
    char *file;
    if (buffer_get_field(&buffer, &buffer_size, &file) != 0) return syntax_error(sock, cmd);
    count(stats.flush_received);
    std::string name;
    if (int result; !resolve_file(sock, file, resolve_t::may_be_gone, &name, &result))
        return result;

    /* The answers to earlier requests must not wait for the write. */
    if (flush_output(sock) != 0) return -1;
    std::string why;
    int r = flush_file(name, &why);
    if (r < 0) return -1;
    if (r == 0) return send_response(sock, RESP_OK, "Successfully flushed %s.\n", name.c_str());
    if (r == ETIME)
        return send_response(sock, RESP_ERR, "Cannot flush %s: %s\n", name.c_str(), why.c_str());
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return send_response(sock, RESP_OK, "Nothing to flush: %s.\n", name.c_str());
    return send_response(sock, RESP_ERR, "No such file: %s.\n", name.c_str());
}

int handle_request_flushall(const command_t *, listen_socket_t *sock, int64_t, char *, size_t) {
    log_msg(LOG_DEBUG, "Received FLUSHALL");
    flush_old_values(-1);
    return send_response(sock, RESP_OK, "Started flush.\n");
}

int handle_request_pending(const command_t *cmd, listen_socket_t *sock, int64_t, char *buffer,
                           size_t buffer_size) {
    char *file;
    if (buffer_get_field(&buffer, &buffer_size, &file) != 0) return syntax_error(sock, cmd);
    std::string name;
    if (int result; !resolve_file(nullptr, file, resolve_t::may_be_gone, &name, &result)) {
        return send_response(sock, RESP_ERR, "%s (%zu bytes, at most %zu): %s\n",
                             kov_strerror(ENAMETOOLONG), get_abs_path(file).size(),
                             FILE_NAME_MAX - 1, get_abs_path(file).c_str());
    }
    std::vector<std::string> values;
    if (!cache_pending(name, &values))
        return send_response(sock, RESP_ERR, "%s\n", kov_strerror(ENOENT));
    for (const std::string &value : values)
        add_response_info(sock, "%s\n", value.c_str());
    return send_response(sock, RESP_OK, "updates pending\n");
}

int handle_request_forget(const command_t *cmd, listen_socket_t *sock, int64_t, char *buffer,
                          size_t buffer_size) {
    char *file;
    if (buffer_get_field(&buffer, &buffer_size, &file) != 0) return syntax_error(sock, cmd);
    std::string name;
    if (int result; !resolve_file(sock, file, resolve_t::may_be_gone, &name, &result))
        return result;
    int err = 0;
    {
        /* Not between the journal write of another connection's readings
         * and their taking into the cache. */
        std::unique_lock<std::mutex> order;
        if (sock != nullptr && !journal_dir.empty()) order = journal_order_lock();
        cache_entry_lock entry(name);
        if (entry.find() == nullptr) err = ENOENT;
        /* Forgotten only once the journal says so: a restart would bring
         * the readings back otherwise. */
        else if (sock == nullptr || (err = journal_write("forget", name)) == 0)
            entry.remove();
    }
    if (err == ENOENT) return send_response(sock, RESP_ERR, "%s\n", kov_strerror(ENOENT));
    if (err != 0) return send_response(sock, RESP_ERR, "%s", journal_refusal(err).c_str());
    return send_response(sock, RESP_OK, "Gone!\n");
}

int handle_request_queue(const command_t *, listen_socket_t *sock, int64_t, char *, size_t) {
    for (const auto &[file, pending] : cache_queue_list())
        add_response_info(sock, "%d %s\n", static_cast<int>(pending), file.c_str());
    return send_response(sock, RESP_OK, "in queue.\n");
}

int handle_request_stats(const command_t *, listen_socket_t *sock, int64_t, char *, size_t) {
    unsigned long nodes, depth;
    cache_index_size(&nodes, &depth);
    auto lu = [](const std::atomic<uint64_t> &c) { return static_cast<unsigned long>(counted(c)); };
    add_response_info(sock, "QueueLength: %lu\n", lu(stats.queue_length));
    add_response_info(sock, "UpdatesReceived: %lu\n", lu(stats.updates_received));
    add_response_info(sock, "FlushesReceived: %lu\n", lu(stats.flush_received));
    add_response_info(sock, "UpdatesWritten: %lu\n", lu(stats.updates_written));
    add_response_info(sock, "DataSetsWritten: %lu\n", lu(stats.data_sets_written));
    add_response_info(sock, "TreeNodesNumber: %lu\n", nodes);
    add_response_info(sock, "TreeDepth: %lu\n", depth);
    add_response_info(sock, "JournalBytes: %lu\n", lu(stats.journal_bytes));
    add_response_info(sock, "JournalRotate: %lu\n", lu(stats.journal_rotate));
    return send_response(sock, RESP_OK, "Statistics follow\n");
}

int handle_request_help(const command_t *, listen_socket_t *sock, int64_t, char *buffer,
                        size_t buffer_size) {
    char *name;
    const command_t *help = nullptr;
    if (buffer_get_field(&buffer, &buffer_size, &name) == 0) {
        help = find_command(name);
        if (help != nullptr && help->syntax == nullptr && help->help == nullptr) help = nullptr;
    }
    if (help == nullptr) {
        for (size_t i = 0; i < list_of_commands_len; ++i)
            if (list_of_commands[i].syntax != nullptr)
                add_response_info(sock, "%s", list_of_commands[i].syntax);
        return send_response(sock, RESP_OK, "Command overview\n");
    }
    if (help->syntax != nullptr) add_response_info(sock, "Usage: %s\n", help->syntax);
    if (help->help != nullptr) add_response_info(sock, "%s\n", help->help);
    return send_response(sock, RESP_OK, "Help for %s\n", help->cmd);
}

int batch_start(const command_t *, listen_socket_t *sock, int64_t, char *, size_t) {
    int status = send_response(sock, RESP_OK, "Go ahead.  End with dot '.' on its own line.\n");
    if (sock != nullptr) {
        sock->batch_start = time(nullptr);
        sock->batch_cmd = 0;
    }
    return status;
}

int batch_done(const command_t *, listen_socket_t *sock, int64_t, char *, size_t) {
    if (sock != nullptr) {
        sock->batch_start = 0;
        sock->batch_cmd = 0;
    }
    return send_response(sock, RESP_OK, "errors\n");
}

int handle_request_quit(const command_t *, listen_socket_t *, int64_t, char *, size_t) {
    return -1;
}

/* CREATE, TUNE and RESIZE are answered by the cluster mode
 * (cluster/gateway.cpp). */
int handle_request_cluster_only(const command_t *cmd, listen_socket_t *sock, int64_t, char *,
                                size_t) {
    return send_response(sock, RESP_ERR, "%s is available in cluster mode only (-C)\n", cmd->cmd);
}

const char UPDATE_HELP[] = "Adds the given file to the internal cache if it is not yet known and\n"
                           "appends the given value(s) to the entry. See the kovcached(1) manpage\n"
                           "for details.\n"
                           "\n"
                           "Each <values> has the following form:\n"
                           "  <values> = <time>:<value>[:<value>[...]]\n"
                           "See the kovupdate(1) manpage for details.\n";

const char BATCH_HELP[] = "The 'BATCH' command permits the client to initiate a bulk load\n"
                          "   of commands to kovcached.\n"
                          "\n"
                          "Usage:\n"
                          "\n"
                          "    client: BATCH\n"
                          "    server: 0 Go ahead.  End with dot '.' on its own line.\n"
                          "    client: command #1\n"
                          "    client: command #2\n"
                          "    client: ... and so on\n"
                          "    client: .\n"
                          "    server: 2 errors\n"
                          "    server: 7 message for command #7\n"
                          "    server: 9 message for command #9\n"
                          "\n"
                          "For more information, consult the kovcached(1) documentation.\n";

} // namespace

/*
 * The command table.  Columns:
 *   cmd      the command name as clients type it (matched without regard to
 *            case); the row's index is also its bit in a socket's
 *            permission mask, so rows must never be reordered;
 *   handler  the function that runs the command;
 *   context  where it may be used: CMD_CONTEXT_CLIENT on a connection
 *            outside a batch, CMD_CONTEXT_BATCH inside one,
 *            CMD_CONTEXT_JOURNAL during journal replay;
 *   syntax   the usage line (shown by HELP and in usage errors), or null;
 *   help     the help text shown by HELP <command>, or null;
 *   joins_journal_write  (UPDATE only) the request waits with the read's
 *            other updates for one journal write; every other request
 *            first commits the waiting ones, so it sees and answers after
 *            them.
 */
const command_t list_of_commands[] = {
    {"UPDATE", handle_request_update, CMD_CONTEXT_ANY,
     "UPDATE <filename> <values> [<values> ...]\n", UPDATE_HELP, true},
    {"WROTE", handle_request_wrote, CMD_CONTEXT_JOURNAL, nullptr, nullptr},
    {"FLUSH", handle_request_flush, CMD_CONTEXT_CLIENT | CMD_CONTEXT_BATCH, "FLUSH <filename>\n",
     "Adds the given filename to the head of the update queue and returns\n"
     "after it has been dequeued.\n"},
    {"FLUSHALL", handle_request_flushall, CMD_CONTEXT_CLIENT, "FLUSHALL\n",
     "Triggers writing of all pending updates.  Returns immediately.\n"},
    {"PENDING", handle_request_pending, CMD_CONTEXT_CLIENT, "PENDING <filename>\n",
     "Shows any 'pending' updates for a file, in order.\n"
     "The updates shown have not yet been written to the underlying KOV file.\n"},
    {"FORGET", handle_request_forget, CMD_CONTEXT_ANY, "FORGET <filename>\n",
     "Removes the file completely from the cache.\n"
     "Any pending updates for the file will be lost.\n"},
    {"QUEUE", handle_request_queue, CMD_CONTEXT_CLIENT, "QUEUE\n",
     "Shows all files in the output queue.\n"
     "The output is zero or more lines in the following format:\n"
     "(where <num_vals> is the number of values to be written)\n"
     "\n"
     "<num_vals> <filename>\n"},
    {"STATS", handle_request_stats, CMD_CONTEXT_CLIENT, "STATS\n",
     "Returns some performance counters, see the kovcached(1) manpage for\n"
     "a description of the values.\n"},
    {"HELP", handle_request_help, CMD_CONTEXT_CLIENT, "HELP [<command>]\n", nullptr},
    {"BATCH", batch_start, CMD_CONTEXT_CLIENT, "BATCH\n", BATCH_HELP},
    {".", batch_done, CMD_CONTEXT_BATCH, nullptr, nullptr},
    {"QUIT", handle_request_quit, CMD_CONTEXT_CLIENT | CMD_CONTEXT_BATCH, "QUIT\n",
     "Disconnect from kovcached.\n"},
    /* Cluster mode only; kept out of HELP, whose overview clients know. */
    {"CREATE", handle_request_cluster_only, CMD_CONTEXT_CLIENT, nullptr, nullptr},
    {"TUNE", handle_request_cluster_only, CMD_CONTEXT_CLIENT, nullptr, nullptr},
    {"RESIZE", handle_request_cluster_only, CMD_CONTEXT_CLIENT, nullptr, nullptr},
};
const size_t list_of_commands_len = sizeof list_of_commands / sizeof list_of_commands[0];

int buffer_get_field(char **buffer, size_t *buffer_size, char **field) {
    size_t size = *buffer_size;
    if (size == 0) return -1;
    char *buf = *buffer;
    char *out = buf;
    size_t pos = 0;
    bool done = false;
    while (pos < size) {
        char c = buf[pos];
        if (c == ' ' || c == '\0') {
            *out = '\0';
            ++pos;
            done = true;
            break;
        }
        if (c == '\\') {
            if (pos + 2 >= size) return -1;
            *out++ = buf[pos + 1];
            pos += 2;
            continue;
        }
        *out++ = c;
        ++pos;
    }
    if (!done) return -1;
    *field = buf;
    *buffer = buf + pos;
    *buffer_size = size - pos;
    return 0;
}

std::string quote_field(const std::string &text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == ' ' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

int send_status(listen_socket_t *sock, int status, const std::string &text) {
    return send_response(sock, status, "%s", text.c_str());
}

int flush_output(listen_socket_t *sock) {
    if (sock == nullptr || sock->obuf.empty()) return 0;
    bool ok = write_all(sock->fd, sock->obuf.data(), sock->obuf.size());
    sock->obuf.clear();
    if (ok) return 0;
    log_msg(LOG_INFO, "send_response: could not write results");
    return -1;
}

int find_command_index(const char *name) {
    for (size_t i = 0; i < list_of_commands_len; ++i)
        if (strcasecmp(name, list_of_commands[i].cmd) == 0) return static_cast<int>(i);
    return -1;
}

const command_t *find_command(const char *name) {
    int i = find_command_index(name);
    return i < 0 ? nullptr : &list_of_commands[i];
}

int socket_permission_check(const listen_socket_t *sock, const char *name) {
    if (sock == nullptr) return 1;
    if (strcasecmp(name, "QUIT") == 0 || strcasecmp(name, "HELP") == 0) return 1;
    if (strcmp(name, ".") == 0) name = "BATCH";
    int i = find_command_index(name);
    if (i < 0) return 0;
    return (sock->permissions & (1u << i)) != 0;
}

int socket_permission_add(listen_socket_t *sock, const char *name) {
    int i = find_command_index(name);
    if (i < 0) return -1;
    sock->permissions |= 1u << i;
    return 0;
}

void socket_permission_set_all(listen_socket_t *sock) {
    for (size_t i = 0; i < list_of_commands_len; ++i)
        sock->permissions |= 1u << i;
}

std::string get_abs_path(const char *name) {
    if (config_base_dir.empty() || name[0] == '/') return name;
    return config_base_dir + "/" + name;
}

static int command_check_context(const listen_socket_t *sock, const command_t *cmd) {
    if (sock == nullptr) return cmd->context & CMD_CONTEXT_JOURNAL;
    if (sock->batch_start != 0) return cmd->context & CMD_CONTEXT_BATCH;
    return cmd->context & CMD_CONTEXT_CLIENT;
}

int handle_request(listen_socket_t *sock, int64_t now, char *buffer, size_t buffer_size) {
    char *name;
    if (buffer_get_field(&buffer, &buffer_size, &name) != 0) {
        log_msg(LOG_INFO, "handle_request: Unable parse command.");
        return -1;
    }
    if (sock != nullptr && sock->batch_start != 0) ++sock->batch_cmd;

    const command_t *cmd = find_command(name);
    if (cmd == nullptr) return send_response(sock, RESP_ERR, "Unknown command: %s\n", name);
    if (!socket_permission_check(sock, cmd->cmd))
        return send_response(sock, RESP_ERR, "Permission denied.\n");
    if (!command_check_context(sock, cmd))
        return send_response(sock, RESP_ERR, "Can't use '%s' here.\n", name);
    /* Any other request sees (and answers after) the waiting updates. */
    if (!cmd->joins_journal_write && commit_updates(sock) != 0) return -1;
    if (cluster::enabled()) {
        int result;
        if (cluster::handle_command(cmd->cmd, sock, now, buffer, buffer_size, &result))
            return result;
    }
    try {
        return cmd->handler(cmd, sock, now, buffer, buffer_size);
    } catch (const std::bad_alloc &) {
        log_msg(LOG_ERR, "handle_request: out of memory handling %s", cmd->cmd);
        return -1;
    }
}

} // namespace kovd
