/*
 * kov_flushcached.cpp: the flushcached operation (kov_flushcached): asks the
 * caching daemon to write the readings it holds for each named file.  Every
 * file is tried, in order; the first failure is the one reported.
 */
#include "kov.h"
#include "kov_client.h"
#include "kov_internal.h"
#include "kov_ops.h"

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// Settles on one daemon address, connects once, then flushes the files one after another over that
// connection. Each flush reuses the shared error context, so failure texts travel as strings and
// the first is put back into the context after the loop.
const char *const kUsage =
    "Usage: kovtool flushcached [--daemon <address>] filename.kov [filename.kov ...]";

/* Flushes one file; "" on success, else the message of its failure. */
std::string flush_one(const char *file) {
    // Without this, kov_test_error below could take an earlier file's message for this one's.
    kov_clear_error();
    int status = kovc_flush(file);
    if (status == 0) return {};
    std::string message;
    // A message already in the context wins; otherwise a positive status is worded as an error
    // number, and a negative one is shown as it is, such as "failed with status -1."
    if (kov_test_error())
        message = kov_get_error();
    else if (status > 0)
        message = std::string("kovc_flush (") + file + ") failed: " + kov_strerror(status);
    else
        message = std::string("kovc_flush (") + file + ") failed with status " +
                  std::to_string(status) + ".";
    kov_clear_error();
    return message;
}

} // namespace

int kov_flushcached(int argc, char **argv) {
    kov_clear_error();
    try {
        kov::DaemonOption daemon;
        std::vector<const char *> files;
        if (kov::scan_with_daemon(argc, argv, &daemon, &files) != 0) return -1;
        if (files.empty()) {
            kov_set_error("%s", kUsage);
            return -1;
        }
        std::string address = daemon.address;
        // The environment is consulted only when the option is absent, so an explicitly empty
        // address ends in the error below.
        if (!daemon.given) {
            const char *env = std::getenv(ENV_KOVCACHED_ADDRESS);
            if (env != nullptr) address = env;
        }
        if (address.empty()) {
            kov_set_error("no caching daemon configured: use --daemon or set KOVCACHED_ADDRESS");
            return -1;
        }
        if (kovc_connect(address.c_str()) != 0) {
            // A message left by the connect attempt is kept, and the general one only fills a gap.
            if (!kov_test_error())
                kov_set_error("Unable to connect to kovcached at '%s'", address.c_str());
            return -1;
        }
        std::string first_failure;
        for (const char *file : files) {
            std::string message = flush_one(file);
            if (!message.empty() && first_failure.empty()) first_failure = message;
        }
        if (!first_failure.empty()) {
            // Passing the text through "%s" keeps a percent sign in a file name from being read as
            // a format.
            kov_set_error("%s", first_failure.c_str());
            return -1;
        }
        kov_clear_error();
        return 0;
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in flushcached");
        return -1;
    }
}
