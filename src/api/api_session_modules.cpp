/*
 * Runs an ApiSession's modules through integer-like handles instead of exposing the module
 * objects. Creation goes to the registry inside the current Impl, and the handle it returns is
 * what later calls pass in. Reads and control calls resolve it with getModuleByHandle, which lets
 * an exception pending in the carrier surface before the module is used. Parameter writes resolve
 * it with moduleForSet instead and consult the carrier after the write. Both lookups return a
 * shared pointer, so a module outlives the call using it even if its handle is erased meanwhile.
 */
#include <cstring>

#include "api/api_session.hpp"
#include "api/api_session_impl.hpp"
#include "api/module_event.hpp"
#include "api/node_help.hpp"
#include "api/vector_from_typed_buffer.hpp"
#include "foundation/exception.hpp"
#include "foundation/front_end_kind.hpp"
#include "modules/framework/pointer_repository.hpp"
#include "paths/vector_element_type.hpp"

namespace qvn {

// The name is resolved for the current front end, so the same text can be judged differently under
// another one. A failed lookup is turned into ApiNotFoundException carrying the requested name.
ModuleType ApiSession::getModuleType(const std::string& name) {
  try {
    return moduleTypeFromName(name, frontEndKind());
  } catch (const Exception&) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(name));
  }
}

ModuleHandle ApiSession::createModule(const std::string& name) {
  // Taken before the name is resolved, so a failure to get the Impl is reported ahead of an
  // unknown name.
  const std::shared_ptr<Impl> held = impl();
  return held->registry.create(getModuleType(name));
}

ModuleHandle ApiSession::createModule(ModuleType type) { return impl()->registry.create(type); }

ModuleHandle ApiSession::createRecorder(double duration, int flags) {
  return impl()->registry.createRecorder(duration, flags);
}

// The pending exception goes first: when there is one, the caller sees it even if the handle is
// unknown as well. An unknown handle throws, so callers may use the result without a null check.
std::shared_ptr<CoreModule> ApiSession::getModuleByHandle(ModuleHandle handle) {
  const std::shared_ptr<Impl> held = impl();
  carrier_.rethrowPending();
  std::shared_ptr<CoreModule> module = held->registry.find(handle);
  if (!module) {
    BOOST_THROW_EXCEPTION(Exception("No module found for the handle specified."));
  }
  return module;
}

// Waits for the module before the registry forgets it. An unknown handle or a pending exception
// throws in the first statement, and the erase is then not reached.
void ApiSession::moduleClear(ModuleHandle handle) {
  getModuleByHandle(handle)->join();
  impl()->registry.erase(handle);
}

void ApiSession::moduleExecute(ModuleHandle handle) {
  const std::shared_ptr<CoreModule> module = getModuleByHandle(handle);
  // A stopped module has to be started before it can be told to execute; one that is already
  // running is not started a second time.
  if (module->isStopped()) {
    module->start();
  }
  module->execute();
}

void ApiSession::moduleTrigger(ModuleHandle handle) { getModuleByHandle(handle)->trigger(); }

void ApiSession::moduleFinish(ModuleHandle handle) { getModuleByHandle(handle)->finish(); }

bool ApiSession::moduleFinished(ModuleHandle handle) {
  return getModuleByHandle(handle)->finished();
}

double ApiSession::moduleProgress(ModuleHandle handle) {
  return getModuleByHandle(handle)->progress();
}

void ApiSession::moduleSubscribe(ModuleHandle handle, const std::string& path) {
  getModuleByHandle(handle)->subscribe(path);
}

void ApiSession::moduleUnsubscribe(ModuleHandle handle, const std::string& path) {
  getModuleByHandle(handle)->unsubscribe(path);
}

PathNodeMap ApiSession::moduleGet(ModuleHandle handle, const std::string& path) {
  return getModuleByHandle(handle)->get(path);
}

std::int64_t ApiSession::moduleGetInt(ModuleHandle handle, const std::string& path) {
  return getModuleByHandle(handle)->getInt(path);
}

double ApiSession::moduleGetDouble(ModuleHandle handle, const std::string& path) {
  return getModuleByHandle(handle)->getDouble(path);
}

std::string ApiSession::moduleGetString(ModuleHandle handle, const std::string& path) {
  return getModuleByHandle(handle)->getString(path);
}

// On entry bufferSize is the room in bytes, while elementCount returns a number of elements. With
// an element size of 8, a 24-byte vector and a bufferSize of 16 set bufferSize to 24 and
// elementCount to 0 and throw; a retry with 24 bytes returns 3 elements. On success bufferSize
// keeps the caller's value.
void ApiSession::getVector(ModuleHandle handle, const std::string& path, void* buffer,
                           std::uint32_t& bufferSize, QVVectorElementType_enum& elementType,
                           std::uint32_t& elementCount) {
  const CoreVectorData value = getModuleByHandle(handle)->getVector(path);
  // Set ahead of the size check, so the caller learns the type even when the buffer is too small.
  elementType = static_cast<QVVectorElementType_enum>(value.elementType);
  const std::size_t byteCount = value.data ? value.data->size() : 0;
  if (byteCount > bufferSize) {
    bufferSize = static_cast<std::uint32_t>(byteCount);
    elementCount = 0;
    BOOST_THROW_EXCEPTION(ApiLengthException());
  }
  // An element size of 0 gives a count of 0 instead of a division by zero.
  const std::size_t elementSize = elementTypeSize(value.elementType);
  elementCount = static_cast<std::uint32_t>(elementSize != 0 ? byteCount / elementSize : 0);
  // An empty vector may come without a data object, so value.data is not dereferenced here and
  // buffer is left alone.
  if (byteCount != 0) {
    std::memcpy(buffer, value.data->data(), byteCount);
  }
}

