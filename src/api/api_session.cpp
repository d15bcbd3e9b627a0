#include "api/api_session.hpp"

#include <exception>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>

#include "api/api_session_impl.hpp"
#include "connection_factory/main_client_connection_factory.hpp"
#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/version.hpp"

namespace qvn {
namespace {

// Older binary-message servers lack requests this library relies on.
const Version kMinimumServerVersion(0, 0, 15729);
const char* const kRevisionPath = "/qv/about/revision";

}  // namespace

ApiSession::Impl::Impl(const ConnectionMakers& makers, const std::string& host,
                       std::uint16_t port, QVAPIVersion_enum apiLevel, std::string moduleText,
                       threading::ExceptionCarrier& carrier)
    : Impl(std::make_unique<MainClientConnectionFactory>(makers), host, port, apiLevel,
           std::move(moduleText), carrier) {}

ApiSession::Impl::Impl(std::unique_ptr<ClientConnectionFactory> connectionFactory,
                       const std::string& host, std::uint16_t port, QVAPIVersion_enum apiLevel,
                       std::string moduleText, threading::ExceptionCarrier& carrier)
    : session(host, port, connectionFactory->makeClientConnection(ServerKind::automatic), apiLevel),
      registry(host, port, apiLevel, std::move(moduleText), carrier,
               std::move(connectionFactory)) {
  session.setCommandLogSink(&commandLog);
}

ApiSession::ApiSession(ConnectionMakers makers) : makers_(std::move(makers)), carrier_(1024) {}

ApiSession::~ApiSession() {
  try {
    carrier_.close();
    disconnect();
  } catch (...) {
    logException(std::current_exception(), "ApiSession dtor");
  }
  // Modules that a failed disconnect left behind are joined here, while the
  // carrier they report into still exists.
  impl_.reset();
}

void ApiSession::connect(const std::string& host, std::uint16_t port, QVAPIVersion_enum apiLevel,
                         const std::string& moduleText) {
  auto fresh = std::make_unique<Impl>(makers_, host, port, apiLevel, moduleText, carrier_);
  // The old implementation goes before the new one connects.
  impl_ = std::move(fresh);
  impl_->session.connect();
  checkServerRevision();
}

void ApiSession::checkServerRevision() {
  ClientSession& session = impl_->session;
  if (!session.requiresRevisionCheck()) {
    return;
  }
  const auto revision = static_cast<std::uint32_t>(session.getInt(NodePath(kRevisionPath)));
  if (Version::fromRevision(revision) < kMinimumServerVersion) {
    BOOST_THROW_EXCEPTION(Exception("The Data Server version is below " +
                                    kMinimumServerVersion.toString() +
                                    ". Please update the Quorvane Data Server."));
  }
}

void ApiSession::ensureConnected() {
  Impl& implementation = impl();
  carrier_.reopen();
  implementation.session.connect();
}

void ApiSession::disconnect() {
  if (!impl_) {
    return;
  }
  // Every module is asked before any is joined, so they stop side by side.
  for (const auto& entry : impl_->registry.modules()) {
    entry.second->requestStop();
  }
  // Errors of the stopping threads are of no interest any more.
  carrier_.close();
  clearModules();
  impl_->session.disconnect();
}

void ApiSession::clearModules() {
  if (const std::exception_ptr pending = carrier_.takePending()) {
    try {
      std::rethrow_exception(pending);
    } catch (const Exception& e) {
      logging::LogRecord(logging::error) << "Child Thread " << describeException(e);
    } catch (...) {
      logging::LogRecord(logging::error) << "Non-QV exception in child thread:\n"
                                         << boost::current_exception_diagnostic_information();
    }
  }
  impl_->registry.clear();
}

void ApiSession::logOff() { impl().commandLog.disableLogging(); }

std::uint16_t ApiSession::port() { return impl().session.port(); }

ApiSession::Impl& ApiSession::impl() {
  if (!impl_) {
    BOOST_THROW_EXCEPTION(ApiConnectionException("The session is not connected."));
  }
  return *impl_;
}

QVAPIVersion_enum ApiSession::getApiLevel() { return impl().session.connection().getApiLevel(); }

std::string ApiSession::host() { return impl().session.host(); }

const std::string& ApiSession::version() {
  static const std::string release =
      std::to_string(Version::current().major) + "." + std::to_string(Version::current().minor);
  return release;
}

std::uint32_t ApiSession::revision() { return Version::current().toRevision(); }

void ApiSession::logOn(std::uint32_t flags, const std::string& fileName, int style) {
  ApiCommandLogFileStream& log = impl().commandLog;
  log.enableLogging(flags, fileName);
  log.setStyle(style);
}

ApiCommandLogFileStream& ApiSession::commandLog() { return impl().commandLog; }

}  // namespace qvn
