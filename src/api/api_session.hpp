#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/module_registry.hpp"
#include "connection_factory/connection_makers.hpp"
#include "broker/library_connection_makers.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "modules/factory/module_factory.hpp"
#include "modules/framework/core_module.hpp"
#include "nodedata/path_node_map.hpp"
#include "nodedata/sample_records.hpp"
#include "qvn/qv_types.h"
#include "session/client_command.hpp"

namespace qvn {

class ApiCommandLogFileStream;
class PointerRepository;
class QvNode;

// The one object through which the C API and the Python module reach a data
// server. A connect builds a fresh implementation (the main client session
// over an automatic connection, refusing binary-message servers that are
// too old); every other operation forwards to it. Without an implementation
// (never connected, or the connect failed while building it) every
// operation that needs one throws an ApiConnectionException saying the
// session is not connected, and disconnect does nothing.
//
// Any thread may call, also several at once: calls on the main session run
// one after the other under its lock, module calls go to the module's own
// lock, and a connect or disconnect never frees what a call in progress
// still uses. The carrier is shared with module threads.
class ApiSession {
 public:
  // Tests pass other connection makers.
  explicit ApiSession(ConnectionMakers makers = libraryConnectionMakers());
  // Disconnects, logging instead of throwing.
  ~ApiSession();
  ApiSession(const ApiSession&) = delete;
  ApiSession& operator=(const ApiSession&) = delete;

  // Releases any previous implementation before the new one connects. When
  // the connect or the revision check fails, the new implementation stays
  // installed; callers discard the session.
  void connect(const std::string& host, std::uint16_t port, QVAPIVersion_enum apiLevel,
               const std::string& moduleText);
  // Empties and reopens the carrier; connects the main session unless it is
  // connected.
  void ensureConnected();
  // Keeps the implementation, so that ensureConnected can reconnect it.
  void disconnect();

  QVAPIVersion_enum getApiLevel();
  std::string host();
  std::uint16_t port();
  // The release text, such as "0.1".
  static const std::string& version();
  // The library's own version as a revision number.
  static std::uint32_t revision();
  // Logs the commands that the flags select into the file, in the style.
  // Errors of the file ("Cannot open log file.") reach the caller, and the
  // style is then kept.
  void logOn(std::uint32_t flags, const std::string& fileName, int style);
  // The command log of the main session; listeners may connect to its
  // line signal.
  ApiCommandLogFileStream& commandLog();
  // Closes the file; the next logOn opens one again.
  void logOff();

  double getDouble(const std::string& path);
  std::int64_t getInt(const std::string& path);
  std::complex<double> getComplex(const std::string& path);
  std::vector<std::uint8_t> getByte(const std::string& path);
  std::string getString(const std::string& path);
  CoreDemodSample getSample(const std::string& path);
  CoreDioSample getDioSample(const std::string& path);
  CoreAuxInSample getAuxInSample(const std::string& path);
  void getAsEvent(const std::string& path);
  // Under the session's next tag.
  void asyncGetAsEvent(const std::string& path);
  // Under the caller's tag.
  void asyncGetAsEvent(const std::string& path, std::uint32_t tag);
  // Path lists are comma separated; see splitPathList.
  std::vector<std::unique_ptr<QvNode>> get(const std::string& paths, std::uint32_t flags);
  std::vector<std::string> listNodes(const std::string& paths, std::uint32_t flags);
  std::string listNodesJson(const std::string& paths, std::uint32_t flags);
  // The descriptions of the listed nodes as formatNodeHelp writes them.
  std::string help(const std::string& paths);

