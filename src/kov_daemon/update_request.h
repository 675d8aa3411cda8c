/*
 * update_request.h: what the protocol's answers (protocol.cpp) and the
 * UPDATE request (update.cpp) share inside the daemon: the answer helpers,
 * the resolution of a file name field, and the UPDATE handler for the
 * command table.
 */
#ifndef KOVD_UPDATE_REQUEST_H
#define KOVD_UPDATE_REQUEST_H

#include "protocol.h"

#include <cstddef>
#include <string>
#include <sys/stat.h>

namespace kovd {

/* Every status and result line is formatted into a buffer of this size. */
constexpr size_t LINE_MAX_BYTES = 4096;

/* Sends a response with a printf-formatted message: dropped for a success
 * inside a batch, numbered and kept for an error there; -1 when the socket
 * cannot be written. */
__attribute__((format(printf, 3, 4))) int send_response(listen_socket_t *sock, int status,
                                                        const char *fmt, ...);
/* The answer to readings taken: "0 errors, enqueued N value(s)." */
int send_enqueued(listen_socket_t *sock, size_t count);
/* The usage line of the command as an error answer. */
int syntax_error(listen_socket_t *sock, const command_t *cmd);

/* With -B and -b: whether a client may name the file, as written and by its
 * canonical path. */
bool access_allowed(const std::string &written, const std::string &canonical);

/* How a name field is resolved: to an existing file (UPDATE), or, where the
 * file may be gone (FLUSH, PENDING, FORGET), by its text alone when it can
 * no longer be resolved, so that it still finds the cached entry. */
enum class resolve_t { must_exist, may_be_gone };
/* Resolves a file name field to the file's canonical path, the key of its
 * cache entry, and checks it against the base directory.  True with the
 * name; false once the refusal is answered (*result is the handler's
 * result). */
bool resolve_file(listen_socket_t *sock, const char *field, resolve_t how, std::string *name,
                  int *result, struct stat *st = nullptr);

/* The answer to a request that the journal could not take. */
std::string journal_refusal(int err);
/* Whether UPDATE requests of the connection wait for their journal write. */
bool has_deferred_updates(const listen_socket_t *sock);

int handle_request_update(const command_t *cmd, listen_socket_t *sock, int64_t now, char *buffer,
                          size_t buffer_size);

} // namespace kovd

#endif
