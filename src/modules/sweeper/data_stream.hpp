#pragma once

#include <forward_list>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "nodedata/node_data.hpp"
#include "paths/path_index.hpp"

// A small push-based data flow: a producer pushes into its SourceDefinition,
// the one consumer connected to the matching Source runs on the pushing
// thread before the push returns. A stage owns the definition of its output
// and hands out a Source whose keep-alive list holds the stage's own input
// connection, so a chain lives exactly as long as the connection at its far
// end. No locks: one chain belongs to one thread.

namespace qvn::data_stream {

// Newest first; released front to back.
using KeepAlive = std::forward_list<std::shared_ptr<void>>;

namespace detail {

inline void releaseInOrder(KeepAlive& list) {
  while (!list.empty()) {
    list.pop_front();
  }
}

class Connection {
 public:
  virtual ~Connection() = default;
  virtual void disconnect() = 0;
};

template <class T>
class TypedConnection : public Connection {
 public:
  virtual void push(T value) = 0;
};

// Owns the consumer until disconnected; a disconnected one drops what it is
// given.
template <class T, class F>
class ConnectionImpl final : public TypedConnection<T> {
 public:
  explicit ConnectionImpl(F consumer) : consumer_(std::move(consumer)) {}
  void disconnect() override { consumer_.reset(); }
  void push(T value) override {
    if (consumer_) {
      std::invoke(*consumer_, std::move(value));
    }
  }

 private:
  std::optional<F> consumer_;
};

}  // namespace detail

// Detaches its consumer when destroyed, then releases its keep-alive list.
// Move-assigning drops the old connection without disconnecting it and
// releases the old list, which tears down the chain the list holds.
class ScopedConnection {
 public:
  ScopedConnection() = default;
  ScopedConnection(std::weak_ptr<detail::Connection> connection, KeepAlive keepAlive)
      : connection_(std::move(connection)), keepAlive_(std::move(keepAlive)) {}
  ScopedConnection(ScopedConnection&& other) noexcept
      : connection_(std::move(other.connection_)), keepAlive_(std::move(other.keepAlive_)) {}
  ScopedConnection& operator=(ScopedConnection&& other) noexcept {
    if (this != &other) {
      KeepAlive previous = std::move(keepAlive_);
      keepAlive_.clear();
      connection_ = std::move(other.connection_);
      keepAlive_ = std::move(other.keepAlive_);
      other.keepAlive_.clear();
      detail::releaseInOrder(previous);
    }
    return *this;
  }
  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;
  ~ScopedConnection() {
    if (const auto connection = connection_.lock()) {
      connection->disconnect();
    }
    detail::releaseInOrder(keepAlive_);
  }

 private:
  std::weak_ptr<detail::Connection> connection_;
  KeepAlive keepAlive_;
};

namespace detail {

template <class T>
class SourceState {
 public:
  virtual ~SourceState() = default;
  virtual ScopedConnection connect(std::shared_ptr<TypedConnection<T>> connection,
                                   KeepAlive keepAlive) = 0;
};

template <class T>
class SourceDefinitionState final : public SourceState<T> {
 public:
  ScopedConnection connect(std::shared_ptr<TypedConnection<T>> next,
                           KeepAlive keepAlive) override {
    connection = std::move(next);
    return ScopedConnection(connection, std::move(keepAlive));
  }

  std::shared_ptr<TypedConnection<T>> connection;
};

}  // namespace detail

// The consumer's handle on a producer's output; holds what the chain behind
// it needs to outlive.
template <class T>
class Source {
 public:
  Source(detail::SourceState<T>* state, KeepAlive keepAlive)
      : state_(state), keepAlive_(std::move(keepAlive)) {}

  // Replaces any earlier consumer of this source; the keep-alive list moves
  // into the returned connection.
  template <class F>
  ScopedConnection connect(F consumer) {
    auto connection = std::make_shared<detail::ConnectionImpl<T, F>>(std::move(consumer));
    return state_->connect(std::move(connection), std::move(keepAlive_));
  }
  KeepAlive& keepAlive() { return keepAlive_; }

 private:
  detail::SourceState<T>* state_;
  KeepAlive keepAlive_;
};

// The producer's handle.
template <class T>
class SourceDefinition {
 public:
  SourceDefinition() : state_(std::make_unique<detail::SourceDefinitionState<T>>()) {}

  // Without a consumer the value is dropped; the consumer's exceptions
  // propagate.
  void push(T value) {
    if (state_->connection) {
      state_->connection->push(std::move(value));
    }
  }
  Source<T> source() { return Source<T>(state_.get(), {}); }
  // Re-emits everything the upstream source produces; this definition must
  // outlive the returned connection.
  ScopedConnection connectTo(Source<T> upstream) {
    auto* state = state_.get();
    return upstream.connect([state](T value) {
      if (state->connection) {
        state->connection->push(std::move(value));
      }
    });
  }

 private:
  std::unique_ptr<detail::SourceDefinitionState<T>> state_;
};

// Connects `upstream` to a connection owning the stage (which is called with
// every value and has an `output` definition) and returns the stage's output
// whose keep-alive list holds that connection, then the upstream's list.
template <class Out, class In, class Stage>
Source<Out> chainStage(Source<In> upstream, std::unique_ptr<Stage> stage) {
  KeepAlive upstreamList = std::move(upstream.keepAlive());
  upstream.keepAlive().clear();
  Source<Out> out = stage->output.source();
  struct Owner {
    std::unique_ptr<Stage> stage;
    void operator()(In value) { (*stage)(std::move(value)); }
  };
  auto input = std::make_shared<ScopedConnection>(upstream.connect(Owner{std::move(stage)}));
  KeepAlive list = std::move(upstreamList);
  list.push_front(std::move(input));
  out.keepAlive() = std::move(list);
  return out;
}

using NodeDataPtr = std::unique_ptr<NodeData>;

// Throws Exception "Data received for unregistered subscription: <path>".
std::function<void(NodeDataPtr)> makeThrowingDefaultSink();

// Routes node values to one source per node path; values of any other path
// go to a sink that throws.
class NodeDataPathDispatcher {
 public:
  NodeDataPathDispatcher();
  NodeDataPathDispatcher(NodeDataPathDispatcher&&) noexcept;
  NodeDataPathDispatcher& operator=(NodeDataPathDispatcher&&) noexcept;
  ~NodeDataPathDispatcher();

  // Node paths are compared in lower case, as received data names them.
  Source<NodeDataPtr> sourceFor(const std::string& path);
  void operator()(NodeDataPtr data);

 private:
  using Definition = std::unique_ptr<SourceDefinition<NodeDataPtr>>;
  std::unique_ptr<PathIndex<Definition>> index_;
  std::unique_ptr<SourceDefinition<NodeDataPtr>> defaultSource_;
  ScopedConnection defaultConnection_;
};

}  // namespace qvn::data_stream
