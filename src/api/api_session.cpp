/*
 * Manages the life of the main client session: building an implementation, swapping it in,
 * connecting, reconnecting and disconnecting it, and holding its command log. Calls copy the
 * shared pointer under implMutex_, release that mutex, then lock sessionMutex for as long as they
 * use the session. The copy keeps the implementation alive even if another thread installs a new
 * one meanwhile. A connect must come first, since the other calls that need the session throw
 * without an implementation, except disconnect, which returns quietly.
 */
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

// The lock is taken through the member because the parameter is already moved from. As lock_ is
// declared after impl_, it is destroyed first, so the mutex is unlocked before the reference that
// keeps it alive is dropped.
ApiSession::MainSession::MainSession(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)), lock_(impl_->sessionMutex) {}

ClientSession* ApiSession::MainSession::operator->() const { return &impl_->session; }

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
  // If construction throws, nothing has been swapped yet and the previous implementation stays
  // installed.
  auto fresh = std::make_shared<Impl>(makers_, host, port, apiLevel, moduleText, carrier_);
  // Calls that find the new implementation wait until it is connected.
  const MainSession session(fresh);
  std::shared_ptr<Impl> old;
  {
    // implMutex_ is taken here while the new session's lock is held, so no code may wait for a
    // session lock while holding implMutex_, or the two could deadlock.
    std::lock_guard<std::mutex> lock(implMutex_);
    old = std::exchange(impl_, std::move(fresh));
  }
  // The old implementation goes before the new one connects, unless a call
  // in progress on another thread still holds it.
  old.reset();
  session->connect();
  checkServerRevision(*session);
}

void ApiSession::checkServerRevision(ClientSession& session) {
  if (!session.requiresRevisionCheck()) {
    return;
  }
  const auto revision = static_cast<std::uint32_t>(session.getInt(NodePath(kRevisionPath)));
  // The comparison is strict, so a server exactly at the minimum version is accepted.
  if (Version::fromRevision(revision) < kMinimumServerVersion) {
    BOOST_THROW_EXCEPTION(Exception("The Data Server version is below " +
                                    kMinimumServerVersion.toString() +
                                    ". Please update the Quorvane Data Server."));
  }
}

void ApiSession::ensureConnected() {
  // Throws before the carrier is touched when there is no implementation.
  const MainSession session = mainSession();
  carrier_.reopen();
  session->connect();
}

void ApiSession::disconnect() {
  std::shared_ptr<Impl> held;
  {
    std::lock_guard<std::mutex> lock(implMutex_);
    // Copied directly instead of through impl(), which would throw when nothing is installed.
    held = impl_;
  }
  if (!held) {
    return;
  }
  // Every module is asked before any is joined, so they stop side by side.
  for (const auto& module : held->registry.modules()) {
    module->requestStop();
  }
  // Errors of the stopping threads are of no interest any more.
  carrier_.close();
  clearModules(*held);
  // The session lock is taken only now, so joining the modules never waits for it. If clearing
  // them throws, the main session stays connected.
  MainSession(held)->disconnect();
}

void ApiSession::clearModules(Impl& held) {
  if (const std::exception_ptr pending = carrier_.takePending()) {
    try {
      // Rethrown only to sort it by type; both handlers swallow it, so a module's error does not
      // keep the registry from being cleared.
      std::rethrow_exception(pending);
    } catch (const Exception& e) {
      logging::LogRecord(logging::error) << "Child Thread " << describeException(e);
    } catch (...) {
      logging::LogRecord(logging::error) << "Non-QV exception in child thread:\n"
                                         << boost::current_exception_diagnostic_information();
    }
  }
  held.registry.clear();
}

void ApiSession::logOff() { mainSession().impl().commandLog.disableLogging(); }

std::uint16_t ApiSession::port() { return mainSession()->port(); }

std::shared_ptr<ApiSession::Impl> ApiSession::impl() {
  std::lock_guard<std::mutex> lock(implMutex_);
  if (!impl_) {
    BOOST_THROW_EXCEPTION(ApiConnectionException("The session is not connected."));
  }
  return impl_;
}

// The temporary returned here lives to the end of the caller's full expression, so one-line
// forwarders such as host() hold the lock until their result is built.
ApiSession::MainSession ApiSession::mainSession() { return MainSession(impl()); }

QVAPIVersion_enum ApiSession::getApiLevel() { return mainSession()->connection().getApiLevel(); }

std::string ApiSession::host() { return mainSession()->host(); }

const std::string& ApiSession::version() {
  static const std::string release =
      std::to_string(Version::current().major) + "." + std::to_string(Version::current().minor);
  return release;
}

std::uint32_t ApiSession::revision() { return Version::current().toRevision(); }

void ApiSession::logOn(std::uint32_t flags, const std::string& fileName, int style) {
  // One lock spans both calls, so no other main session call runs between opening the file and
  // setting its style.
  const MainSession session = mainSession();
  ApiCommandLogFileStream& log = session.impl().commandLog;
  log.enableLogging(flags, fileName);
  log.setStyle(style);
}

// The reference carries neither lock nor ownership: it is valid only until a connect replaces this
// implementation or the session is destroyed.
ApiCommandLogFileStream& ApiSession::commandLog() { return impl()->commandLog; }

}  // namespace qvn
