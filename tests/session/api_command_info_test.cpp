/*
 * Checks how command codes are matched against a mask and how command records pass themselves on.
 * A record gets its code, path and value when it is built, and write() hands them to a writer; the
 * RecordingWriter used here turns each call into a line of text that shows the operation, the
 * value type, the code and the arguments. List items can also be turned into a stand-alone command
 * through makeSingleCommand(), which is then written in the same way. The record tests are tables
 * of factories with the expected text beside them.
 */
#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/api_command_info.hpp"
#include "session/recording_sink.hpp"

namespace qvn {
namespace {

// The order matters: selectedBy() keeps it, and the expected lists are compared element by
// element.
const std::vector<ApiCommandCode> kAllCodes{
    LOG_SET_DOUBLE,        LOG_SET_INT,          LOG_SET_BYTE,          LOG_SET_STRING,
    LOG_SYNC_SET_DOUBLE,   LOG_SYNC_SET_INT,     LOG_SYNC_SET_BYTE,     LOG_SYNC_SET_STRING,
    LOG_GET_DOUBLE,        LOG_GET_INT,          LOG_GET_BYTE,          LOG_GET_STRING,
    LOG_GET_DEMOD,         LOG_GET_DIO,          LOG_GET_AUXIN,         LOG_GET_COMPLEX,
    LOG_LISTNODES,         LOG_SUBSCRIBE,        LOG_UNSUBSCRIBE,       LOG_GET_AS_EVENT,
    LOG_UPDATE,            LOG_POLL_EVENT,       LOG_POLL,              LOG_CONNECT_DEVICE,
    LOG_DISCONNECT_DEVICE, LOG_SYNC,             LOG_ECHO_DEVICE,       LOG_GET,
    LOG_SET_COMPLEX,       LOG_SET_VECTOR,       LOG_TRANSACTION_BEGIN, LOG_TRANSACTION_END,
    LOG_TRANSACTION_ITEM};

std::vector<ApiCommandCode> selectedBy(std::uint32_t mask) {
  std::vector<ApiCommandCode> selected;
  for (ApiCommandCode code : kAllCodes) {
    if (isCommandSelected(mask, code)) {
      selected.push_back(code);
    }
  }
  return selected;
}

// Lower bits of a code do not count. LOG_TRANSACTION_ITEM is 0x40000002 and shares bit 0x2 with
// LOG_SET_INT, yet the mask 0x3 must not select it; only a mask with 0x40000000 does.
TEST(ApiCommandCodes, AMaskSelectsCodesByTheirHighestBit) {
  struct Row {
    std::uint32_t mask;
    std::vector<ApiCommandCode> selected;
  };
  const std::vector<Row> rows{
      {0x40000000, {LOG_TRANSACTION_BEGIN, LOG_TRANSACTION_END, LOG_TRANSACTION_ITEM}},
      {0x00000003, {LOG_SET_DOUBLE, LOG_SET_INT}},
      {0x00000001, {LOG_SET_DOUBLE}},
      {LOG_NONE, {}},
      {LOG_ALL, kAllCodes},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mask);
    EXPECT_EQ(selectedBy(row.mask), row.selected);
  }
  // Code 0 has no highest bit to test and passes even with the empty mask, unlike the codes in the
  // table.
  EXPECT_TRUE(isCommandSelected(LOG_NONE, 0));
}

TEST(ApiCommandRecords, EachKindCallsExactlyOneWriterOperation) {
  struct Row {
    // A factory and not the record itself, because the vector copies its rows from the initializer
    // list and a unique_ptr cannot be copied.
    std::function<std::unique_ptr<ApiCommandInfo>()> make;
    std::string call;
  };
  // Codes appear in hexadecimal. The port in the connect row is kept in 16 bits, so 70000 comes
  // out as 70000 - 65536 = 4464.
  const std::vector<Row> rows{
      {[] { return std::make_unique<GenericApiCommandInfo<std::uint32_t>>(LOG_LISTNODES, "/dev1", 7u); },
       "command uint32 0x10000 /dev1 7"},
      {[] { return std::make_unique<GenericApiCommandInfo<std::int64_t>>(LOG_SET_INT, "/a", -5); },
       "command int64 0x2 /a -5"},
      {[] { return std::make_unique<GenericApiCommandInfo<double>>(LOG_SET_DOUBLE, "/a", 2.5); },
       "command double 0x1 /a 2.5"},
      {[] {
         return std::make_unique<GenericApiCommandInfo<std::complex<double>>>(
             LOG_SET_COMPLEX, "/a", std::complex<double>(1, -2));
       },
       "command complex 0x10000000 /a (1,-2)"},
      {[] { return std::make_unique<GenericApiCommandInfo<std::string>>(LOG_SET_STRING, "/a", "x y"); },
       "command string 0x8 /a x y"},
      {[] {
         // A vector record carries only an element type and a count, so the writer receives a
         // made-up variable name in place of the data: type 5 and count 1000 give
         // vector_double_1000.
         return std::make_unique<GenericApiCommandInfo<VectorParams>>(LOG_SET_VECTOR, "/a",
                                                                     VectorParams{5, 1000});
       },
       "command vector 0x20000000 /a vector_double_1000"},
      {[] { return std::make_unique<BasicApiCommandInfo>(LOG_SYNC); }, "command 0x2000000"},
      {[] { return std::make_unique<BasicApiCommandInfo>(LOG_POLL_EVENT, std::uint64_t{250}); },
       "command count 0x200000 250"},
      {[] { return std::make_unique<BasicApiCommandInfo>(LOG_POLL, 0.5, std::uint64_t{100}); },
       "command number count 0x400000 0.5 100"},
      {[] { return std::make_unique<BasicApiCommandInfo>(LOG_SUBSCRIBE, std::string("/p")); },
       "command text 0x20000 /p"},
      {[] { return std::make_unique<BeginTransactionInfo>(LOG_TRANSACTION_BEGIN); },
       "begin list 0x40000000"},
      {[] { return std::make_unique<ConnectServerInfo>("localhost", 70000, 6); },
       "connect info localhost 4464 6"},
      {[] { return std::make_unique<NodeValListItem<double>>(LOG_TRANSACTION_ITEM, "/a", 1.5); },
       "item double 0x40000002 /a 1.5"},
      {[] { return std::make_unique<NodeValListItem<std::int64_t>>(LOG_TRANSACTION_ITEM, "/a", 2); },
       "item int64 0x40000002 /a 2"},
      {[] {
         return std::make_unique<NodeValListItem<std::complex<double>>>(
             LOG_TRANSACTION_ITEM, "/a", std::complex<double>(0, 1));
       },
       "item complex 0x40000002 /a (0,1)"},
      {[] {
         // Type 9 has no name, so it gives "unknown" while the count is kept.
         return std::make_unique<NodeValListItem<VectorParams>>(LOG_TRANSACTION_ITEM, "/a",
                                                               VectorParams{9, 3});
       },
       "item vector 0x40000002 /a vector_unknown_3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    // The writer is new for each row and its whole call list is compared, so a missing call fails
    // the row just as a second one does.
    test::RecordingWriter writer;
    row.make()->write(writer);
    EXPECT_EQ(writer.calls, std::vector<std::string>{row.call});
  }
}

TEST(ApiCommandRecords, OnlyListItemsMakeASingleCommand) {
  struct Row {
    std::function<std::unique_ptr<ApiCommandInfo>()> make;
    // Empty when no single command is made.
    std::string single;
  };
  // The single command takes its code from the value type and not from the item: 0x40000002
  // becomes 0x2 for an integer, 0x1 for a double, 0x10000000 for a complex number and 0x20000000
  // for a vector.
  const std::vector<Row> rows{
      {[] { return std::make_unique<NodeValListItem<std::int64_t>>(LOG_TRANSACTION_ITEM, "/p", 1); },
       "command int64 0x2 /p 1"},
      {[] { return std::make_unique<NodeValListItem<double>>(LOG_TRANSACTION_ITEM, "/p", 0.25); },
       "command double 0x1 /p 0.25"},
      {[] {
         return std::make_unique<NodeValListItem<std::complex<double>>>(
             LOG_TRANSACTION_ITEM, "/p", std::complex<double>(3, 4));
       },
       "command complex 0x10000000 /p (3,4)"},
      {[] {
         return std::make_unique<NodeValListItem<VectorParams>>(LOG_TRANSACTION_ITEM, "/p",
                                                               VectorParams{6, 0});
       },
       "command vector 0x20000000 /p vector_asciiz_0"},
      {[] { return std::make_unique<GenericApiCommandInfo<double>>(LOG_SET_DOUBLE, "/p", 1.0); },
       ""},
      {[] { return std::make_unique<BasicApiCommandInfo>(LOG_UPDATE); }, ""},
      {[] { return std::make_unique<BeginTransactionInfo>(); }, ""},
      {[] { return std::make_unique<ConnectServerInfo>("h", 1, 6); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.single);
    // The original record is a temporary that is gone after this statement, so the single command
    // must hold its own path and value to be written below.
    const std::unique_ptr<ApiCommandInfo> single = row.make()->makeSingleCommand();
    // An empty text stands for "no single command", and the row ends here because there is nothing
    // to write.
    if (row.single.empty()) {
      EXPECT_EQ(single, nullptr);
      continue;
    }
    // Ends the test on null, since the pointer is dereferenced next.
    ASSERT_NE(single, nullptr);
    test::RecordingWriter writer;
    single->write(writer);
    EXPECT_EQ(writer.calls, std::vector<std::string>{row.single});
  }
}

// Covers type numbers on both sides of the named ones: 9 and the negative -1 both fall back to
// "unknown". A count of 0 is still written out.
TEST(ApiCommandRecords, VectorDummyVariablesNameTypeAndCount) {
  EXPECT_EQ(makeVectorDummyVar({5, 1000}), "vector_double_1000");
  EXPECT_EQ(makeVectorDummyVar({9, 3}), "vector_unknown_3");
  EXPECT_EQ(makeVectorDummyVar({6, 0}), "vector_asciiz_0");
  EXPECT_EQ(makeVectorDummyVar({-1, 2}), "vector_unknown_2");
}

}  // namespace
}  // namespace qvn
