#pragma once

#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "api/c/exception_barrier.hpp"
#include "qvn/qv_api.h"

// What the export files share: the export attribute and the run of a body on
// a handle's session.

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace qvn::capi {

inline ::QVResult_enum toC(qvn::QVResult_enum value) {
  return static_cast<::QVResult_enum>(value);
}

// The code a C caller passed in an enum parameter. C passes any int there,
// while C++ may take a value outside the enum's range for impossible, so the
// code is read as the integer it was passed as.
template <class Enum>
int passedCode(const Enum& value) {
  std::underlying_type_t<Enum> code;
  static_assert(sizeof code == sizeof value);
  std::memcpy(&code, &value, sizeof code);
  return static_cast<int>(code);
}

// Whether a pointer the export needs is missing; checked before the handle,
// so that a refused call makes no session.
inline bool anyNull(std::initializer_list<const void*> pointers) {
  for (const void* pointer : pointers) {
    if (pointer == nullptr) {
      return true;
    }
  }
  return false;
}

// The body on the handle's session; its failure text becomes the last error.
template <class Body>
::QVResult_enum onSession(QVConnectionProxy* conn, Body&& body) {
  return toC(apiExceptionBarrier(conn, std::forward<Body>(body), true));
}

}  // namespace qvn::capi
