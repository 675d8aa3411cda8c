/*
 * protocol_test.cpp: the daemon's request parser, command handlers, queue
 * and the replay of journal lines, driven in-process on connection records
 * whose descriptor is a pipe, and the option parser.
 */
#include "in_process.h"

#include "cache.h"
#include "journal.h"
#include "protocol.h"
#include "settings.h"
#include "stats.h"
#include "startup.h"

#include "kov.h"
#include "test_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kovd;
using namespace kovtest;

namespace {

// Each case reads fields until the line is used up or a field cannot be read, so got holds what
// came before the failure. "a " gives "a" and then an empty field, while "a b\" gives only "a"
// because its second field ends in an unpaired backslash.
TEST(DaemonFields, SplitsAtSpacesAndUndoesQuoting) {
    struct Case {
        std::string line;
        std::vector<std::string> fields; /* all fields that can be read */
    };
    const Case cases[] = {
        {"a b", {"a", "b"}},  {"a\\ b c", {"a b", "c"}},
        {"a\\\\b", {"a\\b"}}, {"a  b", {"a", "", "b"}},
        {"a ", {"a", ""}},    {"a b\\", {"a"}}, /* a final unpaired backslash cannot be read */
        {"\\", {}},
    };
    for (const Case &c : cases) {
        std::string buf = c.line;
        char *pos = buf.data();
        // The size counts the NUL behind the text. For "a " that makes 3 bytes: after "a" and its
        // space one byte is left, and that byte is what yields the final empty field. Without it
        // the loop would stop one field early.
        size_t size = buf.size() + 1;
        std::vector<std::string> got;
        char *field;
        while (size > 0 && buffer_get_field(&pos, &size, &field) == 0)
            got.emplace_back(field);
        EXPECT_EQ(got, c.fields) << c.line;
        /* quote_field is the inverse for one field. */
        for (const std::string &f : c.fields) {
            std::string q = quote_field(f);
            char *p = q.data();
            size_t s = q.size() + 1;
            ASSERT_EQ(buffer_get_field(&p, &s, &field), 0);
            EXPECT_EQ(field, f);
            // Nothing may be left over: a space or backslash that quote_field failed to escape
            // would split the name or change it, as with "a b" read back as "a".
            EXPECT_EQ(s, 0u);
        }
    }
}

// Command names match in upper, lower and mixed case, and the usage reply has the same text
// whichever spelling was sent. An unknown command is echoed as typed, without its arguments.
TEST_F(DaemonProtocol, CommandNamesUsageAndHelp) {
    Conn c;
    for (const char *name : {"update", "Update", "UPDATE"})
        EXPECT_EQ(c.req(name), "-1 Usage: UPDATE <filename> <values> [<values> ...]\n") << name;
    EXPECT_EQ(c.req("flush"), "-1 Usage: FLUSH <filename>\n");
    EXPECT_EQ(c.req("PENDING"), "-1 Usage: PENDING <filename>\n");
    EXPECT_EQ(c.req("bogus x"), "-1 Unknown command: bogus\n");
    // The number that opens a reply is the count of lines after the first one. Here it is 4: the
    // usage line, an empty line, the description and another empty line.
    EXPECT_EQ(c.req("HELP quit"), "4 Help for QUIT\nUsage: QUIT\n\nDisconnect from kovcached.\n\n");
    std::string overview = c.req("help");
    EXPECT_EQ(overview.substr(0, overview.find('\n') + 1), "10 Command overview\n");
    // The ten announced lines and the status line make 11 newlines.
    EXPECT_EQ(std::count(overview.begin(), overview.end(), '\n'), 11);
    // HELP for a name without a help text of its own falls back to the overview instead of
    // failing, so "wrote" and "." get the same first line as a bare HELP.
    EXPECT_EQ(c.req("HELP wrote").substr(0, 19), "10 Command overview");
    EXPECT_EQ(c.req("HELP .").substr(0, 19), "10 Command overview");
    EXPECT_EQ(c.req("QUIT"), "");
    // QUIT sends no text, so the nonzero result is the only sign that the connection is to be
    // closed.
    EXPECT_NE(c.result, 0);
    /* An unreadable command field closes the connection silently. */
    EXPECT_EQ(c.req("\\"), "");
    EXPECT_NE(c.result, 0);
}

/* Every reading of a request is checked, as the write would check it,
 * before any is kept: one bad reading refuses the whole request. */
TEST_F(DaemonProtocol, UpdateReadingRules) {
    // The file made here takes two values per reading, and the second must be an unsigned integer
    // or U. That is why 1.5 is refused in second place while 2.5e1 is accepted in first place.
    make_kov(file, true);
    Conn c;
    // The steps run in order on one cache entry, so a reply can depend on the readings accepted
    // before it. Moving or removing an accepted step changes the time named in later refusals.
    struct Step {
        std::string line;
        std::string reply;
    };
    const std::string f = file + ": ";
    // The time check also moves on inside a request. In the third step 1000000300 is newer than
    // the kept 1000000200, but the second reading with the same time is refused against the first.
    // The last step can still use 1000000400, as none of the refused requests left its time
    // behind.
    const Step steps[] = {
        {"UPDATE " + file + " 1000000100:1:5 1000000200:2.5e1:U",
         "0 errors, enqueued 2 value(s).\n"},
        {"UPDATE " + file + " 1000000150:3:1", "-1 illegal attempt to update using time 1000000150 "
                                               "when last update time is 1000000200 (minimum one "
                                               "second step)\n"},
        {"UPDATE " + file + " 1000000300:1:1 1000000300:2:2",
         "-1 illegal attempt to update using time 1000000300 when last update time is 1000000300 "
         "(minimum one "
         "second step)\n"},
        {"UPDATE " + file + " N:1:1", "-1 Cannot find timestamp in 'N:1:1'!\n"},
        {"UPDATE " + file + " 1000000400:1:1  1000000500:1:1", "-1 Cannot find timestamp in ''!\n"},
        {"UPDATE " + file + " +450", "-1 Cannot find timestamp in '+450'!\n"},
        {"UPDATE " + file + " 99999999999999999999:1:1",
         "-1 Cannot find timestamp in '99999999999999999999:1:1'!\n"},
        {"UPDATE " + file + " 1000000400:1:1 1000000401:1",
         "-1 " + f + "expected 2 value(s) (got 1) in '1000000401:1'\n"},
        {"UPDATE " + file + " 1000000400:1:1:1",
         "-1 " + f + "expected 2 value(s) (got 3) in '1000000400:1:1:1'\n"},
        {"UPDATE " + file + " 1000000400:x:1",
         "-1 " + f + "value 'x' of '1000000400:x:1' is neither a number nor U\n"},
        {"UPDATE " + file + " 1000000400::1",
         "-1 " + f + "value '' of '1000000400::1' is neither a number nor U\n"},
        {"UPDATE " + file + " 1000000400:1:1.5",
         "-1 " + f + "value '1.5' of '1000000400:1:1.5' is neither an unsigned integer nor U\n"},
        {"UPDATE " + file + " 1000000400:1:-3",
         "-1 " + f + "value '-3' of '1000000400:1:-3' is neither an unsigned integer nor U\n"},
        {"UPDATE " + file + " 1000000400:1@2:3",
         "-1 " + f + "value '1@2' of '1000000400:1@2:3' is neither a number nor U\n"},
        {"UPDATE " + file + " 1000000400:1:1 1000000401:1:1\\",
         "-1 " + file + ": reading 2 cannot be read (a backslash ends the line)\n"},
        {"UPDATE " + file, "-1 No values updated.\n"},
        {"UPDATE " + file + " 1000000400:U:7", "0 errors, enqueued 1 value(s).\n"},
    };
    for (const Step &s : steps)
        EXPECT_EQ(c.req(s.line), s.reply) << s.line;
    /* Nothing of a refused request was kept. */
    EXPECT_EQ(c.req("PENDING " + file),
              "3 updates pending\n1000000100:1:5\n1000000200:2.5e1:U\n1000000400:U:7\n");
    // The counter goes up once per UPDATE request, refused ones included, and not once per
    // reading.
    EXPECT_EQ(counted(stats.updates_received), std::size(steps));
}

/* A new entry starts from the file's last update; another writer that
 * moves the file on is noticed at the next UPDATE of a later second. */
TEST_F(DaemonProtocol, LastUpdateComesFromTheFile) {
    make_kov(file, true);
    const char *newer[] = {"1000000050:1:1"};
    ASSERT_EQ(kov_update_r(file.c_str(), nullptr, 1, newer), 0) << kov_get_error();
    Conn c;
    // No reading was sent to the daemon yet, so the 1000000050 in the refusal can only have come
    // from the file. An equal time is refused just like an older one.
    EXPECT_EQ(c.req("UPDATE " + file + " 1000000050:1:1"),
              "-1 illegal attempt to update using time 1000000050 when last update time is "
              "1000000050 (minimum one "
              "second step)\n");
    EXPECT_EQ(c.req("UPDATE " + file + " 1000000060:1:1"), "0 errors, enqueued 1 value(s).\n");
    // This reading goes straight into the file, past the daemon, whose own newest time is still
    // 1000000060. A following 1000000065 would pass against that and fails only once the file has
    // been looked at again.
    const char *direct[] = {"1000000070:1:1"};
    ASSERT_EQ(kov_update_r(file.c_str(), nullptr, 1, direct), 0) << kov_get_error();
    /* A name is looked at again at most once a second. */
    EXPECT_EQ(c.req("UPDATE " + file + " 1000000065:1:1", 1001),
              "-1 illegal attempt to update using time 1000000065 when last update time is "
              "1000000070 (minimum one "
              "second step)\n");
}

TEST_F(DaemonProtocol, UpdateFileNames) {
    Conn c;
    std::string spaced = dir.path("with space.kov");
    make_kov(spaced);
    // The name has to be quoted, or its space would end the field and the rest would be taken for
    // a reading.
    EXPECT_EQ(c.req("UPDATE " + quote_field(spaced) + " 1000000010:1"),
              "0 errors, enqueued 1 value(s).\n");
    EXPECT_EQ(c.req("PENDING " + quote_field(spaced)), "1 updates pending\n1000000010:1\n");
    EXPECT_EQ(c.req("UPDATE " + dir.path("none") + " 1000000010:1"),
              "-1 No such file: " + dir.path("none") + "\n");
    EXPECT_EQ(c.req("UPDATE " + dir.dir() + " 1000000010:1"),
              "-1 Not a regular file: " + dir.dir() + "\n");

    /* Relative names are taken below the base directory. */
    config_base_dir = dir.dir();
    // PENDING with the full path shows the reading sent under the relative name, so both spellings
    // lead to one cache entry.
    EXPECT_EQ(c.req("UPDATE a.kov 1000000010:1"), "0 errors, enqueued 1 value(s).\n");
    EXPECT_EQ(c.req("PENDING " + file), "1 updates pending\n1000000010:1\n");

    /* A name sent before is followed anew (in a later second): a link that
     * now names another file takes the next reading there. */
    const std::string other = dir.path("b.kov");
    make_kov(other);
    std::filesystem::create_symlink(file, dir.path("l.kov"));
    // Through the link the reading joins the entry of a.kov, which already holds 1000000010, so
    // that file has two readings pending further down.
    EXPECT_EQ(c.req("UPDATE l.kov 1000000011:1"), "0 errors, enqueued 1 value(s).\n");
    std::filesystem::remove(dir.path("l.kov"));
    std::filesystem::create_symlink(other, dir.path("l.kov"));
    // The time 1000000011 is used a second time on purpose. Had the link still led to a.kov, the
    // request would be refused as not newer; it passes because b.kov has an entry of its own.
    EXPECT_EQ(c.req("UPDATE l.kov 1000000011:2", 1001), "0 errors, enqueued 1 value(s).\n");
    EXPECT_EQ(c.req("PENDING " + file), "2 updates pending\n1000000010:1\n1000000011:1\n");
    EXPECT_EQ(c.req("PENDING l.kov"), "1 updates pending\n1000000011:2\n");
}

// With the base-only setting on, a name is accepted only if it stays below the base directory, be
// it relative or absolute. The base itself is refused, and so is "sub/../sub/x", although it would
// end up inside again.
TEST_F(DaemonProtocol, BaseOnlyRefusesNamesOutsideTheBase) {
    std::filesystem::create_directory(dir.path("sub"));
    make_kov(dir.path("sub/x"));
    kovtest::TempDir other;
    make_kov(other.path("x"));
    config_base_dir = dir.dir();
    const std::string denied = std::string("-1 ") + strerror(EACCES) + "\n";
    const std::string ok = "0 errors, enqueued 1 value(s).\n";
    struct Case {
        std::string name;
        bool base_only;
        std::string reply;
    };
    const Case cases[] = {
        {"../x", true, denied},        {other.path("x"), true, denied},
        {dir.dir(), true, denied},     {"sub/x", true, ok},
        {dir.path("sub/x"), true, ok}, {"sub/../sub/x", true, denied},
        {other.path("x"), false, ok},
    };
    // The time grows by one per case, so that two names of the same file do not trip over the rule
    // for newer times: "sub/x" is sent with 1000000013 and its absolute form with 1000000014.
    int64_t t = 1000000010;
    for (const Case &cs : cases) {
        config_write_base_only = cs.base_only;
        Conn c;
        EXPECT_EQ(c.req("UPDATE " + cs.name + " " + std::to_string(t++) + ":1"), cs.reply)
            << cs.name;
        if (cs.reply == denied) {
            // FORGET has to refuse the same names as UPDATE, with the same reply.
            EXPECT_EQ(c.req("FORGET " + cs.name), denied) << cs.name;
        }
    }
    /* Replay is never refused. */
    config_write_base_only = true;
    // The last case left this file at 1000000016, so the replayed time is newer and only the base
    // rule could stand in the way.
    EXPECT_EQ(replay("update " + other.path("x") + " 1000000100:1"), 0);
}

TEST_F(DaemonProtocol, SocketPermissionsAndContexts) {
    // This connection starts without permissions and is then given UPDATE alone. HELP still
    // answers, as it needs no permission.
    Conn limited(false);
    ASSERT_EQ(socket_permission_add(&limited.sock, "update"), 0);
    EXPECT_EQ(socket_permission_add(&limited.sock, "nosuch"), -1);
    EXPECT_EQ(limited.req("FLUSH " + file), "-1 Permission denied.\n");
    EXPECT_EQ(limited.req("BATCH"), "-1 Permission denied.\n");
    // The permission is checked before the context: without it "." is denied, while the connection
    // with all permissions is told below that "." cannot be used here.
    EXPECT_EQ(limited.req("."), "-1 Permission denied.\n");
    EXPECT_EQ(limited.req("HELP STATS").substr(0, 17), "5 Help for STATS\n");
    EXPECT_EQ(limited.req("UPDATE " + file + " 1000000005:1"), "0 errors, enqueued 1 value(s).\n");

    Conn all;
    EXPECT_EQ(all.req("."), "-1 Can't use '.' here.\n");
    EXPECT_EQ(all.req("wrote " + file), "-1 Can't use 'wrote' here.\n");
}

// Inside a batch each command gets an empty reply, and errors are kept until the closing dot. They
// carry the position of the command in the batch, counting the successful ones too: the good
// UPDATE is 1, so FLUSHALL is reported as 2 and the missing file as 3.
TEST_F(DaemonProtocol, BatchCollectsNumberedErrors) {
    Conn c;
    EXPECT_EQ(c.req("BATCH"), "0 Go ahead.  End with dot '.' on its own line.\n");
    EXPECT_EQ(c.req("UPDATE " + file + " 1000000100:1"), "");
    EXPECT_EQ(c.req("FLUSHALL"), "");
    EXPECT_EQ(c.req("UPDATE " + dir.path("missing") + " 1000000100:1"), "");
    EXPECT_EQ(c.req("batch"), "");
    EXPECT_EQ(c.req("PENDING " + file), "");
    EXPECT_EQ(c.req("."),
              "4 errors\n2 Can't use 'FLUSHALL' here.\n3 No such file: " + dir.path("missing") +
                  "\n4 Can't use 'batch' here.\n5 Can't use 'PENDING' here.\n");
    /* Back in normal mode. */
    EXPECT_EQ(c.req("PENDING " + file), "1 updates pending\n1000000100:1\n");
    EXPECT_EQ(c.req("BATCH").substr(0, 2), "0 ");
    // QUIT works within a batch as well and ends the connection without the closing list.
    EXPECT_EQ(c.req("QUIT"), "");
    EXPECT_NE(c.result, 0);
}

TEST_F(DaemonProtocol, PendingForgetQueueAndStats) {
    Conn c;
    const std::string enoent = std::string("-1 ") + strerror(ENOENT) + "\n";
    EXPECT_EQ(c.req("PENDING " + file), enoent);
    EXPECT_EQ(c.req("FORGET " + file), enoent);
    // A file that exists but has nothing cached is a success for FLUSH, whereas PENDING and FORGET
    // report a missing entry. Only a file that does not exist makes FLUSH fail.
    EXPECT_EQ(c.req("FLUSH " + file), "0 Nothing to flush: " + file + ".\n");
    EXPECT_EQ(c.req("FLUSH " + dir.path("no")), "-1 No such file: " + dir.path("no") + ".\n");

    std::string other = dir.path("b.kov");
    make_kov(other);
    c.req("UPDATE " + file + " 1000000010:1 1000000011:1");
    c.req("UPDATE " + other + " 1000000010:1");
    EXPECT_EQ(c.req("QUEUE"), "0 in queue.\n");
    EXPECT_EQ(c.req("FLUSHALL"), "0 Started flush.\n");
    // Each queue line gives the number of pending readings and then the file name, here 2 for the
    // first file and 1 for the other.
    EXPECT_EQ(c.req("QUEUE"), "2 in queue.\n2 " + file + "\n1 " + other + "\n");
    EXPECT_EQ(c.req("FORGET " + file), "0 Gone!\n");
    EXPECT_EQ(c.req("QUEUE"), "1 in queue.\n1 " + other + "\n");
    // The counters follow requests: three readings came in two UPDATEs, and the two FLUSH requests
    // count although neither had anything to write. FLUSHALL is not among them. One tree node is
    // left, since FORGET removed the other entry.
    EXPECT_EQ(c.req("STATS"), "9 Statistics follow\nQueueLength: 1\nUpdatesReceived: 2\n"
                              "FlushesReceived: 2\nUpdatesWritten: 0\nDataSetsWritten: 0\n"
                              "TreeNodesNumber: 1\nTreeDepth: 1\nJournalBytes: 0\n"
                              "JournalRotate: 0\n");
    /* An item whose readings became old is queued by the next UPDATE. */
    c.req("UPDATE " + file + " 1000000020:1", 1000);
    // The second argument is the time of the request. The two requests lie exactly one write
    // interval apart, which is enough to queue the item. It lands behind the other file with both
    // of its readings.
    c.req("UPDATE " + file + " 1000000021:1", 1000 + config_write_interval);
    EXPECT_EQ(c.req("QUEUE"), "2 in queue.\n1 " + other + "\n2 " + file + "\n");
}

TEST_F(DaemonProtocol, FlushAllQueuesInNameOrderWhateverStripeTheFilesAreIn) {
    Conn c;
    std::vector<std::string> files;
    for (char x = 'a'; x <= 't'; ++x) {
        files.push_back(dir.path(std::string("f") + x + ".kov"));
        make_kov(files.back());
    }
    // The files are sent from t down to a, so the sorted queue expected below cannot be a mere
    // copy of the order of arrival.
    for (auto f = files.rbegin(); f != files.rend(); ++f)
        ASSERT_EQ(c.req("UPDATE " + *f + " 1000000010:1"), "0 errors, enqueued 1 value(s).\n");
    EXPECT_EQ(c.req("FLUSHALL"), "0 Started flush.\n");
    std::string want = "20 in queue.\n";
    for (const std::string &f : files)
        want += "1 " + f + "\n";
    EXPECT_EQ(c.req("QUEUE"), want);
    // This string hides the global counters of the same name for the rest of the test.
    const std::string stats = c.req("STATS");
    EXPECT_NE(stats.find("TreeNodesNumber: 20\n"), std::string::npos) << stats;
    EXPECT_EQ(stats.find("TreeDepth: 0\n"), std::string::npos) << stats;
}

// A reply too long for its buffer is cut to 4095 bytes but keeps its final newline. A client that
// reads as many lines as the status announces would otherwise wait for a line end that does not
// come.
TEST_F(DaemonProtocol, OverlongMessagesKeepTheLineCount) {
    Conn c;
    std::string reading(5000, 'x');
    std::string reply = c.req("UPDATE " + file + " " + reading);
    EXPECT_EQ(reply.size(), 4095u);
    EXPECT_EQ(reply.back(), '\n');
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1);

