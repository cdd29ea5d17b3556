#pragma once

#include <cstddef>
#include <deque>

// Pool of frame records: completed frames wait in the full list, handed-out and
// unused records in the free list. Records are created once and recycled; the
// lists grow (without bound) only when a single chunk holds more frames than
// the pool.
template <typename T>
class CFrameList {
 public:
  static constexpr int kInitialRecords = 100;

  CFrameList() {
    for (int i = 0; i < kInitialRecords; ++i) m_free.push_back(new T());
  }
  virtual ~CFrameList() {
    for (T* t : m_full) delete t;
    for (T* t : m_free) delete t;
  }
  CFrameList(const CFrameList&) = delete;
  CFrameList& operator=(const CFrameList&) = delete;

  // Front of the free list, or a new zeroed record when the list is empty.
  T* GetFreeNode() {
    if (m_free.empty()) return new T();
    T* t = m_free.front();
    m_free.pop_front();
    return t;
  }
  void AddFullNode(T* t) { m_full.push_back(t); }
  // Front of the full list; null when empty.
  T* GetFullNode() {
    if (m_full.empty()) return nullptr;
    T* t = m_full.front();
    m_full.pop_front();
    return t;
  }
  void AddFreeNode(T* t) { m_free.push_back(t); }
  void FullToFree() {
    while (!m_full.empty()) {
      m_free.push_back(m_full.front());
      m_full.pop_front();
    }
  }

  size_t FullCount() const { return m_full.size(); }
  size_t FreeCount() const { return m_free.size(); }

 private:
  std::deque<T*> m_full;
  std::deque<T*> m_free;
};
