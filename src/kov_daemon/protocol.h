/*
 * protocol.h: the daemon's line protocol: splitting a request into fields,
 * the command table, the permission and context checks, the response
 * format (batch mode included) and the command handlers.
 *
 * handle_request works on a connection record and needs no socket of its
 * own: responses go to the record's descriptor, whatever it is.  Journal
 * replay calls it without a connection.
 */
#ifndef KOV_DAEMON_PROTOCOL_H
#define KOV_DAEMON_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "listen_socket.h"

namespace kovd {

constexpr int RESP_ERR = -1;
constexpr int RESP_OK = 0;

constexpr uint8_t CMD_CONTEXT_CLIENT = 1;
constexpr uint8_t CMD_CONTEXT_BATCH = 2;
constexpr uint8_t CMD_CONTEXT_JOURNAL = 4;
constexpr uint8_t CMD_CONTEXT_ANY = 0x7f;

struct command_t;
/* A handler gets its table entry, the connection (null in replay), the
 * request time and the rest of the line after the command field with its
 * size (NUL included).  0: go on; non-zero: close the connection. */
using command_handler_t = int (*)(const command_t *cmd, listen_socket_t *sock, int64_t now,
                                  char *buffer, size_t buffer_size);

struct command_t {
    const char *cmd;
    command_handler_t handler;
    uint8_t context;
    const char *syntax;
    const char *help;
    /* The request may wait with the other UPDATE requests of a read for one
     * journal write; any other request first commits those that wait. */
    bool joins_journal_write = false;
};

extern const command_t list_of_commands[];
extern const size_t list_of_commands_len;

/* Handles one request line (NUL-terminated, without newline; size counts
 * the NUL).  0 to go on, non-zero to close the connection (in replay: the
 * entry failed). */
int handle_request(listen_socket_t *sock, int64_t now, char *buffer, size_t buffer_size);

/* Journals and takes into the cache the readings of the UPDATE requests
 * that wait on the connection (with a journal, those of one read go into
 * it with one write), and answers them.  0, or -1 when the connection is
 * to end. */
int commit_updates(listen_socket_t *sock);

/* Cuts the next field out of the buffer in place, undoing backslash quoting.
 * 0 and the field, with buffer and size advanced past it; -1 when no field
 * can be read. */
int buffer_get_field(char **buffer, size_t *buffer_size, char **field);

/* The text with every space and backslash quoted by a backslash: the form
 * in which buffer_get_field reads it back as one field. */
std::string quote_field(const std::string &text);

/* Writes the responses collected in the connection's obuf; 0, or -1 when
 * the socket cannot be written (the connection is to end). */
int flush_output(listen_socket_t *sock);

/* Sends one response line (text ending in a newline) with the status, as
 * the handlers do; the cluster mode answers through it. */
int send_status(listen_socket_t *sock, int status, const std::string &text);

const command_t *find_command(const char *name);
int find_command_index(const char *name);
/* 1 when the connection may use the command (always without a connection). */
int socket_permission_check(const listen_socket_t *sock, const char *name);
/* Grants the command to the socket record; -1 when there is no such command. */
int socket_permission_add(listen_socket_t *sock, const char *name);
/* Grants every command of the table. */
void socket_permission_set_all(listen_socket_t *sock);

/* The size of a file name buffer: a resolved name must be shorter; longer
 * ones are refused, never cut. */
constexpr size_t FILE_NAME_MAX = 1024;

/* The name as the daemon uses it: below the base directory when relative.
 * The result may be too long to be used (see FILE_NAME_MAX). */
std::string get_abs_path(const char *name);

} // namespace kovd

#endif