    // The value is 5000 characters long, "0." and 4998 digits, yet still a valid number. PENDING
    // must then show exactly two lines, the status and one reading, however much of the text is
    // cut.
    std::string value = "1000000010:0." + std::string(4998, '1');
    c.req("UPDATE " + file + " " + value);
    std::string pending = c.req("PENDING " + file);
    EXPECT_EQ(pending.substr(0, 18), "1 updates pending\n");
    EXPECT_EQ(std::count(pending.begin(), pending.end(), '\n'), 2);
}

// Replay accepts update, wrote and forget lines and refuses commands that only a client may send.
// An update that is not newer fails here as it does on a connection.
TEST_F(DaemonProtocol, ReplayRunsOnlyJournalCommands) {
    EXPECT_EQ(replay("update " + file + " 1000000100:1 1000000200:2"), 0);
    EXPECT_EQ(replay("update " + file + " 1000000150:1"), -1);
    for (const char *line : {"flush x", "stats", "pending x", "help", "batch", "quit", "bogus"})
        EXPECT_NE(replay(line), 0) << line;
    Conn c;
    EXPECT_EQ(c.req("PENDING " + file), "2 updates pending\n1000000100:1\n1000000200:2\n");
    // With an age of -1 even a fresh item counts as old and is queued, so the wrote line has a
    // place in the queue to clear as well as the readings.
    flush_old_values(-1);
    EXPECT_EQ(replay("wrote " + file), 0);
    // After wrote the entry stays, only without readings, so PENDING answers 0. After forget,
    // further down, the entry itself is gone and the answer is ENOENT.
    EXPECT_EQ(c.req("PENDING " + file), "0 updates pending\n");
    EXPECT_EQ(c.req("QUEUE"), "0 in queue.\n");
    /* The timestamps written stay the newest. */
    EXPECT_EQ(replay("update " + file + " 1000000200:1"), -1);
    EXPECT_EQ(replay("forget " + file), 0);
    EXPECT_EQ(c.req("PENDING " + file), std::string("-1 ") + strerror(ENOENT) + "\n");
}

