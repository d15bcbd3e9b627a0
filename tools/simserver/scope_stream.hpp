#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binmsg/client_socket.hpp"
#include "simserver/device_model.hpp"

namespace qvn::simserver {

// The shots of a scope that one connection has subscribed to, paced by the
// device clock. The first shot triggers at the first sample after the
// subscription or the enable, each next one a shot or the hold-off later,
// whichever is longer. A shot leaves once the clock has passed its last
// sample, as data messages of frames in the encoding that the scope's
// "encoding" names, the channels interleaved. A shot has at least two frames,
// all of one size, so it may run a few samples past its length; the client
// drops them. Its segments follow each other without a gap, each under a
// sequence number of its own. Each input carries a sine at the frequency of
// its oscillator, at half full scale of the encoding's sample width.
class ScopeStream {
 public:
  // Sends the shot that has ended by now, if any; true when the next one
  // has ended as well. On the connection's thread.
  bool stream(const DeviceModel& model, NodeId wave, binmsg::ClientSocket& socket);

 private:
  std::optional<std::uint64_t> nextTrigger_;
  std::uint64_t clockLoads_ = 0;
  std::uint32_t shots_ = 0;
};

// What a get of a wave answers: no shot is kept, so a scope message without
// frames.
void buildEmptyScopeMessage(std::vector<std::uint8_t>& message, const std::string& path,
                            double clockbase);

}  // namespace qvn::simserver
