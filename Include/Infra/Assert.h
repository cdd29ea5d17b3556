// The runtime foundation's one assertion: a programming error (null handle,
// failed primitive creation) stops the process with the failed expression,
// the source module, the line and the function.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace infra {

[[noreturn]] inline void AssertFail(const char* expr, const char* module, int line, const char* function) {
  std::fprintf(stderr, "Assertion failed: %s, module %s, line %d, function %s\n", expr, module, line, function);
  std::fflush(stdout);
  std::fflush(stderr);
  std::abort();
}

}  // namespace infra

// INFRA_ASSERT(m_hMutex, "Source/Mutex") prints
// "Assertion failed: m_hMutex, module Source/Mutex, line 42, function bool CMutex::Enter()".
#define INFRA_ASSERT(expr, module) \
  ((expr) ? static_cast<void>(0) : ::infra::AssertFail(#expr, module, __LINE__, __PRETTY_FUNCTION__))
