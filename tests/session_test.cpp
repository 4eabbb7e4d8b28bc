/*
 * Drives Session in memory, with no sockets, by passing request bytes to handle and comparing the
 * reply line and close flag. A fresh TableRegistry backs each test or table-driven case, and
 * sessions that share one see each other's tables and locks. The registry is declared before its
 * sessions, so it is destroyed after them. Most requests go through say, which checks framing on
 * the way; the undecodable requests call handle directly because their exact bytes matter. Later
 * tests cover stack depth, visibility of writes, and the locking and rollback of transactions.
 */
#include "session.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol_dialogues.h"
#include "table_registry.h"

namespace {

using tablekit_test::Dialogue;
using tablekit_test::DialogueName;
using tablekit_test::protocol_dialogues;

// Sends one request line (newline appended) and returns the reply line
// without its newline, failing the test if the reply's framing is wrong.
std::string say(Session &session, const std::string &request, bool closes = false) {
    Reply reply = session.handle(request + "\n");
    EXPECT_EQ(reply.close_after, closes) << "after " << request;
    EXPECT_FALSE(reply.line.empty());
    EXPECT_EQ(reply.line.back(), '\n');
    // The first newline must also be the last character, so a reply holding two lines fails here.
    EXPECT_EQ(reply.line.find('\n'), reply.line.size() - 1) << reply.line;
    return reply.line.substr(0, reply.line.size() - 1);
}

// A session that is already logged in.
struct LoggedIn {
    // Login runs through say, so a badly framed reply or an unexpected close fails the test, but
    // the reply text itself is not compared.
    explicit LoggedIn(TableRegistry &tables) : session(tables) { say(session, "LOGIN u1"); }
    Session session;
};

class SessionDialogue : public testing::TestWithParam<Dialogue> {};

// One session serves the whole dialogue, so state left by an exchange carries into the next and
// their order matters.
TEST_P(SessionDialogue, RepliesAsOnTheWire) {
    TableRegistry tables;
    Session session(tables);
    for (const auto &exchange : GetParam().exchanges) {
        EXPECT_EQ(say(session, exchange.request, exchange.closes), exchange.reply)
            << "request: " << exchange.request;
    }
}

INSTANTIATE_TEST_SUITE_P(Protocol, SessionDialogue, testing::ValuesIn(protocol_dialogues()),
                         DialogueName());

TEST(Session, UndecodableBytesAreAnsweredWithSafeText) {
    struct Case {
        const char *name;
        std::string request;
        std::string reply;
    };
    // Requests carry their own ending, since two of them must lack the newline. In the last case
    // "Unknown message type " takes 21 characters, so MAX_REPLY_TEXT - 21 Ks fill the quoted text
    // to exactly MAX_REPLY_TEXT and the rest of the 1000 are cut.
    const Case cases[] = {
        {"unknown keyword", "hello\n", "ERROR \"Unknown message type hello\"\n"},
        {"empty line", "\n", "ERROR \"Encoded message is empty\"\n"},
        {"cut by end of stream", "PUSH 1", "ERROR \"Encoded message doesn't end in newline\"\n"},
        {"one byte too long", std::string(REQUEST_READ_LIMIT, 'x'),
         "ERROR \"Encoded message exceeds maximum length\"\n"},
        {"quote at the start", "\"PUSH 1\n", "ERROR \"Argument should not begin with '?'\"\n"},
        {"quote in the keyword", "GE\"T t1 k1\n", "ERROR \"Unknown message type GE?T\"\n"},
        {"carriage return", "OK\r\n", "ERROR \"Unknown message type OK?\"\n"},
        // The codec's text is a C string, so it ends where the NUL byte stood.
        {"NUL byte", std::string("PU\0SH 1\n", 8), "ERROR \"Unknown message type PU\"\n"},
        {"long keyword", std::string(1000, 'K') + "\n",
         "ERROR \"Unknown message type " + std::string(MAX_REPLY_TEXT - 21, 'K') + "\"\n"},
    };
    for (const Case &c : cases) {
        TableRegistry tables;
        LoggedIn client(tables);
        Reply reply = client.session.handle(c.request);
        EXPECT_EQ(reply.line, c.reply) << c.name;
        EXPECT_TRUE(reply.close_after) << c.name;
    }
}

TEST(Session, NulByteInValueIsKept) {
    TableRegistry tables;
    LoggedIn client(tables);
    // The explicit length 3 keeps the bytes after the NUL; built from the bare literal, the string
    // would end at "a".
    const std::string value("a\0b", 3);
    EXPECT_EQ(say(client.session, "PUSH " + value), "OK");
    EXPECT_EQ(say(client.session, "TOP"), "DATA " + value);
}

TEST(Session, StackDepthIsBounded) {
    TableRegistry tables;
    LoggedIn client(tables);
    for (std::size_t i = 0; i < MAX_STACK_DEPTH; ++i) {
        ASSERT_EQ(say(client.session, "PUSH " + std::to_string(i)), "OK") << "push " << i;
    }
    EXPECT_EQ(say(client.session, "PUSH x"), "FAILED \"stack is full\"");
    say(client.session, "CREATE t1");
    // GET pushes the value it reads, so it needs a free slot too. k1 was never set, yet the reply
    // is about the stack, so a full stack is reported ahead of a missing key.
    EXPECT_EQ(say(client.session, "GET t1 k1"), "FAILED \"stack is full\"");
    EXPECT_EQ(say(client.session, "POP"), "OK");
    EXPECT_EQ(say(client.session, "PUSH x"), "OK");
    EXPECT_EQ(say(client.session, "TOP"), "DATA x");
}

TEST(Session, PlainWritesAreSeenByOtherSessionsAtOnce) {
    TableRegistry tables;
    LoggedIn writer(tables);
    LoggedIn reader(tables);
    say(writer.session, "PUSH 7");
    say(writer.session, "SET t1 k1");
    // The value lands on the reader's own stack, which is why TOP on that session shows 7.
    EXPECT_EQ(say(reader.session, "GET t1 k1"), "OK");
    EXPECT_EQ(say(reader.session, "TOP"), "DATA 7");
}

// Sessions here share one thread; a table held by one session's transaction
// is still busy for another, as a non-recursive mutex's try_lock fails even
// for its holder's thread.
TEST(Session, BusyTableRollsBackTheWholeTransaction) {
    TableRegistry tables;
    LoggedIn holder(tables);
    LoggedIn other(tables);
    say(holder.session, "PUSH 1");
    say(holder.session, "SET t1 k1");
    say(holder.session, "BEGIN");
    // Reading is enough to take t1 for the transaction, and it stays held until the COMMIT below.
    EXPECT_EQ(say(holder.session, "GET t1 k1"), "OK");

    say(other.session, "BEGIN");
    say(other.session, "PUSH 2");
    EXPECT_EQ(say(other.session, "SET t2 k2"), "OK");  // t2 taken and changed
    // A value different from the earlier 2 lets the later TOP show that the rollback left the
    // stack alone.
    say(other.session, "PUSH 3");
    EXPECT_EQ(say(other.session, "SET t1 k1"),
              "FAILED \"table t1 is busy; transaction rolled back\"");
    EXPECT_FALSE(other.session.in_transaction());
    EXPECT_EQ(say(other.session, "TOP"), "DATA 3");  // the stack is not transactional
    EXPECT_EQ(say(other.session, "COMMIT"), "FAILED \"not in a transaction\"");

    // t2 was released with its change undone.
    EXPECT_EQ(say(holder.session, "GET t2 k2"), "FAILED \"Key k2 does not exist\"");
    // Frees t1, and also t2, which the GET just above drew into this transaction; the other
    // session can then use both.
    EXPECT_EQ(say(holder.session, "COMMIT"), "OK");
    say(other.session, "BEGIN");
    EXPECT_EQ(say(other.session, "GET t1 k1"), "OK");
    EXPECT_EQ(say(other.session, "GET t2 k2"), "FAILED \"Key k2 does not exist\"");
    EXPECT_EQ(say(other.session, "COMMIT"), "OK");
}

TEST(Session, EndingInsideTransactionRollsBackAndReleases) {
    struct Case {
        const char *name;
        std::string last_request;  // empty: the session is destroyed instead
        bool closes;
    };
    const Case cases[] = {
        {"BYE", "BYE", true},
        {"undecodable line", "GET t1", true},
        {"connection gone", "", false},
    };
    for (const Case &c : cases) {
        TableRegistry tables;
        LoggedIn observer(tables);
        say(observer.session, "PUSH old");
        say(observer.session, "SET t1 k1");
        {
            // The inner scope destroys the client before the observer looks. With an empty
            // last_request, that destruction is what ends the transaction.
            LoggedIn client(tables);
            say(client.session, "BEGIN");
            say(client.session, "PUSH new");
            say(client.session, "SET t1 k1");
            if (!c.last_request.empty()) {
                say(client.session, c.last_request, c.closes);
                EXPECT_FALSE(client.session.in_transaction()) << c.name;
            }
        }
        say(observer.session, "BEGIN");
        // A lock left behind would make this GET fail as busy, and a write left in place would
        // make the following TOP answer "DATA new".
        EXPECT_EQ(say(observer.session, "GET t1 k1"), "OK") << c.name;
        EXPECT_EQ(say(observer.session, "TOP"), "DATA old") << c.name;
        say(observer.session, "COMMIT");
    }
}

TEST(Session, TransactionTouchingATableTwiceLocksItOnce) {
    TableRegistry tables;
    LoggedIn client(tables);
    say(client.session, "BEGIN");
    say(client.session, "PUSH 1");
    EXPECT_EQ(say(client.session, "SET t1 k1"), "OK");
    // The table is already held by this same transaction; trying its non-recursive lock again
    // would fail and look like a busy table.
    EXPECT_EQ(say(client.session, "GET t1 k1"), "OK");
    EXPECT_EQ(say(client.session, "COMMIT"), "OK");
    Table *table = tables.find("t1");
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->try_lock());  // released exactly once, so free now
    // Undoes the try_lock above, so the table is not still locked when the registry is destroyed.
    table->unlock();
}

}  // namespace
