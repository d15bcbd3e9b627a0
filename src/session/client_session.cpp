/*
 * Ties a session to its one connection: builds the members that the polls share, connects and
 * disconnects, and offers the single poll and the tag counter that other operations use. The
 * constructor opens nothing; connect notes that it was called before it tries, so the destructor
 * also disconnects after a failed attempt. Both a successful connect and a disconnect reset the
 * command processor, so its per-path state never spans two connections. Connect failures go
 * through one translator, which lets some exception types pass and turns the rest into a single
 * type with a readable text.
 */
#include "session/client_session.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <sstream>

#include "foundation/exception.hpp"
#include "foundation/result_code.hpp"
#include "foundation/threading/interruption.hpp"
#include "nodedata/event_path.hpp"
#include "paths/builtin_node_props.hpp"
#include "paths/generic_node_props_context.hpp"
#include "session/wmb_waveform_preprocessor.hpp"

namespace qvn {
namespace {

std::unique_ptr<QVEvent> makeEventBuffer() {
  auto event = std::make_unique<QVEvent>();
  // The value pointer refers to the event's own storage, so a plain copy of the event would still
  // point into the original; the heap allocation keeps the address fixed while the owner moves.
  event->value = event->data;
  return event;
}

struct ProcessNodeProps {
  ProcessNodeProps()
      : props(std::make_shared<GenericNodePropsContext>("node_props.xml",
                                                        builtinClientNodeProps())) {
    // Registered before the properties are handed out, as processNodeProps gives callers only
    // const access.
    props.addPreprocessor(&wmbWaveformPreprocessor());
  }
  NodeProps props;
};

}  // namespace

const NodeProps& processNodeProps() {
  // A function-local static is built once even when several threads arrive together; if the
  // construction throws, the next call tries again.
  static const ProcessNodeProps instance;
  return instance.props;
}

// The command processor receives references to the tracker, the poll end, the event buffer and the
// time stamps, so these must be declared before it in the class: members are initialised in
// declaration order, not in the order of this list.
ClientSession::ClientSession(std::string host, std::uint16_t port,
                             std::unique_ptr<ClientConnection> connection, std::uint32_t apiLevel)
    : connection_(std::move(connection)),
      host_(std::move(host)),
      port_(port),
      apiLevel_(apiLevel),
      lastPollEnd_(static_cast<std::uint64_t>(TimeTracker::steadyNanoseconds())),
      eventBuffer_(makeEventBuffer()),
      timeTracker_(std::make_shared<TimeTracker>()),
      nodeProps_(&processNodeProps()),
      processor_(*this, requestTracker_, lastPollEnd_, timeTracker_, *eventBuffer_, apiLevel_,
                 deviceTimestamps_) {}

ClientSession::~ClientSession() {
  if (connectCalled_) {
    try {
      disconnect();
    } catch (...) {
      // A destructor must not throw; the connection goes with the session.
    }
  }
}

std::unique_ptr<ClientSession> ClientSession::clone() const {
  return std::make_unique<ClientSession>(host_, port_, connection_->clone(), apiLevel_);
}

void ClientSession::connect() {
  connectCalled_ = true;
  if (connection_->isConnected()) {
    return;
  }
  // Done before the attempt, so the time stamps are gone even when the connect fails; the early
  // return above keeps them for a live connection.
  deviceTimestamps_.clear();
  try {
    connection_->connect(host_, port_, static_cast<QVAPIVersion_enum>(apiLevel_));
    // Nothing of the lost connection's polls, its loss included, carries over.
    processor_.reset();
    record(ConnectServerInfo(host_, port_, apiLevel_));
  } catch (...) {
    rethrowConnectFailure();
  }
}

// Call only from within a catch block: the bare throw below raises the exception in flight again
// to sort it by type, and without one it would end the process. The general std::exception handler
// has to stay last, or it would take the types derived from it.
void ClientSession::rethrowConnectFailure() const {
  std::ostringstream text;
  const auto couldNotConnect = [&] {
    text << "Could not connect to a Quorvane data server on host '" << host_ << "' and port "
         << port_;
  };
  const char* const hint =
      ". Make sure that the server is running, host / port names are correct"
      ", API / DataServer versions match.";
  try {
    throw;
  } catch (const threading::InterruptedException&) {
    // Ctrl-C is no connection failure.
    throw;
  } catch (const std::bad_alloc&) {
    // Nor is running out of memory.
    throw;
  } catch (const ApiServerException&) {
    // The server's own refusal (too many sessions, say) keeps its code, so
    // that the caller can tell it from an unreachable server.
    throw;
  } catch (const ApiLevelException&) {
    text << "Unsupported API level for specified server on host '" << host_ << "' and port "
         << port_ << ". Make sure that the selected API level " << apiLevel_ << " is supported.";
  } catch (const QVIOException& e) {
    couldNotConnect();
    text << " due to a connection error. Please make sure all required ports are accessible. "
         << e.what();
  } catch (const ApiConnectionException&) {
    couldNotConnect();
    text << hint;
  } catch (const std::exception& e) {
    couldNotConnect();
    text << hint << " " << e.what();
  }
  BOOST_THROW_EXCEPTION(QVAPIException(text.str(), result::error));
}

void ClientSession::disconnect() {
  if (!connectCalled_) {
    return;
  }
  // The flag falls only after this call and the reset have succeeded; if one throws, a later
  // disconnect or the destructor tries again.
  connection_->disconnect();
  processor_.reset();
  connectCalled_ = false;
}

bool ClientSession::pollEvent(QVEvent& event, std::uint64_t timeoutMs) {
  // Bounds the unsigned time-out before it becomes a signed duration: with 64-bit milliseconds,
  // 18446744073709551615 would otherwise turn into -1 instead of a very long wait.
  const auto limit = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  connection_->poll(event, std::chrono::milliseconds(std::min(timeoutMs, limit)));
  return eventHasData(event);
}

std::uint32_t ClientSession::nextTag() {
  tagCounter_ = tagCounter_ == std::numeric_limits<std::uint32_t>::max() ? 1 : tagCounter_ + 1;
  return tagCounter_;
}

}  // namespace qvn
