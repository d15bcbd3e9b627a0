/*
 * Pushes values through sources, chained stages and a path dispatcher, and checks who receives
 * them and when each part is destroyed. Values are move-only, so a push hands over ownership and a
 * value has one receiver at a time. Connections are held in ScopedConnection objects, whose
 * lifetime decides how long consumers and stages stay in place.
 */
#include "modules/sweeper/data_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/exception.hpp"

namespace qvn::data_stream {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A value that counts its destructions.
struct Tracked {
  Tracked(int value, int* destroyed) : value(value), destroyed(destroyed) {}
  // The counter is written through a raw pointer, so it must outlive the values; a count equal to
  // the number pushed shows that none was kept.
  ~Tracked() { ++*destroyed; }
  int value;
  int* destroyed;
};
using TrackedPtr = std::unique_ptr<Tracked>;

// A stage that adds one and notes its destruction by name.
struct AddOne {
  AddOne(std::string name, std::vector<std::string>* gone) : name(std::move(name)), gone(gone) {}
  ~AddOne() { gone->push_back(name); }
  // Changes the value in place and passes ownership on through the stage's own output.
  void operator()(TrackedPtr value) {
    ++value->value;
    output.push(std::move(value));
  }
  std::string name;
  std::vector<std::string>* gone;
  SourceDefinition<TrackedPtr> output;
};

TEST(DataStream, ValuesReachOnlyTheLiveConsumer) {
  int destroyed = 0;
  SourceDefinition<TrackedPtr> producer;
  // Without a consumer the value is destroyed during the push and is not kept for a later
  // connection.
  producer.push(std::make_unique<Tracked>(1, &destroyed));  // never connected
  EXPECT_EQ(destroyed, 1);

  std::vector<int> first, second;
  auto a = std::make_unique<ScopedConnection>(
      producer.source().connect([&](TrackedPtr v) { first.push_back(v->value); }));
  producer.push(std::make_unique<Tracked>(2, &destroyed));
  // A second consumer replaces the first; ending the first leaves it be.
  ScopedConnection b = producer.source().connect([&](TrackedPtr v) { second.push_back(v->value); });
  producer.push(std::make_unique<Tracked>(3, &destroyed));
  a.reset();
  producer.push(std::make_unique<Tracked>(4, &destroyed));
  EXPECT_THAT(first, ElementsAre(2));
  EXPECT_THAT(second, ElementsAre(3, 4));

  b = ScopedConnection();
  {
    // Move-assigning drops without disconnecting; the destructor disconnects.
    ScopedConnection c = producer.source().connect([&](TrackedPtr v) { second.push_back(v->value); });
  }
  // The last connection ended with its block, so 5 reaches nobody; all five values pushed so far
  // are gone.
  producer.push(std::make_unique<Tracked>(5, &destroyed));
  EXPECT_THAT(second, ElementsAre(3, 4));
  EXPECT_EQ(destroyed, 5);

  // Fan-in: a definition re-emits what another produces.
  SourceDefinition<TrackedPtr> merged;
  std::vector<int> all;
  ScopedConnection out = merged.source().connect([&](TrackedPtr v) { all.push_back(v->value); });
  // Both connections must be held: this one carries values from the producer into the merged
  // definition, the other from there to the consumer.
  ScopedConnection in = merged.connectTo(producer.source());
  producer.push(std::make_unique<Tracked>(6, &destroyed));
  EXPECT_THAT(all, ElementsAre(6));
}

TEST(DataStream, AChainLivesAsLongAsItsFarEnd) {
  int destroyed = 0;
  std::vector<std::string> gone;
  SourceDefinition<TrackedPtr> producer;
  Source<TrackedPtr> chain = producer.source();
  for (const char* name : {"first", "second", "third"}) {
    // Each stage takes over the source built so far and returns a new one, which puts "first" next
    // to the producer and "third" at the far end.
    chain = chainStage<TrackedPtr>(std::move(chain), std::make_unique<AddOne>(name, &gone));
  }
  std::vector<int> received;
  ScopedConnection end = chain.connect([&](TrackedPtr v) { received.push_back(v->value); });
  producer.push(std::make_unique<Tracked>(10, &destroyed));
  // Each of the three stages adds one: 10 + 3 = 13.
  EXPECT_THAT(received, ElementsAre(13));
  EXPECT_THAT(gone, IsEmpty());

  // The variable chain is still in scope here, so it is the end connection that keeps the stages
  // alive. They go from the far end back towards the producer.
  end = ScopedConnection();
  EXPECT_THAT(gone, ElementsAre("third", "second", "first"));
  producer.push(std::make_unique<Tracked>(20, &destroyed));
  EXPECT_THAT(received, ElementsAre(13));
  EXPECT_EQ(destroyed, 2);
}

// Node data of a path, without content.
class PathOnly : public NodeData {
 public:
  explicit PathOnly(std::string path) : NodeData(std::move(path)) {}
  void accept(NodeDataVisitor&) override {}
};

TEST(DataStream, TheDispatcherRoutesByPathAndRefusesTheRest) {
  NodeDataPathDispatcher dispatcher;
  std::vector<std::string> zero, one;
  ScopedConnection a = dispatcher.sourceFor("/dev1/demods/0/sample").connect([&](NodeDataPtr d) {
    zero.push_back(d->path());
  });
  // Registered with an upper-case device name but fed in lower case below, so the match ignores
  // case.
  ScopedConnection b = dispatcher.sourceFor("/DEV1/demods/2/sample").connect([&](NodeDataPtr d) {
    one.push_back(d->path());
  });
  dispatcher(std::make_unique<PathOnly>("/dev1/demods/0/sample"));
  dispatcher(std::make_unique<PathOnly>("/dev1/demods/2/sample"));
  EXPECT_THAT(zero, ElementsAre("/dev1/demods/0/sample"));
  EXPECT_THAT(one, ElementsAre("/dev1/demods/2/sample"));
  // Another index, a bare prefix and a longer path are all refused: the whole path has to match,
  // and data without a subscriber throws instead of being dropped.
  for (const char* other : {"/dev1/demods/1/sample", "/dev1/demods", "/dev1/demods/0/sample/x"}) {
    EXPECT_THAT([&] { dispatcher(std::make_unique<PathOnly>(other)); },
                ThrowsMessage<Exception>(
                    StrEq(std::string("Data received for unregistered subscription: ") + other)));
  }
}

}  // namespace
}  // namespace qvn::data_stream
