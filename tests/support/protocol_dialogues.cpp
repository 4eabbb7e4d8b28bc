/*
 * Holds the requests and expected replies that tests play against table_server: dialogues with one
 * client, dialogues in which several clients wait for each other, races, and stored values that no
 * reply line can carry. Nothing here opens a connection or checks a reply; the code only builds
 * data. Each accessor fills a function-local static on its first call and returns a reference to
 * it, so all callers share one list that lasts until the program ends. The arithmetic dialogues
 * are generated from a compact case table and appended to the handwritten ones.
 */
#include "protocol_dialogues.h"

namespace tablekit_test {
namespace {

// One arithmetic request on two pushed values: its result, or its refusal.
struct ArithmeticCase {
    // Appended to "Arithmetic" to name the dialogue, so Add becomes ArithmeticAdd. It has to be
    // unique here and keep to letters, digits and underscores, because DialogueName turns it into
    // a gtest instance name.
    const char *name;
    // Pushed first, so it lies under the right operand: 40 and 50 with SUB give -10. The operands
    // are text so that malformed numbers such as "2x" can be pushed too.
    const char *left;
    const char *right;
    const char *operation;
    // Exactly one of result and refusal is set in each case. A null result selects the refusal
    // branch, which then uses refusal without checking it.
    const char *result;   // the value left on the stack, or nullptr when refused
    // Written without the word FAILED and the quotes, which arithmetic_dialogue() adds.
    const char *refusal;  // the FAILED text
};

// The large operands sit at the ends of the signed 64-bit range. 4611686018427387904 is 2^62, so
// doubling it gives 2^63, one more than the maximum 9223372036854775807; the minimum divided by -1
// gives the same 2^63. A literal that does not fit at all is refused as "not an integer", not as
// an overflow. DIV rounds toward zero, so -7 by 2 is -3 and not -4.
const ArithmeticCase ARITHMETIC_CASES[] = {
    {"Add", "40", "2", "ADD", "42", nullptr},
    {"Sub", "40", "50", "SUB", "-10", nullptr},
    {"Mul", "-4", "5", "MUL", "-20", nullptr},
    {"DivTruncates", "-7", "2", "DIV", "-3", nullptr},
    {"SignsAccepted", "+7", "-1", "ADD", "6", nullptr},
    {"AddAtTheEdge", "9223372036854775807", "-1", "ADD", "9223372036854775806", nullptr},
    {"RefusesDivisionByZero", "1", "0", "DIV", nullptr, "division by zero"},
    {"RefusesAddOverflow", "9223372036854775807", "1", "ADD", nullptr, "integer overflow"},
    {"RefusesSubOverflow", "-9223372036854775808", "1", "SUB", nullptr, "integer overflow"},
    {"RefusesMulOverflow", "4611686018427387904", "2", "MUL", nullptr, "integer overflow"},
    {"RefusesMinDividedByMinusOne", "-9223372036854775808", "-1", "DIV", nullptr,
     "integer overflow"},
    {"RefusesLeftNotAnInteger", "abc", "1", "ADD", nullptr, "not an integer"},
    {"RefusesRightNotAnInteger", "1", "2x", "SUB", nullptr, "not an integer"},
    {"RefusesOutOfRange", "99999999999999999999", "1", "MUL", nullptr, "not an integer"},
    {"RefusesDoubleSign", "+-5", "1", "ADD", nullptr, "not an integer"},
};

// A result replaces both operands; a refusal leaves them as they were.
Dialogue arithmetic_dialogue(const ArithmeticCase &c) {
    const std::string left = c.left;
    const std::string right = c.right;
    Dialogue dialogue{std::string("Arithmetic") + c.name,
                      {{"LOGIN u1", "OK"}, {"PUSH " + left, "OK"}, {"PUSH " + right, "OK"}}};
    std::vector<Exchange> &steps = dialogue.exchanges;
    if (c.result != nullptr) {
        // The second TOP shows that both operands are gone: after 40, 2 and ADD the stack holds 42
        // alone, so one POP must empty it.
        steps.insert(steps.end(), {{c.operation, "OK"},
                                   {"TOP", std::string("DATA ") + c.result},
                                   {"POP", "OK"},
                                   {"TOP", "FAILED \"stack is empty\""}});
    } else {
        // The operands are read back from the top down, right before left. For 1, 0 and DIV the
        // replies are DATA 0 and, after a POP, DATA 1; a server that popped before checking its
        // operands would fail here.
        steps.insert(steps.end(), {{c.operation, std::string("FAILED \"") + c.refusal + "\""},
                                   {"TOP", "DATA " + right},
                                   {"POP", "OK"},
                                   {"TOP", "DATA " + left}});
    }
    return dialogue;
}

// Takes the list by value so that the handwritten dialogues can be extended in place and moved out
// again.
std::vector<Dialogue> with_arithmetic(std::vector<Dialogue> dialogues) {
    for (const ArithmeticCase &c : ARITHMETIC_CASES) {
        dialogues.push_back(arithmetic_dialogue(c));
    }
    return dialogues;
}

}  // namespace

// The long strings below are rebuilt on every call but matter only on the first, when the static
// list copies their text.
const std::vector<Dialogue> &protocol_dialogues() {
    // Arguments that make request or reply lines of the full 1024 bytes.
    const std::string LONG_VALUE(1018, 'v');
    // One letter shorter than LONG_VALUE because "LOGIN " is one byte longer than "PUSH ": 6 +
    // 1017 and a newline make 1024, as do 5 + 1018 and a newline.
    const std::string LONG_USER(1017, 'n');
    const std::string LONG_TABLE(509, 't');
    // The last dialogue also asks for an absent key of this length, made of the letter m. The
    // expected refusal text is "Key " and 96 letters, 100 characters in all, so the usual ending "
    // does not exist" is cut off as well.
    const std::string LONG_KEY(508, 'k');
    // Dialogues can reuse names such as t1 and k1 because each starts on a fresh server. An
    // exchange with a third value of true closes the connection, so it has to be the last one. An
    // ERROR reply alone does not close: after the requests before login and after the replies sent
    // as requests, the session goes on. The closing TOP in those two dialogues shows that the
    // rejected lines left nothing on the stack.
    static const std::vector<Dialogue> dialogues = with_arithmetic({
        {"RequestsBeforeLoginAreErrors",
         {
             {"PUSH v1", "ERROR \"log in first\""},
             {"TOP", "ERROR \"log in first\""},
             {"GET t1 k1", "ERROR \"log in first\""},
             {"BEGIN", "ERROR \"log in first\""},
             {"BYE", "ERROR \"log in first\""},
             {"LOGIN u1", "OK"},
             {"LOGIN u2", "FAILED \"already logged in\""},
             {"TOP", "FAILED \"stack is empty\""},
         }},
        {"StackIsLastInFirstOut",
         {
             {"LOGIN u1", "OK"},
             {"PUSH a1", "OK"},
             {"PUSH b2", "OK"},
             {"TOP", "DATA b2"},
             {"TOP", "DATA b2"},
             {"POP", "OK"},
             {"TOP", "DATA a1"},
             {"POP", "OK"},
             {"POP", "FAILED \"stack is empty\""},
             {"TOP", "FAILED \"stack is empty\""},
         }},
        {"CreateMakesAnEmptyTableOnce",
         {
             {"LOGIN u1", "OK"},
             {"CREATE t1", "OK"},
             {"CREATE t1", "FAILED \"table exists\""},
             {"GET t1 k1", "FAILED \"Key k1 does not exist\""},
             {"TOP", "FAILED \"stack is empty\""},
         }},
        {"GetFromMissingTableFails",
         {
             {"LOGIN u1", "OK"},
             {"GET t9 k1", "FAILED \"no such table t9\""},
             {"TOP", "FAILED \"stack is empty\""},
         }},
        {"SetWithEmptyStackFailsAndCreatesNothing",
         {
             {"LOGIN u1", "OK"},
             {"SET t1 k1", "FAILED \"stack is empty\""},
             {"GET t1 k1", "FAILED \"no such table t1\""},
         }},
        {"SetPopsIntoANewTableAndGetPushesIt",
         {
             {"LOGIN u1", "OK"},
             {"PUSH v1", "OK"},
             {"PUSH v2", "OK"},
             {"SET t1 k1", "OK"},
             {"TOP", "DATA v1"},
             {"GET t1 k1", "OK"},
             {"TOP", "DATA v2"},
             {"PUSH v3", "OK"},
             {"SET t1 k1", "OK"},
             {"GET t1 k1", "OK"},
             {"TOP", "DATA v3"},
         }},
        {"ArithmeticNeedsTwoValues",
         {
             {"LOGIN u1", "OK"},
             {"ADD", "FAILED \"need two values on the stack\""},
             {"PUSH 1", "OK"},
             {"DIV", "FAILED \"need two values on the stack\""},
             {"TOP", "DATA 1"},
         }},
        {"TransactionCommitsItsWrites",
         {
             {"LOGIN u1", "OK"},
             {"BEGIN", "OK"},
             {"BEGIN", "FAILED \"already in a transaction\""},
             {"PUSH 5", "OK"},
             {"SET t1 k1", "OK"},
             {"GET t1 k1", "OK"},
             {"TOP", "DATA 5"},
             {"COMMIT", "OK"},
             {"COMMIT", "FAILED \"not in a transaction\""},
             {"GET t1 k1", "OK"},
             {"TOP", "DATA 5"},
         }},
        {"FailureInsideTransactionKeepsIt",
         {
             {"LOGIN u1", "OK"},
             {"PUSH 1", "OK"},
             {"SET t1 k1", "OK"},
             {"BEGIN", "OK"},
             {"GET t1 k9", "FAILED \"Key k9 does not exist\""},
             {"GET t9 k1", "FAILED \"no such table t9\""},
             {"PUSH 2", "OK"},
             {"SET t1 k1", "OK"},
             {"COMMIT", "OK"},
             {"GET t1 k1", "OK"},
             {"TOP", "DATA 2"},
         }},
        {"RepliesAreNotRequests",
         {
             {"LOGIN u1", "OK"},
             {"OK", "ERROR \"not a request\""},
             {"DATA 1", "ERROR \"not a request\""},
             {"FAILED \"x\"", "ERROR \"not a request\""},
             {"ERROR \"x\"", "ERROR \"not a request\""},
             {"TOP", "FAILED \"stack is empty\""},
         }},
        {"ByeEndsTheSession",
         {
             {"LOGIN u1", "OK"},
             {"BYE", "OK", true},
         }},
        {"UndecodableLineEndsTheSession",
         {
             {"LOGIN u1", "OK"},
             {"PUSH 1", "OK"},
             {"GET t1", "ERROR \"Invalid arguments (number and/or format)\"", true},
         }},
        {"QuoteInCodecTextIsReplaced",
         {
             {"LOGIN u1", "OK"},
             {"PUSH \"abc", "ERROR \"Quoted text didn't end with '?'\"", true},
         }},
        {"QuotedArgumentsAreAccepted",
         {
             {"LOGIN u1", "OK"},
             {"PUSH \"v1\"", "OK"},
             {"SET \"t1\"\"k1\"", "OK"},
             {"GET t1 k1", "OK"},
             {"TOP", "DATA v1"},
         }},
        {"LongestValueComesBackWhole",
         {
             {"LOGIN u1", "OK"},
             {"PUSH " + LONG_VALUE, "OK"},
             {"TOP", "DATA " + LONG_VALUE},
         }},
        {"LongestNamesAreServed",
         {
             {"LOGIN " + LONG_USER, "OK"},
             {"PUSH 1", "OK"},
             {"SET " + LONG_TABLE + " " + LONG_KEY, "OK"},
             {"GET " + LONG_TABLE + " " + LONG_KEY, "OK"},
             {"TOP", "DATA 1"},
             // A reply text is cut short rather than overflow its line.
             {"GET " + LONG_TABLE + " " + std::string(508, 'm'),
              "FAILED \"Key " + std::string(96, 'm') + "\""},
         }},
    });
    return dialogues;
}

// The extern declaration in the header gives these constants external linkage; a const at
// namespace scope would otherwise be local to this source file. Steps copy the text into a
// std::string, so a placeholder has to be recognised by its text and not by its address.
const char *const AWAITED = "(awaited reply)";
// A client whose request got this reply sends nothing else until an AWAITED step of its own brings
// the real reply, so no client has two requests outstanding.
const char *const WAITS = "(no reply yet)";

// The steps form one sequence across all clients, and their order is what is being tested. In
// these dialogues a SET, a CREATE that makes a table or a successful GET inside a transaction
// holds the table until that transaction ends; a failed GET does not. BYE inside a transaction
// undoes it. The values show who was served when: in the waiting reader's dialogue, client 2 must
// read 3, written by client 1, whereas a reader served too early would see 2.
const std::vector<SharedDialogue> &shared_dialogues() {
    // In the deadlock dialogue the trailing 12 is the zero-based index of client 1's GET t1 k1,
    // the request that closes the cycle. Steps 0 to 11 are common to both outcomes, so adding or
    // removing one of them means changing the 12. If client 1 is undone, client 0 reads the old
    // value 2 from t2; if client 0 is undone, client 1 commits and client 0 then reads 20.
    static const std::vector<SharedDialogue> dialogues = {
        {"PlainGetWaitsForTheTransactionThatHoldsItsTable",
         3,
         {
             {0, "LOGIN u0", "OK"},
             {1, "LOGIN u1", "OK"},
             {2, "LOGIN u2", "OK"},
             {0, "PUSH 1", "OK"},
             {0, "SET t1 k1", "OK"},
             {0, "BEGIN", "OK"},
             {0, "PUSH 2", "OK"},
             {0, "SET t1 k1", "OK"},
             {1, "GET t1 k1", WAITS},
             {2, "PUSH 3", "OK"},  // other tables and requests go on meanwhile
             {2, "SET t2 k1", "OK"},
             {1, AWAITED, WAITS},
             {0, "COMMIT", "OK"},
             {1, AWAITED, "OK"},
             {1, "TOP", "DATA 2"},
         }},
        {"WaitersAreServedFirstInFirstOut",
         3,
         {
             {0, "LOGIN u0", "OK"},
             {1, "LOGIN u1", "OK"},
             {2, "LOGIN u2", "OK"},
             {0, "BEGIN", "OK"},
             {0, "PUSH 1", "OK"},
             {0, "SET t1 k1", "OK"},
             {1, "BEGIN", "OK"},
             {1, "GET t1 k1", WAITS},
             {2, "PUSH 3", "OK"},
             {2, "SET t1 k1", WAITS},
             {0, "COMMIT", "OK"},
             {1, AWAITED, "OK"},  // the first waiter owns t1 now; the plain SET still waits
             {1, "TOP", "DATA 1"},
             {2, AWAITED, WAITS},
             {1, "PUSH 2", "OK"},
             {1, "SET t1 k1", "OK"},
             {1, "COMMIT", "OK"},
             {2, AWAITED, "OK"},
             {2, "GET t1 k1", "OK"},
             {2, "TOP", "DATA 3"},
         }},
        {"PlainReaderAfterAWaitingTransactionIsServedAfterIt",
         3,
         {
             {0, "LOGIN u0", "OK"},
             {1, "LOGIN u1", "OK"},
             {2, "LOGIN u2", "OK"},
             {0, "PUSH 1", "OK"},
             {0, "SET t1 k1", "OK"},
             {0, "BEGIN", "OK"},
             {0, "PUSH 2", "OK"},
             {0, "SET t1 k1", "OK"},
             {1, "BEGIN", "OK"},
             {1, "GET t1 k1", WAITS},
             {2, "GET t1 k1", WAITS},  // a reader needs no owner's turn, yet comes later
             {0, "COMMIT", "OK"},
             {1, AWAITED, "OK"},
             {2, AWAITED, WAITS},
             {1, "TOP", "DATA 2"},
             {1, "PUSH 3", "OK"},
             {1, "SET t1 k1", "OK"},
             {1, "COMMIT", "OK"},
             {2, AWAITED, "OK"},
             {2, "TOP", "DATA 3"},
         }},
        {"WaitersForACommittedTableAreServedFirstInFirstOut",
         3,
         {
             {0, "LOGIN u0", "OK"},   {1, "LOGIN u1", "OK"},  {2, "LOGIN u2", "OK"},
             {0, "PUSH 0", "OK"},     {0, "SET t1 k1", "OK"}, {0, "BEGIN", "OK"},
             {0, "PUSH 1", "OK"},     {0, "SET t1 k1", "OK"}, {1, "BEGIN", "OK"},
             {1, "GET t1 k1", WAITS}, {2, "PUSH 3", "OK"},    {2, "SET t1 k1", WAITS},
             {0, "COMMIT", "OK"},     {1, AWAITED, "OK"},     {1, "TOP", "DATA 1"},
             {2, AWAITED, WAITS},     {1, "PUSH 2", "OK"},    {1, "SET t1 k1", "OK"},
             {1, "COMMIT", "OK"},     {2, AWAITED, "OK"},     {2, "GET t1 k1", "OK"},
             {2, "TOP", "DATA 3"},
         }},
        {"WaitThatClosesACycleFailsAsDeadlock",
         2,
         {
             {0, "LOGIN u0", "OK"},
             {1, "LOGIN u1", "OK"},
             {0, "PUSH 1", "OK"},
             {0, "SET t1 k1", "OK"},
             {0, "PUSH 2", "OK"},
             {0, "SET t2 k1", "OK"},
             {0, "BEGIN", "OK"},
             {0, "GET t1 k1", "OK"},
             {1, "BEGIN", "OK"},
             {1, "PUSH 20", "OK"},
             {1, "SET t2 k1", "OK"},
             {0, "GET t2 k1", WAITS},
             {1, "GET t1 k1", "FAILED \"deadlock on table t1; transaction rolled back\""},
             {0, AWAITED, "OK"},  // the other transaction goes on, without the undone change
             {0, "TOP", "DATA 2"},
             {0, "COMMIT", "OK"},
             {1, "COMMIT", "FAILED \"not in a transaction\""},
         },
         {
             {1, "GET t1 k1", "OK"},  // the waiting transaction was undone instead
             {0, AWAITED, "FAILED \"deadlock on table t2; transaction rolled back\""},
             {1, "TOP", "DATA 1"},
             {1, "COMMIT", "OK"},
             {0, "COMMIT", "FAILED \"not in a transaction\""},
             {0, "GET t2 k1", "OK"},
             {0, "TOP", "DATA 20"},
         },
         12},
        {"RollbackRemovesTheTablesItCreated",
         2,
         {
             {0, "LOGIN u0", "OK"},
             {1, "LOGIN u1", "OK"},
             {0, "BEGIN", "OK"},
             {0, "PUSH 1", "OK"},
             {0, "SET t1 k1", "OK"},
             {0, "CREATE t2", "OK"},
             {1, "GET t1 k1", WAITS},
             {0, "BYE", "OK", true},
             {1, AWAITED, "FAILED \"no such table t1\""},
             {1, "GET t2 k1", "FAILED \"no such table t2\""},
             {1, "CREATE t2", "OK"},
         }},
        {"CreateWaitsToLearnWhetherATableBeingMadeWillExist",
         3,
         {
             {0, "LOGIN u0", "OK"},
             {1, "LOGIN u1", "OK"},
             {2, "LOGIN u2", "OK"},
             {0, "BEGIN", "OK"},
             {0, "CREATE t1", "OK"},
             {1, "CREATE t1", WAITS},
             {2, "GET t1 k1", WAITS},
             {0, "COMMIT", "OK"},
             {1, AWAITED, "FAILED \"table exists\""},
             {2, AWAITED, "FAILED \"Key k1 does not exist\""},  // passed on by the CREATE
             {0, "BEGIN", "OK"},
             {0, "PUSH 1", "OK"},
             {0, "SET t1 k1", "OK"},
             {1, "CREATE t1", "FAILED \"table exists\""},  // kept: no wait for its owner
             {0, "CREATE t2", "OK"},
             {2, "CREATE t2", WAITS},
             {0, "BYE", "OK", true},
             {2, AWAITED, "OK"},  // undone, so made by the waiter
             {1, "GET t2 k1", "FAILED \"Key k1 does not exist\""},
             {1, "GET t1 k1", "FAILED \"Key k1 does not exist\""},
         }},
        {"FailedGetInTransactionLeavesTheTableFree",
         2,
         {
             {0, "LOGIN u0", "OK"},
             {1, "LOGIN u1", "OK"},
             {0, "PUSH 1", "OK"},
             {0, "SET t1 k1", "OK"},
             {0, "BEGIN", "OK"},
             {0, "GET t1 k9", "FAILED \"Key k9 does not exist\""},
             {1, "PUSH 2", "OK"},
             {1, "SET t1 k1", "OK"},
             {0, "GET t1 k1", "OK"},
             {0, "TOP", "DATA 2"},
             {0, "COMMIT", "OK"},
         }},
        {"PlainRequestsSeeEachChangeOfATablesOwner",
         2,
         {
             {0, "LOGIN u0", "OK"},
             {1, "LOGIN u1", "OK"},
             {0, "PUSH 1", "OK"},
             {0, "SET t1 k1", "OK"},
             {1, "GET t1 k1", "OK"},  // read at once: nobody owns t1
             {1, "POP", "OK"},
             {0, "BEGIN", "OK"},
             {0, "PUSH 2", "OK"},
             {0, "SET t1 k1", "OK"},
             {1, "GET t1 k1", WAITS},  // the same table, owned now
             {0, "COMMIT", "OK"},
             {1, AWAITED, "OK"},
             {1, "TOP", "DATA 2"},
             {1, "POP", "OK"},
             {1, "GET t1 k1", "OK"},  // free again
             {1, "TOP", "DATA 2"},
         }},
    };
    return dialogues;
}

const std::vector<Race> &shared_races() {
    const std::vector<std::string> ok = {"OK"};
    // Either reply is right for any CREATE, and all of them may be refused in one round, since a
    // SET that comes first also makes the table.
    const std::vector<std::string> made_or_found = {"OK", "FAILED \"table exists\""};
    // A refused CREATE leaves the transaction open, which is why COMMIT must still answer OK.
    const std::vector<RaceStep> creates_in_transaction = {
        {"BEGIN", ok}, {"CREATE {n}", made_or_found}, {"COMMIT", ok}};
    // The SET pops the pushed 1, the GET pushes it again and the POP removes it, so the stack is
    // empty after each round and does not grow over the rounds. The GET after COMMIT must succeed
    // because no step removes a table or key.
    const std::vector<RaceStep> creates_then_sets = {
        {"BEGIN", ok},  {"CREATE {n}", made_or_found}, {"PUSH 1", ok}, {"SET {n} k1", ok},
        {"COMMIT", ok}, {"GET {n} k1", ok},            {"POP", ok}};
    const std::vector<RaceStep> creates_plainly = {{"CREATE {n}", made_or_found}};
    // Writes k2 where creates_then_sets writes k1, so the two contend for the table and not for
    // one key.
    const std::vector<RaceStep> sets_in_transaction = {
        {"BEGIN", ok}, {"PUSH 2", ok}, {"SET {n} k2", ok}, {"COMMIT", ok}};
    // Eight connections take part: six that issue a CREATE, four of them in a transaction, and two
    // that make the table through SET alone.
    static const std::vector<Race> races = {
        {"CreatesOfANewNameInAndOutOfTransactions",
         150,
         {creates_in_transaction, creates_in_transaction, creates_in_transaction,
          creates_then_sets, creates_plainly, creates_plainly, sets_in_transaction,
          sets_in_transaction}},
    };
    return races;
}

const std::vector<UnsendableValue> &unsendable_values() {
    // Each value would break the reply line in its own way. "v1\nOK" would arrive as two lines,
    // the second looking like the reply to the next request; "v 1" would read as two arguments; a
    // leading quote would open quoted text; and an empty value would leave DATA without an
    // argument. The mebibyte, 1 << 20 bytes, is far beyond any line.
    static const std::vector<UnsendableValue> values = {
        {"one byte too long", std::string(1019, 'v')},  // "DATA " and it make 1025 bytes
        {"newline", "v1\nOK"},
        {"leading quote", "\"v1"},
        {"space", "v 1"},
        {"empty", ""},
        {"mebibyte", std::string(1 << 20, 'v')},
    };
    return values;
}

const char *const UNSENDABLE_REPLY = "FAILED \"stored value cannot be sent\"";

// gtest finds these overloads by argument-dependent lookup, so they have to stay in the namespace
// of the types they print.
void PrintTo(const Dialogue &dialogue, std::ostream *os) { *os << dialogue.name; }

void PrintTo(const SharedDialogue &dialogue, std::ostream *os) { *os << dialogue.name; }

void PrintTo(const Race &race, std::ostream *os) { *os << race.name; }

}  // namespace tablekit_test
