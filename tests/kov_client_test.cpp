/*
 * kov_client_test.cpp: the daemon client against a scripted line server
 * that runs in a thread of the test, on a real Unix-domain socket in a
 * temporary directory or on a TCP port of 127.0.0.1.  The server records
 * every request line and answers with canned protocol lines, so the tests
 * see exactly what the client puts on the wire and how it takes responses
 * apart.
 */
#include "kov_client.h"
#include "kov.h"
#include "test_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The marker is the last byte of an answer text. LineServer::serve strips it before sending, so it
// never reaches the client, and a text that must arrive with this byte at its end cannot be
// scripted.
constexpr char kHangUp = '\x04';

/* What the server answers to one request line; no value closes the
 * connection without an answer, and an answer that ends in kHangUp is sent
 * without that byte and then the connection is closed. */
using Reply = std::function<std::optional<std::string>(const std::string &line)>;

/* Answers every request with the same text. */
Reply always(const std::string &text) {
    return [text](const std::string &) { return std::optional<std::string>(text); };
}

/* Answers the requests in turn with the given texts (std::nullopt closes),
 * then with a plain success. */
Reply scripted(std::vector<std::optional<std::string>> texts) {
    // std::function needs a copyable callable, and the lambda changes the queue from a const call
    // operator, so the queue sits behind a shared_ptr. Copies of one Reply therefore draw from the
    // same queue. It has no lock: the server calls its Reply only from its own thread, so one
    // Reply must not be given to two servers.
    auto queue =
        std::make_shared<std::deque<std::optional<std::string>>>(texts.begin(), texts.end());
    return [queue](const std::string &) -> std::optional<std::string> {
        // Requests beyond the script still get an answer. Without one the client would wait for a
        // status line that never comes.
        if (queue->empty()) return std::string("0 ok\n");
        auto next = queue->front();
        queue->pop_front();
        return next;
    };
}

/* A line server on one listening socket: serves connections one after
 * another, records request lines (newline removed) and answers them. */
class LineServer {
  public:
    // Creates a server on the socket file `path`, or returns null when the socket, bind or listen
    // fails. The path must fit into sun_path, because snprintf cuts a longer one and the server
    // would then sit at another name than the client is given. The port is stored as 0, so port()
    // and tcp_address() mean nothing here.
    static std::unique_ptr<LineServer> unix_at(const std::string &path, Reply reply) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(fd, 10) != 0) {
            if (fd >= 0) ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<LineServer>(new LineServer(fd, 0, std::move(reply)));
    }

    /* Listens on 127.0.0.1 at `port` (0: an ephemeral one); null when the
     * port cannot be had. */
    static std::unique_ptr<LineServer> tcp(Reply reply, int port = 0) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // SO_REUSEADDR lets a fixed port be bound again while connections of an earlier run linger
        // in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // The calls short-circuit in the order they depend on each other. getsockname comes last
        // and overwrites `sa`: with port 0 the kernel picks the number during bind, and this is
        // the only way to learn it. It comes back in network byte order, hence the ntohs below.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(fd, 10) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
            if (fd >= 0) ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<LineServer>(
            new LineServer(fd, ntohs(sa.sin_port), std::move(reply)));
    }

    // The listener may be closed only after the join, since the thread polls and accepts on it
    // until then. Both loops look at stop_ at least after each 10 ms poll, so the join does not
    // need the client to hang up first. Tests rely on this when they end with the client still
    // connected.
    ~LineServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    std::string tcp_address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Returns a copy taken under the lock, because the server thread may append at any moment. A
    // line is recorded before its answer is sent, so once a client call has its answer, the
    // request that caused it is in here.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    int accepted() const { return accepted_; }

    /* Waits (up to two seconds) until `n` connections have been closed by
     * either side. */
    bool wait_closed(int n) {
        // 400 rounds of 5 ms make the two seconds. The result is read once more after the loop, so
        // a connection that closes during the last sleep still counts.
        for (int i = 0; i < 400 && closed_ < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return closed_ >= n;
    }

    /* When set, every new connection is closed at once. */
    std::atomic<bool> hang_up{false};

  private:
    LineServer(int fd, int port, Reply reply)
        : listener_(fd), port_(port), reply_(std::move(reply)), thread_([this] { run(); }) {}

    // Waits at most 10 ms so that the calling loop can look at stop_ again. poll also returns a
    // positive value for a hang-up or an error; the read that follows then sees end of file or
    // fails, which ends serve().
    bool readable(int fd) {
        struct pollfd p = {fd, POLLIN, 0};
        return ::poll(&p, 1, 10) > 0;
    }

    // There is one thread and one connection at a time. A second client is connected by the kernel
    // and waits in the listen backlog, unanswered, until the first connection ends. A test that
    // connects twice to one server thus also depends on the client closing its old connection.
    void run() {
        while (!stop_) {
            if (!readable(listener_)) continue;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            // Counted before serving, so a client that has received an answer finds its own
            // connection in accepted().
            ++accepted_;
            if (!hang_up) serve(fd);
            ::close(fd);
            // Counted after the close, so wait_closed() returning true means that the descriptor
            // is really gone and not merely about to go.
            ++closed_;
        }
    }

    // Serves one connection until the peer closes, a reply asks for a hang-up, sending fails or
    // the server stops. `buf` keeps an unfinished line across reads, and one read may hold several
    // lines; they are answered strictly in order, which the pipelined batches need.
    void serve(int fd) {
        std::string buf;
        while (!stop_) {
            if (!readable(fd)) continue;
            char chunk[8192];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            buf.append(chunk, static_cast<size_t>(n));
            for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    lines_.push_back(line);
                }
                // The lock is released before the reply function runs, so a slow reply never
                // blocks a test that calls lines().
                std::optional<std::string> answer = reply_(line);
                if (!answer) return;
                bool hang_up_after = !answer->empty() && answer->back() == kHangUp;
                if (hang_up_after) answer->pop_back();
                // An empty answer sends no bytes and keeps the connection open, which is how a
                // test leaves a request unanswered. MSG_NOSIGNAL turns a vanished client into an
                // error return; without it SIGPIPE would end the whole test process.
                if (::send(fd, answer->data(), answer->size(), MSG_NOSIGNAL) < 0) return;
                if (hang_up_after) return;
            }
        }
    }

    int listener_;
    int port_;
    Reply reply_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    std::atomic<bool> stop_{false};
    // Must stay the last member. Members are built in the order of declaration, and run() starts
    // using the listener, the mutex, the counters and stop_ as soon as the thread exists.
    std::thread thread_;
};

