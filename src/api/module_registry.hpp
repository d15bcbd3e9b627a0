#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection_factory/client_connection_factory.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "modules/factory/module_factory.hpp"
#include "modules/framework/core_module.hpp"
#include "qvn/qv_types.h"
#include "session/client_session.hpp"

namespace qvn {

// A module handle: the address of the module object, unique while the
// module lives. Callers treat it as opaque.
using ModuleHandle = std::uint64_t;

// The modules of one API session. Every module gets a connected session of
// its own (without command log), made by the factory that made the main
// connection, and is registered under its handle together with that
// session. A module is joined before its session is destroyed, because its
// thread works through it.
//
// Any thread may call; the tables are locked, joins and connects run outside
// the lock. A module handed out keeps itself and its session alive until the
// caller drops it, also when another thread erases it meanwhile.
class ModuleRegistry {
 public:
  // Module sessions use the host, port and API level of the main session,
  // level 0 becoming 1. The module text and the carrier (which must outlive
  // every module) are handed to every module.
  ModuleRegistry(std::string host, std::uint16_t port, QVAPIVersion_enum apiLevel,
                 std::string moduleText, threading::ExceptionCarrier& carrier,
                 std::unique_ptr<ClientConnectionFactory> factory);
  // Joins the modules left, then releases them, their sessions and the
  // factory; logs instead of throwing.
  ~ModuleRegistry();
  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;

  // A new module session, connected; connect errors pass through.
  std::unique_ptr<ClientSession> makeSession();
  // Creates and starts a module of the type over a new session. Session
  // and factory errors pass through and nothing is registered.
  ModuleHandle create(ModuleType type);
  ModuleHandle createRecorder(double duration, int flags);
  // Null when the handle is not registered.
  std::shared_ptr<CoreModule> find(ModuleHandle handle) const;
  // Joins the module, then releases it and its session; nothing for an
  // unknown handle. A join failure passes through and the entry stays.
  void erase(ModuleHandle handle);
  // Joins every module, then releases all modules and sessions. A join
  // failure passes through before anything is released.
  void clear();
  // The modules registered now.
  std::vector<std::shared_ptr<CoreModule>> modules() const;

 private:
  // A module with its session; the module is joined and released first.
  struct Entry {
    ~Entry();
    std::unique_ptr<ClientSession> session;
    std::shared_ptr<CoreModule> module;
  };
  using Entries = std::unordered_map<ModuleHandle, std::shared_ptr<Entry>>;

  template <class Make>
  ModuleHandle registerModule(Make make);
  Entries snapshot() const;

  mutable std::mutex mutex_;
  Entries entries_;
  std::mutex factoryMutex_;
  std::string host_;
  std::uint32_t port_;
  QVAPIVersion_enum apiLevel_;
  std::string moduleText_;
  threading::ExceptionCarrier& carrier_;
  std::unique_ptr<ClientConnectionFactory> factory_;
};

}  // namespace qvn
