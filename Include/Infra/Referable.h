// Reference counting: an object that deletes itself when its last reference
// is released, and the holder that takes and releases references.
#pragma once

class IReferable {
 public:
  IReferable();
  virtual ~IReferable();
  IReferable(const IReferable&) = delete;
  IReferable& operator=(const IReferable&) = delete;

  // Both return the count afterwards. A new object has count 0; Release
  // deletes it when the count drops to 0. Safe from any thread.
  int AddRef();
  int Release();

 private:
  struct RefCount;
  RefCount* m_pCount;
};

class CRefPtr {
 public:
  CRefPtr() : m_pObject(nullptr) {}
  // Takes a reference (none for null).
  explicit CRefPtr(IReferable* object);
  CRefPtr(const CRefPtr& other);
  CRefPtr& operator=(const CRefPtr& other);
  CRefPtr& operator=(IReferable* object);
  ~CRefPtr();

  IReferable* get() const { return m_pObject; }
  IReferable* operator->() const { return m_pObject; }
  explicit operator bool() const { return m_pObject != nullptr; }

 private:
  IReferable* m_pObject;
};
