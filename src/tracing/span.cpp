/*
 * Records spans and tracks which one is active in each thread. A recording span gathers its data
 * under a mutex until end() moves it to the provider's processor; from then on the null data_
 * turns the setters into no-ops. Active spans form a stack per thread, pushed by attach() and cut
 * back by the ContextToken it returns.
 */
#include "tracing/span.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "foundation/exception_text.hpp"
#include "tracing/tracer_provider.hpp"

namespace qvn::tracing {

// context_ is declared before data_ and so is copied from the data before the pointer is moved
// away.
Span::Span(std::shared_ptr<ProviderState> provider, std::unique_ptr<SpanData> data)
    : context_(data->context), provider_(std::move(provider)), data_(std::move(data)) {}

Span::Span(SpanContext context) : context_(context) {}

// An exception leaving a destructor would terminate the process, so a failing export is logged
// instead.
Span::~Span() {
  try {
    end();
  } catch (...) {
    logException(std::current_exception(), "Span dtor");
  }
}

bool Span::isRecording() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_ != nullptr;
}

void Span::setAttribute(const std::string& key, AttributeValue value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (data_) {
    data_->attributes[key] = std::move(value);
  }
}

void Span::addEvent(const std::string& name, AttributeMap attributes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (data_) {
    data_->events.push_back(SpanEvent{name, unixNanoNow(), std::move(attributes)});
  }
}

void Span::setStatus(StatusCode code, const std::string& description) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (data_) {
    data_->status = code;
    // Only an error keeps its description; ok or unset clears an earlier one.
    data_->statusDescription = code == StatusCode::error ? description : std::string();
  }
}

void Span::end() {
  std::unique_ptr<SpanData> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the data under the lock lets just one of several concurrent calls deliver the span.
    // The processor then runs without the lock, so a slow export does not block other calls on
    // this span.
    ended = std::move(data_);
  }
  if (ended) {
    ended->endUnixNano = unixNanoNow();
    provider_->processor().onEnd(std::move(ended));
  }
}

namespace {

struct Attachment {
  std::uint64_t id;
  std::shared_ptr<Span> span;
};

std::vector<Attachment>& attachments() {
  thread_local std::vector<Attachment> stack;
  return stack;
}

}  // namespace

ContextToken attach(std::shared_ptr<Span> span) {
  // Unique across threads: a token dropped on another thread finds nothing.
  static std::atomic<std::uint64_t> lastId{0};
  // The first id is 1, which leaves 0 to mean a token without an attachment.
  const std::uint64_t id = ++lastId;
  attachments().push_back(Attachment{id, std::move(span)});
  return ContextToken(id);
}

std::shared_ptr<Span> activeSpan() {
  const std::vector<Attachment>& stack = attachments();
  return stack.empty() ? nullptr : stack.back().span;
}

ContextToken::~ContextToken() { detach(); }

ContextToken::ContextToken(ContextToken&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

ContextToken& ContextToken::operator=(ContextToken&& other) noexcept {
  if (this != &other) {
    detach();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// With ids 1, 2, 3 on the stack, detaching 2 removes 2 and 3; token 3 later finds nothing and only
// resets its own id.
void ContextToken::detach() {
  if (id_ == 0) {
    return;
  }
  std::vector<Attachment>& stack = attachments();
  const auto found = std::find_if(stack.begin(), stack.end(),
                                  [this](const Attachment& a) { return a.id == id_; });
  // Releasing the spans may end them; they are moved out of the stack first.
  std::vector<Attachment> released(std::make_move_iterator(found), std::make_move_iterator(stack.end()));
  stack.erase(found, stack.end());
  id_ = 0;
}

}  // namespace qvn::tracing
