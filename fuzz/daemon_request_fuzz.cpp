/*
 * daemon_request_fuzz.cpp: feeds arbitrary request lines to the daemon's
 * protocol handler, as a connection and as journal replay.
 *
 * Input: the first byte picks the mode (odd: journal replay, without a
 * connection; even: a connection with every command allowed), the rest is
 * split into lines, each handled in order as one request until a handler
 * asks to close the connection.  The daemon runs with a base directory in
 * base-only mode, holding one real database file, a plain file and a
 * directory, so that UPDATE, FORGET, PENDING and the access checks reach
 * real files.  Responses go to /dev/null.  FLUSH of a file with pending
 * readings waits for a queue thread, which this target does not run, so
 * FLUSH requests are passed over.  The cache is emptied after every input.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cache.h"
#include "protocol.h"
#include "settings.h"

#include "kov.h"

using namespace kovd;

namespace {

/* The scratch directory, removed when the fuzzer exits. */
std::string scratch_dir;
void remove_scratch() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir, ec);
}

int devnull = -1;

void set_up() {
    char dir[] = "/tmp/kov_daemon_fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    scratch_dir = dir;
    atexit(remove_scratch);
    reset_settings();
    config_base_dir = dir;
    config_write_base_only = true;
    const std::string db = std::string(dir) + "/a.kov";
    const char *defs[] = {"DS:x:GAUGE:600:U:U", "DS:y:COUNTER:600:U:U", "RRA:AVERAGE:0.5:1:10"};
    if (kov_create_r(db.c_str(), 60, 1000000000, 3, defs) != 0) {
        fprintf(stderr, "cannot create the test file: %s\n", kov_get_error());
        abort();
    }
    int fd = open((std::string(dir) + "/plain").c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) abort();
    close(fd);
    mkdir((std::string(dir) + "/sub").c_str(), 0755);
    devnull = open("/dev/null", O_WRONLY);
    if (devnull < 0) abort();
}

/* True when the line's command field is FLUSH. */
bool is_flush(const std::string &line) {
    std::string copy = line;
    char *buf = copy.data(), *field;
    size_t size = copy.size() + 1;
    return buffer_get_field(&buf, &size, &field) == 0 && strcasecmp(field, "FLUSH") == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        set_up();
        ready = true;
    }
    if (size == 0) return 0;
    const bool replay = (data[0] & 1) != 0;

    std::vector<std::string> lines(1);
    for (size_t i = 1; i < size; i++) {
        if (data[i] == '\n')
            lines.emplace_back();
        else
            lines.back() += static_cast<char>(data[i]);
    }

    listen_socket_t sock;
    sock.fd = devnull;
    socket_permission_set_all(&sock);
    int64_t now = 1000;
    for (const std::string &line : lines) {
        if (is_flush(line)) continue;
        std::string buf = line; /* handle_request splits it in place */
        if (handle_request(replay ? nullptr : &sock, now++, buf.data(), buf.size() + 1) != 0) break;
    }
    flush_output(&sock);

    cache_destroy();
    return 0;
}
