/*
 * daemon_harness.h: what the tests of the real kovcached share: the daemon
 * started as a child process with its output in a log file, a raw protocol
 * client on a local or loopback TCP socket, and a free loopback port.
 * KOVCACHED_PATH names the program.
 */
#ifndef KOV_TEST_DAEMON_HARNESS_H
#define KOV_TEST_DAEMON_HARNESS_H

#include "test_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kovtest {

using namespace std::chrono_literals;

/* A kovcached process whose standard output and error go to a log file;
 * killed at destruction if it still runs. */
class Daemon {
  public:
    ~Daemon() { kill_now(); }
    /* Starts it with the arguments; a positive `max_fds` lowers its
     * descriptor limit to that. */
    void start(const std::vector<std::string> &args, const std::string &log, int max_fds = 0) {
        log_ = log;
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            if (max_fds > 0) {
                struct rlimit rl = {static_cast<rlim_t>(max_fds), static_cast<rlim_t>(max_fds)};
                setrlimit(RLIMIT_NOFILE, &rl);
            }
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> argv{const_cast<char *>(KOVCACHED_PATH)};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(KOVCACHED_PATH, argv.data());
            _exit(127);
        }
    }
    /* Waits for the exit; the exit status, or -1 for a timeout or a signal
     * (after a timeout it keeps running). */
    int wait_exit(std::chrono::milliseconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    /* Sends the signal and waits for the exit (see wait_exit). */
    int stop(int sig, std::chrono::milliseconds limit = 30s) {
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        return wait_exit(limit);
    }
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    /* VmRSS in KiB, 0 when it cannot be read. */
    long rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
        return 0;
    }
    std::string log() const { return kovtest::read_file(log_); }

  private:
    pid_t pid_ = -1;
    std::string log_;
};

/* A protocol client on a raw socket. */
class Client {
  public:
    ~Client() { reset(); }
    /* Closes the connection, so that the client can connect anew. */
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        buf_.clear();
    }
    bool connect_unix(const std::string &path, std::chrono::milliseconds limit = 5s) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        return connect_until(reinterpret_cast<const sockaddr *>(&sa), sizeof sa, limit);
    }
    bool connect_tcp(int port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect_until(reinterpret_cast<const sockaddr *>(&sa), sizeof sa, 5s);
    }
    /* Sends without failing the test when the daemon has closed the
     * connection; false then. */
    bool try_send(const std::string &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    void send(const std::string &bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    /* One line with its newline; "" at the end of input or after `ms`. */
    std::string line(int ms = 5000) {
        std::string out;
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                out = buf_.substr(0, nl + 1);
                buf_.erase(0, nl + 1);
                return out;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) != 1) return "";
            char chunk[4096];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    /* A whole response: the status line and the lines it announces. */
    std::string response(int ms = 5000) {
        std::string status = line(ms);
        std::string all = status;
        int n = atoi(status.c_str());
        for (int i = 0; i < n; ++i)
            all += line();
        return all;
    }
    std::string req(const std::string &request, int ms = 5000) {
        send(request + "\n");
        return response(ms);
    }
    bool closed_by_peer() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        char c;
        return read(fd_, &c, 1) == 0;
    }

  private:
    /* Connects to the address, trying again until the daemon listens or
     * `limit` has passed. */
    bool connect_until(const sockaddr *sa, socklen_t len, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        do {
            fd_ = socket(sa->sa_family, SOCK_STREAM, 0);
            if (connect(fd_, sa, len) == 0) return true;
            close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    int fd_ = -1;
    std::string buf_;
};

/* One try to connect to a local socket: the descriptor, or -1. */
inline int connect_unix_once(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return fd;
    close(fd);
    return -1;
}

/* A free TCP port of the loopback address. */
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

} // namespace kovtest

#endif
