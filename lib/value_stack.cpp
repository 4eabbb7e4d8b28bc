/*
 * Uses the back of a vector as the top, and tests for emptiness first because back() and
 * pop_back() need an element.
 */
#include "value_stack.h"

bool ValueStack::is_empty() const { return m_values.empty(); }

void ValueStack::push(const std::string &value) { m_values.push_back(value); }

std::string ValueStack::top() const {
    if (is_empty()) {
        throw OperationException("stack is empty");
    }
    return m_values.back();
}

void ValueStack::pop() {
    if (is_empty()) {
        throw OperationException("stack is empty");
    }
    m_values.pop_back();
}
