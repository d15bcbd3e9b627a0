/*
 * Builds, copies, prints and destroys syntax trees, and combines the types and value kinds of two
 * operands. The factories take raw child pointers, wrap them in shared_ptr through adopt and hand
 * back a raw node, so a tree grows from the leaves up and a raw node may be attached only once. A
 * child's position carries its meaning, so null children keep their slots and the walks here test
 * for them. Destruction, copying and dumping keep their own stacks instead of recursing, so that
 * deep nesting does not exhaust the call stack.
 */
#include "korl/front/expression.hpp"

#include <new>
#include <iostream>
#include <utility>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"

namespace qvn::korl {
namespace {

// These tables are indexed by the enum's numeric value, so the entries must stay in declaration
// order: a name put in the middle shifts the ones behind it. The last operator entry is the empty
// text for none, value 21.
const char* const kKindNames[] = {"eCOMMAND",  "eFUNCTION",     "eFUNCTIONCALL", "eVARIABLE",
                                  "eOPERATOR", "eARRAY",        "eARGLIST",      "eDECLLIST",
                                  "ePARAMLIST", "eSTMTLIST",    "eLABEL",        "eVARIABLETYPE",
                                  "eVALUE"};
const char* const kCommandNames[] = {"eIF",     "eIFELSE",   "eSWITCH", "eCASE",  "eFOR",
                                     "eWHILE",  "eDOWHILE",  "eREPEAT", "eCONDEXPR",
                                     "eCONTINUE", "eBREAK",  "eRETURN", "eNEG",   "ePOS",
                                     "eINV",    "eNOT",      "eNOCMD"};
const char* const kOperatorNames[] = {"+",  "-",  "*",  "/",  "%",  ">>", "<<", ">",
                                      "<",  "<=", ">=", "==", "!=", "++", "--", "&",
                                      "|",  "^",  "&&", "||", "=",  ""};
const char* const kVarTypeNames[] = {"notype", "void", "var", "string", "const", "wave", "cvar"};
const char* const kValueKindNames[] = {"none", "bool", "arg", "vect"};

// N is deduced from the array, so the bound follows a table that grows; a value outside it gives
// the caller's fallback text.
template <std::size_t N>
std::string nameOf(const char* const (&names)[N], std::int32_t value, const char* other) {
  return value >= 0 && static_cast<std::size_t>(value) < N ? names[value] : other;
}

Expression* makeAt(const ParserContext& context, ExpressionKind kind) {
  auto* node = new Expression;
  node->kind = kind;
  node->line = context.line();
  return node;
}

// A null node gets no control block of its own.
std::shared_ptr<Expression> adopt(Expression* node) {
  // Call this once for a raw node: a second call would create a second control block, and the node
  // would be deleted twice.
  return node != nullptr ? std::shared_ptr<Expression>(node) : nullptr;
}

Expression* withChildren(Expression* node, std::initializer_list<Expression*> children) {
  node->children.reserve(node->children.size() + children.size());
  // Null children are pushed too, so that later slots keep their index: makeFor with a null
  // condition gives [init, null, step, body].
  for (Expression* child : children) {
    node->children.push_back(adopt(child));
  }
  return node;
}

Expression* commandNode(const ParserContext& context, CommandKind command,
                        std::initializer_list<Expression*> children) {
  Expression* node = makeAt(context, eCOMMAND);
  node->command = command;
  return withChildren(node, children);
}

}  // namespace

Expression::~Expression() {
  // Children held only here are taken apart one level at a time, so that a
  // deep tree does not unwind through nested destructors.
  std::vector<std::shared_ptr<Expression>> pending;
  const auto takeSoleChildren = [&pending](std::vector<std::shared_ptr<Expression>>& children) {
    for (std::shared_ptr<Expression>& child : children) {
      // A count of one means this vector is the last owner. A child that another parent also holds
      // stays where it is and merely loses one reference with the vector; the parent left holding
      // it can queue it later.
      if (child && child.use_count() == 1) {
        try {
          pending.push_back(std::move(child));
        } catch (const std::bad_alloc&) {
          // Without room to queue it, the child goes the nested way.
          child.reset();
        }
      }
    }
  };
  takeSoleChildren(children);
  while (!pending.empty()) {
    // The node dies at the end of this round, after its sole children have moved to pending. Its
    // own destructor then finds those slots null, which keeps the destructor nesting shallow
    // however deep the tree is.
    std::shared_ptr<Expression> node = std::move(pending.back());
    pending.pop_back();
    takeSoleChildren(node->children);
  }
}

std::string expressionKindToString(std::int32_t kind) { return nameOf(kKindNames, kind, ""); }
std::string commandKindToString(std::int32_t command) {
  return nameOf(kCommandNames, command, "");
}
std::string operatorToString(std::int32_t op) { return nameOf(kOperatorNames, op, ""); }
std::string varTypeToString(std::int32_t type) { return nameOf(kVarTypeNames, type, "notype"); }
std::string valueKindToString(std::int32_t kind) { return nameOf(kValueKindNames, kind, "none"); }

Expression* makeNumberValue(const ParserContext& context, double value) {
  // varType stays notype for a number, while makeStringValue sets it to string; dumpLine uses that
  // to choose between the number and text fields.
  Expression* node = makeAt(context, eVALUE);
  node->valueClass = 2;
  node->number = value;
  return node;
}

Expression* makeStringValue(const ParserContext& context, const char* text) {
  Expression* node = makeAt(context, eVALUE);
  node->valueClass = 2;
  node->varType = var_type::string;
  // The characters are copied into the node, so the buffer may be reused afterwards; the pointer
  // itself must not be null.
  node->text = text;
  return node;
}

Expression* makeVariable(const ParserContext& context, const char* name) {
  Expression* node = makeAt(context, eVARIABLE);
  node->text = name;
  return node;
}

Expression* makeVarTypeNode(const ParserContext& context, VarType type) {
  Expression* node = makeAt(context, eVARIABLETYPE);
  node->varType = type;
  return node;
}

Expression* makeOperator(const ParserContext& context, Expression* left, Expression* right,
                         OperatorCode op) {
  Expression* node = makeAt(context, eOPERATOR);
  node->op = op;
  return withChildren(node, {left, right});
}

Expression* makeCompoundAssignment(const ParserContext& context, Expression* target,
                                   Expression* value, OperatorCode op) {
  // The node is needed on both sides, and attaching one raw pointer twice would delete it twice,
  // hence the copy. For a += 2 the result is = over [copy of a, + over [a, 2]]. Only the top node
  // is duplicated; a change to a child of the target shows on both sides.
  Expression* copy = target != nullptr ? new Expression(*target) : nullptr;
  Expression* inner = makeOperator(context, target, value, op);
  return makeOperator(context, copy, inner, operator_code::assign);
}

Expression* makeCommand(const ParserContext& context, CommandKind command) {
  return commandNode(context, command, {});
}

Expression* makeCommand(const ParserContext& context, CommandKind command, Expression* operand) {
  return commandNode(context, command, {operand});
}

Expression* makeIf(const ParserContext& context, Expression* condition, Expression* statement) {
  return commandNode(context, eIF, {condition, statement});
}

Expression* makeIfElse(const ParserContext& context, Expression* condition, Expression* then,
                       Expression* otherwise) {
  return commandNode(context, eIFELSE, {condition, then, otherwise});
}

Expression* makeSwitch(const ParserContext& context, Expression* selector, Expression* body) {
  return commandNode(context, eSWITCH, {selector, body});
}

Expression* makeCase(const ParserContext& context, Expression* value, Expression* statement) {
  Expression* node = commandNode(context, eCASE, {value, statement});
  if (statement != nullptr) {
    node->line -= 1;
  }
  return node;
}

Expression* makeWhile(const ParserContext& context, Expression* condition, Expression* body) {
  return commandNode(context, eWHILE, {condition, body});
}

Expression* makeDoWhile(const ParserContext& context, Expression* condition, Expression* body) {
  return commandNode(context, eDOWHILE, {body, condition});
}

Expression* makeFor(const ParserContext& context, Expression* init, Expression* condition,
                    Expression* step, Expression* body) {
  return commandNode(context, eFOR, {init, condition, step, body});
}

Expression* makeRepeat(const ParserContext& context, Expression* count, Expression* body) {
  return commandNode(context, eREPEAT, {count, body});
}

Expression* makeCondExpr(const ParserContext& context, Expression* condition, Expression* ifTrue,
                         Expression* ifFalse) {
  return commandNode(context, eCONDEXPR, {condition, ifTrue, ifFalse});
}

Expression* makeFunctionCall(const ParserContext& context, Expression* callee,
                             Expression* arguments) {
  Expression* node = makeAt(context, eFUNCTIONCALL);
  node->valueClass = 2;
  return withChildren(node, {callee, arguments});
}

Expression* makeFunction(const ParserContext& context, Expression* declarator, Expression* body,
                         Expression* returnType) {
  Expression* node = makeAt(context, eFUNCTION);
  // The new node owns the declarator from here on, and the raw pointer stays usable because that
  // owner lives on. For a call node [f, params] the children end as [call [f], params, body,
  // returnType]. A null params keeps its slot, but a null or childless declarator adds none, which
  // puts the body at index 1.
  node->children.push_back(adopt(declarator));
  if (declarator != nullptr && !declarator->children.empty()) {
    node->children.insert(node->children.end(), declarator->children.begin() + 1,
                          declarator->children.end());
    // The parameters were copied to the function node first, so cutting the declarator down to its
    // name releases only the extra reference.
    declarator->children.resize(1);
  }
  node->children.push_back(adopt(body));
  node->children.push_back(adopt(returnType));
  return node;
}

Expression* makeArray(const ParserContext& context, Expression* base, Expression* index) {
  return makeNode(context, eARRAY, base, index);
}

Expression* makeNode(const ParserContext& context, ExpressionKind kind, Expression* first,
                     Expression* second) {
  return withChildren(makeAt(context, kind), {first, second});
}

Expression* appendToList(const ParserContext& context, ExpressionKind kind, Expression* list,
                         Expression* item) {
  // A node of another kind becomes the first child of a new list, and a null list becomes a null
  // first child. Callers must go on with the returned pointer, which may or may not be the list
  // they passed in.
  if (list != nullptr && list->kind == kind) {
    // A run of empty statements evaluates like one of them; kept apart, a
    // flood of ';' would take a tree slot each.
    if (item == nullptr && kind == eSTMTLIST && !list->children.empty() &&
        !list->children.back()) {
      // The dropped item is null, so nothing leaks. [a] takes one null and becomes [a, null];
      // further nulls leave it unchanged until a real statement follows.
      return list;
    }
    list->children.push_back(adopt(item));
    return list;
  }
  return makeNode(context, kind, list, item);
}

Expression* applyDeclarationType(const ParserContext& context, Expression* target,
                                 Expression* typeNode) {
  // Owning the type node here deletes it on every way out, even when the target is null. The
  // lambda reads it, so it must outlive the calls to give.
  const std::unique_ptr<Expression> type(typeNode);
  const auto give = [&](Expression* node) {
    if (node != nullptr) {
      node->varType = type != nullptr ? type->varType : var_type::notype;
      node->line = context.line();
    }
  };
  if (target != nullptr && target->kind == eDECLLIST) {
    // Only direct members are typed; their own children keep their type and line.
    for (const std::shared_ptr<Expression>& member : target->children) {
      give(member.get());
    }
  } else {
    give(target);
  }
  return target;
}

std::shared_ptr<Expression> copyExpressionTree(const std::shared_ptr<Expression>& root) {
  if (!root) {
    return nullptr;
  }
  const auto shallow = [](const Expression& source) {
    auto copy = std::make_shared<Expression>(source);
    return copy;
  };
  std::shared_ptr<Expression> result = shallow(*root);
  // Copies whose children still point into the source.
  std::vector<Expression*> pending{result.get()};
  while (!pending.empty()) {
    Expression* node = pending.back();
    pending.pop_back();
    for (std::shared_ptr<Expression>& child : node->children) {
      if (child) {
        // The copied node starts with pointers to the source's children, and this replaces them
        // one by one in the copy's own vector, leaving the source untouched. The raw pointer
        // queued next stays valid because the copied parent now owns the child.
        child = shallow(*child);
        pending.push_back(child.get());
      }
    }
  }
  return result;
}

namespace {

void dumpLine(const Expression* node, std::ostream& out) {
  if (node == nullptr) {
    out << "NULL" << std::endl;
    return;
  }
  out << expressionKindToString(node->kind);
  if (node->kind == eOPERATOR) {
    out << " (" << operatorToString(node->op) << ")";
  } else if (node->kind == eCOMMAND) {
    out << " (" << commandKindToString(node->command) << ")";
  }
  if (node->children.empty()) {
    if (node->kind == eVALUE && node->varType == var_type::string) {
      out << " = " << node->text << " (STRING)";
    } else if (node->kind == eVALUE) {
      out << " = " << node->number << " (VALUE)";
    } else if (node->kind == eVARIABLE) {
      out << " = " << node->text;
      if (node->varType != var_type::notype) {
        out << " (" << varTypeToString(node->varType) << ")";
      }
      out << (node->direction == IN ? " [IN]" : node->direction == OUT ? " [OUT]" : " [INOUT]");
    } else if (node->kind == eVARIABLETYPE) {
      out << " = " << varTypeToString(node->varType);
    } else {
      out << "????";
    }
  }
  out << "  (line: " << node->line << ")" << std::endl;
}

}  // namespace

void dumpSyntaxTree(const Expression* node, const std::string& prefix, std::ostream& out) {
  // Line numbers must come out in decimal even if the caller left the stream in hexadecimal; the
  // setting stays on the stream afterwards.
  out << std::dec;
  dumpLine(node, out);
  if (node == nullptr || node->children.empty()) {
    return;
  }
  // Without recursion: one frame per open node, one shared prefix.
  struct Frame {
    const Expression* node;
    std::size_t next;
    std::size_t prefixLength;
  };
  std::string indent = prefix;
  std::vector<Frame> frames{{node, 0, indent.size()}};
  while (!frames.empty()) {
    // This reference is invalid once frames grows, so the push_back below has to remain the last
    // step of the round.
    Frame& frame = frames.back();
    if (frame.next == frame.node->children.size()) {
      frames.pop_back();
      continue;
    }
    const Expression* child = frame.node->children[frame.next].get();
    const bool last = ++frame.next == frame.node->children.size();
    // Cuts off what a finished subtree added to the shared prefix. For a root with children a and
    // c, where a has child b, the lines start "|-" for a, "| `-" for b and, after the cut back to
    // length 0, "`-" for c.
    indent.resize(frame.prefixLength);
    out << indent << (last ? "`-" : "|-");
    dumpLine(child, out);
    if (child != nullptr && !child->children.empty()) {
      indent += last ? "  " : "| ";
      frames.push_back({child, 0, indent.size()});
    }
  }
}

void dumpSyntaxTree(const Expression* node, const std::string& prefix) {
  dumpSyntaxTree(node, prefix, std::cout);
}

VarType combineVarTypes(std::int32_t first, std::int32_t second) {
  using namespace var_type;
  // Rows are the first operand, columns the second, both in enum order, so a new type needs a row,
  // a column and a wider range check. Operand order matters: var with void gives void, void with
  // var gives var. notype leaves the other type unchanged, and const with cvar gives cvar either
  // way.
  static const VarType kTable[7][7] = {
      {notype, voidType, var, string, constType, wave, cvar},
      {voidType, voidType, var, string, var, wave, var},
      {var, voidType, var, string, var, wave, var},
      {string, voidType, var, string, string, wave, string},
      {constType, voidType, var, wave, constType, wave, cvar},
      {wave, voidType, var, wave, wave, wave, wave},
      {cvar, voidType, var, wave, cvar, wave, cvar},
  };
  if (first < 0 || first > 6 || second < 0 || second > 6) {
    throw VarTypeException(
        ErrorMessages::format(142, varTypeToString(first), varTypeToString(second)));
  }
  return kTable[first][second];
}

ValueKind combineValueKinds(std::int32_t first, std::int32_t second) {
  if (first == value_kind::none) {
    return static_cast<ValueKind>(second);
  }
  if (second == value_kind::none) {
    return static_cast<ValueKind>(first);
  }
  // Tested before boolean, so arg wins over it: arg with boolean stays arg, and boolean with vect
  // is boolean. Two vect operands match neither test and end as none.
  if (first == value_kind::arg || second == value_kind::arg) {
    return value_kind::arg;
  }
  if (first == value_kind::boolean || second == value_kind::boolean) {
    return value_kind::boolean;
  }
  return value_kind::none;
}

}  // namespace qvn::korl
