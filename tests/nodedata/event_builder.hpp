#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qvn/qv_types.h"

namespace qvn::test {

// A zeroed event of one value type and path whose data area is written
// record by record; put() raises the count to cover the record.
class EventBuilder {
 public:
  explicit EventBuilder(std::uint32_t valueType, const std::string& path = "/dev1/demods/0/sample")
      : event_(std::make_unique<QVEvent>()) {
    event_->valueType = valueType;
    std::strncpy(event_->path, path.c_str(), sizeof(event_->path) - 1);
    event_->value = event_->data;
  }

  template <class Record>
  EventBuilder& put(std::size_t index, const Record& record) {
    std::memcpy(event_->data + index * sizeof(Record), &record, sizeof(Record));
    event_->count = std::max<std::uint32_t>(event_->count, static_cast<std::uint32_t>(index + 1));
    return *this;
  }
  EventBuilder& putBytes(std::size_t offset, const void* bytes, std::size_t size) {
    std::memcpy(event_->data + offset, bytes, size);
    return *this;
  }
  EventBuilder& count(std::uint32_t count) {
    event_->count = count;
    return *this;
  }
  EventBuilder& valueType(std::uint32_t valueType) {
    event_->valueType = valueType;
    return *this;
  }

  QVEvent& event() { return *event_; }
  const QVEvent& operator*() const { return *event_; }

 private:
  std::unique_ptr<QVEvent> event_;
};

// An event of `CRecord` elements stamped with `timestamps`, every other field
// zero (the record constructors fill in the values a test sets).
template <class CRecord>
EventBuilder stampedEvent(std::uint32_t valueType, const std::vector<std::uint64_t>& timestamps,
                          const std::string& path = "/dev1/demods/0/sample") {
  EventBuilder builder(valueType, path);
  for (std::size_t i = 0; i < timestamps.size(); ++i) {
    CRecord record{};
    record.timestamp = timestamps[i];
    builder.put(i, record);
  }
  return builder;
}

}  // namespace qvn::test
