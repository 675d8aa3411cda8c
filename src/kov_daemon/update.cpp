/*
 * update.cpp: the UPDATE request.  Its steps: the file's name resolved to
 * its canonical path (a cache of the spellings clients send saves the
 * lookups), the readings split, the file's cache entry found or made (its
 * layout read), the readings checked against the entry and taken, and,
 * with a journal, the UPDATE requests of one read of a connection
 * journaled with one write before they are taken.
 */
#include "update_request.h"

#include "cache.h"
#include "files.h"
#include "journal.h"
#include "settings.h"
#include "stats.h"

#include "kov.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace kovd {

namespace {

/* A name clients have sent for a file other than its canonical path: the
 * canonical path it was resolved to, and when (the request second, the
 * entry and its count of writes) it was last seen to lead there.  A
 * canonical path sent as such is remembered in its cache entry instead. */
struct spelling_t {
    std::string canonical;
    int64_t checked = 0;
    uint64_t item_id = 0;
    uint64_t writes_done = 0;
};
/* The spellings, in stripes by a hash of the name as sent, each with its
 * own lock. */
struct alignas(128) spelling_stripe_t {
    std::mutex lock;
    std::unordered_map<std::string, spelling_t> names;
};
std::array<spelling_stripe_t, CACHE_STRIPES> spellings;
/* More spellings than this in one stripe are forgotten all at once. */
constexpr size_t SPELLINGS_MAX = 100000 / CACHE_STRIPES;

spelling_stripe_t &spelling_stripe(const std::string &written) {
    return spellings[std::hash<std::string>{}(written) & (CACHE_STRIPES - 1)];
}

/* How far a name sent before can be trusted without looking at the file. */
enum class spelling_state_t { unknown, checked_now, known };

/* The file an UPDATE names, as far as it is known before its entry is
 * looked at. */
struct update_target_t {
    std::string written; /* the name as sent, below the base directory */
    std::string name;    /* its canonical path, the cache key */
    spelling_state_t known = spelling_state_t::unknown;
    uint64_t item_id = 0; /* the entry the spelling was checked against */
    struct stat st;       /* the file's status, unless checked_now */
};

/* What is known of t->written at request time `now`: checked in this
 * second, with no write of its file since (so neither the name nor the
 * header can have changed but in that second, as they can at any time
 * before the write); or known, and then confirmed here with a stat.
 * Takes the spelling's and the entry's stripe in turn, never both. */
void look_up_spelling(update_target_t *t, int64_t now) {
    spelling_t sp;
    bool self = false;
    {
        spelling_stripe_t &s = spelling_stripe(t->written);
        std::lock_guard<std::mutex> lock(s.lock);
        auto it = s.names.find(t->written);
        if (it != s.names.end())
            sp = it->second;
        else
            self = true;
    }
    const std::string &canonical = self ? t->written : sp.canonical;
    dev_t dev;
    ino_t ino;
    {
        cache_entry_lock entry(canonical);
        const cache_item_t *ci = entry.find();
        if (ci == nullptr || (self && ci->spelled_at == 0)) return;
        if (self) sp = spelling_t{std::string(), ci->spelled_at, ci->id, ci->spelled_writes};
        t->name = canonical;
        t->item_id = ci->id;
        if (sp.checked == now && sp.item_id == ci->id && sp.writes_done == ci->writes_done) {
            t->known = spelling_state_t::checked_now;
            return;
        }
        dev = ci->layout.dev;
        ino = ci->layout.ino;
    }
    if (stat(t->written.c_str(), &t->st) == 0 && t->st.st_dev == dev && t->st.st_ino == ino)
        t->known = spelling_state_t::known;
}

/* Records that t->written leads to the cached file `ci` at `now`.  Caller
 * holds the entry's stripe (the spelling's stripe is taken inside it). */
void remember_spelling(const update_target_t &t, cache_item_t *ci, int64_t now) {
    if (t.written == ci->file) {
        ci->spelled_at = now;
        ci->spelled_writes = ci->writes_done;
        return;
    }
    spelling_stripe_t &s = spelling_stripe(t.written);
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.names.size() >= SPELLINGS_MAX) s.names.clear();
    try {
        s.names[t.written] = spelling_t{ci->file, now, ci->id, ci->writes_done};
    } catch (const std::bad_alloc &) {
        s.names.clear();
    }
}

/* ---- handlers -------------------------------------------------------- */

/* Reads the file's layout for a new cache entry, or again when the file
 * changed, checking first that it is a regular file the daemon may read
 * and write.  "" or the refusal (ending in a newline). */