  void setDouble(const std::string& path, double value);
  void setInt(const std::string& path, std::int64_t value);
  void setComplex(const std::string& path, const std::complex<double>& value);
  void setByteArray(const std::string& path, const std::vector<std::uint8_t>& value);
  void setString(const std::string& path, const std::string& value);
  // Wildcard paths are refused before anything is recorded.
  void setVector(const std::string& path, const void* data, QVVectorElementType_enum elementType,
                 std::uint64_t count);
  double syncSetDouble(const std::string& path, double value);
  std::int64_t syncSetInt(const std::string& path, std::int64_t value);
  void syncSetString(const std::string& path, const std::string& value);
  // The bytes become the acknowledged bytes when the server reports them.
  void syncSetByteArray(const std::string& path, std::vector<std::uint8_t>& value);
  void asyncSetDouble(const std::string& path, double value);
  void asyncSetInt(const std::string& path, std::int64_t value);
  void asyncSetString(const std::string& path, const std::string& value);
  void asyncSetByteArray(const std::string& path, const std::vector<std::uint8_t>& value);
  void transactionalSetDouble(const std::string& path, double value);
  void transactionalSetInt(const std::string& path, std::int64_t value);
  void transactionalSetComplex(const std::string& path, const std::complex<double>& value);
  void transactionalSetBytes(const std::string& path, const std::vector<std::uint8_t>& value);
  void transactionalSetString(const std::string& path, const std::string& value);
  // Wildcard paths are passed on.
  void transactionalSetVector(const std::string& path, const void* data,
                              QVVectorElementType_enum elementType, std::uint64_t count);

  void subscribe(const std::string& path);
  void unsubscribe(const std::string& path);
  void asyncSubscribe(const std::string& path, std::uint32_t tag);
  void asyncUnsubscribe(const std::string& path, std::uint32_t tag);
  NodeTree poll(double recordingTime, std::uint64_t timeoutMs, std::int32_t flags);
  // Whether the event holds data.
  bool pollEvent(QVEvent& event, std::uint64_t timeoutMs);
  std::shared_ptr<QvNode> pollEventNode(std::uint64_t timeoutMs);
  void beginTransaction();
  void endTransaction();
  void sync();
  void updateDevices();
  // Loads the real-time program of the MEM file into the device.
  void programRt(const std::string& device, const std::string& fileName);
  void connectDevice(const std::string& device, const std::string& interfaces,
                     const std::string& parameters);
  void disconnectDevice(const std::string& device);
  void echoDevice(const std::string& device);

  // Modules. Each runs on a thread of its own over a session of its own
  // and is addressed by its handle until moduleClear or disconnect. An error
  // that escapes a module thread is kept in the session's carrier and
  // thrown by the next getModuleByHandle (of any module, so by every
  // operation below that takes a handle except setModuleParameter, which
  // throws it after the value was set); each call throws at most one. An
  // unknown handle fails with Exception "No module found for the handle
  // specified.".

