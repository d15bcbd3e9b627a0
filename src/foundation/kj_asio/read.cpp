#include "foundation/kj_asio/read.hpp"

#include <string>

#include "foundation/exception.hpp"

namespace qvn::kj_asio {

Hopefully<void> read(kj::AsyncInputStream& stream, kj::ArrayPtr<kj::byte> buffer) {
  const std::size_t size = buffer.size();
  return stream.tryRead(buffer.begin(), size, size)
      .then(
          [size](std::size_t received) {
            return utils::ts::captureExceptions([&] {
              if (received < size) {
                BOOST_THROW_EXCEPTION(QVIOConnectionResetException(
                    "The peer closed the connection after " + std::to_string(received) + " of " +
                    std::to_string(size) + " bytes."));
              }
            });
          },
          [](kj::Exception&& failure) -> utils::ts::ExceptionOr<void> {
            return std::make_exception_ptr(kj::mv(failure));
          });
}

}  // namespace qvn::kj_asio