std::string fresh_layout(const std::string &name, file_layout_t *layout) {
    struct stat st;
    char buf[LINE_MAX_BYTES];
    if (stat(name.c_str(), &st) != 0) {
        const int err = errno;
        log_msg(LOG_NOTICE, "handle_request_update: stat (%s) failed.", name.c_str());
        if (err == ENOENT)
            snprintf(buf, sizeof buf, "No such file: %s\n", name.c_str());
        else
            snprintf(buf, sizeof buf, "stat failed with error %i.\n", err);
        return buf;
    }
    if (!S_ISREG(st.st_mode)) {
        snprintf(buf, sizeof buf, "Not a regular file: %s\n", name.c_str());
        return buf;
    }
    if (access(name.c_str(), R_OK | W_OK) != 0) {
        snprintf(buf, sizeof buf, "Cannot read/write %s: %s\n", name.c_str(), kov_strerror(errno));
        return buf;
    }
    kov_clear_error();
    if (read_layout(name, layout) != 0) {
        snprintf(buf, sizeof buf, "%s\n", kov_get_error());
        kov_clear_error();
        return buf;
    }
    return "";
}

} // namespace

/* The answer to a request that the journal could not take. */
std::string journal_refusal(int err) {
    return std::string("Cannot write the journal: ") + kov_strerror(err) + "\n";
}

