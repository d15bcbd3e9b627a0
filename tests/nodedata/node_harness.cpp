/*
 * Lets tests drive qvData nodes of many sample types through one untyped interface. TypedHarness
 * wraps a node and translates between typed samples and plain ids: sampleAt makes a sample from a
 * number, and idOf turns a sample back into text. describe collects the traits and static
 * factories of one type into a row, and allValueTypes returns the table of rows, so a test can
 * loop over it without naming a sample type.
 */
#include "nodedata/node_harness.hpp"

#include <type_traits>

#include "nodedata/node_test_support.hpp"

namespace qvn::test {
namespace {

// A std::string has no timestamp, so its content is the id; other types use the timestamp in
// decimal, so 42 becomes "42".
template <class T>
std::string idOf(const T& sample) {
  if constexpr (std::is_same_v<T, std::string>) {
    return sample;
  } else {
    return std::to_string(sample.timestamp);
  }
}

template <class T>
class TypedHarness : public NodeHarness {
 public:
  using Node = qvData<T>;
  using Chunk = qvDataChunk<T>;

  // typed_ copies the pointer before the body moves it into the inherited node_, so both own the
  // same node, one for typed and one for untyped access.
  explicit TypedHarness(std::shared_ptr<Node> node) : typed_(node) { node_ = std::move(node); }

  std::vector<ChunkView> view() const override {
    std::vector<ChunkView> chunks;
    for (const auto& chunk : typed_->chunks()) {
      ChunkView& v = chunks.emplace_back();
      // Only the ChunkStatus part of the chunk is copied. The header below is shared with the
      // chunk, so later changes to it show in the view.
      v.status = *chunk;
      v.header = chunk->header;
      for (const T& sample : chunk->samples) {
        v.samples.push_back(idOf(sample));
      }
    }
    return chunks;
  }

  ChunkStatus& status(std::size_t index) override {
    // The first dereference gives the chunk pointer, the second the chunk, returned as its
    // ChunkStatus base. The index must be below the chunk count, as std::next does not check it.
    return **std::next(typed_->chunks().begin(), static_cast<std::ptrdiff_t>(index));
  }

  void addChunk(std::size_t samples, std::uint64_t created, std::uint64_t firstId) override {
    std::vector<std::uint64_t> ids(samples);
    for (std::size_t s = 0; s < samples; ++s) {
      // Ids are consecutive: 3 samples from firstId 10 give 10, 11 and 12.
      ids[s] = firstId + s;
    }
    addChunkOf(ids, created);
  }

  void addChunkOf(const std::vector<std::uint64_t>& ids, std::uint64_t created) override {
    auto chunk = std::make_shared<Chunk>();
    for (std::uint64_t id : ids) {
      chunk->samples.push_back(sampleAt<T>(id));
    }
    chunk->header->createdtimestamp = created;
    typed_->chunks().push_back(std::move(chunk));
  }

  // Appends the same pointer, not a copy, so both entries are one chunk and a change through
  // either shows in both. The node needs at least one chunk.
  void repeatFirstChunk() override { typed_->chunks().push_back(typed_->chunks().front()); }

  std::string lastSample() const override { return idOf(typed_->lastSample()); }

  void setLastSample(std::uint64_t id) override { typed_->lastSample() = sampleAt<T>(id); }

  static std::unique_ptr<NodeHarness> makeEmpty(bool timestamped) {
    return std::make_unique<TypedHarness>(std::make_shared<Node>(timestamped));
  }

  static std::unique_ptr<NodeHarness> makeCopy(bool timestamped, const ChunkView& source,
                                               std::shared_ptr<ChunkHeader>& sourceHeader) {
    Chunk chunk;
    static_cast<ChunkStatus&>(chunk) = source.status;
    for (const std::string& id : source.samples) {
      // std::stoull throws on text that does not start with a number, so the ids in the view must
      // be decimal, for string samples too.
      chunk.samples.push_back(sampleAt<T>(std::stoull(id)));
    }
    *chunk.header = *source.header;
    // Hands out the source chunk's header, which outlives the local chunk this way, so that a
    // caller can compare it with the header the node ends up with.
    sourceHeader = chunk.header;
    return std::make_unique<TypedHarness>(std::make_shared<Node>(timestamped, chunk));
  }

  static std::unique_ptr<NodeHarness> makeWithValue(bool timestamped, std::uint64_t id) {
    return std::make_unique<TypedHarness>(std::make_shared<Node>(timestamped, sampleAt<T>(id)));
  }

  static std::unique_ptr<NodeHarness> adopt(std::shared_ptr<QvNode> node) {
    auto typed = std::dynamic_pointer_cast<Node>(std::move(node));
    // A node of another sample type fails the cast and gives null, so a caller must test the
    // result.
    return typed ? std::make_unique<TypedHarness>(std::move(typed)) : nullptr;
  }

 private:
  std::shared_ptr<Node> typed_;
};

template <class T>
ValueType describe(const char* name) {
  constexpr bool untimed = std::is_same_v<T, std::string>;
  constexpr bool scope = std::is_same_v<T, CoreScopeWave>;
  constexpr bool scalar = std::is_same_v<T, CoreDouble> || std::is_same_v<T, CoreInteger>;
  // The values are matched to the members of ValueType by position, so their order must follow
  // that type. CoreScopeWave has a timestamp but is excluded from the second of the two time
  // flags.
  return {name,
          visitorSlot<qvData<T>>(),
          !untimed,
          !untimed && !scope,
          scalar,
          idOf(T{}),
          &TypedHarness<T>::makeEmpty,
          &TypedHarness<T>::makeCopy,
          &TypedHarness<T>::makeWithValue,
          &TypedHarness<T>::adopt};
}

}  // namespace

const std::vector<ValueType>& allValueTypes() {
  // Built on the first call and then shared by all callers. A sample type without a row here is
  // not reached by tests that loop over the table.
  static const std::vector<ValueType> types = {
      describe<CoreAsyncReply>("CoreAsyncReply"),
      describe<CoreAuxInSample>("CoreAuxInSample"),
      describe<CoreComplex>("CoreComplex"),
      describe<CoreCounterSample>("CoreCounterSample"),
      describe<CoreDemodSample>("CoreDemodSample"),
      describe<CoreDioSample>("CoreDioSample"),
      describe<CoreDouble>("CoreDouble"),
      describe<CoreImpedanceSample>("CoreImpedanceSample"),
      describe<CoreInteger>("CoreInteger"),
      describe<CorePwaWave>("CorePwaWave"),
      describe<CoreScopeWave>("CoreScopeWave"),
      describe<CoreString>("CoreString"),
      describe<CoreTreeChange>("CoreTreeChange"),
      describe<CoreTriggerSample>("CoreTriggerSample"),
      describe<std::string>("ByteArray"),
      describe<CoreAdvisorWave>("CoreAdvisorWave"),
      describe<CoreSpectrumWave>("CoreSpectrumWave"),
      describe<CoreSweeperWave>("CoreSweeperWave"),
      describe<CoreVectorData>("CoreVectorData"),
      describe<WmbDemodulatorVectorData>("WmbDemodulatorVectorData"),
      describe<WmbResultLoggerVectorData>("WmbResultLoggerVectorData"),
      describe<WmbScopeVectorData>("WmbScopeVectorData"),
      describe<WmbWaveformVectorData>("WmbWaveformVectorData"),
  };
  return types;
}

}  // namespace qvn::test