/* Runs the test in `dir` and goes back afterwards. */
class InDirectory {
  public:
    // The old directory is saved before the change, and the destructor restores it even when an
    // ASSERT leaves the test early. The working directory belongs to the whole process, so an
    // object left alive would change how relative names resolve in later code.
    explicit InDirectory(const std::string &dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDirectory() { std::filesystem::current_path(old_); }

  private:
    std::filesystem::path old_;
};

/* A port on 127.0.0.1 that nothing listens on. */
int unused_port() {
    // The port number is read before `server` is destroyed at the return. After that the port is
    // free again, so a connect to it is refused. If no server could be made, port 1 serves as the
    // guess.
    auto server = LineServer::tcp(always("0 ok\n"));
    return server ? server->port() : 1;
}

// The client's connection, its error text and the address variable outlive a single test, so the
// fixture clears all three both before and after each one. Otherwise a test could reuse the
// connection of its predecessor or read its message.
class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    void reset() {
        kovc_disconnect();
        unsetenv(ENV_KOVCACHED_ADDRESS);
        kov_clear_error();
    }

    std::string socket_path() const { return dir.path("d.sock"); }
    std::string unix_address() const { return "unix:" + socket_path(); }

    /* The canonical absolute name of a file in the temporary directory. */
    std::string canonical(const std::string &name) const {
        // The file must exist, since std::filesystem::canonical throws for a missing one. Symbolic
        // links are resolved as well, which matters where the temporary directory is itself
        // reached through a link.
        return std::filesystem::canonical(dir.path(name)).string();
    }

    kovtest::TempDir dir;
};

// An unset and an empty variable both mean that no daemon is wanted: connecting and flushing then
// report success without doing anything. A return of 0 from kovc_connect is therefore no proof of
// a connection; kovc_is_connected tells.
TEST_F(ClientTest, WithoutAddressThereIsNoDaemon) {
    for (const char *env : {static_cast<const char *>(nullptr), ""}) {
        if (env != nullptr) setenv(ENV_KOVCACHED_ADDRESS, env, 1);
        EXPECT_EQ(kovc_connect(nullptr), 0);
        EXPECT_EQ(kovc_is_connected(nullptr), 0);
        EXPECT_EQ(kovc_flush_if_daemon(nullptr, "a.kov"), 0);
        EXPECT_FALSE(kov_test_error()) << kov_get_error();
    }
    /* Requests without a connection are a transport error, not a refusal. */
    const char *values[] = {"1:2"};
    EXPECT_EQ(kovc_update("a.kov", 1, values), ENOTCONN);
    EXPECT_EQ(kovc_flush("a.kov"), ENOTCONN);
    kovc_stats_t *stats = nullptr;
    EXPECT_EQ(kovc_stats_get(&stats), ENOTCONN);
}

