// ValueStack: a last-in, first-out stack of string values, copied in and out.
// It takes no lock: one owner at a time, or every call guarded by the user.
#pragma once

#include <string>
#include <vector>

#include "table.h"

class ValueStack {
  public:
    // True when no value is on the stack.
    bool is_empty() const;
    // Puts a copy of value on top.
    void push(const std::string &value);
    // Returns a copy of the top value. Throws OperationException "stack is empty".
    std::string top() const;
    // Removes the top value. Throws OperationException "stack is empty".
    void pop();

  private:
    std::vector<std::string> m_values;  // bottom first, top last
};
