// The one IUnknown of every COM object Kivo hands out (the web view's completion and failure
// handlers, the menu verb's class factory and drop target): counted references, and a query that
// answers IUnknown and the object's own interface only (answersQuery).
//
// Self derives from comObject<Self, Interface> and adds the interface's methods in the
// interface's order. No virtual destructor here: its slots would come before the interface's own
// methods in the table the caller indexes; Release deletes through Self instead.
#pragma once

#include "platform/comid.h"

#include <windows.h>
#include <unknwn.h>

#include <cstring>

namespace kivo {

inline interfaceId comId(REFIID id) {
  interfaceId out;
  static_assert(sizeof out == sizeof(IID));
  std::memcpy(&out, &id, sizeof out);
  return out;
}

template <class Self, class Interface>
struct comObject : Interface {
  explicit comObject(const interfaceId& id) : own(id) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (!answersQuery(comId(riid), own)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs)); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG n = InterlockedDecrement(&refs);
    if (n == 0) delete static_cast<Self*>(this);
    return static_cast<ULONG>(n);
  }
  interfaceId own;
  LONG refs = 1;
};

}  // namespace kivo
