/*
 * Routes each node value to the consumer connected for its path. sourceFor creates a path's
 * definition on first request; the call operator walks the same index level by level and pushes
 * into the definition it finds, or else into the default source.
 */
#include "modules/sweeper/data_stream.hpp"

#include <boost/algorithm/string/case_conv.hpp>

#include "foundation/exception.hpp"

namespace qvn::data_stream {

std::function<void(NodeDataPtr)> makeThrowingDefaultSink() {
  return [](NodeDataPtr data) {
    BOOST_THROW_EXCEPTION(
        Exception("Data received for unregistered subscription: " + data->path()));
  };
}

// The default source must exist before it is connected, which the member order ensures. The
// connection is kept because destroying it would detach the throwing sink.
NodeDataPathDispatcher::NodeDataPathDispatcher()
    : index_(std::make_unique<PathIndex<Definition>>()),
      defaultSource_(std::make_unique<SourceDefinition<NodeDataPtr>>()),
      defaultConnection_(defaultSource_->source().connect(makeThrowingDefaultSink())) {}

NodeDataPathDispatcher::NodeDataPathDispatcher(NodeDataPathDispatcher&&) noexcept = default;
NodeDataPathDispatcher& NodeDataPathDispatcher::operator=(NodeDataPathDispatcher&&) noexcept =
    default;
NodeDataPathDispatcher::~NodeDataPathDispatcher() = default;

Source<NodeDataPtr> NodeDataPathDispatcher::sourceFor(const std::string& path) {
  Definition& definition = index_->emplace(boost::algorithm::to_lower_copy(path)).first.value;
  if (!definition) {
    definition = std::make_unique<SourceDefinition<NodeDataPtr>>();
  }
  return definition->source();
}

void NodeDataPathDispatcher::operator()(NodeDataPtr data) {
  const PathIndex<Definition>::Node* node = &index_->root();
  const std::string path = boost::algorithm::to_lower_copy(data->path());
  for (std::string_view level : splitPathLevels(path)) {
    const auto at = node->lowerBound(level);
    if (at == node->children.end() || (*at)->name() != level) {
      node = nullptr;
      break;
    }
    node = at->get();
  }
  // A node can exist merely as a level of a longer path; without a definition its values go to the
  // default.
  if (node != nullptr && node->value) {
    node->value->push(std::move(data));
  } else {
    defaultSource_->push(std::move(data));
  }
}

}  // namespace qvn::data_stream