// Goes from one address to the next without disconnecting, so each kovc_connect must drop the old
// connection and open a new one. The address is compared as text: "unix:" plus a path and the bare
// path reach the same daemon, yet being connected by one does not count as connected by the other.
TEST_F(ClientTest, ConnectsToEveryAddressForm) {
    auto local = LineServer::unix_at(socket_path(), always("0 ok\n"));
    auto net = LineServer::tcp(always("0 ok\n"));
    ASSERT_TRUE(local && net);
    const std::string port = std::to_string(net->port());
    struct Case {
        std::string address;
        std::string other; /* a different text for the same daemon */
        // Names for a local daemon are resolved on this side and must exist, so the socket file
        // itself is used. The network daemon gets x.kov as plain text, and no such file is needed.
        std::string file;  /* a name this daemon accepts */
    } cases[] = {
        {unix_address(), socket_path(), socket_path()},
        {socket_path(), unix_address(), socket_path()},
        {"127.0.0.1:" + port, "[127.0.0.1]:" + port, "x.kov"},
        {"[127.0.0.1]:" + port, "127.0.0.1:" + port, "x.kov"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        ASSERT_EQ(kovc_connect(c.address.c_str()), 0) << kov_get_error();
        EXPECT_EQ(kovc_is_connected(c.address.c_str()), 1);
        EXPECT_EQ(kovc_is_connected(c.other.c_str()), 0);
        EXPECT_EQ(kovc_is_connected(nullptr), 0); /* KOVCACHED_ADDRESS is not set */
        EXPECT_EQ(kovc_flush(c.file.c_str()), 0) << kov_get_error();
    }
    // Two of the four cases go to each server, and each made a connection of its own.
    EXPECT_EQ(local->accepted(), 2);
    EXPECT_EQ(net->accepted(), 2);

    /* The same text reuses the connection; the environment supplies it. */
    setenv(ENV_KOVCACHED_ADDRESS, unix_address().c_str(), 1);
    // The last case left the client on the network server, so this call opens a third connection
    // to the local one. The calls after it use the same text and add none, which is why accepted()
    // is 3 below.
    ASSERT_EQ(kovc_connect(nullptr), 0);
    ASSERT_EQ(kovc_connect(unix_address().c_str()), 0);
    EXPECT_EQ(kovc_is_connected(nullptr), 1);
    EXPECT_EQ(kovc_stats_get(nullptr), EINVAL);
    EXPECT_EQ(kovc_flush_if_daemon(nullptr, socket_path().c_str()), 0) << kov_get_error();
    EXPECT_EQ(local->accepted(), 3);
    EXPECT_EQ(kovc_disconnect(), 0);
    EXPECT_EQ(kovc_is_connected(nullptr), 0);
}

// Failures of the connect call itself come back as a positive errno value; addresses that cannot
// be parsed or resolved come back as -1.
TEST_F(ClientTest, ConnectFailuresAreReported) {
    const std::string refused = "127.0.0.1:" + std::to_string(unused_port());
    const std::string prefix = "Unable to connect to kovcached: ";
    struct Case {
        std::string address;
        int status;
        std::string message;
    } cases[] = {
        {dir.path("none.sock"), ENOENT, prefix + kov_strerror(ENOENT)},
        {"unix:" + dir.path("none.sock"), ENOENT, prefix + kov_strerror(ENOENT)},
        {refused, ECONNREFUSED, prefix + kov_strerror(ECONNREFUSED)},
        {"[::1", -1, prefix + "malformed address: [::1"},
        {"[::1]x", -1, prefix + "garbage after address: x"},
        {"[::1]x:42217", -1, prefix + "garbage after address: x:42217"},
        {"127.0.0.1:nosuchservice", -1,
         prefix + "failed to resolve address `127.0.0.1' (port nosuchservice): "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        kov_set_error("stale");
        EXPECT_EQ(kovc_connect(c.address.c_str()), c.status);
        // Only the start of the message is compared, because the resolver's own explanation
        // differs between systems. The comparison also shows that the stale text has been
        // replaced.
        EXPECT_EQ(std::string(kov_get_error()).substr(0, c.message.size()), c.message);
        EXPECT_EQ(kovc_is_connected(c.address.c_str()), 0);
        /* A failed connect leaves its message for the caller to report. */
        kov_clear_error();
        // The return value is 0 although the connect failed, so a caller has to look at the error
        // text to tell this from a flush or from having no daemon.
        EXPECT_EQ(kovc_flush_if_daemon(c.address.c_str(), "a.kov"), 0);
        EXPECT_EQ(std::string(kov_get_error()).substr(0, c.message.size()), c.message);
    }
}

TEST_F(ClientTest, NetworkAddressWithoutPortUsesDefaultPort) {
    // The client adds the default port by itself, so the server needs exactly that one and cannot
    // take an ephemeral port. When another process holds it, the test is skipped rather than
    // failed.
    auto net = LineServer::tcp(always("0 ok\n"), 42217);
    if (!net) GTEST_SKIP() << "port " KOVCACHED_DEFAULT_PORT " is taken";
    for (const char *address : {"127.0.0.1", "[127.0.0.1]"}) {
        ASSERT_EQ(kovc_connect(address), 0) << kov_get_error();
        ASSERT_EQ(kovc_flush("a.kov"), 0);
    }
    EXPECT_EQ(net->lines(), (std::vector<std::string>{"flush a.kov", "flush a.kov"}));
    // The two spellings differ as text, so the second one reconnects although it names the same
    // host and port.
    EXPECT_EQ(net->accepted(), 2);
}

// A daemon on a Unix socket may run in another working directory, so a relative name must be made
// absolute here. "sub/../sub/a.kov" goes out as the canonical path of sub/a.kov, and the two calls
// with the missing file leave no line on the server and keep the connection.
TEST_F(ClientTest, LocalDaemonGetsCanonicalAbsolutePath) {
    std::filesystem::create_directory(dir.path("sub"));
    kovtest::write_text(dir.path("sub/a.kov"), "");
    auto local = LineServer::unix_at(socket_path(), always("0 errors, enqueued 2 value(s).\n"));
    ASSERT_TRUE(local);
    ASSERT_EQ(kovc_connect(unix_address().c_str()), 0) << kov_get_error();
    InDirectory in(dir.dir());

    const char *values[] = {"100:1", "200:2"};
    EXPECT_EQ(kovc_update("sub/../sub/a.kov", 2, values), 0) << kov_get_error();
    /* A missing file fails before anything is sent. */
    EXPECT_EQ(kovc_update("missing.kov", 2, values), -1);
    EXPECT_EQ(std::string(kov_get_error()),
              std::string("realpath(missing.kov): ") + kov_strerror(ENOENT));
    EXPECT_EQ(kovc_flush("missing.kov"), -1);
    EXPECT_EQ(kovc_flush("sub/a.kov"), 0);

    const std::string abs = canonical("sub/a.kov");
    EXPECT_EQ(local->lines(),
              (std::vector<std::string>{"update " + abs + " 100:1 200:2", "flush " + abs}));
    EXPECT_EQ(kovc_is_connected(unix_address().c_str()), 1);
}

// Over the network the name is passed on as given, except that a space and a backslash each get a
// backslash in front, so that the daemon can split the line at plain spaces.
TEST_F(ClientTest, NetworkDaemonGetsNameUnchangedAndEscaped) {
    auto net = LineServer::tcp(always("0 errors, enqueued 3 value(s).\n"));
    ASSERT_TRUE(net);
    ASSERT_EQ(kovc_connect(net->tcp_address().c_str()), 0) << kov_get_error();

    const char *values[] = {"N:1:2", "1700000000:U:3", "N"};
    // The client replaces the N before a colon with the current time. Reading the clock before and
    // after the call gives the range in which the stamp must lie, even if a second passes in
    // between.
    long before = static_cast<long>(time(nullptr));
    EXPECT_EQ(kovc_update("sub/my file\\x.kov", 3, values), 0) << kov_get_error();
    long after = static_cast<long>(time(nullptr));

    /* An absolute name is refused without contacting the daemon. */
    EXPECT_EQ(kovc_update("/data/a.kov", 3, values), -1);
    EXPECT_STREQ(kov_get_error(),
                 "absolute path names not allowed when talking to a remote daemon");
    EXPECT_EQ(kovc_flush("/data/a.kov"), -1);

    std::vector<std::string> lines = net->lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "update sub/my\\ file\\\\x.kov ";
    ASSERT_EQ(lines[0].substr(0, head.size()), head);
    char *end = nullptr;
    long stamp = std::strtol(lines[0].c_str() + head.size(), &end, 10);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Only the leading "N:" of a reading is replaced. "N:1:2" became the stamp plus ":1:2", the U
    // in the second reading stays, and a bare "N" without a colon goes out unchanged.
    EXPECT_STREQ(end, ":1:2 1700000000:U:3 N");
}

TEST_F(ClientTest, ResponsesAreParsedAndKeepTheStreamInStep) {
    // Longer than the client's line limit. Of "-1 " plus the 5000 bytes it keeps 4095, which
    // leaves 4092 x's; "kovcached: " adds 11 bytes to make 4103, and the message is cut to 4095
    // again, so 4084 x's remain. The rest of the line must still be consumed.
    const std::string longtext(5000, 'x');
    // A status of zero or more is the number of lines that follow, and the call returns 0; "0x2"
    // is read as hexadecimal and announces two lines. A negative status is a refusal whose text
    // becomes the message, without the blanks before it and the line end after it.
    struct Case {
        std::string answer;
        int status;
        std::string message; /* "" : no message */
    } cases[] = {
        {"0 errors, enqueued 1 value(s).\n", 0, ""},
        {"0x2 hexadecimal count\r\nl1\r\nl2\r\n", 0, ""},
        {"2 errors\nfirst line\nsecond line\n", 0, ""},
        {"-1 Cannot find timestamp in 'now-5min@1'!\n", -1,
         "kovcached: Cannot find timestamp in 'now-5min@1'!"},
        {"-1 \t illegal attempt to update using time 150 when last update time is 200 (minimum "
         "one second step)\r\n",
         -1,
         "kovcached: illegal attempt to update using time 150 when last update time is 200 "
         "(minimum one second step)"},
        {"-1 " + longtext + "\n", -1,
         ("kovcached: " + longtext.substr(0, 4095 - 3)).substr(0, 4095)},
    };
    // The server takes one text per request and so runs ahead of the client. The first flush is
    // answered by the "0 next" already sent, while it makes the server send the second case, which
    // the second update then reads. Unread bytes must therefore survive from one request to the
    // next.
    std::vector<std::optional<std::string>> answers;
    for (const Case &c : cases)
        answers.push_back(c.answer + "0 next\n");
    auto net = LineServer::tcp(scripted(answers));
    ASSERT_TRUE(net);
    ASSERT_EQ(kovc_connect(net->tcp_address().c_str()), 0);

    /* Each answer is followed by a success that the following request must
     * get: a client reading too little or too much would answer the next
     * request with the wrong line. */
    const char *values[] = {"now-5min@1"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 40));
        kov_clear_error();
        EXPECT_EQ(kovc_update("a.kov", 1, values), c.status);
        EXPECT_EQ(std::string(kov_get_error()), c.message);
        kov_clear_error();
        EXPECT_EQ(kovc_flush("a.kov"), 0);
        EXPECT_FALSE(kov_test_error()) << kov_get_error();
    }
    EXPECT_EQ(net->lines().front(), "update a.kov now-5min@1");
    EXPECT_EQ(net->accepted(), 1);
}

