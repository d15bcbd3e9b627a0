#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "simserver/faults.hpp"

// What the Cap'n Proto side of the simulated server serves and how it
// misbehaves when a test asks it to.

namespace qvn::simserver {

using KernelUid = std::array<std::uint8_t, 16>;

// What a connection sends in place of a proper hello frame.
enum class HelloFault {
  none,
  noFinalNul,  // the last of the 256 bytes is not zero
  otherKind,   // an orchestrator poses as a kernel and a kernel as an orchestrator
  http,        // protocol "http"
  schema2,     // schema "2.0.0"
  noSchema,    // no schema member
  silent,      // nothing at all, and no RPC
  // A proper hello, then:
  silentAfter,       // nothing more, and no RPC
  resetAfter,        // the connection is reset
  endlessSegments,   // a frame header whose segment count word is 0xFFFFFFFF, then nothing
};

// What takes the place of the answer to the next request; used once.
enum class RequestFault {
  none,
  err,         // an err result (or a failed call where the method has none)
  rpcFailure,  // the call fails at the RPC level
  close,       // the connection closes: the kernel is lost
  absent,      // a reply whose members are all left unset
};

// What the next batch pushed to a subscriber carries; used once.
enum class PushFault {
  none,
  otherPath,    // its first value names a path of another node
  noneValue,    // its first value is none
  otherMember,  // its first value is of another member than the node's
  longString,   // one more value: a string longer than one event holds
  empty,        // a batch without values goes before it
  otherMethod,  // a call of method 1 of the handle goes in its place
};

// The fault switches of one Cap'n Proto connection.
struct CapnpFaults {
  // Every answer waits this long.
  std::chrono::milliseconds replyDelay{0};
  // No request is answered.
  bool drop = false;
  // Taken from the connections' defaults when the connection is accepted.
  HelloFault hello = HelloFault::none;
  RequestFault nextRequest = RequestFault::none;
  std::uint32_t errorCode = 0x8000;
  std::string errorText = "Simulated failure.";
  PushFault nextPush = PushFault::none;
  // Subscribes and sets of these paths (lower case) get the err answer
  // with errorCode and errorText.
  std::vector<std::string> refusedPaths;
  // When set, setValue acknowledges every set with this double in place of
  // the value the node took.
  std::optional<double> setAcknowledgement;
  // As on the binary-message side (Faults::skipSamples).
  std::uint32_t skipSamples = 0;
  bool skipEverySecond = false;
};

// One Cap'n Proto kernel: the devices it serves, and whether it also serves
// the server's own branch /qv.
struct KernelSetup {
  KernelUid uid{};
  std::vector<std::string> devices;  // lower-case serials
  bool main = false;
};

// An answer of the orchestrator that a test sets in place of its own.
struct KernelAnswer {
  enum class Kind { ok, err, empty };
  Kind kind = Kind::ok;
  // ok: the descriptor as it goes on the wire, malformed ones included.
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string uid;              // any number of bytes
  std::uint16_t protocol = 1;   // 0 binary messages, 1 Cap'n Proto, others unknown
  std::uint16_t sessionProtocolVersion = 1;
  bool isRemote = false;
  // ok: given only to a request that allows a launch; one that does not
  // gets err kernelNotFound. The first answer given launches the kernel.
  bool needsLaunch = false;
  // err
  std::uint16_t code = 1;  // an Orchestrator.ErrorCode, known or not
  std::string message;
};

// One request as the orchestrator received it.
struct OrchestratorRequest {
  std::string method;  // "getSelfKernelInfo", "getKernelInfo", ...
  std::string deviceId;
  std::uint16_t interface = 0;
  bool disableKernelAutoLaunch = false;
  std::uint8_t apiLevel = 0;
};

// One session request as a kernel received it.
struct SessionRequest {
  std::string method;  // "listNodes", "getValues", "setValue", ...
  std::string pathExpression;
  std::uint32_t flags = 0;
  std::vector<std::string> paths;  // of getValues and unsubscribe; set and subscribe: their path
  bool hasPaths = false;
  std::string client;  // the bytes of the client or subscriber id
};

struct CapnpOptions {
  // Announced in the hello frames.
  std::string schema = "1.4.0";
  // Empty: a main kernel for /qv and one kernel per device, or with
  // oneKernel all devices on the main kernel.
  std::vector<KernelSetup> kernels;
  bool oneKernel = false;
  // The orchestrator's port on 127.0.0.1; 0 picks a free one.
  std::uint16_t orchestratorPort = 0;
  CapnpFaults faults;
};

}  // namespace qvn::simserver