std::vector<std::string> ApiSession::moduleListNodes(ModuleHandle handle, const std::string& path,
                                                     std::uint32_t flags) {
  return getModuleByHandle(handle)->listNodes(path, flags);
}

std::string ApiSession::moduleListNodesJSON(ModuleHandle handle, const std::string& path,
                                            std::uint32_t flags) {
  return getModuleByHandle(handle)->listNodesJSON(path, flags);
}

// Formats the module's JSON node listing, requested with flags 0, as help text.
std::string ApiSession::moduleHelp(ModuleHandle handle, const std::string& path) {
  return formatNodeHelp(getModuleByHandle(handle)->listNodesJSON(path, 0));
}

void ApiSession::moduleRead(ModuleHandle handle, PathNodeMap& out) {
  getModuleByHandle(handle)->read(out);
}

// Starts the node by node reading: moduleSelectNextNode then reports a node and its chunk count,
// and moduleGetChunk copies chunks of the node that is current.
void ApiSession::moduleReadForIteration(ModuleHandle handle, const std::string& path) {
  getModuleByHandle(handle)->readForIteration(path);
}

void ApiSession::moduleSelectNextNode(ModuleHandle handle, std::string& path, int& valueType,
                                      std::uint64_t& chunkCount) {
  getModuleByHandle(handle)->selectNextNode(path, valueType, chunkCount);
}

void ApiSession::moduleGetChunk(ModuleHandle handle, std::uint64_t chunkIndex,
                                QVModuleEvent** eventSlot) {
  // Declared before the hold so that the hold is released first, while this pointer still keeps
  // the module alive.
  const std::shared_ptr<CoreModule> module = getModuleByHandle(handle);
  // The selected node and the repository stay this thread's meanwhile.
  const auto hold = module->hold();
  copyChunkToModuleEvent(module->currentNode(), chunkIndex, eventSlot,
                         module->pointerRepository());
}

// The event has to go back through the handle it was fetched with, since each module brings its
// own repository.
void ApiSession::moduleEventDeallocate(ModuleHandle handle, QVModuleEvent* event) {
  const std::shared_ptr<CoreModule> module = getModuleByHandle(handle);
  const auto hold = module->hold();
  module->pointerRepository().deallocate(event);
}

void ApiSession::moduleSave(ModuleHandle handle, const std::string& fileName) {
  getModuleByHandle(handle)->save(fileName);
}

// Unlike getModuleByHandle, this leaves the carrier alone; the setters consult it once the value
// has been handed over. The path serves only the error text.
std::shared_ptr<CoreModule> ApiSession::moduleForSet(ModuleHandle handle,
                                                     const std::string& path) {
  std::shared_ptr<CoreModule> module = impl()->registry.find(handle);
  if (!module) {
    BOOST_THROW_EXCEPTION(
        Exception("Illegal module handle encountered in attempt to set parameter '" + path + "'."));
  }
  return module;
}

// An exception pending in the carrier surfaces after setString has run, so a throw from here does
// not mean that the value was not passed to the module. The other overloads keep the same order.
void ApiSession::setModuleParameter(ModuleHandle handle, const std::string& path,
                                    const std::string& value) {
  moduleForSet(handle, path)->setString(path, value);
  carrier_.rethrowPending();
}

void ApiSession::setModuleParameter(ModuleHandle handle, const std::string& path,
                                    const std::complex<double>& value) {
  moduleForSet(handle, path)->setComplex(path, value);
  carrier_.rethrowPending();
}

void ApiSession::setModuleParameter(ModuleHandle handle, const std::string& path, double value) {
  moduleForSet(handle, path)->setDouble(path, value);
  carrier_.rethrowPending();
}

void ApiSession::setModuleParameter(ModuleHandle handle, const std::string& path,
                                    std::int64_t value) {
  moduleForSet(handle, path)->setInt(path, value);
  carrier_.rethrowPending();
}

void ApiSession::setModuleParameter(ModuleHandle handle, const std::string& path, const void* data,
                                    int elementType, std::uint64_t count) {
  CoreVectorData value;
  // Converted before the handle is looked up, so an exception from the conversion comes ahead of
  // one for an illegal handle.
  vectorFromTypedBuffer(value, data, elementType, count);
  moduleForSet(handle, path)->setVector(path, value);
  carrier_.rethrowPending();
}

}  // namespace qvn
