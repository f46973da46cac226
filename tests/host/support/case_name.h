#pragma once

#include <ostream>

namespace orvanta::test {

// Shows a table case by its name in test output instead of as raw bytes. Bring it into the
// test's namespace with a using-declaration so that lookup by argument finds it.
template <typename T>
requires requires(const T &c) { c.name; }
void PrintTo(const T &c, std::ostream *os) { *os << c.name; }

} // namespace orvanta::test
