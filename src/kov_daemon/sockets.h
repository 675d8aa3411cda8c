/*
 * sockets.h: the listening sockets of kovcached, the listening loop of the
 * main thread, and the threads that serve one connection each by cutting
 * its input into request lines.
 */
#ifndef KOV_DAEMON_SOCKETS_H
#define KOV_DAEMON_SOCKETS_H

#include <cstddef>
#include <vector>

#include "listen_socket.h"

namespace kovd {

/* The open listening sockets, built at start-up before any thread runs. */
extern std::vector<listen_socket_t> listen_fds;

/* open_listen_socket's result for a local socket on which another daemon
 * answers: start-up must end. */
constexpr int SOCKET_IN_USE = -2;

/* Opens the socket that the record's address names and appends it to
 * listen_fds.  Errors are printed on standard error.  0, -1, or
 * SOCKET_IN_USE (a network address none of whose resolved addresses could
 * be bound still yields 0). */
int open_listen_socket(const listen_socket_t &rec);
/* Closes every listening socket and removes the local socket files. */
void close_listen_sockets();

/* Prepares the wake-up pipe that ends the polls of the listening loop and
 * of the connections at shutdown; false when no pipe can be made. */
bool listen_wakeup_init();
/* Makes every poll return at once; safe to call from any thread. */
void listen_wakeup();

/* Accepts connections until shutdown begins; returns once every connection
 * has ended. */
void listen_thread_main();

/* The next complete request line held in the read buffer (NUL-terminated,
 * newline and a carriage return before it removed) and its length, or null
 * when no complete line is left (the partial rest moves to the front). */
char *next_cmd(listen_socket_t *sock, size_t *len);

} // namespace kovd

#endif
