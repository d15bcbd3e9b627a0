#pragma once

#include <functional>
#include <string>

#include "api/api_session.hpp"
#include "foundation/result_code.hpp"

namespace qvn::capi {

// Runs the body and turns whatever escapes it into a result code: a
// ClientException's own code, unlogged; an Exception's code, a bad_alloc
// 0x8002 and anything else 0x8000, each with an error record. The message
// goes to errorText when one is given. Never throws.
QVResult_enum exceptionBarrier(const std::function<void()>& body,
                               std::string* errorText) noexcept;

// Runs the body on the handle's session, made on first use, through
// exceptionBarrier. An unknown handle gives 0x800C and leaves everything
// alone; else the error text (empty on success) becomes the handle's last
// error when storeLastError is set. The body is destroyed before the
// return.
QVResult_enum apiExceptionBarrier(const void* handle, std::function<void(ApiSession&)> body,
                                  bool storeLastError) noexcept;

// For calls that ran their own barrier: the live handle's last error becomes
// the text (empty after a success); returns the code.
QVResult_enum recordLastError(const void* handle, QVResult_enum code,
                              const std::string& text) noexcept;

}  // namespace qvn::capi
