#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/api_session.hpp"
#include "api/module_registry.hpp"
#include "connection_factory/client_connection_factory.hpp"
#include "session/api_command_log_file_stream.hpp"
#include "session/client_session.hpp"

namespace qvn {

// What one connect of an ApiSession builds. Members are built in this
// order and destroyed in reverse: the registry joins its modules and then
// releases their sessions and the connection factory, the main session goes
// next, and the command log it writes to last.
class ApiSession::Impl {
 public:
  // Builds the parts without connecting; when one throws, those built so
  // far are destroyed again. Only the main session writes to the log.
  Impl(const ConnectionMakers& makers, const std::string& host, std::uint16_t port,
       QVAPIVersion_enum apiLevel, std::string moduleText, threading::ExceptionCarrier& carrier);

  // Serialises the calls on the main session and its command log.
  std::mutex sessionMutex;
  // Disabled until logOn.
  ApiCommandLogFileStream commandLog;
  ClientSession session;
  ModuleRegistry registry;

 private:
  Impl(std::unique_ptr<ClientConnectionFactory> connectionFactory, const std::string& host,
       std::uint16_t port, QVAPIVersion_enum apiLevel, std::string moduleText,
       threading::ExceptionCarrier& carrier);
};

}  // namespace qvn
