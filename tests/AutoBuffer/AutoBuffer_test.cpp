/*
 * Exercises CAutoBuffer creation and IReferable/CRefPtr reference counting. Tracked adds one to a
 * caller-owned counter when it is destroyed, so each test can see exactly when the last reference
 * goes. The buffer tests cover the three creation modes and refused sizes. The CRefPtr tests check
 * that copies and assignments each hold one reference, that reassignment releases the old object,
 * and that a buffer shared by four threads is still intact after heavy copying.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Infra/AutoBuffer.h"
#include "Infra/Referable.h"

namespace {

// Counts its own destruction.
class Tracked : public IReferable {
 public:
  // The counter belongs to the test and must outlive the object.
  explicit Tracked(int* destroyed) : m_pDestroyed(destroyed) {}
  ~Tracked() override { ++*m_pDestroyed; }

 private:
  int* m_pDestroyed;
};

}  // namespace

TEST(AutoBuffer, CopiedDataGetsATerminatingZero) {
  CAutoBuffer* buffer = CAutoBuffer::create("hello", 5, true);
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ(5, buffer->GetSize());
  EXPECT_EQ(0, std::memcmp("hello", buffer->GetBuffer(), 5));
  // Copying stores size + 1 bytes, so GetBuffer() can be read as a C string.
  EXPECT_EQ('\0', buffer->GetBuffer()[5]) << "6 bytes of storage, the last one 0";
  EXPECT_STREQ("hello", buffer->GetBuffer());
  delete buffer;
}

TEST(AutoBuffer, CreationModes) {
  // With null data and no copy, a zero-filled block of the requested size is allocated.
  CAutoBuffer* zeroed = CAutoBuffer::create(nullptr, 4, false);
  ASSERT_NE(nullptr, zeroed);
  EXPECT_EQ(std::vector<char>(4, 0), std::vector<char>(zeroed->GetBuffer(), zeroed->GetBuffer() + 4));
  delete zeroed;

  char* block = static_cast<char*>(std::malloc(3));
  // With non-null data and no copy, the buffer takes ownership of the caller's malloc'd block, so
  // deleting the buffer releases it.
  CAutoBuffer* adopted = CAutoBuffer::create(block, 3, false);
  ASSERT_NE(nullptr, adopted);
  EXPECT_EQ(block, adopted->GetBuffer()) << "the caller's block is taken over, not copied";
  delete adopted;  // frees the block (ASan reports a leak otherwise)

  // With null data and copy requested, only the size is recorded and GetBuffer() stays null.
  CAutoBuffer* sizeOnly = CAutoBuffer::create(nullptr, 8, true);
  ASSERT_NE(nullptr, sizeOnly);
  EXPECT_EQ(nullptr, sizeOnly->GetBuffer());
  EXPECT_EQ(8, sizeOnly->GetSize());
  delete sizeOnly;
}

TEST(AutoBuffer, NonPositiveSizesAreRefused) {
  // Sizes of zero or below return null in both modes, so there is nothing to delete.
  for (int size : {0, -1, -100000}) {
    EXPECT_EQ(nullptr, CAutoBuffer::create("x", size, true)) << size;
    EXPECT_EQ(nullptr, CAutoBuffer::create(nullptr, size, false)) << size;
  }
}

TEST(Referable, ReleaseDestroysOnlyAtTheLastReference) {
  int destroyed = 0;
  Tracked* object = new Tracked(&destroyed);
  // A new object starts with no references, so the first AddRef returns 1.
  EXPECT_EQ(1, object->AddRef());
  EXPECT_EQ(2, object->AddRef());
  EXPECT_EQ(1, object->Release());
  EXPECT_EQ(0, destroyed);
  // The count reaching 0 destroys the object; it must not be touched after this.
  EXPECT_EQ(0, object->Release());
  EXPECT_EQ(1, destroyed);
}

TEST(RefPtr, HoldersShareOneReferenceEach) {
  int destroyed = 0;
  {
    CRefPtr first(new Tracked(&destroyed));
    {
      CRefPtr copy(first);
      CRefPtr assigned;
      assigned = first;
      assigned = first;  // same object: no change
      EXPECT_EQ(first.get(), assigned.get());
      // first, copy and assigned make three holders; this AddRef makes four and is undone on the
      // next line.
      EXPECT_EQ(4, first->AddRef()) << "three holders plus this one";
      first->Release();
    }
    EXPECT_EQ(0, destroyed);
    EXPECT_TRUE(static_cast<bool>(first));
  }
  EXPECT_EQ(1, destroyed);
}

TEST(RefPtr, AssigningAnotherObjectReleasesTheOld) {
  int destroyedA = 0, destroyedB = 0;
  CRefPtr holder(new Tracked(&destroyedA));
  // Assigning a raw pointer releases the previous object at once.
  holder = new Tracked(&destroyedB);
  EXPECT_EQ(1, destroyedA);
  EXPECT_EQ(0, destroyedB);
  holder = nullptr;
  EXPECT_EQ(1, destroyedB);
  EXPECT_FALSE(static_cast<bool>(holder));
}

TEST(RefPtr, BufferSharedAcrossThreadsIsFreedOnce) {
  CAutoBuffer* buffer = CAutoBuffer::create("frame", 5, true);
  ASSERT_NE(nullptr, buffer);
  CRefPtr shared(buffer);
  std::vector<std::thread> threads;
  std::atomic<int> seen{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([shared, &seen] {
      for (int i = 0; i < 1000; ++i) {
        CRefPtr local(shared);
        if (static_cast<CAutoBuffer*>(local.get())->GetBuffer()[0] == 'f') ++seen;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(4000, seen);
  // After the joins the closures are gone, so only shared holds a reference and AddRef returns 2.
  EXPECT_EQ(2, shared->AddRef());
  shared->Release();
}
