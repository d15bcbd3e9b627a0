%code requires {
#include <memory>

#include "korl/front/expression.hpp"
#include "korl/front/korl_scanner.hpp"
#include "korl/front/token_value.hpp"
}

%code top {
// The Korl grammar: an LALR(1) parser without error recovery whose first
// syntax error ends the parse.
}

%code {
#include <cstdlib>
#include <new>
#include <string>

#include "korl/front/korl_parse.hpp"

namespace {

using namespace qvn::korl;

int korl_yylex(TokenValue* value, ParserContext&, Expression**, KorlScanner scanner) {
  return korlLex(value, scanner);
}

void korl_yyerror(ParserContext& context, Expression**, KorlScanner, const char* message) {
  context.report(message);
  context.setError();
}

// The left operand of an assignment is read, not written, by the copy.
Expression* markAssigned(Expression* target, Expression* assignment) {
  if (target != nullptr) {
    target->direction = IN;
    target->valueClass = 1;
  }
  return assignment;
}

}  // namespace

namespace {

// Set when the parser's stack could not grow for want of memory: its
// "memory exhausted" is then running out of memory, where a program nested
// deeper than YYMAXDEPTH is refused as a syntax error.
thread_local bool tStackNotGrown = false;

void* growParserStack(std::size_t size) {
  void* memory = std::malloc(size);
  if (memory == nullptr) {
    tStackNotGrown = true;
  }
  return memory;
}

}  // namespace

#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
#define YYMALLOC growParserStack
#define YYFREE std::free
}

%define api.pure full
%define api.prefix {korl_yy}
%define api.value.type {qvn::korl::TokenValue}
%define parse.error custom
%param {qvn::korl::ParserContext& context} {qvn::korl::Expression** root} {qvn::korl::KorlScanner scanner}
%expect 66

%destructor { delete $$; } <node>

%token <number> CONSTANT
%token <text> IDENTIFIER STRING_LITERAL
%token INC_OP DEC_OP LSH_OP RSH_OP LE_OP GE_OP EQ_OP NE_OP AND_OP OR_OP
%token MUL_ASSIGN DIV_ASSIGN MOD_ASSIGN ADD_ASSIGN SUB_ASSIGN LSH_ASSIGN RSH_ASSIGN AND_ASSIGN
%token XOR_ASSIGN OR_ASSIGN
%token KW_CONST KW_CVAR KW_STRING KW_VAR KW_VOID KW_WAVE KW_CASE KW_DEFAULT KW_IF KW_ELSE
%token KW_SWITCH KW_WHILE KW_DO KW_FOR KW_CONTINUE KW_BREAK KW_RETURN KW_REPEAT
%token '(' ')' '[' ']' ',' '-' '+' '~' '!' '*' '/' '%' '<' '>' '&' '^' '|' '?' ':' '=' ';'
%token '{' '}'

%type <node> primary_expression postfix_expression argument_expression_list unary_expression multiplicative_expression additive_expression shift_expression relational_expression
%type <node> equality_expression and_expression exclusive_or_expression inclusive_or_expression logical_and_expression logical_or_expression conditional_expression assignment_expression
%type <node> expression constant_expression declaration init_declarator_list init_declarator type_specifier declarator function_declarator parameter_list parameter_declaration
%type <node> identifier initializer statement unlabeled_statement labeled_statement compound_statement compound_body statement_list
%type <node> expression_statement selection_statement iteration_statement jump_statement translation_unit external_declaration_list external_declaration function_definition

%start translation_unit

%%

primary_expression
  : identifier { $$ = $1; }
  | CONSTANT { $$ = makeNumberValue(context, $1); }
  | STRING_LITERAL { $$ = makeStringValue(context, $1); }
  | '(' expression ')' { $$ = $2; }
  ;

postfix_expression
  : primary_expression { $$ = $1; }
  | postfix_expression '[' expression ']' { $$ = makeArray(context, $1, $3); }
  | postfix_expression '(' ')' { $$ = makeFunctionCall(context, $1, nullptr); }
  | postfix_expression '(' argument_expression_list ')' {
      $$ = makeFunctionCall(context, $1, $3); }
  | postfix_expression INC_OP {
      $$ = makeOperator(context, $1, nullptr, operator_code::increment); }
  | postfix_expression DEC_OP {
      $$ = makeOperator(context, $1, nullptr, operator_code::decrement); }
  ;

argument_expression_list
  : assignment_expression { $$ = $1; }
  | argument_expression_list ',' assignment_expression {
      $$ = appendToList(context, eARGLIST, $1, $3); }
  ;

