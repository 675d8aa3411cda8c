/*
 * gateway_admin.cpp: the gateway's requests that change or wait on a file
 * as a whole.  CREATE is checked by a trial create in a private directory,
 * claimed in the file table and sent through the log; FLUSH waits until
 * every live replica has applied the file's last message; TUNE and RESIZE
 * go through the log with the file's definition digest.
 */
#include "gateway.h"

#include "node.h"

#include "kov_cluster/request.h"

#include "path_parts.h"
#include "protocol.h"
#include "settings.h"

#include <kov.h>
#include <kov_engine.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sys/time.h>
#include <unistd.h>

namespace kovd::cluster {

namespace {

/* The storage nodes whose liveness key is present. */
std::set<std::string> live_storage_nodes() {
    std::set<std::string> nodes;
    kvKeysList list;
    if (kvStore_Keys(&list, kv_live, nullptr) != NATS_OK) return nodes;
    for (int i = 0; i < list.Count; ++i) {
        kvEntry *e = nullptr;
        if (kvStore_Get(&e, kv_live, list.Keys[i]) != NATS_OK) continue;
        nats_ptr<kvEntry> entry(e);
        const std::string role = kvEntry_ValueString(e);
        const std::string key = list.Keys[i];
        if ((role == "storage" || role == "both") && key.compare(0, 5, "node.") == 0)
            nodes.insert(key.substr(5));
    }
    kvKeysList_Destroy(&list);
    return nodes;
}

/* Sends `question` to every replica of p (kov.ctl.<p>) and collects their
 * one-line answers for up to wait_ms; once `enough` holds for those in,
 * others get a short while more. */
std::vector<std::string>
ask_replicas(int p, const std::string &question, int64_t wait_ms,
             const std::function<bool(const std::vector<std::string> &)> &enough) {
    std::vector<std::string> answers;
    natsInbox *inbox = nullptr;
    if (natsInbox_Create(&inbox) != NATS_OK) return answers;
    nats_ptr<natsInbox> inbox_owner(inbox);
    natsSubscription *raw = nullptr;
    if (natsConnection_SubscribeSync(&raw, conn, inbox) != NATS_OK) return answers;
    nats_ptr<natsSubscription> sub(raw);
    if (natsConnection_PublishRequestString(conn, ctl_subject(p).c_str(), inbox,
                                            question.c_str()) != NATS_OK)
        return answers;
    int64_t deadline = mono_ms() + wait_ms;
    bool all_in = false;
    for (;;) {
        if (!all_in && enough(answers)) {
            all_in = true;
            deadline = std::min(deadline, mono_ms() + 20);
        }
        const int64_t left = deadline - mono_ms();
        if (left <= 0) break;
        natsMsg *m = nullptr;
        if (natsSubscription_NextMsg(&m, raw, left) != NATS_OK) break;
        nats_ptr<natsMsg> reply(m);
        answers.emplace_back(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    }
    return answers;
}

/* Asks every replica of p for its applied sequence: the answers by node,
 * with a failed partition as no sequence.  Once the `expected` nodes have
 * answered, others get a short while more. */
std::map<std::string, std::optional<uint64_t>>
applied_sequences(int p, const std::set<std::string> &expected, int64_t wait_ms) {
    std::map<std::string, std::optional<uint64_t>> applied;
    auto parse = [&applied](const std::string &text) {
        char node[80];
        unsigned long long seq;
        char ok[16];
        if (sscanf(text.c_str(), "%79s %llu %15s", node, &seq, ok) == 3) {
            if (strcmp(ok, "ready") == 0)
                applied[node] = seq;
            else
                applied[node] = std::nullopt;
        }
    };
    for (const std::string &text :
         ask_replicas(p, "applied", wait_ms, [&](const std::vector<std::string> &in) {
             applied.clear();
             for (const std::string &t : in)
                 parse(t);
             return std::all_of(expected.begin(), expected.end(),
                                [&](const std::string &n) { return applied.count(n) != 0; });
         }))
        parse(text);
    return applied;
}

/* Waits until at least `want` live replicas of p (all of them when want is
 * 0) have applied seq.  Empty, or the names of the replicas behind. */
std::string wait_applied(int p, uint64_t seq, size_t want) {
    const int64_t deadline = mono_ms() + settings.flush_wait_ms;
    std::string behind;
    for (;;) {
        /* The replicas are the live storage nodes listed for p and whoever
         * answers: a node whose liveness key lapsed while the servers were
         * busy still counts. */
        bool placed = false;
        std::set<std::string> nodes = live_replicas(p, &placed);
        if (!placed) nodes = live_storage_nodes();
        const auto applied = applied_sequences(p, nodes, 500);
        for (const auto &entry : applied)
            nodes.insert(entry.first);
        behind.clear();
        size_t done = 0;
        for (const std::string &n : nodes) {
            auto it = applied.find(n);
            if (it == applied.end() || !it->second || *it->second < seq)
                behind += " " + n;
            else
                ++done;
        }
        if (nodes.empty()) behind = " (no live storage node)";
        if (want > 0 && done >= want) return "";
        if (want == 0 && behind.empty()) return "";
        if (mono_ms() >= deadline || stopping) return behind.empty() ? " (too few)" : behind;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

uint64_t random_seed() {
    uint64_t seed = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, &seed, sizeof seed) != static_cast<ssize_t>(sizeof seed))
        seed = (static_cast<uint64_t>(time(nullptr)) << 20) ^ msg_counter.fetch_add(1);
    if (fd >= 0) close(fd);
    return seed;
}

/* A private directory below /tmp, removed (with the files left in it
 * named by the user) with the object; path is empty when none could be
 * made. */
struct scratch_dir_t {
    std::string path;
    scratch_dir_t() {
        char dir[] = "/tmp/kov-gw-XXXXXX";
        if (mkdtemp(dir) != nullptr) path = dir;
    }
    ~scratch_dir_t() {
        if (!path.empty()) rmdir(path.c_str());
    }
    scratch_dir_t(const scratch_dir_t &) = delete;
    scratch_dir_t &operator=(const scratch_dir_t &) = delete;
};

/* Checks the definitions by creating the file in a private directory with
 * the same engine the replicas run.  "" or the engine's message. */
std::string trial_create(unsigned long step, time_t start, uint64_t seed,
                         std::vector<const char *> defs) {
    scratch_dir_t dir;
    if (dir.path.empty())
        return std::string("cannot check the definitions: ") + kov_strerror(errno);
    const std::string file = dir.path + "/trial.kov";
    std::string problem;
    if (kov_create_seeded(file.c_str(), step, start, 0, seed, static_cast<int>(defs.size()),
                          defs.data()) != 0)
        problem = kov_get_error();
    kov_clear_error();
    unlink(file.c_str());
    return problem;
}

} // namespace

/* CREATE <file> [--start|-b time] [--step|-s step] [--no-overwrite|-O] DS:... RRA:...
 * The start is made absolute here ("N", seconds, or a negative offset); the
 * name is claimed in the file table (a no-overwrite create must be the
 * first), the create goes through the log with a random seed for its row
 * pointers, and the answer waits until a replica has applied it. */
int handle_create(listen_socket_t *sock, char *buffer, size_t buffer_size) {
    if (!settings.gateway) return send_status(sock, RESP_ERR, NOT_A_GATEWAY);
    std::string rel, problem;
    int rc;
    if (!request_file(sock, &buffer, &buffer_size,
                      "Usage: CREATE <filename> [--start|-b start time] "
                      "[--step|-s step] [--no-overwrite|-O] DS:... RRA:...\n",
                      &rel, &rc))
        return rc;
    timeval now;
    gettimeofday(&now, nullptr);
    long start = now.tv_sec - 10;
    unsigned long step = 300;
    bool no_overwrite = false;
    std::vector<std::string> defs;
    while (buffer_size > 0) {
        char *field;
        if (buffer_get_field(&buffer, &buffer_size, &field) != 0) break;
        const std::string f = field;
        if (f == "--start" || f == "-b" || f == "--step" || f == "-s") {
            char *arg;
            if (buffer_get_field(&buffer, &buffer_size, &arg) != 0)
                return send_status(sock, RESP_ERR, "option " + f + " needs a value\n");
            std::string canonical;
            long stamp;
            if (f == "--step" || f == "-s") {
                char *end;
                step = isdigit(static_cast<unsigned char>(arg[0])) ? strtoul(arg, &end, 10) : 0;
                if (step == 0 || *end != '\0')
                    return send_status(sock, RESP_ERR, std::string("invalid step '") + arg + "'\n");
            } else if (!canonical_reading(std::string(arg) + ":0", now, &canonical, &stamp,
                                          &problem)) {
                return send_status(sock, RESP_ERR,
                                   std::string("start time: '") + arg +
                                       "': only seconds, N or a negative offset in cluster mode\n");
            } else {
                start = stamp;
            }
        } else if (f == "--no-overwrite" || f == "-O") {
            no_overwrite = true;
        } else {
            defs.push_back(f);
        }
    }
    std::vector<const char *> argv;
    long ds_count = 0;
    for (const std::string &d : defs) {
        argv.push_back(d.c_str());
        if (d.compare(0, 3, "DS:") == 0) ++ds_count;
    }
    const uint64_t seed = random_seed();
    problem = trial_create(step, start, seed, argv);
    if (!problem.empty()) return send_status(sock, RESP_ERR, problem + "\n");

    const std::string token = file_token(rel);
    const int p = partition_of(token);
    file_state_t &fs = file_state(token);
    std::lock_guard<std::mutex> file_lock(fs.m);
    settle(fs);
    uint64_t rev = 0;
    natsStatus s = kvStore_CreateString(&rev, kv_files, token.c_str(), "creating");
    if (s != NATS_OK) {
        if (no_overwrite) return send_status(sock, RESP_ERR, "'" + rel + "' already exists\n");
        kvEntry *e = nullptr;
        s = kvStore_Get(&e, kv_files, token.c_str());
        nats_ptr<kvEntry> entry(e);
        if (s == NATS_OK)
            s = kvStore_UpdateString(&rev, kv_files, token.c_str(), "creating",
                                     kvEntry_Revision(e));
        if (s != NATS_OK)
            return send_status(sock, RESP_ERR,
                               "cluster: '" + rel + "' is being created by another request\n");
    }
    char head[96];
    snprintf(head, sizeof head, " %ld %lu %llu", start, step,
             static_cast<unsigned long long>(seed));
    std::string body = "create " + quote_field(rel) + head;
    for (const std::string &d : defs)
        body += " " + quote_field(d);
    uint64_t seq = 0;
    std::string reason;
    if (!publish_wait("create", file_subject(p, token), p, body, &seq, &reason)) {
        kvStore_Delete(kv_files, token.c_str());
        fs.known = false;
        return send_status(sock, RESP_ERR, reason);
    }
    const std::string behind = wait_applied(p, seq, 1);
    if (!behind.empty())
        return send_status(sock, RESP_ERR,
                           "cluster: create of " + rel +
                               " stored but not yet applied by any replica\n");
    const std::string entry =
        "ready " + std::to_string(p) + " " + std::to_string(seq) + " " + std::to_string(ds_count);
    s = kvStore_UpdateString(&rev, kv_files, token.c_str(), entry.c_str(), rev);
    if (s != NATS_OK) {
        fs.known = false;
        return send_status(sock, RESP_ERR,
                           "cluster: create of " + rel +
                               " applied but not recorded: " + nats_error(s) + "\n");
    }
    fs.known = true;
    fs.last_stamp = start;
    fs.ds_count = ds_count;
    fs.rev = rev;
    return send_status(sock, RESP_OK, "created " + rel + "\n");
}

int handle_flush(listen_socket_t *sock, char *buffer, size_t buffer_size) {
    if (!settings.gateway) return send_status(sock, RESP_ERR, NOT_A_GATEWAY);
    std::string rel;
    int rc;
    if (!request_file(sock, &buffer, &buffer_size, "Usage: FLUSH <filename>\n", &rel, &rc))
        return rc;
    if (flush_output(sock) != 0) return -1;
    const std::string token = file_token(rel);
    const int p = partition_of(token);
    natsStatus s;
    nats_ptr<natsMsg> last = last_message(p, token, &s);
    if (s == NATS_NOT_FOUND) return send_status(sock, RESP_OK, "Nothing to flush: " + rel + ".\n");
    if (s != NATS_OK)
        return send_status(sock, RESP_ERR, "cluster: cannot flush: " + nats_error(s) + "\n");
    const uint64_t seq = natsMsg_GetSequence(last.get());
    const std::string behind = wait_applied(p, seq, 0);
    if (behind.empty())
        return send_status(sock, RESP_OK,
                           "Successfully flushed " + rel + " (seq " + std::to_string(seq) + ").\n");
    return send_status(sock, RESP_ERR,
                       "cluster: flush of " + rel + " timed out, behind:" + behind + "\n");
}

namespace {

/* ---- TUNE and RESIZE --------------------------------------------------
 *
 * Both go through the log so that every replica changes its copy at the
 * same place.  Each message carries the definition digest of the file as a
 * replica held it just before, and a replica applies it only while its
 * copy still has that digest: applied again after a restart, it finds the
 * file already changed and leaves it alone. */

/* The options kovtool tune takes, each with one value.  The coefficient
 * reset is left out: done twice, after later readings, it would change
 * them again. */
bool tune_option(const std::string &word) {
    static const char *const names[] = {"-h",
                                        "--heartbeat",
                                        "-d",
                                        "--data-source-type",
                                        "-r",
                                        "--data-source-rename",
                                        "-i",
                                        "--minimum",
                                        "-a",
                                        "--maximum",
                                        "--deltapos",
                                        "--deltaneg",
                                        "--failure-threshold",
                                        "--window-length",
                                        "--alpha",
                                        "--beta",
                                        "--gamma",
                                        "--gamma-deviation"};
    return std::find_if(std::begin(names), std::end(names),
                        [&](const char *n) { return word == n; }) != std::end(names);
}

/* The file's last message sequence in its stream (0 when it has none), and
 * the definition digest a replica that applied that far holds.  "" or the
 * answer for the client. */
std::string current_digest(const std::string &rel, const std::string &token, int p,
                           uint64_t *last_seq, std::string *digest) {
    natsStatus s;
    nats_ptr<natsMsg> last = last_message(p, token, &s);
    if (s != NATS_OK && s != NATS_NOT_FOUND)
        return "cluster: cannot read the stream: " + nats_error(s) + "\n";
    *last_seq = s == NATS_OK ? natsMsg_GetSequence(last.get()) : 0;
    std::string error = "no answer";
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint64_t seq = 0;
        const int r = kov_cluster::replica_request(conn, settings.partitions, rel, *last_seq,
                                                   "digest", digest, &seq, &error);
        if (r < 0) return error + "\n";
        if (r == 0) continue;
        /* A replica that does not know the question answers otherwise. */
        if (digest->size() == 64 &&
            digest->find_first_not_of("0123456789abcdef") == std::string::npos)
            return "";
        return "cluster: the replicas cannot apply " + rel + "'s change through the log\n";
    }
    return "cluster: no definition digest of " + rel + ": " + error + "\n";
}

/* Publishes a tune or resize, waits until a replica has applied it and
 * answers with its outcome, the same on every replica. */
int publish_change(listen_socket_t *sock, const char *op, const std::string &rel,
                   const std::string &token, int p, const std::string &body) {
    uint64_t seq = 0;
    std::string reason;
    if (!publish_wait(op, file_subject(p, token), p, body, &seq, &reason))
        return send_status(sock, RESP_ERR, reason);
    if (!wait_applied(p, seq, 1).empty())
        return send_status(sock, RESP_ERR,
                           "cluster: " + std::string(op) + " of " + rel +
                               " stored but not yet applied by any replica\n");
    const std::string question = "outcome " + std::to_string(seq);
    /* Outcomes are "<node> <seq> done", "<node> <seq> refused <reason>" or
     * "<node> <seq> unknown". */
    auto verdict = [seq](const std::string &text, std::string *why) {
        char node[80], word[16];
        unsigned long long s = 0;
        int used = 0;
        if (sscanf(text.c_str(), "%79s %llu %15s %n", node, &s, word, &used) < 3 || s != seq)
            return 0;
        if (strcmp(word, "done") == 0) return 1;
        if (strcmp(word, "refused") != 0) return 0;
        *why = text.substr(static_cast<size_t>(used));
        return -1;
    };
    const int64_t deadline = mono_ms() + settings.flush_wait_ms;
    while (mono_ms() < deadline && !stopping) {
        std::string why;
        for (const std::string &text :
             ask_replicas(p, question, 500, [&](const std::vector<std::string> &in) {
                 return std::any_of(in.begin(), in.end(),
                                    [&](const std::string &t) { return verdict(t, &why) != 0; });
             })) {
            const int v = verdict(text, &why);
            if (v > 0) return send_status(sock, RESP_OK, std::string(op) + "d " + rel + "\n");
            if (v < 0) {
                if (why.empty() || why.back() != '\n') why += '\n';
                return send_status(sock, RESP_ERR, why);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return send_status(sock, RESP_ERR,
                       "cluster: " + std::string(op) + " of " + rel +
                           " applied, but no replica told its outcome\n");
}

/* The row count of archive `rra` in a copy of the file, or -1 with the
 * answer for the client. */
long archive_rows(const std::string &rel, uint64_t min_seq, unsigned long rra,
                  std::string *problem) {
    std::string bytes, error = "no answer";
    int r = 0;
    uint64_t seq = 0;
    for (int attempt = 0; attempt < 3 && r == 0; ++attempt)
        r = kov_cluster::replica_request(conn, settings.partitions, rel, min_seq, "", &bytes, &seq,
                                         &error);
    if (r != 1) {
        *problem = "cluster: no copy of " + rel + ": " + error + "\n";
        return -1;
    }
    scratch_dir_t dir;
    const std::string file = dir.path.empty() ? "" : dir.path + "/copy.kov";
    int fd = file.empty() ? -1 : open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) {
        *problem = std::string("cluster: cannot keep a copy: ") + kov_strerror(errno) + "\n";
        return -1;
    }
    kov_info_t *info = kov_info_r(file.c_str());
    kov_clear_error();
    unlink(file.c_str());
    long rows = -1, archives = 0;
    const std::string key = "rra[" + std::to_string(rra) + "].rows";
    for (const kov_info_t *i = info; i != nullptr; i = i->next) {
        if (strncmp(i->key, "rra[", 4) == 0 && strstr(i->key, "].rows") != nullptr) ++archives;
        if (key == i->key) rows = static_cast<long>(i->value.cnt);
    }
    kov_info_free(info);
    if (rows < 0)
        *problem = "archive number " + std::to_string(rra) + " out of range: '" + rel + "' has " +
                   std::to_string(archives) + " archives\n";
    return rows;
}

/* A tune or resize: the words after the file name are checked by `check`
 * ("" or the answer), and once the file is known and its definition digest
 * read, `body` makes the message ("" and the answer in *problem to refuse
 * it).  The file's lock is held throughout, so this gateway's readings and
 * changes of the file keep their order. */
using change_body_t = std::function<std::string(const std::string &rel, const std::string &digest,
                                                uint64_t last_seq, std::string *problem)>;
int handle_change(listen_socket_t *sock, char *buffer, size_t buffer_size, const char *op,
                  const char *usage,
                  const std::function<std::string(const std::vector<std::string> &)> &check,
                  const std::function<change_body_t(const std::vector<std::string> &)> &make) {
    if (!settings.gateway) return send_status(sock, RESP_ERR, NOT_A_GATEWAY);
    std::string rel;
    int rc;
    if (!request_file(sock, &buffer, &buffer_size, usage, &rel, &rc)) return rc;
    std::vector<std::string> words;
    char *field;
    while (buffer_size > 0 && buffer_get_field(&buffer, &buffer_size, &field) == 0)
        words.push_back(field);
    std::string problem = check(words);
    if (!problem.empty()) return send_status(sock, RESP_ERR, problem);
    const std::string token = file_token(rel);
    const int p = partition_of(token);
    file_state_t &fs = file_state(token);
    std::lock_guard<std::mutex> file_lock(fs.m);
    settle(fs);
    if (!fs.known || fs.table_rev > fs.rev) {
        problem = learn_file(fs, rel, token, p);
        if (!problem.empty()) return send_status(sock, RESP_ERR, problem);
    }
    uint64_t last_seq = 0;
    std::string digest;
    problem = current_digest(rel, token, p, &last_seq, &digest);
    if (!problem.empty()) return send_status(sock, RESP_ERR, problem);
    const std::string body = make(words)(rel, digest, last_seq, &problem);
    if (body.empty()) return send_status(sock, RESP_ERR, problem);
    return publish_change(sock, op, rel, token, p, body);
}

} // namespace

/* TUNE <file> <option> <value> ... */
int handle_tune(listen_socket_t *sock, char *buffer, size_t buffer_size) {
    static const char usage[] = "Usage: TUNE <filename> <option> <value> [<option> <value> ...]\n";
    auto check = [](const std::vector<std::string> &words) -> std::string {
        if (words.empty() || words.size() % 2 != 0) return usage;
        for (size_t i = 0; i < words.size(); i += 2) {
            if (words[i] == "--aberrant-reset")
                return "--aberrant-reset is not supported in cluster mode: applied again it "
                       "would change the file again\n";
            if (!tune_option(words[i])) return "unknown tune option '" + words[i] + "'\n";
        }
        return "";
    };
    auto make = [](const std::vector<std::string> &words) -> change_body_t {
        return
            [&words](const std::string &rel, const std::string &digest, uint64_t, std::string *) {
                std::string body = "tune " + quote_field(rel) + " " + digest;
                for (const std::string &w : words)
                    body += " " + quote_field(w);
                return body;
            };
    };
    return handle_change(sock, buffer, buffer_size, "tune", usage, check, make);
}

/* RESIZE <file> <archive> GROW|SHRINK <rows>: published with the row count
 * the archive is to have. */
int handle_resize(listen_socket_t *sock, char *buffer, size_t buffer_size) {
    static const char usage[] = "Usage: RESIZE <filename> <archive> GROW|SHRINK <rows>\n";
    auto whole = [](const std::string &w, unsigned long *v) {
        char *end;
        if (w.empty() || !isdigit(static_cast<unsigned char>(w[0]))) return false;
        errno = 0;
        *v = strtoul(w.c_str(), &end, 10);
        return *end == '\0' && errno == 0;
    };
    auto check = [&whole](const std::vector<std::string> &words) -> std::string {
        unsigned long v;
        if (words.size() != 3) return usage;
        if (!whole(words[0], &v)) return "invalid archive number '" + words[0] + "'\n";
        if (words[1] != "GROW" && words[1] != "SHRINK")
            return "invalid resize mode '" + words[1] + "': use GROW or SHRINK\n";
        if (!whole(words[2], &v) || v < 1) return "invalid number of rows '" + words[2] + "'\n";
        return "";
    };
    auto make = [&whole](const std::vector<std::string> &words) -> change_body_t {
        return [&words, &whole](const std::string &rel, const std::string &digest,
                                uint64_t last_seq, std::string *problem) -> std::string {
            unsigned long rra = 0, n = 0;
            whole(words[0], &rra);
            whole(words[2], &n);
            const long rows = archive_rows(rel, last_seq, rra, problem);
            if (rows < 0) return "";
            const unsigned long have = static_cast<unsigned long>(rows);
            if (words[1] == "SHRINK" && n >= have) {
                *problem = "cannot shrink archive " + words[0] + " by " + words[2] +
                           " rows: it has only " + std::to_string(rows) + "\n";
                return "";
            }
            const unsigned long target = words[1] == "GROW" ? have + n : have - n;
            return "resize " + quote_field(rel) + " " + digest + " " + words[0] + " " +
                   std::to_string(target);
        };
    };
    return handle_change(sock, buffer, buffer_size, "resize", usage, check, make);
}

} // namespace kovd::cluster
