#include "api/module_registry.hpp"

#include <exception>
#include <utility>

#include "foundation/exception_text.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn {

ModuleRegistry::ModuleRegistry(std::string host, std::uint16_t port, QVAPIVersion_enum apiLevel,
                               std::string moduleText, threading::ExceptionCarrier& carrier,
                               std::unique_ptr<ClientConnectionFactory> factory)
    : host_(std::move(host)),
      port_(port),
      apiLevel_(apiLevel),
      moduleText_(std::move(moduleText)),
      carrier_(carrier),
      factory_(std::move(factory)) {}

ModuleRegistry::~ModuleRegistry() {
  if (modules_.empty()) {
    return;
  }
  try {
    clear();
  } catch (...) {
    logException(std::current_exception(), "ModuleRegistry dtor");
    // A module thread that would not stop still works through its session
    // and the factory's connections: leave them to it rather than free them
    // under its feet.
    logging::LogRecord(logging::error)
        << modules_.size() << " module thread(s) did not stop; their sessions are left open.";
    for (auto& entry : sessions_) {
      static_cast<void>(entry.second.release());
    }
    static_cast<void>(factory_.release());
  }
}

std::unique_ptr<ClientSession> ModuleRegistry::makeSession() {
  const QVAPIVersion_enum level = apiLevel_ == QV_API_LEVEL_0 ? QV_API_LEVEL_1 : apiLevel_;
  auto session =
      std::make_unique<ClientSession>(host_, static_cast<std::uint16_t>(port_),
                                      factory_->makeClientConnection(ServerKind::automatic), level);
  session->connect();
  return session;
}

template <class Make>
ModuleHandle ModuleRegistry::registerModule(Make make) {
  std::unique_ptr<ClientSession> session = makeSession();
  std::shared_ptr<CoreModule> module = make(*session);
  const auto handle = reinterpret_cast<ModuleHandle>(module.get());
  sessions_.emplace(handle, std::move(session));
  modules_.emplace(handle, std::move(module));
  return handle;
}

ModuleHandle ModuleRegistry::create(ModuleType type) {
  return registerModule([&](ClientSession& session) {
    return createModule(type, carrier_, session, "", moduleText_);
  });
}

ModuleHandle ModuleRegistry::createRecorder(double duration, int flags) {
  return registerModule([&](ClientSession& session) {
    return createRecorderModule(carrier_, session, duration, flags, "", moduleText_);
  });
}

CoreModule* ModuleRegistry::find(ModuleHandle handle) const {
  const auto found = modules_.find(handle);
  return found != modules_.end() ? found->second.get() : nullptr;
}

void ModuleRegistry::erase(ModuleHandle handle) {
  const auto found = modules_.find(handle);
  if (found == modules_.end()) {
    return;
  }
  found->second->join();
  modules_.erase(found);
  sessions_.erase(handle);
}

void ModuleRegistry::clear() {
  for (const auto& entry : modules_) {
    entry.second->join();
  }
  modules_.clear();
  sessions_.clear();
}

}  // namespace qvn