unary_expression
  : postfix_expression { $$ = $1; }
  | INC_OP unary_expression {
      $$ = makeOperator(context, nullptr, $2, operator_code::increment); }
  | DEC_OP unary_expression {
      $$ = makeOperator(context, nullptr, $2, operator_code::decrement); }
  | '-' unary_expression { $$ = makeCommand(context, eNEG, $2); }
  | '+' unary_expression { $$ = makeCommand(context, ePOS, $2); }
  | '~' unary_expression { $$ = makeCommand(context, eINV, $2); }
  | '!' unary_expression { $$ = makeCommand(context, eNOT, $2); }
  ;

multiplicative_expression
  : unary_expression { $$ = $1; }
  | multiplicative_expression '*' unary_expression {
      $$ = makeOperator(context, $1, $3, operator_code::multiply); }
  | multiplicative_expression '/' unary_expression {
      $$ = makeOperator(context, $1, $3, operator_code::divide); }
  | multiplicative_expression '%' unary_expression {
      $$ = makeOperator(context, $1, $3, operator_code::remainder); }
  ;

additive_expression
  : multiplicative_expression { $$ = $1; }
  | additive_expression '+' multiplicative_expression {
      $$ = makeOperator(context, $1, $3, operator_code::add); }
  | additive_expression '-' multiplicative_expression {
      $$ = makeOperator(context, $1, $3, operator_code::subtract); }
  ;

shift_expression
  : additive_expression { $$ = $1; }
  | shift_expression LSH_OP additive_expression {
      $$ = makeOperator(context, $1, $3, operator_code::shiftLeft); }
  | shift_expression RSH_OP additive_expression {
      $$ = makeOperator(context, $1, $3, operator_code::shiftRight); }
  ;

relational_expression
  : shift_expression { $$ = $1; }
  | relational_expression '<' shift_expression {
      $$ = makeOperator(context, $1, $3, operator_code::less); }
  | relational_expression '>' shift_expression {
      $$ = makeOperator(context, $1, $3, operator_code::greater); }
  | relational_expression LE_OP shift_expression {
      $$ = makeOperator(context, $1, $3, operator_code::lessEqual); }
  | relational_expression GE_OP shift_expression {
      $$ = makeOperator(context, $1, $3, operator_code::greaterEqual); }
  ;

equality_expression
  : relational_expression { $$ = $1; }
  | equality_expression EQ_OP relational_expression {
      $$ = makeOperator(context, $1, $3, operator_code::equal); }
  | equality_expression NE_OP relational_expression {
      $$ = makeOperator(context, $1, $3, operator_code::notEqual); }
  ;

and_expression
  : equality_expression { $$ = $1; }
  | and_expression '&' equality_expression {
      $$ = makeOperator(context, $1, $3, operator_code::bitAnd); }
  ;

exclusive_or_expression
  : and_expression { $$ = $1; }
  | exclusive_or_expression '^' and_expression {
      $$ = makeOperator(context, $1, $3, operator_code::bitXor); }
  ;

inclusive_or_expression
  : exclusive_or_expression { $$ = $1; }
  | inclusive_or_expression '|' exclusive_or_expression {
      $$ = makeOperator(context, $1, $3, operator_code::bitOr); }
  ;

logical_and_expression
  : inclusive_or_expression { $$ = $1; }
  | logical_and_expression AND_OP inclusive_or_expression {
      $$ = makeOperator(context, $1, $3, operator_code::logicalAnd); }
  ;

logical_or_expression
  : logical_and_expression { $$ = $1; }
  | logical_or_expression OR_OP logical_and_expression {
      $$ = makeOperator(context, $1, $3, operator_code::logicalOr); }
  ;

conditional_expression
  : logical_or_expression { $$ = $1; }
  | logical_or_expression '?' expression ':' conditional_expression {
      $$ = makeCondExpr(context, $1, $3, $5); }
  ;