namespace {

/* The steps of UPDATE: the file's name (update_target), the readings split
 * (split_readings), the file's entry (update_entry), the readings checked
 * (check_readings) and taken (take_readings). */

/* Finds the canonical name of the file: a name sent in this second needs
 * nothing more; one sent before needs a stat that shows it still leads to
 * the same file; any other is resolved.  No lock is held across the calls
 * to the file system.  False once the refusal is answered (*result is the
 * handler's result). */
bool update_target(listen_socket_t *sock, const char *field, int64_t now, update_target_t *t,
                   int *result) {
    t->written = get_abs_path(field);
    if (sock != nullptr && t->written.size() < FILE_NAME_MAX) {
        look_up_spelling(t, now);
        if (t->known != spelling_state_t::unknown && !access_allowed(t->written, t->name))
            t->known = spelling_state_t::unknown;
    }
    if (t->known != spelling_state_t::unknown) return true;
    return resolve_file(sock, field, resolve_t::must_exist, &t->name, result, &t->st);
}

/* Splits the rest of the request into its readings.  False once the
 * refusal is answered. */
bool split_readings(listen_socket_t *sock, const std::string &name, char *buffer,
                    size_t buffer_size, std::vector<std::string> *readings, int *result) {
    while (buffer_size > 0) {
        char *value;
        if (buffer_get_field(&buffer, &buffer_size, &value) != 0) {
            log_msg(LOG_INFO, "handle_request_update: Error reading field.");
            *result = send_response(sock, RESP_ERR,
                                    "%s: reading %zu cannot be read (a backslash ends the line)\n",
                                    name.c_str(), readings->size() + 1);
            return false;
        }
        readings->emplace_back(value);
    }
    return true;
}

/* The file's entry, made for a new file, with its layout read for a new
 * entry and again once the file changed (another writer, a tune, a new
 * file under the name); the stripe is let go while the header is read.
 * Null with the refusal in *refusal, or with "" at shutdown (the
 * connection is to end). */
cache_item_t *update_entry(listen_socket_t *sock, cache_entry_lock &entry, const update_target_t &t,
                           int64_t now, std::string *refusal) {
    cache_item_t *ci = entry.find();
    const bool stale = ci == nullptr ||
                       (t.known == spelling_state_t::checked_now ? ci->id != t.item_id
                                                                 : layout_stale(t.st, ci->layout));
    if (stale) {
        entry.unlock();
        file_layout_t layout;
        *refusal = fresh_layout(t.name, &layout);
        if (!refusal->empty()) return nullptr;
        entry.lock();
        ci = entry.find();
        if (ci == nullptr) ci = entry.insert(now);
        /* Readings older than the file could never be written. */
        ci->last_update_stamp = std::max(ci->last_update_stamp, layout.last_update);
        ci->layout = std::move(layout);
        if (state == SHUTDOWN) return nullptr;
    }
    if (sock != nullptr && (stale || t.known != spelling_state_t::checked_now))
        remember_spelling(t, ci, now);
    return ci;
}

/* Checks every reading before any is kept: a client that is told "-1"
 * knows that nothing of its request was kept.  Replay restores what was
 * acknowledged: it skips the readings the file already holds and any that
 * the file no longer takes, and keeps the rest.  The accepted readings
 * and the newest time among them; false once the refusal is answered. */
bool check_readings(listen_socket_t *sock, const cache_item_t *ci,
                    std::vector<std::string> &readings, std::vector<std::string> *accepted,
                    int64_t *last, size_t *held, std::string *refusal) {
    accepted->reserve(readings.size());
    *last = ci->last_update_stamp;
    *held = 0;
    for (std::string &r : readings) {
        int64_t stamp = 0;
        std::string why = check_reading(ci->file, r.c_str(), ci->layout, *last, &stamp);
        if (why.empty()) {
            *last = stamp;
            accepted->push_back(std::move(r));
            continue;
        }
        if (sock != nullptr) {
            *refusal = std::move(why);
            return false;
        }
        if (strtoll(r.c_str(), nullptr, 10) <= ci->layout.last_update)
            ++*held;
        else
            log_msg(LOG_NOTICE, "journal replay: reading '%s' skipped: %s", r.c_str(), why.c_str());
    }
    if (*held > 0)
        log_msg(LOG_INFO, "journal replay: %zu reading(s) of %s already in the file, skipped.",
                *held, ci->file.c_str());
    return true;
}

/* Adds readings that the journal holds (*gen: their generation) to the
 * entry, queueing it once it is due.  "" or the refusal. */
std::string insert_readings(cache_item_t *ci, std::vector<std::string> &accepted, int64_t last,
                            int64_t now, uint64_t gen) {
    if (ci->values.empty()) ci->journal_gen = gen;
    ci->last_update_stamp = last;
    try {
        ci->values.insert(ci->values.end(), std::make_move_iterator(accepted.begin()),
                          std::make_move_iterator(accepted.end()));
    } catch (const std::bad_alloc &) {
        log_msg(LOG_ERR, "handle_request_update: kov_add_strdup failed.");
        return "malloc failed.\n";
    }
    if (now - ci->last_flush_time >= config_write_interval && !ci->values.empty())
        enqueue_cache_item(ci, QUEUE_TAIL);
    return "";
}

/* Journals the accepted readings and adds them to the entry.  The readings
 * are journaled while the entry's stripe is held, so the journal keeps the
 * order in which the cache took the readings of one file, and they are
 * taken only once the journal has them.  "" or the refusal. */
std::string take_readings(listen_socket_t *sock, cache_item_t *ci,
                          std::vector<std::string> &accepted, int64_t last, int64_t now) {
    uint64_t gen = journal_generation();
    if (sock != nullptr && !accepted.empty()) {
        if (int err = journal_readings(ci->file, accepted, 0, &gen); err != 0)
            return journal_refusal(err);
    }
    return insert_readings(ci, accepted, last, now, gen);
}

/* With a journal, the UPDATE requests of one read of a connection go into
 * the journal with one write.  Each request is resolved, and its entry
 * made, when it arrives; its answer waits.  Before any other answer, and
 * once the read's requests are handled, commit_updates takes the order
 * lock and checks the readings of every waiting request against its entry
 * (a reading checked is reserved: the entry's newest time moves on, and the
 * entry stays), journals those accepted in one write, and only then takes
 * them into the cache, in request order; a failed write gives each request
 * back its entry's time and answers "Cannot write the journal".  Answers
 * follow in request order once the lock is let go. */
struct deferred_update_t {
    update_target_t t;
    std::vector<std::string> readings;
    int64_t now = 0;
    int batch_cmd = 0;
    /* Filled by commit_updates. */
    cache_item_t *ci = nullptr;
    std::vector<std::string> accepted;
    int64_t before = 0, last = 0; /* the entry's newest time before and after */
    std::string refusal;
    bool ended = false; /* shutdown began: no answer, the connection ends */
};

} // namespace

struct deferred_updates_t {
    std::vector<deferred_update_t> lines;
    bool committing = false;
};

namespace {

/* The most UPDATE requests that wait for one journal write. */
constexpr size_t DEFERRED_UPDATES_MAX = 64;

bool defers_updates(const listen_socket_t *sock) {
    return sock != nullptr && sock->defer_output && !journal_dir.empty();
}

} // namespace

bool has_deferred_updates(const listen_socket_t *sock) {
    return sock != nullptr && sock->deferred != nullptr && !sock->deferred->lines.empty() &&
           !sock->deferred->committing;
}

namespace {

/* The reservation of commit_updates for one request, under the order lock
 * and the entry's stripe: the readings checked and, when accepted, their
 * journal lines added to `block`. */
void reserve_readings(listen_socket_t *sock, deferred_update_t &d, std::string *block) {
    cache_entry_lock entry(d.t.name);
    d.ci = update_entry(sock, entry, d.t, d.now, &d.refusal);
    if (d.ci == nullptr) {
        d.ended = d.refusal.empty();
        return;
    }
    size_t held = 0;
    if (!check_readings(sock, d.ci, d.readings, &d.accepted, &d.last, &held, &d.refusal)) {
        d.ci = nullptr;
        return;
    }
    if (d.accepted.empty()) {
        d.ci = nullptr;
        d.refusal = "No values updated.\n";
        return;
    }
    d.before = d.ci->last_update_stamp;
    d.ci->last_update_stamp = d.last;
    ++d.ci->reserved;
    journal_reading_lines(d.ci->file, d.accepted, 0, block);
}

} // namespace

