/*
 * Feeds hand-built vector events to the quantum analyzer history and checks the records that come
 * out. An event goes in through receive, and publish then transforms the vector and stores it in a
 * record under the result path. Newer time stamps open records, while changed parameters add
 * another copy to the open one. The tests follow such records through the length limit, reading,
 * clearing and header naming, and check the shift, rotation and scaling on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/quantum_analyzer/quantum_analyzer_history.hpp"
#include "nodedata/event_builder.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn::test {
namespace {

using detail::QuantumAnalyzerHistory;
using detail::QuantumAnalyzerTransform;
using Complex = std::complex<double>;

constexpr const char* kResult = "/dev2/qas/0/result/data/0/wave";

// A vector event of one block holding the whole vector.
template <class T>
EventBuilder vectorEvent(const std::vector<T>& values, std::uint8_t elementType,
                         std::uint64_t timestamp, std::uint32_t sequence) {
  EventBuilder builder(QV_VALUE_TYPE_VECTOR_DATA, kResult);
  QVVectorData head{};
  head.timestamp = timestamp;
  head.sequenceNumber = sequence;
  head.totalElements = values.size();
  head.blockElements = static_cast<std::uint32_t>(values.size());
  head.flags = 1;
  head.vectorElementType = elementType;
  builder.put(0, head);
  builder.putBytes(offsetof(QVVectorData, data), values.data(), values.size() * sizeof(T));
  return builder;
}

EventBuilder complexEvent(const std::vector<Complex>& values, std::uint64_t timestamp,
                          std::uint32_t sequence = 1) {
  return vectorEvent(values, QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, timestamp, sequence);
}

struct HistoryFixture {
  QuantumAnalyzerHistory history{std::make_shared<ChunkNameGenerator>(),
                                 [](const std::string&) { return 1e-9; }};
  QuantumAnalyzerTransform transform;

  // Publishes with history length 0, which sets no bound, so tests that count records lose none to
  // trimming.
  void receive(const EventBuilder& event) {
    history.receive(*event);
    history.publish(transform, 0);
  }
  // Throws when the path has no results, as before the first publish or after a finishing read.
  const qvData<CoreVectorData>& node() const {
    return dynamic_cast<const qvData<CoreVectorData>&>(*history.results().at(kResult));
  }
  // The values of every vector of every record.
  std::vector<std::vector<Complex>> records() const {
    std::vector<std::vector<Complex>> all;
    for (const auto& chunk : node().chunks()) {
      for (const CoreVectorData& vector : chunk->samples) {
        all.push_back(vector.toComplexDouble());
      }
    }
    return all;
  }
};

void expectValues(const std::vector<Complex>& got, const std::vector<Complex>& want) {
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].real(), want[i].real(), 1e-12) << i;
    EXPECT_NEAR(got[i].imag(), want[i].imag(), 1e-12) << i;
  }
}

TEST(QuantumAnalyzerTransform, ShiftRotateAndScale) {
  struct Case {
    const char* what;
    QuantumAnalyzerTransform transform;
    Complex in;
    Complex out;
  };
  // The fields are shifti, shiftq, rotation in degrees, scalingi and scalingq. The shift comes
  // before the rotation: (1 + 1, 0) turned by 90 degrees is (0, 2), while the other order would
  // give (1, 1). Scaling comes last and acts on each part separately: for (2, 1) turned by 30
  // degrees the real part is 2 * cos 30 - sin 30 = sqrt(3) - 0.5, and scalingq 0 then clears the
  // imaginary part.
  const Case cases[] = {
      {"rotation 90", {0, 0, 90, 1, 1}, {1, 0}, {0, 1}},
      {"shifti 1, rotation 90", {1, 0, 90, 1, 1}, {1, 0}, {0, 2}},
      {"shiftq, rotation -90", {0, 0.5, -90, 1, 1}, {0, 0.5}, {1, 0}},
      {"scalingq 0", {0, 0, 30, 1, 0}, {2, 1}, {std::sqrt(3.0) - 0.5, 0}},
      {"scalings", {0, 0, 0, 2, -3}, {1, 1}, {2, -3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreVectorData vector(std::vector<Complex>{c.in});
    detail::transformVector(vector, c.transform);
    expectValues(vector.toComplexDouble(), {c.out});
  }
  CoreVectorData real(std::vector<double>{1.0, -2.0});
  // Real vectors keep their type and values even though no parameter here is neutral.
  detail::transformVector(real, {5, 5, 45, 3, 3});
  const auto* values = reinterpret_cast<const double*>(real.data->data());
  EXPECT_EQ(real.elementType, QV_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(values[0], 1.0);
  EXPECT_EQ(values[1], -2.0);
}

TEST(QuantumAnalyzerHistory, NewVectorsOpenRecordsAndNewParametersAddCopies) {
  HistoryFixture f;
  f.transform.rotation = 90;
  f.receive(complexEvent({{1, 0}, {0, 1}}, 100));
  ASSERT_EQ(f.node().chunkCount(), 1U);
  expectValues(f.records()[0], {{0, 1}, {-1, 0}});

  // A new shift without new data: a second copy in the same record.
  f.transform.shifti = 1;
  // The copy is made from the received vector, not from the published one: (1, 0) shifted by 1 and
  // rotated gives (0, 2), whereas starting from the stored (0, 1) would give (-1, 1).
  f.history.markUpdate();
  f.history.publish(f.transform, 0);
  ASSERT_EQ(f.node().chunkCount(), 1U);
  ASSERT_EQ(f.node().lastChunk().samples.size(), 2U);
  expectValues(f.records()[1], {{0, 2}, {-1, 1}});

  // The same time stamp again opens nothing; a newer one opens a record and
  // finishes the one before.
  f.receive(complexEvent({{5, 5}}, 100, 2));
  EXPECT_EQ(f.node().chunkCount(), 1U);
  f.receive(complexEvent({{2, 0}}, 200, 3));
  ASSERT_EQ(f.node().chunkCount(), 2U);
  EXPECT_TRUE(f.node().chunks().front()->header->isFinished());
  EXPECT_FALSE(f.node().lastChunkHeader()->isFinished());
  // Index 2 follows the two copies in the first record, so this also shows that the repeated time
  // stamp added no vector. The shift still applies: (2 + 1, 0) rotated is (0, 3).
  expectValues(f.records()[2], {{0, 3}});
  EXPECT_EQ(f.history.dataTimestamp(), 200U);

  // A real vector is copied unchanged.
  f.receive(vectorEvent(std::vector<double>{7.0}, QV_VECTOR_ELEMENT_TYPE_DOUBLE, 300, 4));
  const CoreVectorData& last = f.node().lastChunk().samples.back();
  EXPECT_EQ(last.elementType, QV_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(*reinterpret_cast<const double*>(last.data->data()), 7.0);
}

TEST(QuantumAnalyzerHistory, HistoryLengthBoundsTheRecords) {
  // Guards against records piling up until memory runs out: every newer vector opens a
  // record, and a module that is never read would otherwise keep them all.
  for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}}) {
    SCOPED_TRACE(testing::Message() << "historylength " << length);
    HistoryFixture f;
    for (std::uint32_t i = 1; i <= 6; ++i) {
      // The event is a temporary that is gone before publish runs, so the history must hold its
      // own copy of the vector. The fixture's receive is bypassed because it would pass length 0.
      f.history.receive(*complexEvent({{1.0 * i, 0}}, 100 * i, i));
      f.history.publish(f.transform, length);
    }
    // Lengths 0 and 1 set no bound and keep all six records; length 3 keeps three. The newest
    // record must survive in each case.
    EXPECT_EQ(f.node().chunkCount(), length > 1 ? length : 6U);
    EXPECT_NEAR(f.records().back()[0].real(), 6.0, 1e-12);
  }
}

TEST(QuantumAnalyzerHistory, ReadsMoveFinishedRecordsAndCopyTheOpenOne) {
  HistoryFixture f;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    f.receive(complexEvent({{1.0 * i, 0}}, 100 * i, i));
  }
  PathNodeMap read;
  // The two finished records move to the reader and the open third one is copied, which makes 3.
  // The next read replaces the reader's content instead of adding to it, so only the open record
  // is left.
  f.history.read(read, false);
  EXPECT_EQ(read.at(kResult)->chunkCount(), 3U);
  f.history.read(read, false);
  EXPECT_EQ(read.at(kResult)->chunkCount(), 1U) << "the open record only";
  // The new vector finishes record 3, so the next read returns it once more, now for good, along
  // with the open record 4.
  f.receive(complexEvent({{4, 0}}, 400, 4));
  f.history.read(read, false);
  EXPECT_EQ(read.at(kResult)->chunkCount(), 2U);

  // Finished: everything goes to the reader.
  f.history.read(read, true);
  EXPECT_EQ(read.at(kResult)->chunkCount(), 1U);
  EXPECT_TRUE(f.history.results().empty());

  // The path comes back with the next vector. Unlike a finishing read, clearRecords keeps the path
  // and only empties it.
  f.receive(complexEvent({{5, 0}}, 500, 5));
  f.history.clearRecords();
  EXPECT_EQ(f.node().chunkCount(), 0U);
}

TEST(QuantumAnalyzerHistory, RecordsOfOneSecondShareTheirHeader) {
  HistoryFixture f;
  f.receive(complexEvent({{1, 0}}, 100, 1));
  f.receive(complexEvent({{2, 0}}, 200, 2));
  const auto& chunks = f.node().chunks();
  const ChunkHeader& first = *chunks.front()->header;
  const ChunkHeader& second = *chunks.back()->header;
  EXPECT_FALSE(first.name.empty());
  EXPECT_NE(chunks.front()->header, chunks.back()->header) << "each record has its own copy";
  // The system time may change between the two events, so both outcomes are accepted: the same
  // time shares one name, a new time brings a new name created at the second vector's time stamp.
  if (first.systemtime == second.systemtime) {
    EXPECT_EQ(first.name, second.name);
  } else {
    EXPECT_NE(first.name, second.name);
    EXPECT_EQ(second.createdtimestamp, 200U);
  }
}

}  // namespace
}  // namespace qvn::test
