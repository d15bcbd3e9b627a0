#include <utility>

#include "api/api_session.hpp"
#include "api/api_session_impl.hpp"
#include "api/node_help.hpp"
#include "foundation/exception.hpp"
#include "nodedata/qv_node.hpp"
#include "paths/path_helpers.hpp"

namespace qvn {
namespace {

// Lists, recursively, with absolute paths, leaves only.
constexpr std::uint32_t kHelpListFlags = 7;

}  // namespace

double ApiSession::getDouble(const std::string& path) {
  return impl().session.getDouble(NodePath(path));
}

std::int64_t ApiSession::getInt(const std::string& path) {
  return impl().session.getInt(NodePath(path));
}

std::complex<double> ApiSession::getComplex(const std::string& path) {
  return impl().session.getComplex(NodePath(path));
}

std::vector<std::uint8_t> ApiSession::getByte(const std::string& path) {
  return impl().session.getByte(NodePath(path));
}

std::string ApiSession::getString(const std::string& path) {
  return impl().session.getString(NodePath(path));
}

CoreDemodSample ApiSession::getSample(const std::string& path) {
  return impl().session.getSample(NodePath(path));
}

CoreDioSample ApiSession::getDioSample(const std::string& path) {
  return impl().session.getDIOSample(NodePath(path));
}

CoreAuxInSample ApiSession::getAuxInSample(const std::string& path) {
  return impl().session.getAuxInSample(NodePath(path));
}

void ApiSession::getAsEvent(const std::string& path) {
  impl().session.getAsEvent(NodePath(path));
}

void ApiSession::asyncGetAsEvent(const std::string& path) {
  impl().session.asyncGetAsEvent(NodePath(path));
}

void ApiSession::asyncGetAsEvent(const std::string& path, std::uint32_t tag) {
  impl().session.asyncGetAsEvent(NodePath(path), tag);
}

std::vector<std::unique_ptr<QvNode>> ApiSession::get(const std::string& paths,
                                                     std::uint32_t flags) {
  ClientSession& session = impl().session;
  return session.get(splitPathList(paths), flags);
}

std::vector<std::string> ApiSession::listNodes(const std::string& paths, std::uint32_t flags) {
  ClientSession& session = impl().session;
  return session.listNodes(splitPathList(paths), flags);
}

std::string ApiSession::listNodesJson(const std::string& paths, std::uint32_t flags) {
  ClientSession& session = impl().session;
  return session.listNodesJson(splitPathList(paths), flags).str();
}

std::string ApiSession::help(const std::string& paths) {
  ClientSession& session = impl().session;
  return formatNodeHelp(session.listNodesJson(splitPathList(paths), kHelpListFlags).str());
}

void ApiSession::setDouble(const std::string& path, double value) {
  impl().session.setDouble(NodePath(path), value);
}

void ApiSession::setInt(const std::string& path, std::int64_t value) {
  impl().session.setInt(NodePath(path), value);
}

void ApiSession::setComplex(const std::string& path, const std::complex<double>& value) {
  impl().session.setComplex(NodePath(path), value);
}

void ApiSession::setByteArray(const std::string& path, const std::vector<std::uint8_t>& value) {
  impl().session.setByte(NodePath(path), value);
}

void ApiSession::setString(const std::string& path, const std::string& value) {
  impl().session.setString(NodePath(path), value);
}

void ApiSession::setVector(const std::string& path, const void* data,
                           QVVectorElementType_enum elementType, std::uint64_t count) {
  ClientSession& session = impl().session;
  if (containsWildcard(path)) {
    BOOST_THROW_EXCEPTION(
        QVInternalException("Setting vector to wildcard paths is not supported."));
  }
  session.setVector(NodePath(path), data, elementType, count);
}

double ApiSession::syncSetDouble(const std::string& path, double value) {
  return impl().session.syncSetDouble(NodePath(path), value);
}

std::int64_t ApiSession::syncSetInt(const std::string& path, std::int64_t value) {
  return impl().session.syncSetInt(NodePath(path), value);
}

void ApiSession::syncSetString(const std::string& path, const std::string& value) {
  impl().session.syncSetString(NodePath(path), value);
}

void ApiSession::syncSetByteArray(const std::string& path, std::vector<std::uint8_t>& value) {
  impl().session.syncSetByte(NodePath(path), value);
}

void ApiSession::asyncSetDouble(const std::string& path, double value) {
  impl().session.asyncSetDouble(NodePath(path), value);
}

void ApiSession::asyncSetInt(const std::string& path, std::int64_t value) {
  impl().session.asyncSetInt(NodePath(path), value);
}

void ApiSession::asyncSetString(const std::string& path, const std::string& value) {
  impl().session.asyncSetString(NodePath(path), value);
}

void ApiSession::asyncSetByteArray(const std::string& path,
                                   const std::vector<std::uint8_t>& value) {
  impl().session.asyncSetByte(NodePath(path), value);
}

void ApiSession::transactionalSetDouble(const std::string& path, double value) {
  impl().session.transactionalSetDouble(NodePath(path), value);
}

void ApiSession::transactionalSetInt(const std::string& path, std::int64_t value) {
  impl().session.transactionalSetInt(NodePath(path), value);
}

void ApiSession::transactionalSetComplex(const std::string& path,
                                         const std::complex<double>& value) {
  impl().session.transactionalSetComplex(NodePath(path), value);
}

void ApiSession::transactionalSetBytes(const std::string& path,
                                       const std::vector<std::uint8_t>& value) {
  impl().session.transactionalSetByte(NodePath(path), value);
}

void ApiSession::transactionalSetVector(const std::string& path, const void* data,
                                        QVVectorElementType_enum elementType,
                                        std::uint64_t count) {
  impl().session.transactionalSetVector(NodePath(path), data, elementType, count);
}

void ApiSession::subscribe(const std::string& path) {
  impl().session.subscribe(NodePath(path));
}

void ApiSession::unsubscribe(const std::string& path) {
  impl().session.unsubscribe(NodePath(path));
}

void ApiSession::asyncSubscribe(const std::string& path, std::uint32_t tag) {
  impl().session.asyncSubscribe(NodePath(path), tag);
}

void ApiSession::asyncUnsubscribe(const std::string& path, std::uint32_t tag) {
  impl().session.asyncUnsubscribe(NodePath(path), tag);
}

NodeTree ApiSession::poll(double recordingTime, std::uint64_t timeoutMs, std::int32_t flags) {
  return impl().session.poll(recordingTime, timeoutMs, flags);
}

bool ApiSession::pollEvent(QVEvent& event, std::uint64_t timeoutMs) {
  return impl().session.pollEvent(event, timeoutMs);
}

std::shared_ptr<QvNode> ApiSession::pollEventNode(std::uint64_t timeoutMs) {
  return impl().session.pollEventNode(timeoutMs);
}

void ApiSession::beginTransaction() { impl().session.beginTransaction(); }

void ApiSession::endTransaction() { impl().session.endTransaction(); }

void ApiSession::sync() { impl().session.sync(); }

void ApiSession::updateDevices() { impl().session.updateDevices(); }

void ApiSession::programRt(const std::string& device, const std::string& fileName) {
  impl().session.programRt(device, fileName);
}

void ApiSession::connectDevice(const std::string& device, const std::string& interfaces,
                               const std::string& parameters) {
  impl().session.connectDevice(device, interfaces, parameters);
}

void ApiSession::disconnectDevice(const std::string& device) {
  impl().session.disconnectDevice(device);
}

void ApiSession::echoDevice(const std::string& device) { impl().session.echoDevice(device); }

}  // namespace qvn