TEST_F(DaemonProtocol, QueueOrder) {
    const std::string names[] = {"a", "b", "e"};
    for (const std::string &name : names) {
        cache_entry_lock entry(name);
        cache_item_t *ci = entry.insert(0);
        // The item "e" is left without readings to show that such an item is not put in the queue.
        if (name != "e") ci->values = {"1000000001:1"};
    }
    /* Each item is queued under its own stripe, as the handlers do. */
    auto enqueue = [](const std::string &name, queue_side_t side) {
        cache_entry_lock entry(name);
        return enqueue_cache_item(entry.find(), side);
    };
    // The queue is asked for from both ends, and both answers must give the same sequence. The
    // names are single letters, so the joined string is the order itself.
    auto order = [] {
        std::string s, back;
        for (const auto &entry : cache_queue_list(QUEUE_HEAD))
            s += entry.first;
        for (const auto &entry : cache_queue_list(QUEUE_TAIL))
            back += entry.first;
        EXPECT_EQ(s, back);
        return s;
    };
    EXPECT_EQ(enqueue_cache_item(nullptr, QUEUE_TAIL), -1);
    // An item without readings is no error: the call returns 0 and the queue stays empty. A null
    // item returns -1.
    EXPECT_EQ(enqueue("e", QUEUE_TAIL), 0);
    EXPECT_EQ(order(), "");
    enqueue("a", QUEUE_TAIL);
    enqueue("b", QUEUE_TAIL);
    // Queueing "a" at the tail again leaves it in its place, so the order stays "ab". Queueing "b"
    // at the head does move it, which gives "ba".
    enqueue("a", QUEUE_TAIL);
    EXPECT_EQ(order(), "ab");
    enqueue("b", QUEUE_HEAD);
    EXPECT_EQ(order(), "ba");
    EXPECT_EQ(counted(stats.queue_length), 2u);
    // Removing an entry also takes it out of the queue and lowers the queue length, so no queue
    // place is left for an item that is gone.
    EXPECT_TRUE(cache_entry_lock("b").remove());
    EXPECT_EQ(order(), "a");
    EXPECT_EQ(counted(stats.queue_length), 1u);
}

