#include "paths/expression_substitution.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/regex.hpp>
#include <mpParser.h>

#include "foundation/logging/log_record.hpp"

namespace qvn {
namespace detail {

// The parser and the values bound to its variables p0, p1, ...; parameters
// are never removed, so a later item with fewer groups leaves the higher
// ones as an earlier item set them.
class ParserStateKeeper {
 public:
  ParserStateKeeper() : parser_(mup::pckALL_NON_COMPLEX) {
    parser_.EnableAutoCreateVar(true);
    parameters_.reserve(10);
  }

  void bindCaptures(const Captures& captures);
  std::string evaluate(const std::string& expression);

 private:
  void bind(std::size_t index, const mup::Value& value, bool inPlace);

  mup::ParserX parser_;
  std::vector<std::shared_ptr<mup::Value>> parameters_;
};

}  // namespace detail

namespace {

// Guards the keeper: the parser and its variables are shared by every rule set.
std::mutex parserMutex;

// Results that bring new expressions are evaluated in turn; a document whose
// results keep doing so would never finish.
constexpr int kMaxEvaluationsPerValue = 1000;

// A whole text in the C syntax of integers (base prefix, sign, leading white
// space), within 32 bits; the empty text is 0.
std::optional<std::int32_t> cInteger(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 0);
  if (*end != '\0' || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

detail::ParserStateKeeper& parserStateKeeper() {
  static detail::ParserStateKeeper keeper;
  return keeper;
}

}  // namespace

namespace detail {

void ParserStateKeeper::bindCaptures(const Captures& captures) {
  for (std::size_t index = 0; index < captures.size(); ++index) {
    const std::string& text = captures[index];
    try {
      if (const auto integer = cInteger(text)) {
        const bool inPlace = index < parameters_.size() && parameters_[index]->IsInteger();
        bind(index, mup::Value(mup::int_type{*integer}), inPlace);
      } else {
        const bool inPlace = index < parameters_.size() && parameters_[index]->IsString();
        bind(index, mup::Value(text), inPlace);
      }
    } catch (const mup::ParserError& e) {
      logging::LogRecord(logging::error)
          << "Error creating parameter p" << index << ": " << e.GetMsg();
    }
  }
}

void ParserStateKeeper::bind(std::size_t index, const mup::Value& value, bool inPlace) {
  if (inPlace) {
    *parameters_[index] = value;
    return;
  }
  const std::string name = "p" + std::to_string(index);
  auto fresh = std::make_shared<mup::Value>(value);
  if (index < parameters_.size()) {
    parser_.RemoveVar(name);
    parameters_[index] = fresh;
  } else {
    parameters_.push_back(fresh);
  }
  parser_.DefineVar(name, mup::Variable(fresh.get()));
}

std::string ParserStateKeeper::evaluate(const std::string& expression) {
  try {
    parser_.SetExpr(expression);
    const mup::IValue& result = parser_.Eval();
    return result.IsString() ? result.GetString() : result.ToString();
  } catch (const mup::ParserError& e) {
    logging::LogRecord(logging::error) << "Error evaluating '" << expression << "': " << e.GetMsg();
    return "[ERROR]";
  }
}

}  // namespace detail

PropertyMap substituteExpressions(PropertyMap properties, const Captures& captures) {
  static const boost::regex expressionPattern("\\$\\{([^}]+)\\}");
  std::unique_lock<std::mutex> lock(parserMutex, std::defer_lock);
  for (auto& [name, value] : properties) {
    boost::smatch hit;
    for (int evaluations = 0; boost::regex_search(value, hit, expressionPattern); ++evaluations) {
      if (evaluations == kMaxEvaluationsPerValue) {
        logging::LogRecord(logging::error)
            << "Expressions in property '" << name << "' keep producing expressions; left as '"
            << value << "'";
        break;
      }
      if (!lock.owns_lock()) {
        lock.lock();
        parserStateKeeper().bindCaptures(captures);
      }
      value = hit.prefix().str() + parserStateKeeper().evaluate(hit[1].str()) + hit.suffix().str();
    }
  }
  return properties;
}

}  // namespace qvn
