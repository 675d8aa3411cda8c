/*
 * startup.h: the kovcached program around the cache, protocol, journal and
 * sockets: option parsing, the pid file, detaching, signal handling, the
 * start of the worker threads and the orderly shutdown.
 */
#ifndef KOV_DAEMON_STARTUP_H
#define KOV_DAEMON_STARTUP_H

#include <vector>

#include "listen_socket.h"

namespace kovd {

/* Listening sockets named by -l, in the order of the options. */
extern std::vector<listen_socket_t> config_listen_address_list;

/* Reads the options.  0 to start; -1 after -h (exit 0 without starting);
 * any other value is the exit status.  Messages go to standard error, the
 * usage text to standard output. */
int read_options(int argc, char **argv);

/* The whole program: returns its exit status. */
int kovcached_main(int argc, char **argv);

} // namespace kovd

#endif
