/*
 * Keeps each object's count in a separately allocated RefCount with its own mutex; CRefPtr holds
 * one reference per holder and releases it on reassignment or destruction.
 */
#include "Infra/Referable.h"

#include "Infra/Mutex.h"

struct IReferable::RefCount {
  int count = 0;
  CMutex mutex{CMutex::mutexNormal};
};

IReferable::IReferable() : m_pCount(new RefCount) {}

IReferable::~IReferable() { delete m_pCount; }

int IReferable::AddRef() {
  CGuard guard(m_pCount->mutex);
  return ++m_pCount->count;
}

int IReferable::Release() {
  int count = 0;
  {
    CGuard guard(m_pCount->mutex);
    count = --m_pCount->count;
  }
  // Deleted after the count's mutex is left: it dies with the object.
  if (count == 0) delete this;
  return count;
}

CRefPtr::CRefPtr(IReferable* object) : m_pObject(object) {
  if (m_pObject) m_pObject->AddRef();
}

CRefPtr::CRefPtr(const CRefPtr& other) : m_pObject(other.m_pObject) {
  if (m_pObject) m_pObject->AddRef();
}

// Copy assignment reuses the raw-pointer overload and so its self-check and ordering.
CRefPtr& CRefPtr::operator=(const CRefPtr& other) { return *this = other.m_pObject; }

CRefPtr& CRefPtr::operator=(IReferable* object) {
  // The new object is referenced before the old one is released, so an object kept alive only by
  // the old one survives the swap.
  if (object == m_pObject) return *this;
  if (object) object->AddRef();
  if (m_pObject) m_pObject->Release();
  m_pObject = object;
  return *this;
}

CRefPtr::~CRefPtr() {
  if (m_pObject) m_pObject->Release();
}