assignment_expression
  : conditional_expression { $$ = $1; }
  | unary_expression '=' assignment_expression {
      $$ = markAssigned($1, makeOperator(context, $1, $3, operator_code::assign)); }
  | unary_expression ADD_ASSIGN assignment_expression {
      $$ = markAssigned($1, makeCompoundAssignment(context, $1, $3, operator_code::add)); }
  | unary_expression SUB_ASSIGN assignment_expression {
      $$ = markAssigned($1, makeCompoundAssignment(context, $1, $3, operator_code::subtract)); }
  | unary_expression MUL_ASSIGN assignment_expression {
      $$ = markAssigned($1, makeCompoundAssignment(context, $1, $3, operator_code::multiply)); }
  | unary_expression DIV_ASSIGN assignment_expression {
      $$ = markAssigned($1, makeCompoundAssignment(context, $1, $3, operator_code::divide)); }
  | unary_expression MOD_ASSIGN assignment_expression {
      $$ = markAssigned($1, makeCompoundAssignment(context, $1, $3, operator_code::remainder)); }
  | unary_expression AND_ASSIGN assignment_expression {
      $$ = markAssigned($1, makeCompoundAssignment(context, $1, $3, operator_code::bitAnd)); }
  | unary_expression XOR_ASSIGN assignment_expression {
      $$ = markAssigned($1, makeCompoundAssignment(context, $1, $3, operator_code::bitXor)); }
  | unary_expression OR_ASSIGN assignment_expression {
      $$ = markAssigned($1, makeCompoundAssignment(context, $1, $3, operator_code::bitOr)); }
  | unary_expression LSH_ASSIGN assignment_expression {
      $$ = markAssigned($1, makeCompoundAssignment(context, $1, $3, operator_code::shiftLeft)); }
  | unary_expression RSH_ASSIGN assignment_expression {
      $$ = markAssigned($1, makeCompoundAssignment(context, $1, $3, operator_code::shiftRight)); }
  ;

expression
  : assignment_expression { $$ = $1; }
  ;

constant_expression
  : conditional_expression { $$ = $1; }
  ;

declaration
  : type_specifier init_declarator_list ';' {
      $$ = applyDeclarationType(context, $2, $1); }
  ;

init_declarator_list
  : init_declarator { $$ = $1; }
  | init_declarator_list ',' init_declarator {
      $$ = appendToList(context, eDECLLIST, $1, $3); }
  ;

init_declarator
  : declarator { $$ = $1; }
  | declarator '=' initializer {
      $$ = markAssigned($1, makeOperator(context, $1, $3, operator_code::assign)); }
  ;

type_specifier
  : KW_VOID { $$ = makeVarTypeNode(context, var_type::voidType); }
  | KW_VAR { $$ = makeVarTypeNode(context, var_type::var); }
  | KW_STRING { $$ = makeVarTypeNode(context, var_type::string); }
  | KW_CONST { $$ = makeVarTypeNode(context, var_type::constType); }
  | KW_CVAR { $$ = makeVarTypeNode(context, var_type::cvar); }
  | KW_WAVE { $$ = makeVarTypeNode(context, var_type::wave); }
  ;

declarator
  : identifier { $$ = $1; }
  | declarator '[' constant_expression ']' { $$ = makeArray(context, $1, $3); }
  | declarator '[' ']' { $$ = makeArray(context, $1, nullptr); }
  ;

function_declarator
  : declarator '(' parameter_list ')' { $$ = makeFunctionCall(context, $1, $3); }
  | declarator '(' ')' { $$ = makeFunctionCall(context, $1, nullptr); }
  ;

parameter_list
  : parameter_declaration { $$ = $1; }
  | parameter_list ',' parameter_declaration {
      $$ = appendToList(context, ePARAMLIST, $1, $3); }
  ;

parameter_declaration
  : type_specifier declarator { $$ = applyDeclarationType(context, $2, $1); }
  | type_specifier { $$ = $1; }
  ;

identifier
  : IDENTIFIER { $$ = makeVariable(context, $1); }
  ;

initializer
  : assignment_expression { $$ = $1; }
  ;

statement
  : labeled_statement { $$ = $1; }
  | unlabeled_statement { $$ = $1; }
  ;

unlabeled_statement
  : compound_statement { $$ = $1; }
  | expression_statement { $$ = $1; }
  | selection_statement { $$ = $1; }
  | iteration_statement { $$ = $1; }
  | jump_statement { $$ = $1; }
  ;

labeled_statement
  : KW_CASE constant_expression ':' unlabeled_statement {
      $$ = makeCase(context, $2, $4); }
  | KW_DEFAULT ':' unlabeled_statement { $$ = makeCase(context, nullptr, $3); }
  | KW_CASE constant_expression ':' { $$ = makeCase(context, $2, nullptr); }
  | KW_DEFAULT ':' { $$ = makeCase(context, nullptr, nullptr); }
  ;

compound_statement
  : '{' '}' { $$ = nullptr; }
  | '{' compound_body '}' { $$ = $2; }
  ;

