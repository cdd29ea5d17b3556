// A job for a pooled thread or a timer: a callable taking one uint32
// argument, either a plain function or a member function bound to an object.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

class ThreadJob {
 public:
  typedef void (*Function)(uint32_t);

  ThreadJob() = default;
  ThreadJob(Function function) {  // NOLINT: implicit on purpose, like a function pointer
    if (function) m_Call = function;
  }
  template <class T>
  ThreadJob(T* object, void (T::*method)(uint32_t)) : m_Call([object, method](uint32_t arg) { (object->*method)(arg); }) {}
  // Any other callable (a lambda in tests and small helpers).
  template <class F, class = decltype(std::declval<F&>()(uint32_t()))>
  static ThreadJob From(F callable) {
    ThreadJob job;
    job.m_Call = std::move(callable);
    return job;
  }

  bool empty() const { return !m_Call; }
  void operator()(uint32_t argument) const {
    if (m_Call) m_Call(argument);
  }

 private:
  std::function<void(uint32_t)> m_Call;
};
