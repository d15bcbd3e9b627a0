#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/api_session.hpp"
#include "connection_factory/client_connection_factory.hpp"
#include "session/api_command_log_file_stream.hpp"
#include "session/client_session.hpp"

namespace qvn {

// What one connect of an ApiSession builds. Members are built in this
// order and destroyed in reverse: the main session goes before the command
// log it writes to, and the factory (whose event-loop thread the main
// connection may share) goes first.
class ApiSession::Impl {
 public:
  // Builds the parts without connecting; when one throws, those built so
  // far are destroyed again. Only the main session writes to the log.
  Impl(const ConnectionMakers& makers, const std::string& host, std::uint16_t port,
       QVAPIVersion_enum apiLevel, std::string moduleText);

  // Disabled until logOn.
  ApiCommandLogFileStream commandLog;
  ClientSession session;
  // Handed to the module sessions' factory.
  std::string moduleText;
  std::unique_ptr<ClientConnectionFactory> factory;

 private:
  Impl(std::unique_ptr<ClientConnectionFactory> connectionFactory, const std::string& host,
       std::uint16_t port, QVAPIVersion_enum apiLevel, std::string moduleText);
};

}  // namespace qvn
