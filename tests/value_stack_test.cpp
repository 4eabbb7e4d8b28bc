/*
 * Checks that ValueStack returns values last in, first out, refuses top and pop when empty, and
 * keeps its contents when strings passed in or read out are changed.
 */
#include "value_stack.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Used on a new stack and on one drained by pops, which must refuse alike. The closing is_empty
// check ensures that a refused pop changes nothing.
void expect_empty_stack_refusals(ValueStack &stack) {
    EXPECT_TRUE(stack.is_empty());
    try {
        stack.top();
        ADD_FAILURE() << "top on an empty stack did not throw";
    } catch (const OperationException &e) {
        EXPECT_STREQ(e.what(), "stack is empty");
    }
    try {
        stack.pop();
        ADD_FAILURE() << "pop on an empty stack did not throw";
    } catch (const OperationException &e) {
        EXPECT_STREQ(e.what(), "stack is empty");
    }
    EXPECT_TRUE(stack.is_empty());
}

TEST(ValueStack, NewStackIsEmptyAndRefusesTopAndPop) {
    ValueStack stack;
    expect_empty_stack_refusals(stack);
}

TEST(ValueStack, EmptyStringIsAValue) {
    ValueStack stack;
    stack.push("");
    EXPECT_FALSE(stack.is_empty());
    EXPECT_EQ(stack.top(), "");
}

TEST(ValueStack, LastPushedIsFirstOut) {
    ValueStack stack;
    stack.push("first");
    stack.push("second");
    EXPECT_EQ(stack.top(), "second");
    EXPECT_EQ(stack.top(), "second");  // top does not remove
    stack.pop();
    EXPECT_EQ(stack.top(), "first");
    stack.pop();
    expect_empty_stack_refusals(stack);
}

TEST(ValueStack, ValuesAreCopiedInAndOut) {
    ValueStack stack;
    std::string pushed = "value";
    stack.push(pushed);
    // The stored text has to stay "value" although the pushed string is now "Xalue" and the one
    // read back later becomes "Yalue".
    pushed[0] = 'X';
    std::string got = stack.top();
    EXPECT_EQ(got, "value");
    got[0] = 'Y';
    EXPECT_EQ(stack.top(), "value");
}

}  // namespace