compound_body
  : declaration { $$ = $1; }
  | statement { $$ = $1; }
  | compound_body declaration { $$ = appendToList(context, eSTMTLIST, $1, $2); }
  | compound_body statement { $$ = appendToList(context, eSTMTLIST, $1, $2); }
  ;

statement_list
  : statement { $$ = $1; }
  | statement_list statement { $$ = appendToList(context, eSTMTLIST, $1, $2); }
  ;

expression_statement
  : ';' { $$ = nullptr; }
  | expression ';' { $$ = $1; }
  ;

selection_statement
  : KW_IF '(' expression ')' statement { $$ = makeIf(context, $3, $5); }
  | KW_IF '(' expression ')' statement KW_ELSE statement {
      $$ = makeIfElse(context, $3, $5, $7); }
  | KW_SWITCH '(' expression ')' compound_statement {
      $$ = makeSwitch(context, $3, $5); }
  ;

iteration_statement
  : KW_WHILE '(' expression ')' statement { $$ = makeWhile(context, $3, $5); }
  | KW_DO statement KW_WHILE '(' expression ')' ';' {
      $$ = makeDoWhile(context, $5, $2); }
  | KW_FOR '(' declaration expression_statement ')' statement {
      $$ = makeFor(context, $3, $4, nullptr, $6); }
  | KW_FOR '(' expression_statement expression_statement ')' statement {
      $$ = makeFor(context, $3, $4, nullptr, $6); }
  | KW_FOR '(' declaration expression_statement expression ')' statement {
      $$ = makeFor(context, $3, $4, $5, $7); }
  | KW_FOR '(' expression_statement expression_statement expression ')' statement {
      $$ = makeFor(context, $3, $4, $5, $7); }
  | KW_REPEAT '(' expression ')' statement { $$ = makeRepeat(context, $3, $5); }
  ;

jump_statement
  : KW_CONTINUE ';' { $$ = makeCommand(context, eCONTINUE); }
  | KW_BREAK ';' { $$ = makeCommand(context, eBREAK); }
  | KW_RETURN ';' { $$ = makeCommand(context, eRETURN); }
  | KW_RETURN expression ';' { $$ = makeCommand(context, eRETURN, $2); }
  ;

translation_unit
  : %empty { $$ = nullptr; }
  | external_declaration_list { *root = $1; $$ = nullptr; }
  ;

external_declaration_list
  : external_declaration { $$ = $1; }
  | external_declaration_list external_declaration {
      $$ = appendToList(context, eSTMTLIST, $1, $2); }
  ;

external_declaration
  : function_definition { $$ = $1; }
  | declaration { $$ = $1; }
  | statement_list { $$ = $1; }
  ;

function_definition
  : type_specifier function_declarator compound_statement {
      $$ = makeFunction(context, $2, $3, $1); }
  ;

%%

namespace {

// The names of the first symbols as the messages give them.
const char* symbolName(yysymbol_kind_t symbol) {
  switch (symbol) {
    case YYSYMBOL_YYEOF:
      return "$end";
    case YYSYMBOL_YYerror:
      return "error";
    case YYSYMBOL_YYUNDEF:
      return "$undefined";
    default:
      return yysymbol_name(symbol);
  }
}

}  // namespace

static int yyreport_syntax_error(const yypcontext_t* parse, qvn::korl::ParserContext& context,
                                 qvn::korl::Expression** root, qvn::korl::KorlScanner scanner) {
  const yysymbol_kind_t lookahead = yypcontext_token(parse);
  if (lookahead == YYSYMBOL_YYEMPTY) {
    korl_yyerror(context, root, scanner, "syntax error");
    return 0;
  }
  yysymbol_kind_t expected[5];
  const int count = yypcontext_expected_tokens(parse, expected, 5);
  std::string message = std::string("syntax error, unexpected ") + symbolName(lookahead);
  if (count >= 1 && count <= 4) {
    for (int i = 0; i < count; ++i) {
      message += (i == 0 ? ", expecting " : " or ");
      message += symbolName(expected[i]);
    }
  }
  korl_yyerror(context, root, scanner, message.c_str());
  return 0;
}

namespace qvn::korl {

int korlParse(ParserContext& context, Expression** root, KorlScanner scanner) {
  tStackNotGrown = false;
  const int result = korl_yyparse(context, root, scanner);
  if (tStackNotGrown) {
    throw std::bad_alloc();
  }
  return result;
}

}  // namespace qvn::korl
