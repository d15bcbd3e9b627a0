/*
 * Checks the texts, extra fields and throw behaviour of the compiler's exception classes. A shared
 * template covers construction and copying for one class at a time, and the later tests throw,
 * rethrow and catch to see that the fields and the class survive the trip.
 */
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>
#include <string>

#include "korl/common/compiler_exceptions.hpp"

namespace qvn::korl {
namespace {

// Callers name only E; Extra is deduced from whatever the constructor takes after the message,
// such as an index or a line. The extras are used for three objects, so they are passed on as
// copies and not moved.
template <typename E, typename... Extra>
void expectDefaultAndMessage(const char* defaultText, Extra... extra) {
  EXPECT_STREQ(E("", extra...).what(), defaultText);
  EXPECT_STREQ(E("x", extra...).what(), "x");
  const E original("kept", extra...);
  const E copy(original);
  EXPECT_STREQ(copy.what(), "kept");
}

TEST(CompilerExceptionsTest, EmptyMessagesGiveTheClassText) {
  expectDefaultAndMessage<CompilerException>("Compiler Exception");
  expectDefaultAndMessage<ValueException>("Value Exception");
  expectDefaultAndMessage<VarTypeException>("VarType Exception");
  expectDefaultAndMessage<ResourcesException>("Resource Exception");
  expectDefaultAndMessage<CustomFunctionsException>("CustomFunctions Exception");
  // The default text is the same as for CustomFunctionsException, without the word Value, unlike
  // the waveform generator's pair below.
  expectDefaultAndMessage<CustomFunctionsValueException>("CustomFunctions Exception",
                                                         std::size_t{2});
  expectDefaultAndMessage<MathCompilerException>("MathCompiler Exception");
  expectDefaultAndMessage<WaveformGeneratorException>("WaveformGenerator Exception");
  expectDefaultAndMessage<WaveformGeneratorValueException>("WaveformGenerator Value Exception",
                                                           std::size_t{1});
  expectDefaultAndMessage<WavetableException>("Wavetable Exception");
  expectDefaultAndMessage<OptimizeException>("Optimize Exception", -1);
  expectDefaultAndMessage<TimingAnalysisException>("TimingAnalysis Exception");
}

TEST(CompilerExceptionsTest, FurtherFieldsTravelWithTheException) {
  try {
    try {
      throw OptimizeException("bad jump", 42);
    } catch (const OptimizeException& e) {
      // Builds a new exception from the caught one, so the line and text checked outside can only
      // have come through the copy constructor.
      throw OptimizeException(e);
    }
  } catch (const OptimizeException& e) {
    EXPECT_EQ(e.line(), 42);
    EXPECT_STREQ(e.what(), "bad jump");
  }
  EXPECT_EQ(WaveformGeneratorValueException("v", 3).index(), 3u);

  try {
    try {
      throw CustomFunctionsValueException("out of range", 1);
    } catch (CustomFunctionsValueException& e) {
      EXPECT_EQ(e.variableName(), "");
      e.setVariableName("amplitude");
      // A bare throw passes on the same object, so the name set through the non-const reference is
      // still there in the outer handler.
      throw;
    }
  } catch (const CustomFunctionsValueException& e) {
    EXPECT_EQ(e.index(), 1u);
    EXPECT_EQ(e.variableName(), "amplitude");
  }
}

TEST(CompilerExceptionsTest, ThrownWithLocationTheyStayCatchableByClass) {
  try {
    // The macro may throw a type derived from both the given class and boost::exception, so
    // handlers should catch by reference to the class.
    BOOST_THROW_EXCEPTION(CompilerException("stage failed"));
  } catch (const CompilerException& e) {
    EXPECT_STREQ(e.what(), "stage failed");
    // The cast throws std::bad_cast if the object has no boost::exception part, and the lookup
    // gives null if no line was attached; either one fails the test.
    EXPECT_NE(boost::get_error_info<boost::throw_line>(
                  dynamic_cast<const boost::exception&>(e)),
              nullptr);
  }
}

}  // namespace
}  // namespace qvn::korl
