/*
 * Checks the helpers that set, read and clear an event's path and head fields, reusing one
 * heap-allocated event so that later steps start from what earlier ones left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "nodedata/event_path.hpp"

namespace qvn {
namespace {

TEST(EventPath, HeaderHelpers) {
  auto event = std::make_unique<QVEvent>();
  std::memset(event->data, 0x5A, 16);
  setEventPath(*event, "/dev1/demods/0/sample");
  EXPECT_EQ(eventPath(*event), "/DEV1/DEMODS/0/SAMPLE");
  EXPECT_EQ(event->path[21], '\0');
  EXPECT_EQ(eventPathLowerCase(*event), "/dev1/demods/0/sample");

  event->valueType = QV_VALUE_TYPE_DEMOD_SAMPLE;
  event->count = 0;
  EXPECT_FALSE(eventHasData(*event));
  event->count = 5;
  EXPECT_TRUE(eventHasData(*event));
  // The count is still 5, so the type alone must make the event empty.
  event->valueType = QV_VALUE_TYPE_NONE;
  EXPECT_FALSE(eventHasData(*event));

  event->valueType = QV_VALUE_TYPE_DOUBLE_DATA;
  clearEvent(*event);
  EXPECT_EQ(event->valueType, 0u);
  EXPECT_EQ(event->count, 0u);
  EXPECT_EQ(eventPath(*event), "");
  EXPECT_EQ(event->data[15], 0x5A) << "the data area is left alone";

  // Of 257 characters the first 255 come back: a path too long is cut, not refused.
  const std::string longest(255, 'a');
  setEventPath(*event, longest + "bc");
  EXPECT_EQ(eventPath(*event), std::string(255, 'A'));
}

}  // namespace
}  // namespace qvn
