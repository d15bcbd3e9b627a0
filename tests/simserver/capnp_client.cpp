/*
 * Connects to the simulated server on loopback, reads its hello frame as raw bytes, then runs
 * two-party RPC over the same stream. One event loop on the test's thread drives both directions,
 * so pushes reach a Recorder only while some call waits on that loop. The hello must be off the
 * stream before RPC starts, which reads whatever bytes follow.
 */
#include "capnp_client.hpp"

#include <cstring>

namespace qvn::test {

kj::Own<kj::AsyncIoStream> CapnpLoop::connect(std::uint16_t port) {
  auto address = io_.provider->getNetwork().parseAddress("127.0.0.1", port).wait(io_.waitScope);
  return address->connect().wait(io_.waitScope);
}

bool CapnpLoop::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    // The pause also turns the loop; without it no push could arrive and the condition would never
    // change.
    timer().afterDelay(2 * kj::MILLISECONDS).wait(io_.waitScope);
  }
  return true;
}

CapnpPeer::CapnpPeer(CapnpLoop& loop, std::uint16_t port, std::chrono::milliseconds limit)
    : stream_(loop.connect(port)), hello_(256, '\0') {
  // Minimum and maximum are both 256, so the read ends at a full frame or the stream's end. If the
  // timer wins, the count is 0 and hello() is empty, even if part of a frame had come.
  const std::size_t read =
      stream_->tryRead(hello_.data(), hello_.size(), hello_.size())
          .exclusiveJoin(loop.timer()
                             .afterDelay(static_cast<std::int64_t>(limit.count()) * kj::MILLISECONDS)
                             .then([] { return std::size_t{0}; }))
          .wait(loop.waitScope());
  hello_.resize(read);
}

capnp::Capability::Client CapnpPeer::bootstrap() {
  if (!rpc_) {
    rpc_ = kj::heap<capnp::TwoPartyClient>(*stream_);
  }
  return rpc_->bootstrap();
}

kj::Promise<void> Recorder::sendValues(SendValuesContext context) {
  if (state_->refuse) {
    // Fails before the counters, so a refused batch changes neither batches nor values.
    return KJ_EXCEPTION(DISCONNECTED, "Client requested to unsubscribe");
  }
  ++state_->batches;
  for (const auto value : context.getParams().getValues()) {
    state_->values.push_back(toPushed(value));
  }
  return kj::READY_NOW;
}

Pushed toPushed(qvn_capnp::AnnotatedValue::Reader annotated) {
  Pushed pushed{annotated.getMetadata().getPath(), annotated.getMetadata().getTimestamp(),
                annotated.getValue().which()};
  const auto value = annotated.getValue();
  switch (pushed.member) {
    case qvn_capnp::Value::INT64:
      pushed.integer = value.getInt64();
      break;
    case qvn_capnp::Value::DOUBLE:
      pushed.real = value.getDouble();
      break;
    case qvn_capnp::Value::STRING:
      pushed.bytes = value.getString().size();
      break;
    case qvn_capnp::Value::CNT_SAMPLE:
      pushed.integer = value.getCntSample().getCounter();
      break;
    case qvn_capnp::Value::TRIGGER_SAMPLE:
      pushed.integer = value.getTriggerSample().getSequenceIndex();
      break;
    case qvn_capnp::Value::VECTOR_DATA: {
      const auto vector = value.getVectorData();
      pushed.bytes = vector.getData().size();
      pushed.valueType = vector.getValueType();
      pushed.extraHeaderInfo = vector.getExtraHeaderInfo();
      // Shorter data keeps firstSample at 0.
      if (pushed.bytes >= 8) {
        std::memcpy(&pushed.firstSample, vector.getData().begin(), 8);
      }
      break;
    }
    default:
      break;
  }
  return pushed;
}

std::string clientIdOf(char fill) { return std::string(16, fill); }

}  // namespace qvn::test
