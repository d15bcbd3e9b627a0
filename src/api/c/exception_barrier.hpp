#pragma once

#include <string>

#include "api/api_session.hpp"
#include "api/c/connection_holder.hpp"
#include "foundation/result_code.hpp"

namespace qvn::capi {

// The code of the exception being handled: a ClientException's own code,
// unlogged; an Exception's code, a bad_alloc 0x8002 and anything else 0x8000,
// each with an error record. Its message goes to errorText when one is given.
// Call it only inside a catch handler. Never throws: a record or a text that
// cannot be made for lack of memory is left out (the text is then empty),
// and the code stays the failure's.
QVResult_enum currentExceptionCode(std::string* errorText) noexcept;

// Runs the body and turns whatever escapes it into a result code, as
// currentExceptionCode. The body is taken by reference and nothing is made
// before it runs, so that everything that can fail, copying an argument
// included, fails inside the barrier. Never throws.
template <class Body>
QVResult_enum exceptionBarrier(Body&& body, std::string* errorText) noexcept {
  try {
    body();
    return result::success;
  } catch (...) {
    return currentExceptionCode(errorText);
  }
}

// For calls that ran their own barrier: the live handle's last error becomes
// the text (empty after a success, and when the text cannot be copied);
// returns the code.
QVResult_enum recordLastError(const void* handle, QVResult_enum code,
                              const std::string& text) noexcept;

// Runs the body on the handle's session, made on first use, through
// exceptionBarrier. An unknown handle gives 0x800C and leaves everything
// alone; else the error text (empty on success) becomes the handle's last
// error when storeLastError is set. The caller's body, a temporary, is
// destroyed when the call's statement ends.
template <class Body>
QVResult_enum apiExceptionBarrier(const void* handle, Body&& body, bool storeLastError) noexcept {
  ConnectionHolder* holder = ConnectionHolder::fromHandle(handle);
  if (holder == nullptr) {
    return result::connectionInvalid;
  }
  std::string errorText;
  const QVResult_enum code = exceptionBarrier([&] { body(*holder->session()); }, &errorText);
  return storeLastError ? recordLastError(handle, code, errorText) : code;
}

}  // namespace qvn::capi
