#include "foundation/kj_asio/read.hpp"

#include <string>

#include "foundation/exception.hpp"

namespace qvn::kj_asio {
namespace {

utils::ts::ExceptionOr<void> connectionIssue(const std::string& description) {
  return std::make_exception_ptr(
      QVIOConnectionResetException("Issues connecting to the server: " + description));
}

}  // namespace

Hopefully<void> read(kj::AsyncInputStream& stream, kj::ArrayPtr<kj::byte> buffer) {
  const std::size_t size = buffer.size();
  return stream.tryRead(buffer.begin(), size, size)
      .then(
          [size](std::size_t received) -> utils::ts::ExceptionOr<void> {
            if (received < size) {
              return connectionIssue("the peer closed the connection after " +
                                     std::to_string(received) + " of " + std::to_string(size) +
                                     " bytes.");
            }
            return {};
          },
          [](kj::Exception&& failure) {
            return connectionIssue(failure.getDescription().cStr());
          });
}

}  // namespace qvn::kj_asio
