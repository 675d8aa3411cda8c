/*
 * cluster.h: kovcached's cluster mode, as the rest of the daemon sees it.
 *
 * With -C the daemon joins a NATS JetStream cluster.  A gateway turns the
 * protocol's UPDATE lines into messages of the partition streams and answers
 * only once they are stored on a quorum; a storage node applies every
 * message of its partitions, in stream order, to its own copy of the files
 * below -b.  These few functions are all that option parsing, start-up and
 * the command dispatch call.
 */
#ifndef KOV_DAEMON_CLUSTER_H
#define KOV_DAEMON_CLUSTER_H

#include <cstddef>
#include <cstdint>

#include "listen_socket.h"

namespace kovd::cluster {

/* Whether -C was given. */
bool enabled();
/* Puts the cluster options back to their defaults (before option parsing). */
void reset_options();
/* Takes one of the options -C, -r, -N and -I.  0, or an exit status after
 * a message on standard error. */
int set_option(int opt, const char *arg);
/* Checks the options together once all are read (-b and -B required, no
 * -j).  0, or an exit status after a message on standard error. */
int check_options();
/* Connects, checks the shared set-up and starts the node's threads.  0, or
 * -1 after a logged message. */
int start();
/* Stops the threads (storage nodes write their checkpoints) and closes the
 * connection.  Safe to call when start() failed or never ran. */
void stop();

/* Runs a protocol command the cluster mode answers in its own way.  True
 * with *result set when it was handled; false for the commands that behave
 * as without a cluster (HELP, BATCH, QUIT, STATS, ...). */
bool handle_command(const char *name, listen_socket_t *sock, int64_t now, char *buffer,
                    size_t buffer_size, int *result);

/* The usage lines of the cluster options. */
extern const char USAGE[];

} // namespace kovd::cluster

#endif