TEST_F(DaemonProtocol, FlushOldValuesDropsIdleItems) {
    config_flush_interval = 100;
    Conn c;
    // The request is dated 50 seconds back. An age limit of 60 therefore leaves the item alone,
    // and a limit of 40 queues it.
    c.req("UPDATE " + file + " 1000000010:1", time(nullptr) - 50);
    auto queued = [] { return cache_queue_list().size(); };
    auto cached = [&] { return cache_entry_lock(file).find() != nullptr; };
    ASSERT_TRUE(cached());
    flush_old_values(60);
    EXPECT_EQ(queued(), 0u);
    flush_old_values(40);
    EXPECT_EQ(queued(), 1u);
    {
        cache_entry_lock entry(file);
        cache_item_t *ci = entry.find();
        // The item is made idle by hand: not queued, no readings, last flushed 99 seconds ago.
        // With a flush interval of 100 it has to stay; the next block sets 100 seconds, and then
        // it is dropped.
        remove_from_queue(ci);
        ci->values.clear();
        ci->last_flush_time = time(nullptr) - 99;
    }
    flush_old_values(40);
    EXPECT_TRUE(cached());
    {
        cache_entry_lock entry(file);
        entry.find()->last_flush_time = time(nullptr) - 100;
    }
    flush_old_values(40);
    EXPECT_FALSE(cached());
}

