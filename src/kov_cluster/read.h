/*
 * read.h: the read client of a kov cluster, for kovtool.  A file written
 * cluster:<name> is read from any ready replica: the replica sends a copy
 * of the whole file (taken between two applied messages), which is stored in
 * a private temporary directory and read there by the ordinary operations,
 * so that the answers are those of the replica's own file.
 *
 * The servers come from KOV_CLUSTER (nats://h1:p1,h2:p2,...).  With
 * KOV_CLUSTER_MIN_SEQ (the sequence a gateway's FLUSH answered) only a
 * replica that has applied that far answers: read-your-writes.  Kept out of
 * libkov, so that only the programs that read cluster files link libnats.
 */
#ifndef KOV_CLUSTER_READ_H
#define KOV_CLUSTER_READ_H

#include <string>
#include <vector>

namespace kov_cluster {

/* The copies of the cluster files named in one command, removed with the
 * object. */
class local_copies {
  public:
    /* Replaces every cluster:<name> argument (and cluster\:<name> inside a
     * DEF) of the command by the path of a fresh copy; without `allowed`
     * such a name is refused.  On failure the message is in the error
     * context and ok() is false. */
    local_copies(int argc, char **argv, bool allowed);
    ~local_copies();
    local_copies(const local_copies &) = delete;
    local_copies &operator=(const local_copies &) = delete;

    bool ok() const { return ok_; }
    char **argv() { return pointers_.data(); }

  private:
    bool ok_ = true;
    std::vector<std::string> words_;
    std::vector<char *> pointers_;
    std::vector<std::string> files_, dirs_;
};

/* `kovtool cluster status`: prints the nodes that are alive, and per
 * partition the stream's last sequence and leader and each replica's
 * applied sequence, lag, state and count of refused readings.  0, or -1
 * with the message in the error context. */
int print_status(int argc, char **argv);

} // namespace kov_cluster

#endif