int commit_updates(listen_socket_t *sock) {
    if (!has_deferred_updates(sock)) return 0;
    deferred_updates_t &deferred = *sock->deferred;
    std::vector<deferred_update_t> &lines = deferred.lines;
    deferred.committing = true;
    {
        std::unique_lock<std::mutex> order = journal_order_lock();
        std::string block;
        for (deferred_update_t &d : lines)
            reserve_readings(sock, d, &block);
        uint64_t gen = 0;
        const int err = journal_write_block(block, &gen);
        if (err != 0) {
            /* Backwards, so that each entry gets back the time it had
             * before the first of its requests. */
            for (auto d = lines.rbegin(); d != lines.rend(); ++d) {
                if (d->ci == nullptr) continue;
                cache_entry_lock entry(d->t.name);
                --d->ci->reserved;
                if (d->ci->last_update_stamp == d->last)
                    d->ci->last_update_stamp = std::max(d->before, d->ci->layout.last_update);
                d->refusal = journal_refusal(err);
            }
        } else {
            for (deferred_update_t &d : lines) {
                if (d.ci == nullptr) continue;
                cache_entry_lock entry(d.t.name);
                --d.ci->reserved;
                d.refusal = insert_readings(d.ci, d.accepted, d.last, d.now, gen);
            }
        }
    }
    int result = 0;
    const int batch_cmd = sock->batch_cmd;
    for (deferred_update_t &d : lines) {
        sock->batch_cmd = d.batch_cmd;
        int r;
        if (d.ended)
            r = -1;
        else if (!d.refusal.empty())
            r = send_response(sock, RESP_ERR, "%s", d.refusal.c_str());
        else
            r = send_enqueued(sock, d.accepted.size());
        if (r != 0) result = r;
    }
    sock->batch_cmd = batch_cmd;
    lines.clear();
    deferred.committing = false;
    return result;
}

int handle_request_update(const command_t *cmd, listen_socket_t *sock, int64_t now, char *buffer,
                          size_t buffer_size) {
    char *file;
    if (buffer_get_field(&buffer, &buffer_size, &file) != 0) return syntax_error(sock, cmd);
    count(stats.updates_received);
    update_target_t t;
    int result = 0;
    if (!update_target(sock, file, now, &t, &result)) return result;
    std::vector<std::string> readings;
    if (!split_readings(sock, t.name, buffer, buffer_size, &readings, &result)) return result;

    if (defers_updates(sock)) {
        /* The entry is made (its header read) now, outside the order lock;
         * the readings are checked when the requests are committed. */
        std::string refusal;
        {
            cache_entry_lock entry(t.name);
            if (update_entry(sock, entry, t, now, &refusal) == nullptr && refusal.empty())
                return -1;
        }
        if (!refusal.empty()) return send_response(sock, RESP_ERR, "%s", refusal.c_str());
        if (sock->deferred == nullptr) sock->deferred = std::make_shared<deferred_updates_t>();
        deferred_update_t d;
        d.t = std::move(t);
        d.readings = std::move(readings);
        d.now = now;
        d.batch_cmd = sock->batch_cmd;
        sock->deferred->lines.push_back(std::move(d));
        /* A long read is journaled in parts, which keeps what waits small. */
        if (sock->deferred->lines.size() >= DEFERRED_UPDATES_MAX) return commit_updates(sock);
        return 0;
    }

    size_t taken = 0, held = 0;
    std::string refusal;
    {
        cache_entry_lock entry(t.name);
        cache_item_t *ci = update_entry(sock, entry, t, now, &refusal);
        if (ci == nullptr && refusal.empty()) return -1;
        std::vector<std::string> accepted;
        int64_t last;
        if (ci != nullptr &&
            check_readings(sock, ci, readings, &accepted, &last, &held, &refusal)) {
            taken = accepted.size();
            refusal = take_readings(sock, ci, accepted, last, now);
        }
    }
    /* Answered once the stripe is let go. */
    if (!refusal.empty()) return send_response(sock, RESP_ERR, "%s", refusal.c_str());
    if (taken > 0) return send_enqueued(sock, taken);
    if (sock == nullptr && held > 0) return 0;
    return send_response(sock, RESP_ERR, "No values updated.\n");
}

} // namespace kovd