// The options end up in global settings, so a test that parses more than once calls SetUp in
// between; otherwise values and listen addresses of the earlier parse would carry over.
class DaemonOptions : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_settings();
        config_listen_address_list.clear();
    }
    void TearDown() override { config_listen_address_list.clear(); }
    // Builds an argument vector as main would get it: the program name first and a null pointer
    // last, which the count leaves out. The arguments are taken by value so that the pointers lead
    // to writable copies that live until the parse is over. Standard output is kept in usage.
    int parse(std::vector<std::string> args) {
        args.insert(args.begin(), "kovcached");
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        int status = read_options(static_cast<int>(args.size()), argv.data());
        usage = testing::internal::GetCapturedStdout();
        return status;
    }
    std::string usage;
    kovtest::TempDir dir;
};

TEST_F(DaemonOptions, ExitStatuses) {
    std::filesystem::create_directory(dir.path("real"));
    std::filesystem::create_directory_symlink(dir.path("real"), dir.path("link"));
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Order matters when several options fail. A bad -t gives 1 whether it stands before or after
    // a bad -w, but of -h and a bad -f the later one decides. A mode must be octal digits within
    // range, so 8, 010000 and 06x are refused. A base directory may be missing, but it may not be
    // "/" or a symbolic link.
    const Case cases[] = {
        {{}, 0},
        {{"-w", "0"}, 2},
        {{"-w", "0", "-t", "0"}, 1},
        {{"-z", "0"}, 2},
        {{"-t", "0", "-w", "0"}, 1},
        {{"-f", "0"}, 3},
        {{"-h"}, -1},
        {{"-h", "-f", "0"}, 3},
        {{"-f", "0", "-h"}, -1},
        {{"-x"}, 1},
        {{"-m", "0660"}, 0},
        {{"-m", "8"}, 5},
        {{"-m", "010000"}, 5},
        {{"-m", "06x"}, 5},
        {{"-s", "no-such-group-here"}, 5},
        {{"-b", "/"}, 4},
        {{"-b", dir.path("real") + "/"}, 0},
        {{"-b", dir.path("link")}, 5},
        {{"-b", dir.path("new/base")}, 0},
        {{"-j", dir.path("journal")}, 0},
        {{"-P", "update", "-l", "/x"}, 0},
        {{"-P", "nosuch,update", "-l", "/x"}, 4},
        {{"-M", "0"}, 1},
        {{"-M", "5"}, 0},
    };
    for (const Case &c : cases) {
        SetUp();
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        EXPECT_EQ(parse(c.args), c.status) << joined;
    }
    parse({"-h"});
    EXPECT_EQ(usage.substr(0, 39), "KOVCacheD 1.4.4\n\nUsage: kovcached [opti");
    EXPECT_NE(
        usage.find("  -m <mode>     File permissions (octal) of all following UNIX sockets\n"),
        std::string::npos);
    EXPECT_NE(usage.find("  -M <count>    Most connections served at once; others are refused.\n"),
              std::string::npos);
}

