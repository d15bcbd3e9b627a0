/*
 * Checks the texts and base codes for numeric results, and the exception classes that carry such a
 * code with a message. `getErrorText` maps a code to its text and falls back to one fixed text for
 * codes it does not know. The client exceptions build their message from a class name, the decimal
 * code, that text and optional details, so a change to the text table also changes what they
 * report. The factories in the tables return derived objects as their base type, which requires
 * message and code to be stored in the base.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <boost/exception/get_error_info.hpp>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

TEST(ResultCodeTest, TableTextsAndUnknownCodes) {
  struct Case {
    QVResult_enum code;
    const char* text;
  };
  // The last four entries pin the fallback: 0x4004 is a gap inside the warnings, 0x8021 and 0x9016
  // lie just past the end of their ranges, and -1 is negative. A lookup that indexes a table by
  // code has to handle each of these before reading an element.
  const Case cases[] = {
      {0x0000, "Success (no error)"},
      {0x4000, "Warning (general)"},
      {0x4001, "FIFO underrun"},
      {0x4002, "FIFO overflow"},
      {0x4003, "Value or node not found"},
      {0x4005, "Keyword could not be resolved"},
      {0x8000, "Error (general)"},
      {0x8001, "USB communication failed"},
      {0x8002, "Memory allocation failed"},
      {0x8003, "Unable to initialize mutex"},
      {0x8004, "Unable to destroy mutex"},
      {0x8005, "Unable to lock mutex"},
      {0x8006, "Unable to unlock mutex"},
      {0x8007, "Unable to start thread"},
      {0x8008, "Unable to join thread"},
      {0x8009, "Unable to initialize socket"},
      {0x800A, "Unable to connect to socket"},
      {0x800B, "Hostname not found"},
      {0x800C, "Connection invalid"},
      {0x800D, "Command timed out"},
      {0x800E, "Command failed internally"},
      {0x800F, "Command failed on the server"},
      {0x8010, "Provided buffer is too small"},
      {0x8011, "Unable to open file or read from it"},
      {0x8012, "There is already a similar item"},
      {0x8013, "Attempt to set a read-only node"},
      {0x8014, "Device is not visible to the server"},
      {0x8015, "Device is already connected to a different server"},
      {0x8016, "Device does not support the specified interface"},
      {0x8017, "Device connection attempt timed out"},
      {0x8018, "Device already connected over a different interface"},
      {0x8019, "Device needs a firmware upgrade"},
      {0x801A,
       "Data type mismatch. Trying to get data from a poll event with wrong target data "
       "type"},
      {0x801B, "Device not found"},
      {0x801C, "Command or provided arguments combination is not supported within this context"},
      {0x801D,
       "The maximum number of allowed simultaneous sessions (32) exceeded. Ensure unused "
       "sessions are closed"},
      {0x801E, "This functionality is not supported on KRT devices"},
      {0x801F, "Invalid argument received"},
      {0x8020, "Attempt to get a write-only node"},
      {0x9000, "No NACK error - this may indicate a problem in FW or SW, please report"},
      {0x9001, "Requested block address does not belong to any known aperture"},
      {0x9002,
       "Requested block address belongs to an aperture, but the offset is above the "
       "active range"},
      {0x9003,
       "Requested block address belongs to an aperture, but the offset+length is above "
       "the active range"},
      {0x9004, "Write access attempted to a read-only aperture or a read-only node"},
      {0x9005,
       "Access to the requested register cannot be handled by the firmware (firmware "
       "configuration error)"},
      {0x9006, "Number of indices requested on a non-indexed vector node"},
      {0x9007, "Vector transfer header error: received less data than the header size"},
      {0x9008,
       "Vector transfer header error: indicated frame index is greater than the "
       "indicated frame count"},
      {0x9009,
       "Vector transfer header error: the indicated offset and payload length exceeds "
       "the indicated overall length"},
      {0x900A,
       "Vector transfer header error: the indicated number of extra words exceeds the "
       "indicated overall length"},
      {0x900B,
       "Received out-of-sequence frame (may never be reported if we keep the agreement, "
       "that the entire vector transfer has to be ACKed in case its first frame was "
       "ACKed)"},
      {0x900C, "Vector transfer error: accessing indexed element outside the current active range"},
      {0x900D, "Vector transfer error: data have different type than expected"},
      {0x900E, "Vector transfer error: data have different length than expected"},
      {0x900F, "Vector transfer error: data have different extra length than expected"},
      {0x9010,
       "Postponed command execution timeout (e.g. oldest sync command answered on sync "
       "queue overflow)"},
      {0x9011, "The accessed resource is not active (should not be needed)"},
      {0x9012, "The accessed resource is busy (e.g. blocked ELF upload during waveform download)"},
      {0x9013,
       "The requested action could not be executed for an unknown reason (e.g. "
       "filesystem access error on ELF upload, or device update, broken link to update "
       "server...)"},
      {0x9014,
       "The requested vector read could not be started as there was not enough space in "
       "the intermediate queue"},
      {0x9015, "The device is busy processing the current request"},
      {0x9101, "NACK without payload"},
      {0x9102, "Too many pending downstream blocks - should not result in error, please report"},
      {0x4004, "Unknown error code"},
      {0x8021, "Unknown error code"},
      {-1, "Unknown error code"},
      {0x9016, "Unknown error code"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getErrorText(c.code), c.text) << std::hex << c.code;
  }
}

TEST(ResultCodeTest, EveryRangeHasItsCountOfTexts) {
  int known = 0;
  // Covers every 16-bit code, so a text added at a code not listed above is noticed too.
  // `QVResult_enum` must be wider than 16 bits for the loop to reach its bound.
  for (QVResult_enum code = 0; code < 0x10000; ++code) {
    if (getErrorText(code) != "Unknown error code") {
      ++known;
    }
  }
  // The count is 1 success, 5 warnings, 33 codes from 0x8000 to 0x8020, 22 from 0x9000 to 0x9015,
  // and 0x9101 and 0x9102. It must change along with the table.
  EXPECT_EQ(known, 63);
  // The text comes back by reference, and both calls must refer to the same stored object, not to
  // one made for each call.
  EXPECT_EQ(&getErrorText(0x8000), &getErrorText(0x8000));
}

TEST(ResultCodeTest, ResultBase) {
  // The warning range is 0x4000 to 0x4005 and includes 0x4004, although that code has no text.
  // Everything else except 0 counts as an error, even 1 and negative codes. Masking the high bits
  // would not do: 0x4006 & 0xC000 is 0x4000, but the expected base is 0x8000.
  const std::pair<QVResult_enum, QVResult_enum> cases[] = {
      {0, 0},           {0x4000, 0x4000}, {0x4004, 0x4000}, {0x4005, 0x4000}, {0x4006, 0x8000},
      {0x9015, 0x8000}, {1, 0x8000},      {0x3FFF, 0x8000}, {-5, 0x8000},     {0x8000, 0x8000},
  };
  for (auto [code, base] : cases) {
    EXPECT_EQ(resultBase(code), base) << std::hex << code;
  }
}

TEST(ExceptionTest, RootConstructors) {
  EXPECT_STREQ(Exception().what(), "QVException");
  EXPECT_EQ(Exception().errorCode(), 0x8000);
  // A message without a code still means the general error 0x8000, never success.
  EXPECT_EQ(Exception("m").errorCode(), 0x8000);
  Exception withCode("file failed", 0x8011);
  EXPECT_STREQ(withCode.what(), "file failed");
  EXPECT_EQ(withCode.errorCode(), 0x8011);
}

TEST(ExceptionTest, LibraryClassesCarryTheirCodesAndDefaults) {
  struct Case {
    // Returning `Exception` by value slices the derived object. A `what()` that relied on an
    // override or a member of the derived class would lose its text here.
    std::function<Exception()> make;
    QVResult_enum code;
    const char* text;
  };
  // `QVInternalException` is the one class here whose own default differs from 0x8000. Classes
  // built without a message report their class name, and `QVSocketException` can be built either
  // way.
  const Case cases[] = {
      {[] { return QVInternalException("x"); }, 0x800F, "x"},
      {[] { return QVAPIException("x"); }, 0x8000, "x"},
      {[] { return QVAPIException("x", 0x8013); }, 0x8013, "x"},
      {[] { return QVAWGCompilerException("x"); }, 0x8000, "x"},
      {[] { return QVDeviceException("x"); }, 0x8000, "x"},
      {[] { return QVIOException("x"); }, 0x8000, "x"},
      {[] { return QVIOConnectionResetException("x"); }, 0x8000, "x"},
      {[] { return QVIOInternalException("x"); }, 0x8000, "x"},
      {[] { return QVIllegalPathException("x"); }, 0x8000, "x"},
      {[] { return QVTimeoutException("x"); }, 0x8000, "x"},
      {[] { return QVTypeMismatchException("x"); }, 0x8000, "x"},
      {[] { return QVVersionException("x"); }, 0x8000, "x"},
      {[] { return threading::JoinTimeoutException("x"); }, 0x8000, "x"},
      {[] { return QVInterruptException(); }, 0x8000, "QVInterruptException"},
      {[] { return QVOutOfRangeException(); }, 0x8000, "QVOutOfRangeException"},
      {[] { return QVSocketException(); }, 0x8000, "QVSocketException"},
      {[] { return QVSocketException("x"); }, 0x8000, "x"},
  };
  for (const Case& c : cases) {
    // Holds the sliced object in a named variable, because the pointer from `what()` is valid only
    // while its exception lives.
    Exception e = c.make();
    EXPECT_EQ(e.errorCode(), c.code) << c.text;
    EXPECT_STREQ(e.what(), c.text);
  }
}

TEST(ExceptionTest, ClientExceptionMessages) {
  struct Case {
    // The result is sliced to `ClientException`, so the complete message must already exist in
    // that base when the constructor ends.
    std::function<ClientException()> make;
    QVResult_enum code;
    std::string message;
  };
  // Without details the form is "name with status code: N. text."; with details it is "name with
  // status code: N - text. Extended information: details". N is decimal, so 0x800D appears as
  // 32781. Paths and keywords are quoted and get a closing period, while free details such as
  // "gone" are appended unchanged. A code without a text, such as 0x8021 or 0x7777, keeps its
  // number and shows the fallback text.
  const Case cases[] = {
      {[] { return ApiTimeoutException(); }, 0x800D,
       "QVAPITimeoutException with status code: 32781. Command timed out."},
      {[] { return ApiCommandException(); }, 0x800E,
       "QVAPICommandException with status code: 32782. Command failed internally."},
      {[] { return ApiLevelException(); }, 0x800C,
       "QVAPILevelException with status code: 32780. Connection invalid."},
      {[] { return ApiConnectionException(); }, 0x800C,
       "QVAPIConnectionException with status code: 32780. Connection invalid."},
      {[] { return ApiConnectionException("gone"); }, 0x800C,
       "QVAPIConnectionException with status code: 32780 - Connection invalid. Extended "
       "information: gone"},
      {[] { return ApiInternalException("i"); }, 0x800F,
       "QVAPIInternalException with status code: 32783 - Command failed on the server. Extended "
       "information: i"},
      {[] { return ApiLengthException(); }, 0x8010,
       "QVAPILengthException with status code: 32784. Provided buffer is too small."},
      {[] { return ApiNotFoundException("/dev1234/demods/0/sample"); }, 0x4003,
       "QVAPINotFoundException with status code: 16387 - Value or node not found. Extended "
       "information: Path '/dev1234/demods/0/sample'."},
      {[] { return ApiInvalidKeywordException("abc"); }, 0x4005,
       "QVAPIInvalidKeywordException with status code: 16389 - Keyword could not be resolved. "
       "Extended information: Keyword 'abc'."},
      {[] { return ApiTypeMismatchException("/a/b"); }, 0x801C,
       "QVAPITypeMismatchException with status code: 32796 - Command or provided arguments "
       "combination is not supported within this context. Extended information: Path '/a/b'."},
      {[] { return ApiSampleLossException("lost"); }, 0x8021,
       "QVAPISampleLossException with status code: 32801 - Unknown error code. Extended "
       "information: lost"},
      {[] { return ApiServerException(0x8017); }, 0x8017,
       "QVAPIServerException with status code: 32791. Device connection attempt timed out."},
      {[] { return ApiServerException(0x7777, "srv"); }, 0x7777,
       "QVAPIServerException with status code: 30583 - Unknown error code. Extended information: "
       "srv"},
  };
  for (const Case& c : cases) {
    ClientException e = c.make();
    EXPECT_EQ(e.errorCode(), c.code) << c.message;
    // Converts to `std::string` so that the contents are compared; two `const char*` values would
    // be compared by address.
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

TEST(ExceptionTest, CopyKeepsMessageCodeAndThrowLocation) {
  try {
    // The macro attaches function, file and line to the exception before throwing it, which a
    // plain `throw` would not do.
    BOOST_THROW_EXCEPTION(QVAPIException("copied", 0x8012));
  } catch (const Exception& thrown) {
    // The copy has the static type `Exception`, so the derived part is cut off. The throw location
    // must survive this, since it belongs to the Boost base and not to `QVAPIException`.
    Exception copy = thrown;
    EXPECT_STREQ(copy.what(), "copied");
    EXPECT_EQ(copy.errorCode(), 0x8012);
    const int* line = boost::get_error_info<boost::throw_line>(copy);
    // The pointer is null when no line is attached, so the test has to stop here before reading
    // through it.
    ASSERT_NE(line, nullptr);
    // Only the sign is checked, because the exact number would change with every edit above the
    // throw.
    EXPECT_GT(*line, 0);
  }
}

}  // namespace
}  // namespace qvn
