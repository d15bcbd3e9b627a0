/*
 * Gives callers that name nodes by plain text access to the main session. Each method obtains a
 * MainSession from mainSession(), turns a single path into a NodePath or a list into its parts,
 * and makes its call through that object, which lives until the call has returned. Values, events
 * and errors come straight from the session, and no state is kept here between calls. The
 * exceptions to plain forwarding are help, which formats a listing, setVector, which refuses
 * wildcards, and pollEvent, which also checks reply tags.
 */
#include <utility>

#include "api/api_session.hpp"
#include "api/api_session_impl.hpp"
#include "api/node_help.hpp"
#include "foundation/exception.hpp"
#include "nodedata/qv_node.hpp"
#include "paths/path_helpers.hpp"
#include "session/request_tracker.hpp"

namespace qvn {
namespace {

// Lists, recursively, with absolute paths, leaves only.
constexpr std::uint32_t kHelpListFlags = 7;

}  // namespace

// The temporary MainSession is destroyed at the end of the full expression, so it spans the whole
// read. It is also obtained before the NodePath is built, so a missing session is reported ahead
// of a bad path. The other one-line methods work the same way.
double ApiSession::getDouble(const std::string& path) {
  return mainSession()->getDouble(NodePath(path));
}

std::int64_t ApiSession::getInt(const std::string& path) {
  return mainSession()->getInt(NodePath(path));
}

std::complex<double> ApiSession::getComplex(const std::string& path) {
  return mainSession()->getComplex(NodePath(path));
}

std::vector<std::uint8_t> ApiSession::getByte(const std::string& path) {
  return mainSession()->getByte(NodePath(path));
}

std::string ApiSession::getString(const std::string& path) {
  return mainSession()->getString(NodePath(path));
}

CoreDemodSample ApiSession::getSample(const std::string& path) {
  return mainSession()->getSample(NodePath(path));
}

CoreDioSample ApiSession::getDioSample(const std::string& path) {
  return mainSession()->getDIOSample(NodePath(path));
}

CoreAuxInSample ApiSession::getAuxInSample(const std::string& path) {
  return mainSession()->getAuxInSample(NodePath(path));
}

// Returns no value: the result is asked for as an event, so the caller has to fetch it by polling.
void ApiSession::getAsEvent(const std::string& path) {
  mainSession()->getAsEvent(NodePath(path));
}

void ApiSession::asyncGetAsEvent(const std::string& path) {
  mainSession()->asyncGetAsEvent(NodePath(path));
}

// The tag is chosen by the caller and passed on unchanged; it is what connects a later reply to
// this request.
void ApiSession::asyncGetAsEvent(const std::string& path, std::uint32_t tag) {
  mainSession()->asyncGetAsEvent(NodePath(path), tag);
}

// Takes a list of paths in one string, which splitPathList separates. The caller owns the returned
// nodes through their unique pointers.
std::vector<std::unique_ptr<QvNode>> ApiSession::get(const std::string& paths,
                                                     std::uint32_t flags) {
  // Obtained ahead of the split and kept by name, so one MainSession covers both the parsing and
  // the request.
  const MainSession session = mainSession();
  return session->get(splitPathList(paths), flags);
}

std::vector<std::string> ApiSession::listNodes(const std::string& paths, std::uint32_t flags) {
  const MainSession session = mainSession();
  return session->listNodes(splitPathList(paths), flags);
}

std::string ApiSession::listNodesJson(const std::string& paths, std::uint32_t flags) {
  const MainSession session = mainSession();
  // The text is extracted while the session object still exists, so the caller receives an
  // independent string.
  return session->listNodesJson(splitPathList(paths), flags).str();
}

// Uses the same JSON listing as listNodesJson but with fixed flags, so the help covers leaves
// below the given paths and shows them with absolute paths.
std::string ApiSession::help(const std::string& paths) {
  const MainSession session = mainSession();
  return formatNodeHelp(session->listNodesJson(splitPathList(paths), kHelpListFlags).str());
}

void ApiSession::setDouble(const std::string& path, double value) {
  mainSession()->setDouble(NodePath(path), value);
}

void ApiSession::setInt(const std::string& path, std::int64_t value) {
  mainSession()->setInt(NodePath(path), value);
}

void ApiSession::setComplex(const std::string& path, const std::complex<double>& value) {
  mainSession()->setComplex(NodePath(path), value);
}

void ApiSession::setByteArray(const std::string& path, const std::vector<std::uint8_t>& value) {
  mainSession()->setByte(NodePath(path), value);
}

void ApiSession::setString(const std::string& path, const std::string& value) {
  mainSession()->setString(NodePath(path), value);
}

// The type of the elements is known only at run time, so data travels as an untyped pointer next
// to elementType and count; the three have to describe the same memory.
void ApiSession::setVector(const std::string& path, const void* data,
                           QVVectorElementType_enum elementType, std::uint64_t count) {
  const MainSession session = mainSession();
  // Checked before a NodePath is built and before anything is sent, so a refused call changes no
  // node.
  if (containsWildcard(path)) {
    BOOST_THROW_EXCEPTION(
        QVInternalException("Setting vector to wildcard paths is not supported."));
  }
  session->setVector(NodePath(path), data, elementType, count);
}

// Returns what the session reports back, which callers should use in place of the value they
// passed in.
double ApiSession::syncSetDouble(const std::string& path, double value) {
  return mainSession()->syncSetDouble(NodePath(path), value);
}

std::int64_t ApiSession::syncSetInt(const std::string& path, std::int64_t value) {
  return mainSession()->syncSetInt(NodePath(path), value);
}

void ApiSession::syncSetString(const std::string& path, const std::string& value) {
  mainSession()->syncSetString(NodePath(path), value);
}

// value is a non-const reference, unlike in setByteArray, so the session can replace its contents;
// a caller that still needs the original bytes has to keep a copy.
void ApiSession::syncSetByteArray(const std::string& path, std::vector<std::uint8_t>& value) {
  mainSession()->syncSetByte(NodePath(path), value);
}

void ApiSession::asyncSetDouble(const std::string& path, double value) {
  mainSession()->asyncSetDouble(NodePath(path), value);
}

void ApiSession::asyncSetInt(const std::string& path, std::int64_t value) {
  mainSession()->asyncSetInt(NodePath(path), value);
}

void ApiSession::asyncSetString(const std::string& path, const std::string& value) {
  mainSession()->asyncSetString(NodePath(path), value);
}

// Passes no tag, whereas asyncSubscribe and asyncUnsubscribe take one from the caller.
void ApiSession::asyncSetByteArray(const std::string& path,
                                   const std::vector<std::uint8_t>& value) {
  mainSession()->asyncSetByte(NodePath(path), value);
}

// Whether a transaction is open is not checked here or in the other transactional setters; the
// call goes to the session as it is.
void ApiSession::transactionalSetDouble(const std::string& path, double value) {
  mainSession()->transactionalSetDouble(NodePath(path), value);
}

void ApiSession::transactionalSetInt(const std::string& path, std::int64_t value) {
  mainSession()->transactionalSetInt(NodePath(path), value);
}

void ApiSession::transactionalSetComplex(const std::string& path,
                                         const std::complex<double>& value) {
  mainSession()->transactionalSetComplex(NodePath(path), value);
}

void ApiSession::transactionalSetBytes(const std::string& path,
                                       const std::vector<std::uint8_t>& value) {
  mainSession()->transactionalSetByte(NodePath(path), value);
}

void ApiSession::transactionalSetString(const std::string& path, const std::string& value) {
  mainSession()->transactionalSetString(NodePath(path), value);
}

void ApiSession::transactionalSetVector(const std::string& path, const void* data,
                                        QVVectorElementType_enum elementType,
                                        std::uint64_t count) {
  mainSession()->transactionalSetVector(NodePath(path), data, elementType, count);
}

void ApiSession::subscribe(const std::string& path) {
  mainSession()->subscribe(NodePath(path));
}

void ApiSession::unsubscribe(const std::string& path) {
  mainSession()->unsubscribe(NodePath(path));
}

void ApiSession::asyncSubscribe(const std::string& path, std::uint32_t tag) {
  mainSession()->asyncSubscribe(NodePath(path), tag);
}

void ApiSession::asyncUnsubscribe(const std::string& path, std::uint32_t tag) {
  mainSession()->asyncUnsubscribe(NodePath(path), tag);
}

// Replies need no tag check here, because the session does that in its own polls; only pollEvent
// adds one.
NodeTree ApiSession::poll(double recordingTime, std::uint64_t timeoutMs, std::int32_t flags) {
  return mainSession()->poll(recordingTime, timeoutMs, flags);
}

// Fills the caller's event and returns the session's answer on whether there was data. The tag
// check in between looks at the event without affecting the return value.
bool ApiSession::pollEvent(QVEvent& event, std::uint64_t timeoutMs) {
  // Kept by name because both the poll and the tracker lookup need it; the tracker belongs to this
  // session and must be used while the session is still held.
  const MainSession session = mainSession();
  // Stored rather than tested: the event goes through the tag check whichever answer the poll
  // gives.
  const bool data = session->pollEvent(event, timeoutMs);
  // The caller gets every asynchronous reply as it is; the session still
  // checks its tag, as its own polls do, so an untracked one is logged.
  AsyncRepliesHandler(session->requestTracker()).visit(event);
  return data;
}

std::shared_ptr<QvNode> ApiSession::pollEventNode(std::uint64_t timeoutMs) {
  return mainSession()->pollEventNode(timeoutMs);
}

// Opens the bracket that endTransaction closes. Each of the two obtains the MainSession anew, so
// it is not held in between, and the caller has to make sure that the end follows, also after an
// error.
void ApiSession::beginTransaction() { mainSession()->beginTransaction(); }

void ApiSession::endTransaction() { mainSession()->endTransaction(); }

void ApiSession::sync() { mainSession()->sync(); }

void ApiSession::updateDevices() { mainSession()->updateDevices(); }

// The device calls from here on pass device names as plain strings; no NodePath is built from
// them.
void ApiSession::programRt(const std::string& device, const std::string& fileName) {
  mainSession()->programRt(device, fileName);
}

void ApiSession::connectDevice(const std::string& device, const std::string& interfaces,
                               const std::string& parameters) {
  mainSession()->connectDevice(device, interfaces, parameters);
}

void ApiSession::disconnectDevice(const std::string& device) {
  mainSession()->disconnectDevice(device);
}

void ApiSession::echoDevice(const std::string& device) { mainSession()->echoDevice(device); }

}  // namespace qvn
