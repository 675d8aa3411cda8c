/*
 * snapshot.cpp: a replica that cannot resume from its checkpoint (a new
 * node, a copy whose messages after the checkpoint are no longer in the
 * stream, a copy that cannot be trusted after a crash of the machine) takes
 * the partition from a ready replica instead.
 *
 * It goes through the read requests every ready replica serves: first the
 * list of the partition's files with the sequence the replica had applied,
 * then each file, copied between two applied messages and sent with its
 * SHA-256 and the sequence of the copy.  Copies may come from different
 * replicas at different sequences; the snapshot's sequence is the least of
 * them.  Applying the stream after it again is harmless: the readings
 * already in a copy are refused by their times, a create is done again
 * together with everything after it, and a tune or resize whose definition
 * digest no longer matches is left out.
 *
 * The copies are written below <base>/.cluster/snap.<p>/, checked, and only
 * then renamed over the files.
 */
#include "snapshot.h"
#include "node.h"

#include "kov_cluster/naming.h"
#include "path_parts.h"

#include "protocol.h"
#include "settings.h"

#include <kov.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovd::cluster {

namespace {

constexpr int64_t SNAPSHOT_REPLY_WAIT_MS = 5000;

std::string header(natsMsg *m, const char *key) {
    const char *v = nullptr;
    if (natsMsgHeader_Get(m, key, &v) != NATS_OK || v == nullptr) return "";
    return v;
}

/* One read request to the replicas of p and its whole answer, chunks put
 * together.  False with the reason. */
bool ask_replica(int p, const std::string &body, std::string *bytes, uint64_t *seq,
                 std::string *sha, std::string *problem) {
    natsInbox *inbox = nullptr;
    if (natsInbox_Create(&inbox) != NATS_OK) {
        *problem = "no inbox";
        return false;
    }
    nats_ptr<natsInbox> inbox_owner(inbox);
    natsSubscription *raw = nullptr;
    if (natsConnection_SubscribeSync(&raw, conn, inbox) != NATS_OK) {
        *problem = "cannot subscribe to the answers";
        return false;
    }
    nats_ptr<natsSubscription> sub(raw);
    natsSubscription_SetPendingLimits(raw, -1, 256 * 1024 * 1024);
    if (natsConnection_PublishRequest(conn, kov_cluster::read_subject(p).c_str(), inbox,
                                      body.data(), static_cast<int>(body.size())) != NATS_OK) {
        *problem = "cannot send the request";
        return false;
    }
    bytes->clear();
    size_t expected = 1;
    for (size_t got = 0; got < expected;) {
        natsMsg *m = nullptr;
        if (natsSubscription_NextMsg(&m, raw, SNAPSHOT_REPLY_WAIT_MS) != NATS_OK) {
            *problem = "no ready replica answered";
            return false;
        }
        nats_ptr<natsMsg> msg(m);
        const std::string status = header(m, "Kov-Status");
        if (status != "ok") {
            *problem = header(m, "Status") == "503"
                           ? "no ready replica holds the partition"
                           : std::string(natsMsg_GetData(m),
                                         static_cast<size_t>(natsMsg_GetDataLength(m)));
            return false;
        }
        size_t chunk = 0, chunks = 1;
        if (sscanf(header(m, "Kov-Chunk").c_str(), "%zu/%zu", &chunk, &chunks) != 2 ||
            chunk != got || chunks == 0) {
            *problem = "an answer came out of order";
            return false;
        }
        expected = chunks;
        *seq = strtoull(header(m, "Kov-Seq").c_str(), nullptr, 10);
        *sha = header(m, "Kov-Sha256");
        bytes->append(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
        ++got;
    }
    return true;
}

bool write_file(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok =
        fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0 && close(fd) != 0) ok = false;
    return ok;
}

std::string hex_digest(GChecksum *sum) {
    std::string hex = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return hex;
}

} // namespace