// The fixed parts take 9 bytes. With a.kov (5) a reading of 4082 gives exactly 4096 and passes,
// and 4083 gives 4097 and fails. "a b" takes 4 bytes once escaped, so there 4083 is the longest
// reading.
TEST_F(ClientTest, RequestsBeyondTheBufferFailWithoutSending) {
    auto net = LineServer::tcp(always("0 ok\n"));
    ASSERT_TRUE(net);
    ASSERT_EQ(kovc_connect(net->tcp_address().c_str()), 0);
    /* "update " + name + " " + reading + "\n" may be 4096 bytes at most;
     * each escaped byte takes two. */
    struct Case {
        const char *name;
        size_t reading_len;
        int status;
    } cases[] = {
        {"a.kov", 4082, 0},     {"a.kov", 4083, ENOBUFS}, {"a b", 4083, 0},
        {"a b", 4084, ENOBUFS}, {"a\\b", 4083, 0},        {"a.kov", 10000, ENOBUFS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.reading_len));
        // The "1:" counts towards the length, so the reading is exactly reading_len bytes long.
        std::string reading = "1:" + std::string(c.reading_len - 2, '7');
        const char *values[] = {reading.c_str()};
        size_t sent = net->lines().size();
        EXPECT_EQ(kovc_update(c.name, 1, values), c.status);
        EXPECT_EQ(net->lines().size(), sent + (c.status == 0 ? 1 : 0));
    }
    /* Too many readings in total fail the same way. */
    std::vector<std::string> many(500, "1000000000:1");
    std::vector<const char *> ptrs;
    for (const std::string &s : many)
        ptrs.push_back(s.c_str());
    EXPECT_EQ(kovc_update("a.kov", static_cast<int>(ptrs.size()), ptrs.data()), ENOBUFS);
    EXPECT_EQ(kovc_is_connected(net->tcp_address().c_str()), 1);

    // Escaping doubles the 2100 blanks to 4200 bytes, beyond the limit. The message shows the name
    // as the caller gave it, not in its escaped form.
    const std::string spaces(2100, ' ');
    EXPECT_EQ(kovc_flush_if_daemon(net->tcp_address().c_str(), spaces.c_str()), ENOBUFS);
    EXPECT_EQ(std::string(kov_get_error()),
              "kovc_flush (" + spaces + ") failed: " + kov_strerror(ENOBUFS));
}

