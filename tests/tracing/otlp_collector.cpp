/*
 * Runs an in-process gRPC trace service that answers OK to every export and keeps the request
 * bytes for the tests. Server threads append under a mutex and signal a condition variable, while
 * test threads wait for a total count and then copy the list. The constructor either leaves a
 * listening server or throws, and the destructor stops it.
 */
#include "otlp_collector.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <grpcpp/grpcpp.h>

#include "tracing/proto/trace_service.grpc.pb.h"

namespace qvn::tracing::test {

namespace otlp = opentelemetry::proto::collector::trace::v1;

struct OtlpCollector::Impl : otlp::TraceService::Service {
  grpc::Status Export(grpc::ServerContext*, const otlp::ExportTraceServiceRequest* request,
                      otlp::ExportTraceServiceResponse*) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The message is serialised again and kept as bytes, so callers can parse it or inspect the
    // raw encoding.
    received.push_back(request->SerializeAsString());
    arrived.notify_all();
    return grpc::Status::OK;
  }

  mutable std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> received;
  // Null once stopped, which makes a second stop() do nothing.
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

OtlpCollector::OtlpCollector() : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port; BuildAndStart() writes the chosen one into
  // impl_->port, which stays 0 if the bind fails.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  builder.RegisterService(impl_.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port == 0) {
    throw std::runtime_error("the test collector could not listen on 127.0.0.1");
  }
}

OtlpCollector::~OtlpCollector() { stop(); }

std::uint16_t OtlpCollector::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string OtlpCollector::endpoint() const { return "127.0.0.1:" + std::to_string(impl_->port); }

bool OtlpCollector::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // The count is the total since construction, so requests that arrived before the call count too.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

std::vector<std::string> OtlpCollector::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->received;
}

void OtlpCollector::stop() {
  if (impl_->server) {
    // A deadline of now cancels calls still in flight instead of waiting for them. Wait() then
    // returns once the handlers are done, and only after that is the server destroyed.
    impl_->server->Shutdown(std::chrono::system_clock::now());
    impl_->server->Wait();
    impl_->server.reset();
  }
}

}  // namespace qvn::tracing::test