std::vector<std::string> partition_files(int p) {
    std::vector<std::string> names;
    std::error_code ec;
    const std::filesystem::path base(config_base_dir);
    for (auto it = std::filesystem::recursive_directory_iterator(base, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        /* Other partitions' threads work in the same directory: entries may
         * vanish, and their files in the making (".kovtmp.") are not ours. */
        std::error_code fec;
        const std::string leaf = it->path().filename().string();
        if (it->is_directory(fec) && leaf == ".cluster") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(fec) || leaf.compare(0, 8, ".kovtmp.") == 0) continue;
        const std::string rel = std::filesystem::relative(it->path(), base, fec).string();
        if (!fec && partition_of(file_token(rel)) == p) names.push_back(rel);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string bytes_sha256(const std::string &bytes) {
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar *>(bytes.data()),
                      static_cast<gssize>(bytes.size()));
    return hex_digest(sum);
}

std::string file_sha256(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    unsigned char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        g_checksum_update(sum, buf, n);
    close(fd);
    const std::string hex = hex_digest(sum);
    return n < 0 ? "" : hex;
}

std::string definition_digest(const std::string &path, std::string *problem) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *problem = (errno == ENOENT ? "No such file: " : path + ": ") +
                   (errno == ENOENT ? path : std::string(kov_strerror(errno)));
        return "";
    }
    stat_head_t head;
    std::string bytes;
    bool ok = pread(fd, &head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
              memcmp(head.cookie, "KOV", 4) == 0 && head.ds_count < 100000 &&
              head.rra_count < 100000;
    if (ok) {
        bytes.resize(sizeof head + head.ds_count * sizeof(ds_def_t) +
                     head.rra_count * sizeof(rra_def_t));
        ok = pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    }
    close(fd);
    if (!ok) {
        *problem = path + ": not a kov file";
        return "";
    }
    return bytes_sha256(bytes);
}

std::string token_name(const std::string &token) {
    std::string name;
    for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '=' && i + 2 < token.size() &&
            isxdigit(static_cast<unsigned char>(token[i + 1])) &&
            isxdigit(static_cast<unsigned char>(token[i + 2]))) {
            name += static_cast<char>(strtol(token.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            name += token[i];
        }
    }
    return name;
}

bool safe_relative(const std::string &rel) {
    return plain_relative_path(rel);
}

void remove_copy(int p, const std::string &state_file) {
    unlink(state_file.c_str());
    for (const std::string &rel : partition_files(p))
        unlink((config_base_dir + "/" + rel).c_str());
}

bool take_snapshot(int p, uint64_t *seq, std::vector<std::string> *placed, std::string *problem) {
    std::string list, sha;
    uint64_t list_seq = 0;
    if (!ask_replica(p, "0 - list", &list, &list_seq, &sha, problem)) return false;
    std::vector<std::string> names;
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find('\n', start);
        if (end == std::string::npos) end = list.size();
        const std::string name = token_name(list.substr(start, end - start));
        if (end > start && !safe_relative(name)) {
            *problem = "the replica listed a file outside the base directory";
            return false;
        }
        if (end > start) names.push_back(name);
        start = end + 1;
    }
    const std::string dir = config_base_dir + "/.cluster/snap." + std::to_string(p);
    std::filesystem::remove_all(dir);
    if (kov_mkdir_p(dir.c_str(), 0755) != 0) {
        *problem = "cannot create " + dir + ": " + strerror(errno);
        return false;
    }
    uint64_t least = list_seq;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string bytes;
        uint64_t file_seq = 0;
        if (!ask_replica(p, "0 " + quote_field(names[i]), &bytes, &file_seq, &sha, problem)) {
            *problem = names[i] + ": " + *problem;
            return false;
        }
        if (sha.empty() || bytes_sha256(bytes) != sha) {
            *problem = names[i] + ": the copy does not match its digest";
            return false;
        }
        if (!write_file(dir + "/" + std::to_string(i), bytes)) {
            *problem = "cannot write the copy of " + names[i] + ": " + strerror(errno);
            return false;
        }
        least = std::min(least, file_seq);
    }
    /* Every copy is here and checked: the old files go, the copies take
     * their places. */
    for (const std::string &rel : partition_files(p))
        if (std::find(names.begin(), names.end(), rel) == names.end())
            unlink((config_base_dir + "/" + rel).c_str());
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string path = config_base_dir + "/" + names[i];
        const size_t slash = path.rfind('/');
        if (kov_mkdir_p(path.substr(0, slash).c_str(), 0755) != 0 ||
            rename((dir + "/" + std::to_string(i)).c_str(), path.c_str()) != 0) {
            *problem = "cannot put " + names[i] + " in place: " + strerror(errno);
            return false;
        }
        placed->push_back(path);
    }
    std::filesystem::remove_all(dir);
    *seq = least;
    return true;
}

} // namespace kovd::cluster
