#include "foundation/kj_asio/read.hpp"

#include <string>

#include "foundation/exception.hpp"

namespace qvn::kj_asio {

Hopefully<void> read(kj::AsyncInputStream& stream, kj::ArrayPtr<kj::byte> buffer) {
  // kj's exact read turns an early end of the stream into a failure of its own;
  // a socket that already failed (a reset peer) throws at the call itself.
  return kj::evalNow([&] { return stream.read(buffer.begin(), buffer.size()); })
      .then([]() -> utils::ts::ExceptionOr<void> { return {}; },
            [](kj::Exception&& failure) -> utils::ts::ExceptionOr<void> {
              return std::make_exception_ptr(
                  QVIOConnectionResetException(std::string("Issues connecting to the server: ") +
                                               failure.getDescription().cStr()));
            });
}

}  // namespace qvn::kj_asio
