#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tracing/span.hpp"
#include "tracing/tracing_state.hpp"

namespace qvn::tracing::python {

// The span around one call of the binding, the calling thread's active span
// while it lives. Empty when call tracing was off at its start. Must end on
// the thread that started it.
class CallSpan {
 public:
  CallSpan() = default;
  explicit CallSpan(std::shared_ptr<tracing::Span> span);
  ~CallSpan();
  CallSpan(CallSpan&& other) noexcept = default;
  CallSpan& operator=(CallSpan&& other) = delete;
  CallSpan(const CallSpan&) = delete;
  CallSpan& operator=(const CallSpan&) = delete;

  const std::shared_ptr<tracing::Span>& librarySpan() const { return span_; }

 private:
  std::shared_ptr<tracing::Span> span_;
  std::optional<ContextToken> token_;
};

using CallAttributes = std::vector<std::pair<std::string, std::variant<std::int64_t, std::string>>>;

namespace detail {
CallSpan startRecordingCallSpan(std::string_view tracerName, std::string_view spanName,
                                const CallAttributes* attributes);
}  // namespace detail

// Off, these cost the flag test: no lookup, no allocation.
inline CallSpan startCallSpan(std::string_view tracerName, std::string_view spanName) {
  if (!CallTracingState::instance().enabled()) {
    return CallSpan();
  }
  return detail::startRecordingCallSpan(tracerName, spanName, nullptr);
}

// The span carries the attributes from its start; of two with one key the
// first wins.
inline CallSpan startCallSpan(std::string_view tracerName, std::string_view spanName,
                              const CallAttributes& attributes) {
  if (!CallTracingState::instance().enabled()) {
    return CallSpan();
  }
  return detail::startRecordingCallSpan(tracerName, spanName, &attributes);
}

}  // namespace qvn::tracing::python
