#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "tracing/span_data.hpp"

namespace qvn::tracing {

class ProviderState;

// One span from its start to its end. Recording spans collect attributes,
// events and a status until end(), which hands them to the provider's
// processor; releasing the last reference ends a span that was not ended.
// Calls after the end change nothing. Safe to use from several threads.
class Span {
 public:
  // A recording span; started by Tracer.
  Span(std::shared_ptr<ProviderState> provider, std::unique_ptr<SpanData> data);
  // The non-recording span of a context (invalid when there is no span).
  explicit Span(SpanContext context);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  void setAttribute(const std::string& key, AttributeValue value);
  void addEvent(const std::string& name, AttributeMap attributes = {});
  void setStatus(StatusCode code, const std::string& description = {});
  void end();

  const SpanContext& context() const { return context_; }
  bool isRecording() const;

 private:
  const SpanContext context_;
  std::shared_ptr<ProviderState> provider_;
  mutable std::mutex mutex_;
  // Null once ended, and for non-recording spans.
  std::unique_ptr<SpanData> data_;
};

// The thread's active span, as Tracer takes it for the parent of a new span.
class ContextToken {
 public:
  ContextToken() = default;
  ~ContextToken();
  ContextToken(ContextToken&& other) noexcept;
  ContextToken& operator=(ContextToken&& other) noexcept;

  bool attached() const { return id_ != 0; }
  // Detaches now: the span and everything attached after it in this thread
  // stop being active.
  void detach();

 private:
  friend ContextToken attach(std::shared_ptr<Span> span);
  explicit ContextToken(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Makes the span the calling thread's active span until the token goes. A
// token must be dropped on the thread that attached it.
ContextToken attach(std::shared_ptr<Span> span);
// The calling thread's active span; null when none is.
std::shared_ptr<Span> activeSpan();

}  // namespace qvn::tracing
