#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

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
// Runs on the API caller's thread only and takes no lock.
class ModuleRegistry {
 public:
  using Modules = std::unordered_map<ModuleHandle, std::shared_ptr<CoreModule>>;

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
  CoreModule* find(ModuleHandle handle) const;
  // Joins the module, then releases it and its session; nothing for an
  // unknown handle. A join failure passes through and the entry stays.
  void erase(ModuleHandle handle);
  // Joins every module, then releases all modules and sessions. A join
  // failure passes through before anything is released.
  void clear();
  const Modules& modules() const { return modules_; }

 private:
  template <class Make>
  ModuleHandle registerModule(Make make);

  Modules modules_;
  std::unordered_map<ModuleHandle, std::unique_ptr<ClientSession>> sessions_;
  std::string host_;
  std::uint32_t port_;
  QVAPIVersion_enum apiLevel_;
  std::string moduleText_;
  threading::ExceptionCarrier& carrier_;
  std::unique_ptr<ClientConnectionFactory> factory_;
};

}  // namespace qvn