// After a transport failure the place in the stream is unknown, so the client gives up the
// connection. It does not reconnect by itself: requests return ENOTCONN until the caller connects
// again.
TEST_F(ClientTest, DroppedConnectionIsClosedAndCanBeRemade) {
    auto net = LineServer::tcp(scripted({std::nullopt, "0 ok\n"}));
    ASSERT_TRUE(net);
    const std::string address = net->tcp_address();
    ASSERT_EQ(kovc_connect(address.c_str()), 0);
    const char *values[] = {"1:2"};

    /* The daemon reads the request and closes without answering. */
    EXPECT_LT(kovc_update("a.kov", 1, values), 0);
    EXPECT_STREQ(kov_get_error(), "request: internal error while talking to kovcached");
    EXPECT_EQ(kovc_is_connected(address.c_str()), 0);
    EXPECT_EQ(kovc_update("a.kov", 1, values), ENOTCONN);

    ASSERT_EQ(kovc_connect(address.c_str()), 0);
    EXPECT_EQ(kovc_update("a.kov", 1, values), 0);
    EXPECT_EQ(net->accepted(), 2);

    /* A response that ends before its announced lines drops it too. */
    auto truncated =
        LineServer::tcp(always("3 Statistics follow\nQueueLength: 1\n" + std::string(1, kHangUp)));
    ASSERT_TRUE(truncated);
    ASSERT_EQ(kovc_connect(truncated->tcp_address().c_str()), 0);
    kovc_stats_t *stats = nullptr;
    EXPECT_LT(kovc_stats_get(&stats), 0);
    EXPECT_EQ(stats, nullptr);
    EXPECT_EQ(kovc_is_connected(nullptr), 0);
    EXPECT_STREQ(kov_get_error(), "request: internal error while talking to kovcached");
}

// Uses a Unix socket because a write there fails at once when the peer has closed. Over TCP the
// first write after the close usually still succeeds, and the failure shows only later.
TEST_F(ClientTest, WritingToAClosedDaemonFailsWithoutSignal) {
    auto local = LineServer::unix_at(socket_path(), always("0 ok\n"));
    ASSERT_TRUE(local);
    kovtest::write_text(dir.path("a.kov"), "");
    // Has to be set before connecting, since run() looks at it once per accepted connection. The
    // connect still succeeds, because the kernel completes it without waiting for the server.
    local->hang_up = true;
    ASSERT_EQ(kovc_connect(socket_path().c_str()), 0);
    // Without this wait the request could be written while the server still holds its end open,
    // and the write would succeed.
    ASSERT_TRUE(local->wait_closed(1));

    /* The peer is gone: the write fails (a SIGPIPE would end the test). */
    const char *values[] = {"1:2"};
    EXPECT_EQ(kovc_update(dir.path("a.kov").c_str(), 1, values), -1);
    EXPECT_STREQ(kov_get_error(), "request: socket error (0) while talking to kovcached");
    EXPECT_EQ(kovc_is_connected(socket_path().c_str()), 0);

    local->hang_up = false;
    ASSERT_EQ(kovc_connect(socket_path().c_str()), 0);
    EXPECT_EQ(kovc_update(dir.path("a.kov").c_str(), 1, values), 0) << kov_get_error();
}

