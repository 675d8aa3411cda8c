/*
 * listen_socket.h: the record of a listening socket, copied into every
 * connection accepted on it, so that a connection carries the socket's
 * command permissions.  The read buffer, batch state and response lines are
 * used only by the thread that serves the connection.
 */
#ifndef KOV_DAEMON_LISTEN_SOCKET_H
#define KOV_DAEMON_LISTEN_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kovd {

struct deferred_updates_t;

/* The longest request line, newline included; a longer one ends its
 * connection unanswered. */
constexpr size_t REQUEST_LINE_MAX = 8192;
/* Size of a connection's read buffer: room for many request lines, so that
 * one read takes in all that a busy client has sent. */
constexpr size_t RBUF_SIZE = 8 * REQUEST_LINE_MAX;

struct listen_socket_t {
    int fd = -1;
    /* Address as given with -l; for a local socket, once it is open, the
     * socket's path without the "unix:" prefix. */
    std::string addr;
    int family = 0;
    int64_t batch_start = 0; /* start of the current batch, 0 outside one */
    int batch_cmd = 0;       /* lines received in the current batch */
    std::vector<char> rbuf;  /* read buffer of a connection, empty in listeners */
    size_t next_cmd_pos = 0;
    size_t next_read_pos = 0;
    std::string wbuf; /* response lines waiting to be sent */
    /* With defer_output, whole responses collect in obuf and are written
     * together once the requests of one read are handled (or before a
     * request that waits, or when much has collected). */
    bool defer_output = false;
    std::string obuf;
    /* With defer_output and a journal, the UPDATE requests of one read
     * whose readings go into the journal together (see protocol.cpp). */
    std::shared_ptr<deferred_updates_t> deferred;
    uint32_t permissions = 0; /* bit i: command i of the table may be used */
    /* The local socket file this daemon made, removed at shutdown only if
     * it is still that file. */
    dev_t file_dev = 0;
    ino_t file_ino = 0;
    gid_t socket_group = static_cast<gid_t>(-1);
    mode_t socket_permissions = static_cast<mode_t>(-1);
};

} // namespace kovd

#endif