TEST_F(DaemonOptions, SettingsFollowTheOptions) {
    // The slashes added to the directory must be gone from the stored base, which is compared with
    // the plain name below.
    EXPECT_EQ(parse({"-b", dir.dir() + "//", "-B", "-w", "10", "-z", "5", "-f", "20", "-t", "2"}),
              0);
    EXPECT_EQ(config_base_dir, dir.dir());
    EXPECT_TRUE(config_write_base_only);
    EXPECT_EQ(config_write_interval, 10);
    EXPECT_EQ(config_write_jitter, 5);
    EXPECT_EQ(config_flush_interval, 20);
    EXPECT_EQ(config_queue_threads, 2);
    /* Without -M the limit stays below the descriptor limit. */
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_GE(config_max_connections, 1);
    EXPECT_LT(static_cast<rlim_t>(config_max_connections), rl.rlim_cur);
    /* Without a journal nothing can be left for later. */
    EXPECT_TRUE(config_flush_at_shutdown);

    SetUp();
    EXPECT_EQ(parse({"-j", dir.path("j")}), 0);
    EXPECT_FALSE(config_flush_at_shutdown);
    EXPECT_EQ(journal_dir, dir.path("j"));
    SetUp();
    // A journal alone turns the flush at shutdown off, as the readings can be replayed later; -F
    // turns it on again.
    EXPECT_EQ(parse({"-j", dir.path("j"), "-F"}), 0);
    EXPECT_TRUE(config_flush_at_shutdown);
}

