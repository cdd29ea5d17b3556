// Fixed-size node pool behind the message queues' lists. One pool per node
// size serves every queue; nodes are handed out one at a time from chunks of
// 1024 and go back on a free list. Chunks are kept for the life of the
// process: the pool is never torn down, so a queue destroyed during exit can
// still return its nodes.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include "Infra/Assert.h"
#include "Infra/Mutex.h"

namespace infra {

class NodePool {
 public:
  static constexpr size_t kNodesPerChunk = 1024;

  explicit NodePool(size_t nodeSize)
      : m_pChunks(nullptr), m_nNodeSize(RoundUp(nodeSize)), m_pFree(nullptr), m_Mutex(CMutex::mutexNormal) {}

  void* Allocate(size_t n) {
    INFRA_ASSERT(n == 1, "./Include/Infra/PoolAllocator");
    CGuard guard(m_Mutex);
    if (m_pFree == nullptr) Grow();
    FreeNode* node = m_pFree;
    m_pFree = node->next;
    return node;
  }

  void Release(void* p, size_t n) {
    INFRA_ASSERT(n == 1, "./Include/Infra/PoolAllocator");
    CGuard guard(m_Mutex);
    FreeNode* node = static_cast<FreeNode*>(p);
    node->next = m_pFree;
    m_pFree = node;
  }

 private:
  struct FreeNode {
    FreeNode* next;
  };
  // Each chunk starts with a pointer to its first node and one to the next chunk.
  struct ChunkHeader {
    void* first;
    ChunkHeader* next;
  };

  static size_t RoundUp(size_t size) {
    if (size < sizeof(FreeNode)) size = sizeof(FreeNode);
    const size_t align = alignof(std::max_align_t);
    return (size + align - 1) / align * align;
  }

  void Grow() {
    const size_t headerSize = RoundUp(sizeof(ChunkHeader));
    char* block = static_cast<char*>(std::malloc(headerSize + kNodesPerChunk * m_nNodeSize));
    if (block == nullptr) throw std::bad_alloc();
    ChunkHeader* chunk = reinterpret_cast<ChunkHeader*>(block);
    char* nodes = block + headerSize;
    chunk->first = nodes;
    chunk->next = m_pChunks;
    m_pChunks = chunk;
    // Chain the nodes in address order.
    for (size_t i = 0; i < kNodesPerChunk; ++i) {
      FreeNode* node = reinterpret_cast<FreeNode*>(nodes + i * m_nNodeSize);
      node->next = i + 1 < kNodesPerChunk ? reinterpret_cast<FreeNode*>(nodes + (i + 1) * m_nNodeSize) : m_pFree;
    }
    m_pFree = reinterpret_cast<FreeNode*>(nodes);
  }

  ChunkHeader* m_pChunks;
  size_t m_nNodeSize;
  FreeNode* m_pFree;
  CMutex m_Mutex;
};

}  // namespace infra

// Standard allocator over the process-wide pool of sizeof(T) nodes; only
// single-node requests are allowed, which is all a std::list makes.
template <class T>
class pool_allocator {
 public:
  typedef T value_type;

  pool_allocator() = default;
  template <class U>
  pool_allocator(const pool_allocator<U>&) {}

  T* allocate(size_t n) { return static_cast<T*>(Pool().Allocate(n)); }
  void deallocate(T* p, size_t n) { Pool().Release(p, n); }

  template <class U>
  bool operator==(const pool_allocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const pool_allocator<U>&) const {
    return false;
  }

 private:
  static infra::NodePool& Pool() {
    // Deliberately never destroyed (see the file comment); reachable through
    // this pointer for the life of the process.
    static infra::NodePool* pool = new infra::NodePool(sizeof(T));
    return *pool;
  }
};
