#include "connection/async_client_connection.hpp"

namespace qvn {

kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> AsyncClientConnection::launchWith(
    kj::FunctionParam<std::unique_ptr<AsyncClientConnection>()> make, const std::string& host,
    std::uint16_t port, QVAPIVersion_enum level) {
  using Result = utils::ts::ExceptionOr<std::unique_ptr<AsyncClientConnection>>;
  try {
    auto connection = make();
    auto connecting = connection->connect(host, port, level);
    // The continuation owns the connection, and kj destroys a continuation
    // only after the promise it waits for, which may use the connection.
    return connecting.then(
        [connection = std::move(connection)](utils::ts::ExceptionOr<void>&& outcome) mutable {
          try {
            outcome.get();
          } catch (...) {
            return Result::fromCurrentException();
          }
          return Result(std::move(connection));
        });
  } catch (...) {
    return Result::fromCurrentException();
  }
}

}  // namespace qvn