// Of the twelve announced lines eight become entries. The lines without a colon, the unknown key
// and the value that is no number are passed over without failing the call, and the rest keep the
// order of the response.
TEST_F(ClientTest, StatsAreParsedByKey) {
    auto net = LineServer::tcp(always("12 Statistics follow\n"
                                      "QueueLength: 3\n"
                                      "UpdatesReceived: 0x10\n"
                                      "no colon here\n"
                                      "Unknown: 5\n"
                                      "FlushesReceived: 7\n"
                                      "UpdatesWritten: 18446744073709551615\n"
                                      "DataSetsWritten: none\n"
                                      "TreeNodesNumber: 2.5\r\n"
                                      "TreeDepth:\t4\n"
                                      "JournalBytes: 1024\n"
                                      "JournalRotate:0\n"
                                      "QueueLength 9\n"));
    ASSERT_TRUE(net);
    ASSERT_EQ(kovc_connect(net->tcp_address().c_str()), 0);
    kovc_stats_t *stats = nullptr;
    ASSERT_EQ(kovc_stats_get(&stats), 0);

    // The type tells which member of the value is valid; the other one is given as 0 here and is
    // not compared. UpdatesWritten has the largest 64-bit number, which a double could not hold
    // exactly, so counters must be parsed as integers.
    struct Expected {
        const char *name;
        uint16_t type;
        double gauge;
        uint64_t counter;
    } expected[] = {
        {"QueueLength", KOVC_STATS_TYPE_GAUGE, 3, 0},
        {"UpdatesReceived", KOVC_STATS_TYPE_COUNTER, 0, 16},
        {"FlushesReceived", KOVC_STATS_TYPE_COUNTER, 0, 7},
        {"UpdatesWritten", KOVC_STATS_TYPE_COUNTER, 0, UINT64_MAX},
        {"TreeNodesNumber", KOVC_STATS_TYPE_GAUGE, 2.5, 0},
        {"TreeDepth", KOVC_STATS_TYPE_GAUGE, 4, 0},
        {"JournalBytes", KOVC_STATS_TYPE_COUNTER, 0, 1024},
        {"JournalRotate", KOVC_STATS_TYPE_COUNTER, 0, 0},
    };
    kovc_stats_t *s = stats;
    for (const Expected &e : expected) {
        ASSERT_NE(s, nullptr) << e.name;
        EXPECT_STREQ(s->name, e.name);
        EXPECT_EQ(s->type, e.type) << e.name;
        if (e.type == KOVC_STATS_TYPE_GAUGE)
            EXPECT_EQ(s->value.gauge, e.gauge) << e.name;
        else
            EXPECT_EQ(s->value.counter, e.counter) << e.name;
        s = s->next;
    }
    EXPECT_EQ(s, nullptr);
    kovc_stats_free(stats);
    EXPECT_EQ(net->lines(), std::vector<std::string>{"STATS"});
}

// A refusal and an empty list both give EIO, and only the refusal carries a message. Lines that
// arrive but yield no usable entry give EPROTO. Each response was read to its end, so the
// connection stays usable throughout.
TEST_F(ClientTest, StatsFailures) {
    struct Case {
        std::string answer;
        int status;
        std::string message;
    } cases[] = {
        {"-1 Permission denied.\n", EIO, "kovcached: Permission denied."},
        {"0 Statistics follow\n", EIO, ""},
        {"2 Statistics follow\nFoo: 1\nbar\n", EPROTO, ""},
        {"1 Statistics follow\nQueueLength: many\n", EPROTO, ""},
    };
    std::vector<std::optional<std::string>> answers;
    for (const Case &c : cases)
        answers.push_back(c.answer);
    auto net = LineServer::tcp(scripted(answers));
    ASSERT_TRUE(net);
    ASSERT_EQ(kovc_connect(net->tcp_address().c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        kov_clear_error();
        kovc_stats_t *stats = nullptr;
        EXPECT_EQ(kovc_stats_get(&stats), c.status);
        EXPECT_EQ(stats, nullptr);
        EXPECT_EQ(std::string(kov_get_error()), c.message);
    }
    EXPECT_EQ(kovc_is_connected(net->tcp_address().c_str()), 1);
}

// A successful flush also clears an older error, so the caller can judge by the error text alone.
// A refusal leaves the daemon's own words there; the general "kovc_flush (...) failed" text
// appears when the flush itself left no message.
TEST_F(ClientTest, FlushIfDaemonSendsFlushAndReportsRefusals) {
    kovtest::write_text(dir.path("a.kov"), "");
    auto local = LineServer::unix_at(
        socket_path(),
        scripted({std::string("0 Successfully flushed.\n"), std::string("-1 No such file: x.\n")}));
    ASSERT_TRUE(local);
    const std::string address = unix_address();

    kov_set_error("stale");
    EXPECT_EQ(kovc_flush_if_daemon(address.c_str(), dir.path("a.kov").c_str()), 0);
    EXPECT_FALSE(kov_test_error()) << kov_get_error();
    EXPECT_EQ(kovc_flush_if_daemon(address.c_str(), dir.path("a.kov").c_str()), -1);
    EXPECT_STREQ(kov_get_error(), "kovcached: No such file: x.");
    // A null name fails before anything is sent, so the server sees only the two flushes above.
    EXPECT_EQ(kovc_flush_if_daemon(address.c_str(), nullptr), -1);
    EXPECT_STREQ(kov_get_error(), "kovc_flush ((null)) failed with status -1.");

    const std::string abs = canonical("a.kov");
    EXPECT_EQ(local->lines(), (std::vector<std::string>{"flush " + abs, "flush " + abs}));
    EXPECT_EQ(local->accepted(), 1);
}

TEST_F(ClientTest, ThreadsShareTheConnectionOneExchangeAtATime) {
    /* A flush is answered with two lines: a client that let two exchanges
     * overlap would take one of them as a status line and fail. */
    auto net = LineServer::tcp([](const std::string &line) -> std::optional<std::string> {
        return line.substr(0, 6) == "update" ? "0 ok\n" : "2 ok\nfirst\nsecond\n";
    });
    ASSERT_TRUE(net);
    ASSERT_EQ(kovc_connect(net->tcp_address().c_str()), 0);
    // Both workers add to this count, and it is read only after both joins, so the comparison
    // covers every call.
    std::atomic<int> failures{0};
    auto worker = [&](int id) {
        for (int i = 0; i < 100; ++i) {
            std::string value = std::to_string(id * 1000 + i) + ":1";
            const char *values[] = {value.c_str()};
            if (kovc_update("a.kov", 1, values) != 0) ++failures;
            if (kovc_flush("b.kov") != 0) ++failures;
        }
    };
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    // Two threads with 100 rounds of an update and a flush each make 400 requests.
    EXPECT_EQ(net->lines().size(), 400u);
    EXPECT_EQ(net->accepted(), 1);
}

} // namespace

