#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvn::tracing::test {

// An OTLP trace collector on 127.0.0.1 (an ephemeral port) that keeps the
// serialised requests it receives; the only test code that sees gRPC.
class OtlpCollector {
 public:
  OtlpCollector();
  ~OtlpCollector();

  std::uint16_t port() const;
  std::string endpoint() const;
  // Waits until at least count requests have arrived; false on timeout.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout);
  std::vector<std::string> requests() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvn::tracing::test
