/*
 * sockets.cpp: opening local and network listening sockets, the listening
 * loop, and the connection threads of kovcached.
 *
 * Every listening socket carries its own command permissions; a connection
 * is a copy of its socket's record.  Polls wake up at least every second to
 * look at the run state, and at once when shutdown writes to the wake-up
 * pipe, which stays readable from then on.
 */
#include "sockets.h"

#include "protocol.h"
#include "settings.h"

#include "kov.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libgen.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kovd {

std::vector<listen_socket_t> listen_fds;

namespace {

/* The connection threads and what the listening loop knows of them. */
struct connections_t {
    /* Written to at shutdown; its reading end stays readable from then on. */
    int wake_pipe[2] = {-1, -1};
    std::mutex lock; /* guards num */
    std::condition_variable done;
    int num = 0; /* connection threads started and not yet ended */
    /* The connection limit, and the descriptor shortage, in the listening
     * loop: each is logged once when it starts and once when it ends. */
    bool at_limit = false;
    bool out_of_descriptors = false;
};
connections_t connections;

const char UNIX_PREFIX[] = "unix:";

/* Whether a daemon accepts connections on the local socket at the address
 * (a file there that refuses them, or is no socket, is stale). */
bool socket_is_live(const struct sockaddr_un &sa) {
    int probe = socket(PF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    int rc;
    do {
        rc = connect(probe, reinterpret_cast<const struct sockaddr *>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    /* A full backlog (EAGAIN) means a daemon that is busy, not gone. */
    const bool live = rc == 0 || errno == EAGAIN;
    close(probe);
    return live;
}

/* The socket's path, made absolute so that it can still be removed after
 * the daemon has changed its working directory. */
std::string local_socket_path(const std::string &addr) {
    std::string path = addr.compare(0, sizeof UNIX_PREFIX - 1, UNIX_PREFIX) == 0
                           ? addr.substr(sizeof UNIX_PREFIX - 1)
                           : addr;
    if (!path.empty() && path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
    }
    return path;
}

int open_listen_socket_unix(const listen_socket_t &rec) {
    std::string path = local_socket_path(rec.addr);
    std::string dir_copy = path;
    const char *dir = dirname(dir_copy.data());
    if (kov_mkdir_p(dir, 0777) != 0) {
        fprintf(stderr, "Failed to create socket directory '%s': %s\n", dir, kov_strerror(errno));
        return -1;
    }

    int fd = socket(PF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "kovcached: unix socket(2) failed: %s\n", kov_strerror(errno));
        return -1;
    }
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);

    /* The socket file is created with the mode it is to have, so that it is
     * never reachable with wider permissions, and its group is changed
     * without following a link that might have replaced it. */
    const bool want_group = rec.socket_group != static_cast<gid_t>(-1);
    const bool want_mode = rec.socket_permissions != static_cast<mode_t>(-1);
    mode_t create_mode = want_mode ? (rec.socket_permissions & 0777) : 0770;
    /* A socket that a running daemon answers on is never taken over; a
     * stale one (nobody listens) is replaced. */
    if (socket_is_live(sa)) {
        fprintf(stderr, "kovcached: another daemon is listening on %s; not starting.\n",
                path.c_str());
        close(fd);
        return SOCKET_IN_USE;
    }
    mode_t old_umask = 0;
    if (want_group || want_mode) old_umask = umask(~create_mode & 0777);
    unlink(path.c_str());
    int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
    int bind_err = errno;
    if (want_group || want_mode) umask(old_umask);
    if (rc != 0) {
        fprintf(stderr, "kovcached: bind(%s) failed: %s.\n", path.c_str(), kov_strerror(bind_err));
        close(fd);
        return -1;
    }
    struct stat made;
    if (lstat(path.c_str(), &made) != 0) memset(&made, 0, sizeof made);
    if (want_group && lchown(path.c_str(), getuid(), rec.socket_group) != 0)
        fprintf(stderr, "kovcached: failed to set socket group permissions (%s)\n",
                strerror(errno));
    if (want_mode && (rec.socket_permissions & ~0777) != 0 &&
        chmod(path.c_str(), rec.socket_permissions) != 0)
        fprintf(stderr, "kovcached: failed to set socket file permissions (%o): %s\n",
                static_cast<unsigned>(rec.socket_permissions), strerror(errno));

    if (listen(fd, 10) != 0) {
        fprintf(stderr, "kovcached: listen(%s) failed: %s.\n", path.c_str(), kov_strerror(errno));
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    listen_socket_t slot = rec;
    slot.fd = fd;
    slot.family = PF_UNIX;
    slot.addr = path;
    slot.file_dev = made.st_dev;
    slot.file_ino = made.st_ino;
    listen_fds.push_back(std::move(slot));
    return 0;
}

int open_listen_socket_network(const listen_socket_t &rec) {
    std::string addr = rec.addr.substr(0, 1024);
    std::string host, port;
    if (!addr.empty() && addr[0] == '[') {
        size_t close_br = addr.find(']');
        if (close_br == std::string::npos) {
            fprintf(stderr, "kovcached: Malformed address: %s\n", addr.c_str());
            return -1;
        }
        host = addr.substr(1, close_br - 1);
        std::string rest = addr.substr(close_br + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                fprintf(stderr, "kovcached: Garbage after address: %s\n", rest.c_str());
                return -1;
            }
            port = rest.substr(1);
        }
    } else {
        size_t colon = addr.rfind(':');
        if (colon == std::string::npos) {
            host = addr;
        } else {
            host = addr.substr(0, colon);
            port = addr.substr(colon + 1);
        }
    }
    if (port.empty()) port = "42217";

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | (host.empty() ? AI_PASSIVE : 0);
    struct addrinfo *res = nullptr;
    int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0) {
        fprintf(stderr, "kovcached: getaddrinfo(%s) failed: %s\n", host.c_str(), gai_strerror(gai));
        return -1;
    }
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            fprintf(stderr, "kovcached: network socket(2) failed: %s.\n", kov_strerror(errno));
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        /* An IPv6 socket serves only IPv6, so that the IPv4 address of the
         * same name can be bound beside it. */
        if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            fprintf(stderr, "kovcached: bind(%s) failed: %s.\n", rec.addr.c_str(),
                    kov_strerror(errno));
            close(fd);
            continue;
        }
        if (listen(fd, 10) != 0) {
            fprintf(stderr, "kovcached: listen(%s) failed: %s\n.", rec.addr.c_str(),
                    kov_strerror(errno));
            close(fd);
            freeaddrinfo(res);
            return -1;
        }
        listen_socket_t slot = rec;
        slot.fd = fd;
        slot.family = ai->ai_family;
        listen_fds.push_back(std::move(slot));
    }
    freeaddrinfo(res);
    return 0;
}