// The resolved path is remembered by the name as given together with the working directory. The
// same "a.kov" must give another path after a change of directory, or updates would reach the
// wrong file.
TEST_F(ClientTest, ResolvedNamesAreReusedWhileTheWorkingDirectoryStays) {
    for (const char *sub : {"one", "two"}) {
        std::filesystem::create_directory(dir.path(sub));
        kovtest::write_text(dir.path(std::string(sub) + "/a.kov"), "");
    }
    auto local = LineServer::unix_at(socket_path(), always("0 errors, enqueued 1 value(s).\n"));
    ASSERT_TRUE(local);
    ASSERT_EQ(kovc_connect(unix_address().c_str()), 0) << kov_get_error();
    // Both names are taken before the rename below, because canonical() throws once one/a.kov is
    // gone.
    const std::string one = canonical("one/a.kov"), two = canonical("two/a.kov");
    const char *values[] = {"100:1"};
    {
        InDirectory in(dir.path("one"));
        EXPECT_EQ(kovc_update("a.kov", 1, values), 0) << kov_get_error();
        /* The name is not looked up again: the file that vanished is
         * still named as it was, for the daemon to judge. */
        std::filesystem::rename(dir.path("one/a.kov"), dir.path("one/b.kov"));
        EXPECT_EQ(kovc_update("a.kov", 1, values), 0) << kov_get_error();
    }
    {
        InDirectory in(dir.path("two"));
        EXPECT_EQ(kovc_update("a.kov", 1, values), 0) << kov_get_error();
    }
    EXPECT_EQ(local->lines(),
              (std::vector<std::string>{"update " + one + " 100:1", "update " + one + " 100:1",
                                        "update " + two + " 100:1"}));
}

namespace {

const char kGoAhead[] = "0 Go ahead.  End with dot '.' on its own line.\n";

// Copies the nodes of the list, and a null list gives an empty vector. The copies' `next` still
// points into the original, so the tests look at them before they free the list.
std::vector<kovc_batch_error_t> batch_errors(kovc_batch_error_t *list) {
    std::vector<kovc_batch_error_t> out;
    for (kovc_batch_error_t *e = list; e != nullptr; e = e->next)
        out.push_back(*e);
    return out;
}

} // namespace

