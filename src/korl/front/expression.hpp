#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "korl/front/parser_context.hpp"

namespace qvn::korl {

// Node kinds; names by expressionKindToString.
enum ExpressionKind : std::int32_t {
  eCOMMAND = 0,
  eFUNCTION,
  eFUNCTIONCALL,
  eVARIABLE,
  eOPERATOR,
  eARRAY,
  eARGLIST,
  eDECLLIST,
  ePARAMLIST,
  eSTMTLIST,
  eLABEL,
  eVARIABLETYPE,
  eVALUE,
};

// The command of an eCOMMAND node; eNOCMD on every other node.
enum CommandKind : std::int32_t {
  eIF = 0,
  eIFELSE,
  eSWITCH,
  eCASE,
  eFOR,
  eWHILE,
  eDOWHILE,
  eREPEAT,
  eCONDEXPR,
  eCONTINUE,
  eBREAK,
  eRETURN,
  eNEG,
  ePOS,
  eINV,
  eNOT,
  eNOCMD,
};

// The operator of an eOPERATOR node; 13 and 14 have children [x, null] for
// x++ and [null, x] for ++x; 20 is also the outer node of a compound
// assignment; none on every other node.
namespace operator_code {
enum OperatorCode : std::int32_t {
  add = 0, subtract, multiply, divide, remainder, shiftRight, shiftLeft, greater, less,
  lessEqual, greaterEqual, equal, notEqual, increment, decrement, bitAnd, bitOr, bitXor,
  logicalAnd, logicalOr, assign, none,
};
}  // namespace operator_code
using operator_code::OperatorCode;

namespace var_type {
enum VarType : std::int32_t { notype = 0, voidType, var, string, constType, wave, cvar };
}  // namespace var_type
using var_type::VarType;

enum Direction : std::int32_t { IN = 0, OUT = 1, INOUT = 2 };

namespace value_kind {
enum ValueKind : std::int32_t { none = 0, boolean, arg, vect };
}  // namespace value_kind
using value_kind::ValueKind;

// One syntax-tree node. Children are shared: a compound assignment shares
// the children of its target with the target's copy, so a node can have two
// parents, and any child may be null. Destroying a deep tree does not
// recurse.
struct Expression {
  Expression() = default;
  Expression(const Expression& other) = default;
  Expression& operator=(const Expression&) = delete;
  ~Expression();

  std::int32_t kind = eCOMMAND;
  // 2 on literals and calls, 1 on the left operand of an assignment.
  std::int32_t valueClass = 0;
  std::int32_t line = 0;
  double number = 0.0;
  // A variable's or function's name; a string literal as written, quotes
  // included.
  std::string text;
  std::vector<std::shared_ptr<Expression>> children;
  std::int32_t op = operator_code::none;
  std::int32_t command = eNOCMD;
  std::int32_t varType = var_type::notype;
  std::int32_t direction = INOUT;
};

std::string expressionKindToString(std::int32_t kind);
std::string commandKindToString(std::int32_t command);
std::string operatorToString(std::int32_t op);
std::string varTypeToString(std::int32_t type);
std::string valueKindToString(std::int32_t kind);

// The factories the grammar calls. Each returns a new node at the context's
// line that the caller owns until it attaches it; child arguments may be
// null and are then null children. Attaching takes ownership of a child.
Expression* makeNumberValue(const ParserContext& context, double value);
Expression* makeStringValue(const ParserContext& context, const char* text);
Expression* makeVariable(const ParserContext& context, const char* name);
Expression* makeVarTypeNode(const ParserContext& context, VarType type);
Expression* makeOperator(const ParserContext& context, Expression* left, Expression* right,
                         OperatorCode op);
// target op= value: an assignment to a copy of target (sharing its children)
// of the operator node over target and value.
Expression* makeCompoundAssignment(const ParserContext& context, Expression* target,
                                   Expression* value, OperatorCode op);
Expression* makeCommand(const ParserContext& context, CommandKind command);
Expression* makeCommand(const ParserContext& context, CommandKind command, Expression* operand);
Expression* makeIf(const ParserContext& context, Expression* condition, Expression* statement);
Expression* makeIfElse(const ParserContext& context, Expression* condition, Expression* then,
                       Expression* otherwise);
Expression* makeSwitch(const ParserContext& context, Expression* selector, Expression* body);
// At the line before the current one when a statement is given (it has been
// read when the label is reduced).
Expression* makeCase(const ParserContext& context, Expression* value, Expression* statement);
Expression* makeWhile(const ParserContext& context, Expression* condition, Expression* body);
// Children [body, condition].
Expression* makeDoWhile(const ParserContext& context, Expression* condition, Expression* body);
Expression* makeFor(const ParserContext& context, Expression* init, Expression* condition,
                    Expression* step, Expression* body);
Expression* makeRepeat(const ParserContext& context, Expression* count, Expression* body);
Expression* makeCondExpr(const ParserContext& context, Expression* condition, Expression* ifTrue,
                         Expression* ifFalse);
Expression* makeFunctionCall(const ParserContext& context, Expression* callee,
                             Expression* arguments);
// eFUNCTION [name call, parameters, body, return type]: the declarator (a
// call node) keeps only its name.
Expression* makeFunction(const ParserContext& context, Expression* declarator, Expression* body,
                         Expression* returnType);
Expression* makeArray(const ParserContext& context, Expression* base, Expression* index);
Expression* makeNode(const ParserContext& context, ExpressionKind kind, Expression* first,
                     Expression* second);
// Appends to the list when it is of the kind, else makes a list of the two.
Expression* appendToList(const ParserContext& context, ExpressionKind kind, Expression* list,
                         Expression* item);
// Gives the type to the declarator, or to each member of an eDECLLIST, at
// the current line; deletes the type node.
Expression* applyDeclarationType(const ParserContext& context, Expression* target,
                                 Expression* typeNode);

// An independent deep copy; shared nodes become separate copies.
std::shared_ptr<Expression> copyExpressionTree(const std::shared_ptr<Expression>& root);

// One line per node, children under "|-" and "`-" with the prefix.
void dumpSyntaxTree(const Expression* node, const std::string& prefix, std::ostream& out);
void dumpSyntaxTree(const Expression* node, const std::string& prefix);

// The type and value kind of a result of two operands. combineVarTypes
// throws VarTypeException (message 142) for a type outside 0 to 6.
VarType combineVarTypes(std::int32_t first, std::int32_t second);
ValueKind combineValueKinds(std::int32_t first, std::int32_t second);

}  // namespace qvn::korl