void close_connection(listen_socket_t *sock) {
    if (sock->fd >= 0) close(sock->fd);
    delete sock;
}

void connection_ended() {
    std::lock_guard<std::mutex> lock(connections.lock);
    if (--connections.num <= 0) connections.done.notify_all();
}

/* A connection past the limit gets one error line and is closed. */
void refuse_connection(int fd) {
    if (!connections.at_limit)
        log_msg(LOG_WARNING,
                "listen_thread_main: %d connections open, the limit (-M); further ones are "
                "refused",
                config_max_connections);
    connections.at_limit = true;
    char line[128];
    int len = snprintf(line, sizeof line, "-1 Too many connections (at most %d).\n",
                       config_max_connections);
    ssize_t ignored = write(fd, line, static_cast<size_t>(len));
    (void)ignored;
    close(fd);
}

/* Serves one connection until it ends; the record belongs to this thread.
 * The thread was counted by the listening loop before it started. */
void connection_thread_main(listen_socket_t *sock) {
    try {
        sock->rbuf.assign(RBUF_SIZE, '\0');
    } catch (const std::bad_alloc &) {
        log_msg(LOG_ERR, "connection_thread_main: cannot malloc read buffer");
        close_connection(sock);
        connection_ended();
        return;
    }
    sock->next_cmd_pos = sock->next_read_pos = 0;
    sock->defer_output = true;

    while (state == RUNNING) {
        struct pollfd pfd[2] = {{sock->fd, POLLIN | POLLPRI, 0},
                                {connections.wake_pipe[0], POLLIN, 0}};
        int n = poll(pfd, connections.wake_pipe[0] >= 0 ? 2 : 1, 500);
        if (state != RUNNING) break;
        if (n == 0) continue;
        if (n < 0) {
            if (errno != EINTR) log_msg(LOG_ERR, "connection_thread_main: poll(2) failed.");
            continue;
        }
        short ev = pfd[0].revents;
        if (ev == 0) continue;
        /* Input that arrived before a hang-up is still read and handled;
         * the read that finds the end then closes the connection. */
        if (!(ev & (POLLIN | POLLPRI))) {
            if (!(ev & POLLHUP))
                log_msg(LOG_WARNING,
                        "connection_thread_main: poll(2) returned something unexpected: %#04hx",
                        ev);
            break;
        }
        size_t space = RBUF_SIZE - sock->next_read_pos;
        ssize_t got = read(sock->fd, sock->rbuf.data() + sock->next_read_pos, space);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            log_msg(LOG_ERR, "connection_thread_main: read() failed.");
            break;
        }
        if (got == 0) break;
        sock->next_read_pos += static_cast<size_t>(got);

        const int64_t now = sock->batch_start != 0 ? sock->batch_start : time(nullptr);
        bool end = false;
        size_t len;
        for (;;) {
            const size_t start = sock->next_cmd_pos;
            char *line = next_cmd(sock, &len);
            if (line == nullptr) break;
            /* A line longer than a request may be is never handled. */
            if (sock->next_cmd_pos - start > REQUEST_LINE_MAX ||
                handle_request(sock, now, line, len + 1) != 0) {
                end = true;
                break;
            }
        }
        /* The answers of this read go out together, also before a QUIT;
         * its updates are journaled with one write first. */
        if (commit_updates(sock) != 0) end = true;
        if (flush_output(sock) != 0) end = true;
        /* A request line's worth of bytes without a newline can never
         * become a request. */
        if (end || sock->next_read_pos >= REQUEST_LINE_MAX) break;
    }
    close_connection(sock);
    connection_ended();
}

} // namespace

