/*
 * Takes the kernel makers and sets their broker entry, whose connections receive a fresh set of
 * kernel makers, not the extended set returned here.
 */
#include "broker/library_connection_makers.hpp"

#include <memory>

#include "broker/broker_client_connection.hpp"

namespace qvn {

ConnectionMakers libraryConnectionMakers() {
  ConnectionMakers makers = broker::kernelConnectionMakers();
  makers.broker = [](kj::Network& network, kj::Timer& timer) -> std::unique_ptr<AsyncClientConnection> {
    return std::make_unique<broker::BrokerClientConnection>(network, timer,
                                                            broker::kernelConnectionMakers());
  };
  return makers;
}

}  // namespace qvn
