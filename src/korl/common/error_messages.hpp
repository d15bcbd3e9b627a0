#pragma once

#include <cstddef>
#include <string>

#include <boost/format.hpp>

namespace qvn::korl {

namespace detail {
struct MessageText {
  int id;
  const char* text;
};
// Ids 0 to 250, each once.
extern const MessageText kMessageTexts[];
extern const std::size_t kMessageTextCount;
}  // namespace detail

// The catalogue of the compiler's diagnostic texts, one per id. Texts hold
// the positional directives "%1%" to "%4%" only, each from 1 to the text's
// arity exactly once. Read-only: any thread may read and format at once.
class ErrorMessages {
 public:
  // The text with its directives unfilled; std::out_of_range for an id
  // outside the catalogue.
  static const std::string& get(int id);

  // The text with the k-th argument in every directive numbered k. Throws as
  // get, and boost::io::too_many_args / too_few_args when the number of
  // arguments is not the text's arity. Numbers are rendered as an output
  // stream does by default (a double 3e9 as "3e+09", an unsigned short as a
  // number).
  template <typename... Args>
  static std::string format(int id, Args... args) {
    boost::format message(get(id));
    return applyArgs(message, args...);
  }

  // Feeds the arguments into the message in order and returns its text.
  template <typename First, typename... Rest>
  static std::string applyArgs(boost::format& message, First first, Rest... rest) {
    message % first;
    return applyArgs(message, rest...);
  }
  static std::string applyArgs(boost::format& message) { return message.str(); }
};

}  // namespace qvn::korl
