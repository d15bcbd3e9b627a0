/*
 * Turns variable and literal nodes into evaluation results. A variable node without a type is a
 * use of a name and is looked up in the scope; one with a type adds the name to the scope first.
 * Register variables carry a register number, the other kinds a value and, where they are
 * declared, register -1. A declaration list joins the commands, values and text of its declarators
 * in order and stops at the first one that gives no result.
 */
#include <charconv>
#include <locale>
#include <sstream>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl {

namespace {

constexpr int kBrokenDeclarationList = 18;
constexpr int kTypelessVariable = 219;

bool quotedBy(const std::string& s, char quote) {
  return !s.empty() && s.front() == quote && s.back() == quote;
}

// As a stream of precision 5 writes the number. to_chars gives the same
// text ("%.5g" in the C locale) without a stream per literal, which cost
// more than the rest of the literal's evaluation; a stream stays for a
// global locale whose punctuation may differ.
std::string numberText(double number) {
  if (std::locale() == std::locale::classic()) {
    char buffer[32];
    // Five significant digits: 3.14159 gives 3.1416 and 1000000 gives 1e+06. to_chars writes no
    // terminating zero, so the string is built from the range that ends at written.ptr.
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 5);
    return std::string(buffer, written.ptr);
  }
  std::ostringstream text;
  text.precision(5);
  text << number;
  return text.str();
}

}  // namespace

Compiler::Results Compiler::evaluateDeclarationList(const ExprPtr& node, const Scope& scope) {
  auto list = std::make_shared<EvalResults>();
  bool first = true;
  for (const ExprPtr& child : node->children) {
    Results declared;
    // Declarators go straight to their evaluators instead of through evaluate, so the declarator
    // node itself adds no step and no depth. evaluateVariable answers with a result even after an
    // error, so a refused name does not end the list.
    if (child && child->kind == eVARIABLE) {
      declared = evaluateVariable(child, scope);
    } else if (child && child->kind == eOPERATOR) {
      declared = evaluateOperator(child, scope);
    }
    if (!declared) {
      // Any other declarator, an array one included, ends the list here.
      addMessage(message_kind::warning, currentLine,
                 ErrorMessages::format(kBrokenDeclarationList, "declaration"));
      break;
    }
    list->appendAsmList(declared->commands);
    list->setNode(declared->node);
    list->values.insert(list->values.end(), declared->values.begin(), declared->values.end());
    if (declared->returns) list->returns = true;
    if (!first) list->text += ", ";
    list->text += declared->text;
    first = false;
  }
  return list;
}

Compiler::Results Compiler::evaluateVariable(const ExprPtr& node, const Scope& scope) {
  auto result = std::make_shared<EvalResults>();
  const std::string& name = node->text;
  const std::int32_t line = node->line < 0 ? currentLine : node->line;
  try {
    switch (node->varType) {
      case var_type::notype: {
        // A name about to be written need not hold a value yet, so the check that it is readable
        // is left out for direction IN, and for register variables in lookahead too.
        const bool read = node->direction != IN;
        switch (scope->getVarType(name)) {
          case var_type::var:
            if (read && !scope->lookahead) scope->checkVarReadable(name);
            result->setValue(EvalResultValue{var_type::var, value_kind::none, Value(),
                                             scope->getRegister(name)});
            break;
          case var_type::constType: result->setValue(scope->getConst(name, read)); break;
          case var_type::string: result->setValue(scope->getString(name, read)); break;
          case var_type::wave: result->setValue(scope->getWave(name, read)); break;
          case var_type::cvar: result->setValue(scope->getCvar(name, read)); break;
          default: break;
        }
        break;
      }
      case var_type::var:
        scope->addVar(name, value_kind::none);
        result->setValue(
            EvalResultValue{var_type::var, value_kind::none, Value(), scope->getRegister(name)});
        break;
      case var_type::string:
        scope->addString(name, value_kind::none);
        result->setValue(EvalResultValue{var_type::string, value_kind::none, Value(), -1});
        break;
      case var_type::constType:
        scope->addConst(name, value_kind::none);
        result->setValue(EvalResultValue{var_type::constType, value_kind::none, Value(), -1});
        break;
      case var_type::wave: {
        // The scope and the value keep the name the wavetable gave the waveform, not the
        // variable's, so later lookups in the wavetable must use that one.
        const std::string waveName = wavetable->newEmptyWaveform(name)->name;
        scope->addWave(name, waveName);
        result->setValue(EvalResultValue{var_type::wave, value_kind::none, Value(waveName), -1});
        break;
      }
      case var_type::cvar:
        scope->addCvar(name, value_kind::none);
        result->setValue(EvalResultValue{var_type::cvar, value_kind::none, Value(), -1});
        break;
      default: reportError(ErrorMessages::format(kTypelessVariable, name), line); break;
    }
  } catch (const ResourcesException& e) {
    // Reported at the node's own line, as currentLine may still be that of an enclosing node. The
    // result then has its text but no value.
    reportError(e.what(), line);
  }
  result->text = name;
  return result;
}

Compiler::Results Compiler::evaluateValue(const ExprPtr& node) {
  auto result = std::make_shared<EvalResults>();
  if (node->varType == var_type::string) {
    std::string text = node->text;
    if (quotedBy(text, '"') || quotedBy(text, '\'')) {
      // A lone quote character passes quotedBy, being both front and back, and `size() - 2` would
      // wrap around for it; it counts as an empty string. With four characters, quotes included,
      // substr(1, 2) keeps the middle two.
      text = text.size() < 2 ? std::string() : text.substr(1, text.size() - 2);
    }
    result->setValue(EvalResultValue{var_type::string, value_kind::none, Value(text), -1});
    result->text = text;
    return result;
  }
  result->setValue(EvalResultValue{var_type::constType, value_kind::none, Value(node->number), -1});
  result->text = numberText(node->number);
  return result;
}

}  // namespace qvn::korl
