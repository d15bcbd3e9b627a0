#include "nodedata/event_fuzz_driver.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "foundation/exception.hpp"
#include "nodedata/core_scope_wave.hpp"
#include "nodedata/make_empty_node.hpp"
#include "qvn/qv_types.h"

namespace qvn::test {
namespace {

// Every value type an event can name, and one that none does.
constexpr std::uint32_t kValueTypes[] = {1,  2,  3,  4,  5,  6,  7,  8,  16, 32, 33, 34, 35, 36,
                                         38, 46, 47, 48, 50, 67, 68, 69, 70, 71, 72, 99};

// Input layout: value type selector, settings, 4-byte count, 8-byte time
// base, then the event's data area.
constexpr std::size_t kHead = 14;

struct Settings {
  bool detect;
  bool fill;
  bool throwOnLoss;
  bool equisampled;
  bool copyScope;
  int appends;
};

Settings settingsOf(std::uint8_t bits) {
  return {(bits & 1) != 0, (bits & 2) != 0,        (bits & 4) != 0,
          (bits & 8) != 0, (bits & 16) != 0, 1 + ((bits >> 5) & 3)};
}

// One event reused for every input; only the bytes an input wrote are
// cleared again.
QVEvent& sharedEvent() {
  static const std::unique_ptr<QVEvent> event = std::make_unique<QVEvent>();
  return *event;
}

template <class Call>
void refusalsAllowed(Call call) {
  try {
    call();
  } catch (const Exception&) {
  }
}

// A scope event appended to a node is read from the whole data area, so a
// large count would copy megabytes on every run. On that road the count is
// bounded by the input's size; the parsers below still meet every count,
// cut to the input's own size.
void boundScopeSampleCount(QVEvent& event, std::size_t dataSize) {
  std::size_t offset = 0;
  if (event.valueType == QV_VALUE_TYPE_SCOPE_WAVE_OLD) {
    offset = offsetof(QVScopeEventV1, samplecount);
  } else if (event.valueType == QV_VALUE_TYPE_SCOPE_WAVE ||
             event.valueType == QV_VALUE_TYPE_SCOPE_WAVE_EX) {
    offset = offsetof(QVScopeWave, samplecount);
  } else {
    return;
  }
  std::uint32_t count;
  std::memcpy(&count, event.data + offset, sizeof(count));
  count = static_cast<std::uint32_t>(std::min<std::size_t>(count, dataSize / 2));
  std::memcpy(event.data + offset, &count, sizeof(count));
}

bool isVectorType(std::uint32_t valueType) {
  return valueType == QV_VALUE_TYPE_VECTOR_DATA ||
         (valueType >= QV_VALUE_TYPE_WMB_WAVEFORM_VECTOR &&
          valueType <= QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR);
}

// A count the data area can hold makes every append read that many values,
// most of them the zeros past the input (a vector block is a record of its
// own each); as many as the input's bytes, or its vector blocks, meet the
// same code. Counts beyond the data area stay, for their refusal.
void boundValueCount(QVEvent& event, std::size_t dataSize) {
  if (event.count > QV_EVENT_DATA_SIZE) {
    return;
  }
  const std::size_t held =
      isVectorType(event.valueType) ? dataSize / sizeof(QVVectorData) + 1 : dataSize;
  event.count = static_cast<std::uint32_t>(std::min<std::size_t>(event.count, held));
}

// Vector blocks likewise: a transfer reserves room for its announced total
// and extra header and a block copies its announced payload, zeros past the
// input included. All are bounded by the input's size (the refusals of
// absurd sizes have their own tests).
void boundVectorBlocks(QVEvent& event, std::size_t dataSize) {
  if (!isVectorType(event.valueType)) {
    return;
  }
  constexpr std::size_t kFieldsEnd = offsetof(QVVectorData, reserved1);
  // A head cut by the input's end is read on into the zeros after it.
  for (std::size_t start = 0; start < dataSize; start += sizeof(QVVectorData)) {
    QVVectorData head;
    std::memcpy(&head, event.data + start, kFieldsEnd);
    head.totalElements = std::min<std::uint64_t>(head.totalElements, dataSize);
    head.blockElements =
        static_cast<std::uint32_t>(std::min<std::size_t>(head.blockElements, dataSize));
    const std::uint32_t headerWords = static_cast<std::uint32_t>(
        std::min<std::size_t>(head.extraHeaderInfo & 0xFFFFU, dataSize / 4));
    head.extraHeaderInfo = (head.extraHeaderInfo & ~0xFFFFU) | headerWords;
    std::memcpy(event.data + start, &head, kFieldsEnd);
  }
}

void appendToNode(const QVEvent& event, const Settings& settings, double timeBase) {
  std::unique_ptr<QvNode> node;
  refusalsAllowed([&] { node = makeEmptyNodeForEvent(event, 6); });
  if (!node) {
    return;
  }
  node->setDetectSampleLoss(settings.detect);
  node->setFillMissingSamples(settings.fill);
  node->setThrowOnSampleLoss(settings.throwOnLoss);
  node->setEquisampled(settings.equisampled);
  node->setTimeBase(timeBase);
  for (int i = 0; i < settings.appends; ++i) {
    refusalsAllowed([&] { node->appendData(event); });
  }
}

void parseScopeArea(const std::uint8_t* area, std::size_t size, const Settings& settings,
                    double timeBase) {
  refusalsAllowed([&] { CoreScopeWave::parseEventV1(area, size, settings.copyScope); });
  refusalsAllowed([&] { CoreScopeWave::parseEventV2(area, size, timeBase, settings.copyScope); });
  refusalsAllowed([&] {
    const CoreScopeWave wave = CoreScopeWave::parseEventV3(area, size, timeBase, true);
    for (std::size_t channel = 0; channel < 5; ++channel) {
      const auto samples = wave.floatChannelSamples(channel);
      volatile float sink = samples.second != 0 ? samples.first[samples.second - 1] : 0.0F;
      (void)sink;
    }
    (void)wave.samplesPerSegment();
  });
}

}  // namespace

void feedEventInput(const std::uint8_t* input, std::size_t size) {
  if (size < kHead) {
    return;
  }
  const Settings settings = settingsOf(input[1]);
  double timeBase;
  std::memcpy(&timeBase, input + 6, sizeof(timeBase));
  const std::uint8_t* data = input + kHead;
  const std::size_t dataSize = std::min<std::size_t>(size - kHead, QV_EVENT_DATA_SIZE);

  QVEvent& event = sharedEvent();
  event.valueType = kValueTypes[input[0] % std::size(kValueTypes)];
  std::memcpy(&event.count, input + 2, sizeof(event.count));
  std::strcpy(event.path, "/dev1/fuzz");
  event.value = event.data;
  std::memcpy(event.data, data, dataSize);
  boundValueCount(event, dataSize);
  boundScopeSampleCount(event, dataSize);
  boundVectorBlocks(event, dataSize);
  appendToNode(event, settings, timeBase);
  std::memset(event.data, 0, dataSize);

  parseScopeArea(data, size - kHead, settings, timeBase);
}

}  // namespace qvn::test