TEST_F(DaemonOptions, PermissionListsApplyToTheFollowingSockets) {
    // A -P list holds for each later -l until the next -P: "/a" and "/b" share one list, while
    // "/s0" comes before any list and gets every command. Names in a list may differ in case and
    // have a space after the comma.
    EXPECT_EQ(parse({"-l", "/s0", "-P", "update", "-l", "/a", "-l", "/b", "-P", "flush, STATS",
                     "-m", "0600", "-l", "/c", "-P", "", "-l", "/d"}),
              0);
    ASSERT_EQ(config_listen_address_list.size(), 5u);
    const uint32_t update = 1u << find_command_index("UPDATE");
    const uint32_t flush_stats =
        (1u << find_command_index("FLUSH")) | (1u << find_command_index("STATS"));
    // Each command has one bit, at its index in the command list. With n commands, (1 << n) - 1
    // sets them all; for n = 3 that is 7.
    EXPECT_EQ(config_listen_address_list[0].permissions, (1u << list_of_commands_len) - 1);
    EXPECT_EQ(config_listen_address_list[1].permissions, update);
    EXPECT_EQ(config_listen_address_list[2].permissions, update);
    EXPECT_EQ(config_listen_address_list[3].permissions, flush_stats);
    EXPECT_EQ(config_listen_address_list[3].socket_permissions, 0600u);
    // No -m came before this socket, so its mode keeps the value -1, which stands for not set.
    EXPECT_EQ(config_listen_address_list[1].socket_permissions, static_cast<mode_t>(-1));
    EXPECT_EQ(config_listen_address_list[4].permissions, 0u);
    /* HELP and QUIT stay usable on every socket. */
    EXPECT_EQ(socket_permission_check(&config_listen_address_list[4], "help"), 1);
    EXPECT_EQ(socket_permission_check(&config_listen_address_list[4], "QUIT"), 1);
    EXPECT_EQ(socket_permission_check(&config_listen_address_list[4], "update"), 0);
}

} // namespace