  // The type code of a module name under the process's front-end kind
  // ("trigger" is refused under Python); an unknown or refused name fails
  // with ApiNotFoundException naming it. Needs no connection.
  static ModuleType getModuleType(const std::string& name);
  // Creates and starts a module over a new session connected to the main
  // session's server (API level 0 becomes 1); connect and module factory
  // errors pass through and nothing is created.
  ModuleHandle createModule(const std::string& name);
  ModuleHandle createModule(ModuleType type);
  ModuleHandle createRecorder(double duration, int flags);
  // Hands on a pending module-thread error first. The module stays usable
  // while the caller holds it, also when another thread clears it.
  std::shared_ptr<CoreModule> getModuleByHandle(ModuleHandle handle);
  // Joins the module and releases it with its session; a join time-out
  // passes through and the module stays.
  void moduleClear(ModuleHandle handle);
  // Starts a module whose thread has stopped again, then executes.
  void moduleExecute(ModuleHandle handle);
  void moduleTrigger(ModuleHandle handle);
  void moduleFinish(ModuleHandle handle);
  bool moduleFinished(ModuleHandle handle);
  double moduleProgress(ModuleHandle handle);
  // Paths are relative to the module ("save/directory") and passed as given.
  void moduleSubscribe(ModuleHandle handle, const std::string& path);
  void moduleUnsubscribe(ModuleHandle handle, const std::string& path);
  PathNodeMap moduleGet(ModuleHandle handle, const std::string& path);
  std::int64_t moduleGetInt(ModuleHandle handle, const std::string& path);
  double moduleGetDouble(ModuleHandle handle, const std::string& path);
  std::string moduleGetString(ModuleHandle handle, const std::string& path);
  // Writes the element type always. When the value's bytes exceed
  // bufferSize, writes the size needed to bufferSize and 0 to elementCount
  // and throws ApiLengthException; otherwise copies the bytes and writes the
  // element count, leaving bufferSize as it was.
  void getVector(ModuleHandle handle, const std::string& path, void* buffer,
                 std::uint32_t& bufferSize, QVVectorElementType_enum& elementType,
                 std::uint32_t& elementCount);
  std::vector<std::string> moduleListNodes(ModuleHandle handle, const std::string& path,
                                           std::uint32_t flags);
  std::string moduleListNodesJSON(ModuleHandle handle, const std::string& path,
                                  std::uint32_t flags);
  // The descriptions of the listed parameters as formatNodeHelp writes them.
  std::string moduleHelp(ModuleHandle handle, const std::string& path);
  void moduleRead(ModuleHandle handle, PathNodeMap& out);
  void moduleReadForIteration(ModuleHandle handle, const std::string& path);
  void moduleSelectNextNode(ModuleHandle handle, std::string& path, int& valueType,
                            std::uint64_t& chunkCount);
  // Copies chunk chunkIndex of the selected result node into the event in
  // the slot (a new one when the slot holds null); see
  // copyChunkToModuleEvent. No node selected: ApiNotFoundException.
  void moduleGetChunk(ModuleHandle handle, std::uint64_t chunkIndex, QVModuleEvent** eventSlot);
  // Gives an event of the module back; a null, foreign or released event
  // fails with Exception "Attempt to free untracked memory.".
  void moduleEventDeallocate(ModuleHandle handle, QVModuleEvent* event);
  void moduleSave(ModuleHandle handle, const std::string& fileName);
  // An unknown handle fails with Exception "Illegal module handle
  // encountered in attempt to set parameter '<path>'." without handing on
  // a pending module-thread error; after a set, a pending error is thrown
  // although the value was set.
  void setModuleParameter(ModuleHandle handle, const std::string& path, const std::string& value);
  void setModuleParameter(ModuleHandle handle, const std::string& path,
                          const std::complex<double>& value);
  void setModuleParameter(ModuleHandle handle, const std::string& path, double value);
  void setModuleParameter(ModuleHandle handle, const std::string& path, std::int64_t value);
  // The buffer holds count elements of the QVVectorElementType_enum code; an
  // unknown code fails (QVTypeMismatchException) before the handle is looked
  // at.
  void setModuleParameter(ModuleHandle handle, const std::string& path, const void* data,
                          int elementType, std::uint64_t count);

  class Impl;

 private:
  // The main session under its lock, for one statement or block.
  class MainSession {
   public:
    explicit MainSession(std::shared_ptr<Impl> impl);
    ClientSession* operator->() const;
    ClientSession& operator*() const { return *operator->(); }
    Impl& impl() const { return *impl_; }

   private:
    std::shared_ptr<Impl> impl_;
    std::unique_lock<std::mutex> lock_;
  };

  // The implementation, or ApiConnectionException when there is none.
  std::shared_ptr<Impl> impl();
  MainSession mainSession();
  void checkServerRevision(ClientSession& session);
  // Logs the oldest pending module-thread error, then joins and releases
  // every module.
  void clearModules(Impl& held);
  // The registered module, else the setter's unknown-handle error.
  std::shared_ptr<CoreModule> moduleForSet(ModuleHandle handle, const std::string& path);

  ConnectionMakers makers_;
  // Guards the pointer only; what it points to has locks of its own.
  mutable std::mutex implMutex_;
  std::shared_ptr<Impl> impl_;
  threading::ExceptionCarrier carrier_;
};

}  // namespace qvn
