/*
 * Checks the table of message texts and the formatter that fills them in. The first test walks
 * through ids 0 to 250 and holds each text to the numbering the formatter relies on; the others
 * format chosen ids with arguments of several types and probe the failures, for ids outside the
 * table and for wrong argument counts.
 */
#include <gtest/gtest.h>

#include <boost/format.hpp>
#include <boost/regex.hpp>
#include <set>
#include <stdexcept>
#include <string>

#include "korl/common/error_messages.hpp"

namespace qvn::korl {
namespace {

TEST(ErrorMessagesTest, EveryIdHasATextWhoseDirectivesRunOnceFromOne) {
  const boost::regex directive("%([0-9]+)%");
  for (int id = 0; id <= 250; ++id) {
    const std::string& text = ErrorMessages::get(id);
    ASSERT_FALSE(text.empty()) << id;
    // A multiset keeps duplicates, so a directive used twice in one text gives a count of 2 and
    // fails below.
    std::multiset<int> numbers;
    for (boost::sregex_iterator it(text.begin(), text.end(), directive), end; it != end; ++it) {
      numbers.insert(std::stoi((*it)[1].str()));
    }
    // The highest number is taken as the argument count, so a text with %1% and %3% has arity 3
    // and fails at the missing 2.
    const int arity = numbers.empty() ? 0 : *numbers.rbegin();
    for (int n = 1; n <= arity; ++n) {
      EXPECT_EQ(numbers.count(n), 1u) << "id " << id << " directive " << n;
    }
    // Once 1 to arity are each found once, the sizes can differ only through a number below 1,
    // such as %0%.
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(arity)) << id;
    // With the numbered directives removed, a percent sign that remains is a stray one or another
    // directive form, which boost::format would try to interpret.
    const std::string plain = boost::regex_replace(text, directive, "");
    EXPECT_EQ(plain.find('%'), std::string::npos) << id;
  }
}

TEST(ErrorMessagesTest, UnknownIdsAreOutOfRange) {
  EXPECT_THROW(ErrorMessages::get(-1), std::out_of_range);
  EXPECT_THROW(ErrorMessages::get(251), std::out_of_range);
  EXPECT_THROW(ErrorMessages::format(251), std::out_of_range);
  EXPECT_THROW(ErrorMessages::format(-1, 1), std::out_of_range);
}

TEST(ErrorMessagesTest, FormatsByDirectiveNumber) {
  EXPECT_EQ(ErrorMessages::get(0), "%1% command without valid register");
  EXPECT_EQ(ErrorMessages::format(0, "WVF"), "WVF command without valid register");
  // A double goes through default stream formatting with six significant digits, hence 3e+09 and
  // not the full number.
  EXPECT_EQ(ErrorMessages::format(5, 3000000000.0, 32), "value 3e+09 is out of range for 32 bits");
  EXPECT_EQ(ErrorMessages::format(96, 7u, 3u, "marker"),
            "marker value 7 is larger than the maximum possible value 3, will be capped to 3");
  // Arguments are bound by directive number, not by place in the text: the second argument comes
  // first in this sentence.
  EXPECT_EQ(ErrorMessages::format(97, std::string("x"), "marker"), "marker value x must be 1 or 2");
  EXPECT_EQ(ErrorMessages::format(57, "A", "B", "C"), "function 'A BC' is empty");
  EXPECT_EQ(ErrorMessages::format(1, 3, 2), "opcode 3 register 2 not given");
  EXPECT_EQ(ErrorMessages::format(67, "wave", "f", "x", "const"),
            "invalid argument type wave in function 'f'; expects argument 'x' to be const");
  EXPECT_EQ(ErrorMessages::format(233, "playWave"),
            "mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed");
  EXPECT_EQ(ErrorMessages::format(129, "/dev1/sines/0/oscselect"),
            "node '/dev1/sines/0/oscselect' requires TV option installed");
  EXPECT_EQ(ErrorMessages::format(33), "expected a command");
  EXPECT_EQ(ErrorMessages::format(12, std::size_t{2000}, std::size_t{1024}),
            "program is too large to fit into memory - has 2000 instructions, maximum is 1024");
  // An unsigned short prints as the number 65, not as a character.
  EXPECT_EQ(ErrorMessages::format(236, static_cast<unsigned short>(65), 2.5),
            "number of waveforms in wavetable is too large - has 65 waveforms, maximum is 2.5");
  EXPECT_EQ(ErrorMessages::format(250), "unexpected error");
}

TEST(ErrorMessagesTest, SameTextUnderTwoIds) {
  EXPECT_EQ(ErrorMessages::get(74), ErrorMessages::get(88));
  EXPECT_EQ(ErrorMessages::format(74, "f", 1, 2), ErrorMessages::format(88, "f", 1, 2));
  EXPECT_EQ(ErrorMessages::format(74, "f", 1, 2),
            "function 'f' expects 1 argument(s), 2 argument(s) given");
}

TEST(ErrorMessagesTest, ArgumentCountsAreChecked) {
  // Id 33 has no directives, so a single argument is already one too many. Too few arguments are
  // noticed when the finished string is requested.
  EXPECT_THROW(ErrorMessages::format(33, 1), boost::io::too_many_args);
  EXPECT_THROW(ErrorMessages::format(39, 1), boost::io::too_few_args);
  EXPECT_THROW(ErrorMessages::format(0), boost::io::too_few_args);
  EXPECT_THROW(ErrorMessages::format(0, "a", "b"), boost::io::too_many_args);
}

}  // namespace
}  // namespace qvn::korl