int open_listen_socket(const listen_socket_t &rec) {
    if (rec.addr.compare(0, sizeof UNIX_PREFIX - 1, UNIX_PREFIX) == 0 ||
        (!rec.addr.empty() && rec.addr[0] == '/'))
        return open_listen_socket_unix(rec);
    return open_listen_socket_network(rec);
}

void close_listen_sockets() {
    for (listen_socket_t &ls : listen_fds) {
        if (ls.fd >= 0) close(ls.fd);
        ls.fd = -1;
        /* Only the socket file this daemon made: another daemon may have
         * replaced it meanwhile. */
        struct stat st;
        if (ls.family == PF_UNIX && lstat(ls.addr.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_dev == ls.file_dev && st.st_ino == ls.file_ino)
            unlink(ls.addr.c_str());
    }
    listen_fds.clear();
}

bool listen_wakeup_init() {
    if (connections.wake_pipe[0] >= 0) return true;
    return pipe2(connections.wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

void listen_wakeup() {
    if (connections.wake_pipe[1] < 0) return;
    char byte = 1;
    ssize_t ignored = write(connections.wake_pipe[1], &byte, 1);
    (void)ignored;
}

char *next_cmd(listen_socket_t *sock, size_t *len) {
    char *buf = sock->rbuf.data();
    char *start = buf + sock->next_cmd_pos;
    size_t avail = sock->next_read_pos - sock->next_cmd_pos;
    auto *nl = static_cast<char *>(memchr(start, '\n', avail));
    if (nl == nullptr) {
        memmove(buf, start, avail);
        sock->next_read_pos = avail;
        sock->next_cmd_pos = 0;
        *len = 0;
        return nullptr;
    }
    *nl = '\0';
    sock->next_cmd_pos = static_cast<size_t>(nl - buf) + 1;
    if (nl > start && nl[-1] == '\r') {
        --nl;
        *nl = '\0';
    }
    *len = static_cast<size_t>(nl - start);
    return start;
}

void listen_thread_main() {
    if (listen_fds.empty()) {
        log_msg(LOG_ERR, "listen_thread_main: no listen_fds !");
        return;
    }
    std::vector<struct pollfd> pfds;
    for (const listen_socket_t &ls : listen_fds)
        pfds.push_back({ls.fd, POLLIN | POLLPRI, 0});
    const size_t listeners = pfds.size();
    if (connections.wake_pipe[0] >= 0) pfds.push_back({connections.wake_pipe[0], POLLIN, 0});
    log_msg(LOG_INFO, "listening for connections");

    /* While descriptors run out, the listeners rest, for a time that
     * doubles up to a second, instead of failing accept in a busy loop. */
    int rest_ms = 0, backoff_ms = 0;
    while (state == RUNNING) {
        if (rest_ms > 0) {
            poll(pfds.data() + listeners, pfds.size() - listeners, rest_ms);
            rest_ms = 0;
            continue;
        }
        int n = poll(pfds.data(), pfds.size(), 1000);
        if (state != RUNNING) break;
        bool short_of_fds = false;
        if (n == 0) continue;
        if (n < 0) {
            if (errno != EINTR) log_msg(LOG_ERR, "listen_thread_main: poll(2) failed.");
            continue;
        }
        for (size_t i = 0; i < listeners; ++i) {
            short ev = pfds[i].revents;
            if (ev == 0) continue;
            if (!(ev & (POLLIN | POLLPRI))) {
                log_msg(LOG_ERR,
                        "listen_thread_main: poll(2) returned something unexpected for listen "
                        "FD #%i.",
                        pfds[i].fd);
                continue;
            }
            /* Non-blocking, so that answers to a client that does not read
             * them cannot hold its thread past the start of shutdown. */
            int fd = accept4(pfds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                const int err = errno;
                if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                    short_of_fds = true;
                    if (!connections.out_of_descriptors)
                        log_msg(LOG_ERR,
                                "listen_thread_main: accept(2) failed: %s; new connections wait "
                                "until descriptors are free",
                                kov_strerror(err));
                    connections.out_of_descriptors = true;
                } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR &&
                           err != ECONNABORTED) {
                    log_msg(LOG_ERR, "listen_thread_main: accept(2) failed.");
                }
                continue;
            }
            if (connections.out_of_descriptors) {
                log_msg(LOG_NOTICE, "listen_thread_main: descriptors free again, accepting");
                connections.out_of_descriptors = false;
            }
            /* Counted before the thread starts, so that shutdown cannot miss
             * a connection whose thread has not run yet. */
            bool over;
            {
                std::lock_guard<std::mutex> lock(connections.lock);
                over = config_max_connections > 0 && connections.num >= config_max_connections;
                if (!over) ++connections.num;
            }
            if (over) {
                refuse_connection(fd);
                continue;
            }
            if (connections.at_limit) {
                log_msg(LOG_NOTICE, "listen_thread_main: below the connection limit again");
                connections.at_limit = false;
            }
            listen_socket_t *conn = nullptr;
            try {
                conn = new listen_socket_t(listen_fds[i]);
                conn->fd = fd;
                std::thread(connection_thread_main, conn).detach();
            } catch (const std::bad_alloc &) {
                log_msg(LOG_ERR, "listen_thread_main: malloc failed.");
                close(fd);
                connection_ended();
            } catch (const std::system_error &) {
                log_msg(LOG_ERR, "listen_thread_main: pthread_create failed.");
                close_connection(conn);
                connection_ended();
            }
        }
        backoff_ms = short_of_fds ? std::min(1000, std::max(50, 2 * backoff_ms)) : 0;
        rest_ms = backoff_ms;
    }

    log_msg(LOG_INFO, "starting shutdown");
    close_listen_sockets();
    std::unique_lock<std::mutex> lock(connections.lock);
    connections.done.wait(lock, [] { return connections.num <= 0; });
}

} // namespace kovd
