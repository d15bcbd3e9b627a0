/*
 * Pins the exact text that describeException, resolveSourcePath and logException produce, so a
 * change of wording shows up here. Exceptions with a source location are thrown inside a lambda
 * and handed back by a helper, which lets a test compare the description with the line number it
 * recorded. The logging tests share the global log level: the first raises it and sets it back to
 * status at its end, and the second asserts that logging is off before it reads standard error.
 */
#include <gtest/gtest.h>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception_ptr.hpp>
#include <kj/exception.h>

#include "foundation/exception_text.hpp"
#include "foundation/logging/log_level.hpp"
#include "foundation/logging/log_record.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

const char* const kThisFile = "tests/foundation/exception_text_test.cpp";

// Returns a copy typed as plain Exception, so a derived type is lost while its message and
// location stay. Anything not derived from Exception passes straight through to the test
// framework.
template <class F>
Exception caught(F&& thrower) {
  try {
    thrower();
  } catch (const Exception& e) {
    return e;
  }
  // Adds a failure without stopping, and the default Exception lets the caller go on to its own
  // checks.
  ADD_FAILURE() << "nothing thrown";
  return Exception();
}

TEST(DescribeExceptionTest, WithoutLocation) {
  EXPECT_EQ(describeException(Exception("x")), "Exception: x");
}

TEST(DescribeExceptionTest, WithLocationBelowTheSourceRoot) {
  int line = 0;
  Exception e = caught([&] {
    // The throw must stay on the very next line, because the macro records its own line number and
    // the + 1 accounts for just that step.
    line = __LINE__ + 1;
    BOOST_THROW_EXCEPTION(QVIOException("socket closed"));
  });
  EXPECT_EQ(describeException(e),
            "Exception: socket closed\nSource: " + std::string(kThisFile) + ":" + std::to_string(line));
}

TEST(DescribeExceptionTest, UnknownLineOrFileGivesNoSource) {
  Exception noLine("a");
  // A line of -1 counts as unknown, so the Source part is dropped even though a file name is
  // attached.
  noLine << boost::throw_file("/x/y.cpp") << boost::throw_line(-1);
  EXPECT_EQ(describeException(noLine), "Exception: a");
  Exception noFile("b");
  noFile << boost::throw_line(12);
  EXPECT_EQ(describeException(noFile), "Exception: b");
}

TEST(DescribeExceptionTest, NestedExceptionIsDescribed) {
  int innerLine = 0;
  Exception outer = caught([&] {
    try {
      innerLine = __LINE__ + 1;
      BOOST_THROW_EXCEPTION(QVIOException("inner io"));
    } catch (const QVIOException&) {
      // Both exceptions carry the same message, so only the line number shows which one is
      // described: the expected text holds innerLine, not the line of this throw.
      BOOST_THROW_EXCEPTION(QVDeviceException("inner io")
                            << boost::errinfo_nested_exception(boost::current_exception()));
    }
  });
  EXPECT_EQ(describeException(outer), "Exception: inner io\nSource: " + std::string(kThisFile) +
                                          ":" + std::to_string(innerLine));
}

TEST(DescribeExceptionTest, NestedStandardExceptionShowsItsText) {
  Exception outer("outer");
  // A runtime_error has no location to print, so the nested text stands alone and "outer" does not
  // appear.
  outer << boost::errinfo_nested_exception(boost::copy_exception(std::runtime_error("std inner")));
  EXPECT_EQ(describeException(outer), "Exception: std inner");
}

TEST(ResolveSourcePathTest, Cases) {
  const std::pair<std::string, std::string> unchanged[] = {
      {"C:\\x\\y.cpp", "C:\\x\\y.cpp"},
      {"\\share\\y.cpp", "\\share\\y.cpp"},
      {"/abs/y.cpp", "/abs/y.cpp"},
  };
  for (const auto& [in, out] : unchanged) {
    EXPECT_EQ(resolveSourcePath(in), out);
  }
  const std::string build = QVN_TEST_BUILD_DIR;
  // Each leading ../ takes one directory off the build directory. If that were /r/b/t, parent
  // would be /r/b and grandParent /r, so ../../x/b.cpp would become /r/x/b.cpp. The cut needs
  // forward slashes and no slash at the end.
  const std::string parent = build.substr(0, build.rfind('/'));
  const std::string grandParent = parent.substr(0, parent.rfind('/'));
  EXPECT_EQ(resolveSourcePath("../lib/a.cpp"), parent + "/lib/a.cpp");
  EXPECT_EQ(resolveSourcePath("../../x/b.cpp"), grandParent + "/x/b.cpp");
}

TEST(LogExceptionTest, WritesOneDebugRecordWhileLoggingRuns) {
  logging::setLogLevel(logging::trace);
  test::LogCapture capture;
  logException(std::make_exception_ptr(std::runtime_error("y")), "ScopeExit dtor");
  // An int has no text to show and the null context adds no prefix, which leaves the bare
  // sentence.
  logException(std::make_exception_ptr(42), nullptr);
  logException(std::make_exception_ptr(kj::Exception(kj::Exception::Type::FAILED, "f.c++", 3,
                                                     kj::str("kj broke"))),
               "ctx");
  // A null exception pointer still writes a record, worded like an unknown type.
  logException(nullptr, "Runnable dtor");
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "ScopeExit dtor: Caught exception: y");
  EXPECT_EQ(messages[1], "Caught unknown exception.");
  EXPECT_EQ(messages[2], "ctx: Caught exception: kj broke");
  EXPECT_EQ(messages[3], "Runnable dtor: Caught unknown exception.");
  // messages() leaves out the record header, so the severity is looked up in the whole captured
  // output.
  EXPECT_TRUE(capture.contains("] [debug] ScopeExit dtor"));
  logging::setLogLevel(logging::status);
}

TEST(LogExceptionTest, WritesToStandardErrorWhileLoggingIsOff) {
  ASSERT_FALSE(logging::isLoggingEnabled());
  ::testing::internal::CaptureStderr();
  logException(std::make_exception_ptr(QVTimeoutException("late")), "Runnable dtor");
  // An empty what() is reported as unknown instead of leaving a blank after the colon.
  logException(std::make_exception_ptr(std::runtime_error("")), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Runnable dtor: Caught exception: Exception: late\nCaught unknown exception.\n");
}

}  // namespace
}  // namespace qvn