// Updates inside a batch get no answer, so the client must not wait for one; the server here would
// leave it hanging. Errors arrive together after the "." line, and kovc_batch_end returns 0 even
// when the list has entries, because the exchange itself went well.
TEST_F(ClientTest, BatchesPipelineUpdatesOnTheirOwnConnection) {
    kovtest::write_text(dir.path("a.kov"), "");
    auto local = LineServer::unix_at(socket_path(), [](const std::string &line) {
        if (line == "BATCH") return std::optional<std::string>(kGoAhead);
        if (line == ".") return std::optional<std::string>("1 errors\n2 No such file: b.kov\n");
        return std::optional<std::string>(""); /* nothing is answered inside a batch */
    });
    ASSERT_TRUE(local);
    kovc_batch_t *batch = kovc_batch_open(unix_address().c_str());
    ASSERT_NE(batch, nullptr) << kov_get_error();
    InDirectory in(dir.dir());
    const std::string a = canonical("a.kov");

    /* Enough updates to be sent in several pieces before the end. */
    const char *values[] = {"100:1", "N:2"};
    std::vector<std::string> want = {"BATCH"};
    for (int i = 0; i < 3000; i++) {
        ASSERT_EQ(kovc_batch_update(batch, "a.kov", 1, values), 0) << kov_get_error();
        want.push_back("update " + a + " 100:1");
    }
    want.push_back(".");
    kovc_batch_error_t *errors = nullptr;
    ASSERT_EQ(kovc_batch_end(batch, &errors), 0) << kov_get_error();
    std::vector<kovc_batch_error_t> got = batch_errors(errors);
    ASSERT_EQ(got.size(), 1u);
    // The index comes from the start of the daemon's error line, "2 No such file: b.kov", and the
    // message is what follows it.
    EXPECT_EQ(got[0].index, 2);
    EXPECT_STREQ(got[0].message, "No such file: b.kov");
    kovc_batch_errors_free(errors);
    EXPECT_FALSE(kov_test_error()) << kov_get_error();
    EXPECT_EQ(local->lines(), want);

    /* The next batch goes over the same connection; "N:" becomes now. */
    ASSERT_EQ(kovc_batch_update(batch, "a.kov", 1, values + 1), 0);
    ASSERT_EQ(kovc_batch_end(batch, &errors), 0) << kov_get_error();
    kovc_batch_errors_free(errors);
    const std::vector<std::string> lines = local->lines();
    // `want` holds 3002 lines, BATCH, 3000 updates and the dot. The second batch adds three more,
    // so its update stands at index want.size() + 1, between its own BATCH and dot.
    ASSERT_EQ(lines.size(), want.size() + 3);
    // rfind with position 0 matches only at the very start, so this checks the prefix: the path, a
    // blank and the first digit of the stamp that replaced N.
    EXPECT_EQ(lines[want.size() + 1].rfind("update " + a + " 1", 0), 0u) << lines[want.size() + 1];
    EXPECT_EQ(lines[want.size() + 1].substr(lines[want.size() + 1].size() - 2), ":2");
    EXPECT_EQ(local->accepted(), 1);
    /* The process's own connection was never made. */
    EXPECT_EQ(kovc_is_connected(unix_address().c_str()), 0);
    kovc_batch_close(batch);
}

// Here every line is answered, unlike inside an accepted batch, so the client has to read one
// response per update. It must still present the outcome as a batch does, with refusals listed by
// their place.
TEST_F(ClientTest, BatchRefusalsAndFailures) {
    /* A daemon that refuses BATCH answers each update by itself. */
    auto net = LineServer::tcp([](const std::string &line) {
        if (line == "BATCH" || line == ".")
            return std::optional<std::string>("-1 Permission denied.\n");
        if (line.find("bad") != std::string::npos)
            return std::optional<std::string>("-1 No such file: bad.kov\n");
        return std::optional<std::string>("0 errors, enqueued 1 value(s).\n");
    });
    ASSERT_TRUE(net);
    kovc_batch_t *batch = kovc_batch_open(net->tcp_address().c_str());
    ASSERT_NE(batch, nullptr) << kov_get_error();
    const char *values[] = {"100:1"};
    // The update of bad.kov also returns 0; its refusal is known only from the list at the end.
    // Places count from 1, so it is reported as 2.
    for (const char *name : {"a.kov", "bad.kov", "c.kov"})
        ASSERT_EQ(kovc_batch_update(batch, name, 1, values), 0);
    /* Names a remote daemon cannot take, and requests beyond the buffer,
     * are refused before they join the batch. */
    EXPECT_EQ(kovc_batch_update(batch, "/abs.kov", 1, values), -1);
    EXPECT_STREQ(kov_get_error(),
                 "absolute path names not allowed when talking to a remote daemon");
    const std::string huge = "1:" + std::string(5000, '7');
    const char *big[] = {huge.c_str()};
    EXPECT_EQ(kovc_batch_update(batch, "a.kov", 1, big), ENOBUFS);
    kovc_batch_error_t *errors = nullptr;
    ASSERT_EQ(kovc_batch_end(batch, &errors), 0) << kov_get_error();
    std::vector<kovc_batch_error_t> got = batch_errors(errors);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].index, 2);
    EXPECT_STREQ(got[0].message, "No such file: bad.kov");
    kovc_batch_errors_free(errors);
    // BATCH, three updates and the dot make five lines. The absolute name and the oversized
    // reading were never sent, and neither takes up a place in the numbering.
    EXPECT_EQ(net->lines().size(), 5u);
    kovc_batch_close(batch);

    /* Nothing listens: no handle, and the reason. */
    const std::string nowhere = "127.0.0.1:" + std::to_string(unused_port());
    EXPECT_EQ(kovc_batch_open(nowhere.c_str()), nullptr);
    EXPECT_EQ(std::string(kov_get_error()),
              std::string("Unable to connect to kovcached: ") + kov_strerror(ECONNREFUSED));
    kov_clear_error();
    // With no address given and none in the environment, opening a batch is an error with a
    // message, whereas kovc_connect(nullptr) returns 0 in the same situation. A batch needs a
    // connection to exist at all.
    EXPECT_EQ(kovc_batch_open(nullptr), nullptr);
    EXPECT_TRUE(kov_test_error());
}
