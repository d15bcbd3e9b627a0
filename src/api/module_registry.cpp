/*
 * Keeps modules in a map under a handle, each entry pairing a module with the session its thread
 * works through. Creation connects a session, builds the module on it and only then publishes the
 * entry; lookups hand out pointers that share the whole entry. Removal joins first and unregisters
 * afterwards, so a failed join leaves the module findable. One mutex guards the map, another the
 * factory, and neither is held while a session connects or a module is joined.
 */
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

ModuleRegistry::Entry::~Entry() {
  // Normally joined already; a module that a caller started again while it
  // was erased must not outlive the session it works through.
  if (!session || !module) {
    // Reached when creation failed before the module existed, or when ~ModuleRegistry has already
    // given up the session.
    return;
  }
  try {
    module->requestStop();
    module->join();
  } catch (...) {
    logException(std::current_exception(), "ModuleRegistry entry dtor");
    // Members die in reverse order, so the session would be freed right after the module; giving
    // up ownership keeps it allocated for a thread that may still run.
    static_cast<void>(session.release());
  }
}

ModuleRegistry::~ModuleRegistry() {
  if (entries_.empty()) {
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
        << entries_.size() << " module thread(s) did not stop; their sessions are left open.";
    // An emptied session pointer also makes ~Entry return early, so the failed join is not tried
    // again when the map is destroyed.
    for (auto& entry : entries_) {
      static_cast<void>(entry.second->session.release());
    }
    static_cast<void>(factory_.release());
  }
}

std::unique_ptr<ClientSession> ModuleRegistry::makeSession() {
  const QVAPIVersion_enum level = apiLevel_ == QV_API_LEVEL_0 ? QV_API_LEVEL_1 : apiLevel_;
  std::unique_ptr<ClientConnection> connection;
  {
    // Only the factory call is serialised; connect runs after this lock is gone, so several
    // modules can connect at the same time.
    std::lock_guard<std::mutex> lock(factoryMutex_);
    connection = factory_->makeClientConnection(ServerKind::automatic);
  }
  auto session = std::make_unique<ClientSession>(host_, static_cast<std::uint16_t>(port_),
                                                 std::move(connection), level);
  session->connect();
  return session;
}

template <class Make>
ModuleHandle ModuleRegistry::registerModule(Make make) {
  auto entry = std::make_shared<Entry>();
  entry->session = makeSession();
  // The module borrows the session by reference, so the session has to exist first. If make
  // throws, the entry dies here with its session and the map is untouched.
  entry->module = make(*entry->session);
  const auto handle = reinterpret_cast<ModuleHandle>(entry->module.get());
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.emplace(handle, std::move(entry));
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

std::shared_ptr<CoreModule> ModuleRegistry::find(ModuleHandle handle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(handle);
  if (found == entries_.end()) {
    return nullptr;
  }
  // Shares the entry, so that the session stays with the module.
  return std::shared_ptr<CoreModule>(found->second, found->second->module.get());
}

void ModuleRegistry::erase(ModuleHandle handle) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(handle);
    if (found == entries_.end()) {
      return;
    }
    entry = found->second;
  }
  entry->module->join();
  // This lock is declared after the shared entry and so is released before it: if the last
  // reference goes here, ~Entry runs unlocked.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(handle);
  // Another thread may have erased the handle during the join, so the first lookup no longer
  // counts.
  if (found != entries_.end() && found->second == entry) {
    entries_.erase(found);
  }
}

void ModuleRegistry::clear() {
  // The copy fixes which modules are cleared: one registered while the joins run is not in it and
  // stays registered. It also holds the entries until after the lock below is released.
  const Entries joined = snapshot();
  for (const auto& entry : joined) {
    entry.second->module->join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : joined) {
    const auto found = entries_.find(entry.first);
    if (found != entries_.end() && found->second == entry.second) {
      entries_.erase(found);
    }
  }
}

std::vector<std::shared_ptr<CoreModule>> ModuleRegistry::modules() const {
  std::vector<std::shared_ptr<CoreModule>> out;
  for (const auto& entry : snapshot()) {
    out.emplace_back(entry.second, entry.second->module.get());
  }
  return out;
}

ModuleRegistry::Entries ModuleRegistry::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

}  // namespace qvn
