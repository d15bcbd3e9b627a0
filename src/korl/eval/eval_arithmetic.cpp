/*
 * Turns binary arithmetic, bitwise operators and shifts on two evaluated operands into a folded
 * constant, commands for the core, or a newly generated wave. Each evaluator tests the operand
 * pairs in turn, run-time variable, compile-time value or wave, and reports a types message when
 * no pair fits. Run-time results go into a fresh register, so the operands' registers keep their
 * values. Wave results pass through a few helpers that end in the waveform generator. Operands
 * that stand for unbound parameters mostly come back as placeholders, and a failed step gives an
 * empty result after its error was reported.
 */
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/eval/operands.hpp"
#include "korl/eval/operator_folding.hpp"
#include "korl/waves/waveform_generator.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl {
namespace {

// A wave operand carries the name of its waveform as its value, and the length is looked up by
// that name. Unbound wave parameters must be sorted out by the caller first.
std::uint32_t lengthOfWave(const Wavetable& wavetable, const Compiler::Results& wave) {
  return static_cast<std::uint32_t>(
      wavetable.getWaveformLength(operand::value(wave).toString()));
}

// r = x, then r op= y.
Compiler::Results registerPair(const AsmCommands& a,
                               AsmCommand (AsmCommands::*op)(std::int32_t, std::int32_t) const,
                               ValueKind kind, const Compiler::Results& left,
                               const Compiler::Results& right) {
  auto result = shape::inFreshRegister(kind, left, right);
  const std::int32_t r = operand::reg(result);
  // The two-register commands overwrite their first register, so left is copied and the copy is
  // changed. For x - y this gives r = x, then r = r - y, with x still intact for later uses.
  result->appendAsmList(a.addi(r, operand::reg(left), 0));
  result->appendAsm((a.*op)(r, operand::reg(right)));
  return result;
}

}  // namespace

// Adds numbers, run-time variables, strings or waves. A constant next to a variable becomes an
// immediate, whichever side it stands on, and two constants are added as doubles. A number next to
// a wave is first made into a constant wave of the same length, so that the generator sees two
// waves.
Compiler::Results Compiler::evaluateAdd(const Results& left, const Results& right,
                                        const Scope& scope) {
  (void)scope;
  const auto& a = *asmCommands;
  if (operand::isVar(left) && operand::isCompileTime(right)) {
    auto result = shape::inFreshRegister(value_kind::none, left);
    result->appendAsmList(
        a.addiValue(operand::reg(result), operand::reg(left), operand::value(right)));
    return result;
  }
  if (operand::isCompileTime(left) && operand::isVar(right)) {
    auto result = shape::inFreshRegister(value_kind::none, right);
    result->appendAsmList(
        a.addiValue(operand::reg(result), operand::reg(right), operand::value(left)));
    return result;
  }
  if (operand::isVar(left) && operand::isVar(right)) {
    return registerPair(a, &AsmCommands::addr, value_kind::none, left, right);
  }
  if (operand::isCompileTime(left) && operand::isCompileTime(right)) {
    return shape::folded(left, right,
                         Value(operand::value(left).toDouble() + operand::value(right).toDouble()));
  }
  if (operand::type(left) == var_type::string && operand::type(right) == var_type::string) {
    return shape::folded(left, right,
                         Value(operand::value(left).toString() + operand::value(right).toString()));
  }
  if (operand::isWave(left) && operand::isWave(right)) return combineWaves("add", left, right);
  if (operand::isWave(left) && operand::isCompileTime(right)) {
    // An unbound wave parameter has no length from which to build the constant wave, so it stands
    // for the result itself.
    if (operand::isArg(left)) return left;
    return combineWaves("add", left,
                        makeConstantWave(lengthOfWave(*wavetable, left), operand::value(right).toDouble()));
  }
  if (operand::isCompileTime(left) && operand::isWave(right)) {
    if (operand::isArg(right)) return right;
    return combineWaves(
        "add", makeConstantWave(lengthOfWave(*wavetable, right), operand::value(left).toDouble()),
        right);
  }
  reportError(operand::typesMessage(112, left, right));
  return shape::empty();
}

Compiler::Results Compiler::evaluateSubtract(const Results& left, const Results& right,
                                             const Scope& scope) {
  (void)scope;
  const auto& a = *asmCommands;
  if (operand::isVar(left) && operand::isCompileTime(right)) {
    auto result = shape::inFreshRegister(value_kind::none, left);
    // Subtracts by adding the negated constant: x - 3 becomes r = x + (-3), which needs no
    // register for the constant.
    result->appendAsmList(a.addi(operand::reg(result), operand::reg(left),
                                 negatedImmediate(operand::value(right))));
    return result;
  }
  if (operand::isCompileTime(left) && operand::isVar(right)) {
    auto result = shape::inFreshRegister(value_kind::none, right);
    // Subtraction cannot swap its sides, so the constant is loaded first, as register 0 plus the
    // value, and the variable is then taken from it. For 10 - x this gives r = 10, then r = r - x.
    result->appendAsmList(a.addiValue(operand::reg(result), 0, operand::value(left)));
    result->appendAsm(a.subr(operand::reg(result), operand::reg(right)));
    return result;
  }
  if (operand::isVar(left) && operand::isVar(right)) {
    return registerPair(a, &AsmCommands::subr, value_kind::none, left, right);
  }
  if (operand::isCompileTime(left) && operand::isCompileTime(right)) {
    return shape::folded(left, right,
                         Value(operand::value(left).toDouble() - operand::value(right).toDouble()));
  }
  // An unbound wave parameter has no length to look up; each call
  // subtracts with the wave it binds.
  if (operand::isCompileTime(left) && operand::isWave(right)) {
    if (operand::isArg(right)) return right;
    const std::uint32_t length = lengthOfWave(*wavetable, right);
    // There is no wave subtraction here: c - w is built as a constant wave of c plus w scaled by
    // -1. The length is taken from the wave before it is scaled.
    const auto negated = scaleWaveByInt(-1, right);
    return combineWaves("add", makeConstantWave(length, operand::value(left).toDouble()), negated);
  }
  if (operand::isWave(left) && operand::isCompileTime(right)) {
    if (operand::isArg(left)) return left;
    return combineWaves(
        "add", left,
        makeConstantWave(lengthOfWave(*wavetable, left), -operand::value(right).toDouble()));
  }
  if (operand::isWave(left) && operand::isWave(right)) {
    // An unbound parameter needs no test of its own here, because scaleWave and combineWaves both
    // hand it through.
    return combineWaves("add", left, scaleWaveByInt(-1, right));
  }
  reportError(operand::typesMessage(113, left, right));
  return shape::empty();
}

Compiler::Results Compiler::evaluateMultiply(const Results& left, const Results& right,
                                             const Scope& scope) {
  (void)scope;
  // Multiplication commutes, so both orders share one helper, which expects the variable first and
  // the constant second.
  if (operand::isVar(left) && operand::isCompileTime(right)) return multiplyByNatural(left, right);
  if (operand::isCompileTime(left) && operand::isVar(right)) return multiplyByNatural(right, left);
  if (operand::isCompileTime(left) && operand::isCompileTime(right)) {
    return shape::folded(left, right,
                         Value(operand::value(left).toDouble() * operand::value(right).toDouble()));
  }
  if (operand::isWave(left) && operand::isWave(right)) return combineWaves("multiply", left, right);
  if (operand::isCompileTime(left) && operand::isWave(right)) return scaleWave(left, right);
  if (operand::isWave(left) && operand::isCompileTime(right)) return scaleWave(right, left);
  reportError(operand::typesMessage(137, left, right));
  return shape::empty();
}

// Multiplies a register by a whole number of 0 or more, using only copies, one-place shifts and
// additions. The number of commands grows with the position of the highest set bit and the count
// of set bits in the constant.
Compiler::Results Compiler::multiplyByNatural(const Results& var, const Results& constant) {
  const double v = operand::value(constant).toDouble();
  // The test is made on the double, before the conversion to an integer could hide a fraction: 2.5
  // and -1 are both refused, 3.0 is accepted.
  if (std::floor(v) != v || v < 0) {
    reportError(ErrorMessages::get(135));
    return shape::empty();
  }
  // With an unbound parameter on either side there is no final value to multiply, so the
  // variable's result is handed back without new commands.
  if (operand::isArg(var) || operand::isArg(constant)) return var;
  const std::uint32_t n = operand::value(constant).toUint();
  const auto& a = *asmCommands;
  const std::int32_t x = operand::reg(var);
  auto result = shape::inFreshRegister(value_kind::none, var);
  const std::int32_t r = operand::reg(result);
  // Zero has no set bit, so the loop below would never write the result register.
  if (n == 0) {
    result->appendAsm(a.loadZero(r));
    return result;
  }
  // Shift-and-add from the highest bit: the core has no multiply.
  bool started = false;
  // Zeros above the highest set bit give no commands; that bit copies x, and each lower bit
  // doubles r and adds x if it is set. For n = 5, binary 101, r becomes x, then 2x, then 4x + x =
  // 5x.
  for (int bit = 31; bit >= 0; --bit) {
    if (started) result->appendAsm(a.ssl(r));
    if ((n >> bit) & 1u) {
      if (started) {
        result->appendAsm(a.addr(r, x));
      } else {
        result->appendAsmList(a.addi(r, x, 0));
        started = true;
      }
    }
  }
  return result;
}

Compiler::Results Compiler::evaluateDivide(const Results& left, const Results& right,
                                           const Scope& scope) {
  (void)scope;
  // Run-time operands are refused before anything else, so the cases below deal with constants and
  // waves only.
  if (operand::isVar(left) || operand::isVar(right)) {
    reportError(ErrorMessages::get(218));
    return shape::empty();
  }
  if (operand::isCompileTime(left) && operand::isCompileTime(right)) {
    const double divisor = operand::value(right).toDouble();
    // An unbound parameter's placeholder is no divisor: each call divides.
    if (divisor == 0.0 && operand::isArg(right)) return shape::folded(left, right, Value(0.0));
    if (divisor == 0.0) {
      reportError(ErrorMessages::get(40));
      return shape::empty();
    }
    // The division is done in doubles, so whole operands may give a fraction: 7 / 2 folds to 3.5.
    return shape::folded(left, right, Value(operand::value(left).toDouble() / divisor));
  }
  if (operand::isCompileTime(left) && operand::isWave(right)) {
    reportError(ErrorMessages::get(41));
    return shape::empty();
  }
  if (operand::isWave(left) && operand::isCompileTime(right)) {
    const double divisor = operand::value(right).toDouble();
    // As with numbers, a zero divisor that is an unbound parameter is no error yet. The result
    // stays an unbound wave, so later wave steps hand it through as well.
    if (divisor == 0.0 && operand::isArg(right)) {
      return shape::of(var_type::wave, value_kind::arg, Value(""));
    }
    if (divisor == 0.0) {
      reportError(ErrorMessages::get(40));
      return shape::empty();
    }
    // Dividing a wave is scaling by the reciprocal: a divisor of 4 scales by 0.25. Zero has to be
    // refused above, since 1.0 / 0 would give an infinite factor.
    return scaleWave(shape::of(var_type::constType, value_kind::none, Value(1.0 / divisor)), left);
  }
  reportError(operand::typesMessage(138, left, right));
  return shape::empty();
}

Compiler::Results Compiler::evaluateModulo(const Results& left, const Results& right,
                                           const Scope& scope) {
  (void)scope;
  if (!operand::isCompileTime(left) || !operand::isCompileTime(right)) {
    reportError(operand::typesMessage(139, left, right));
    return shape::empty();
  }
  const double divisor = operand::value(right).toDouble();
  if (divisor == 0.0 && operand::isArg(right)) return shape::folded(left, right, Value(0.0));
  // A NaN remainder would reach a register as -2147483648.
  if (divisor == 0.0) {
    reportError(ErrorMessages::get(40));
    return shape::empty();
  }
  // std::fmod keeps fractions and takes the sign of the dividend: 7.5 % 2 gives 1.5 and -7 % 3
  // gives -1.
  return shape::folded(left, right, Value(std::fmod(operand::value(left).toDouble(), divisor)));
}

namespace {

// The bitwise operators' rules, which differ between & and | only in the
// operation and in which truth value of a bool constant decides the result.
struct BitwiseRule {
  int errorId;
  // The truth value that settles the result whatever the other operand is: false for &, true for
  // |.
  bool decidingTruth;
  // The immediate form gives a list of commands, the register form below a single one, which is
  // why they are appended in different ways.
  std::vector<AsmCommand> (AsmCommands::*immediate)(std::int32_t, std::int32_t,
                                                    const Value&) const;
  AsmCommand (AsmCommands::*registers)(std::int32_t, std::int32_t) const;
  std::uint32_t (*fold)(std::uint32_t, std::uint32_t);
};

const BitwiseRule kBitAndRule{140, false, &AsmCommands::andiValue, &AsmCommands::andr,
                              [](std::uint32_t x, std::uint32_t y) { return x & y; }};
const BitwiseRule kBitOrRule{141, true, &AsmCommands::oriValue, &AsmCommands::orr,
                             [](std::uint32_t x, std::uint32_t y) { return x | y; }};

}  // namespace

Compiler::Results Compiler::evaluateBitAnd(const Results& left, const Results& right,
                                           const Scope& scope) {
  return evaluateBitwise(false, left, right, scope);
}

Compiler::Results Compiler::evaluateBitOr(const Results& left, const Results& right,
                                          const Scope& scope) {
  return evaluateBitwise(true, left, right, scope);
}

Compiler::Results Compiler::evaluateBitwise(bool isOr, const Results& left, const Results& right,
                                            const Scope& scope) {
  const BitwiseRule& rule = isOr ? kBitOrRule : kBitAndRule;
  const auto& a = *asmCommands;
  const auto varWithConstant = [&](const Results& var, const Results& c) -> Results {
    if (operand::kind(c) == value_kind::boolean) {
      // A folded comparison: one truth value decides, the other drops out.
      if (operand::value(c).toBool() == rule.decidingTruth) {
        return shape::of(operand::type(c), value_kind::boolean, operand::value(c));
      }
      // For x & true or x | false the result is the truth of x, not its bits, so the variable is
      // first turned into a boolean.
      const auto truth = toBoolean(var, scope);
      auto result = shape::empty();
      operand::appendCommands(*result, truth);
      // toBoolean need not give a run-time value; -1 then stands in for the register, so that none
      // is read from a result that has none.
      result->setValue(var_type::var,
                       combineValueKinds(operand::kind(truth), operand::kind(c)), Value(),
                       operand::type(truth) == var_type::var ? operand::reg(truth) : -1);
      return result;
    }
    // An ordinary constant works on the bits as an immediate. The order of the operands does not
    // matter for & and |, so var may have stood on either side.
    auto result =
        shape::inFreshRegister(combineValueKinds(operand::kind(left), operand::kind(right)), var);
    result->appendAsmList(
        (a.*rule.immediate)(operand::reg(result), operand::reg(var), operand::value(c)));
    return result;
  };
  if (operand::isVar(left) && operand::isCompileTime(right)) return varWithConstant(left, right);
  if (operand::isCompileTime(left) && operand::isVar(right)) return varWithConstant(right, left);
  if (operand::isVar(left) && operand::isVar(right)) {
    return registerPair(a, rule.registers,
                        combineValueKinds(operand::kind(left), operand::kind(right)), left, right);
  }
  if (operand::isCompileTime(left) && operand::isCompileTime(right)) {
    // Constants are folded as unsigned 32-bit words: 6 & 3 gives 2 and 6 | 3 gives 7.
    return shape::folded(
        left, right,
        Value(rule.fold(operand::value(left).toUint(), operand::value(right).toUint())));
  }
  reportError(operand::typesMessage(rule.errorId, left, right));
  return shape::empty();
}

Compiler::Results Compiler::evaluateShift(const Results& left, const Results& right,
                                          const Scope& scope, bool toLeft) {
  (void)scope;
  const auto& a = *asmCommands;
  if (operand::isCompileTime(left) && operand::isCompileTime(right)) {
    // The normalised amount has its own direction, so from here on amount.left counts and toLeft
    // does not. The folded and the emitted shift both start from it.
    const ShiftAmount amount = normaliseShift(operand::value(right).toInt(), toLeft);
    return shape::folded(left, right, Value(foldShift(operand::value(left).toInt(), amount)));
  }
  const ValueKind kind = combineValueKinds(operand::kind(left), operand::kind(right));
  if (operand::isVar(left) && operand::isCompileTime(right)) {
    auto result = shape::inFreshRegister(kind, left);
    const std::int32_t r = operand::reg(result);
    const ShiftAmount amount = normaliseShift(operand::value(right).toInt(), toLeft);
    // A constant amount is written out as single shifts without a loop: 3 places give the copy and
    // three shift commands, 0 places just the copy.
    result->appendAsmList(a.addi(r, operand::reg(left), 0));
    for (std::uint32_t i = 0; i < amount.places; ++i) {
      result->appendAsm(amount.left ? a.ssl(r) : a.ssr(r));
    }
    return result;
  }
  // Once the amount is in a register the number of shifts is unknown here, so a constant on the
  // left is accepted too and loaded into a register by the helper.
  if ((operand::isVar(left) || operand::isCompileTime(left)) && operand::isVar(right)) {
    return shiftByRegister(left, right, kind, toLeft);
  }
  reportError(operand::typesMessage(207, left, right));
  return shape::empty();
}

// The core shifts by one place only: a run-time amount becomes a loop, and a
// negative amount one that shifts the other way.
Compiler::Results Compiler::shiftByRegister(const Results& left, const Results& right,
                                            ValueKind kind, bool toLeft) {
  const auto& a = *asmCommands;
  auto result = shape::inFreshRegister(kind, left, right);
  const std::int32_t r = operand::reg(result);
  std::int32_t source = 0;
  if (operand::isVar(left)) {
    source = operand::reg(left);
  } else {
    // A constant left side needs a register of its own, loaded as register 0 plus the value, so
    // that the code below can treat both cases alike.
    source = Resources::nextRegister();
    result->appendAsmList(a.addiValue(source, 0, operand::value(left)));
  }
  const std::int32_t y = operand::reg(right);
  const auto forward = [&] { return toLeft ? a.ssl(r) : a.ssr(r); };
  const auto backward = [&] { return toLeft ? a.ssr(r) : a.ssl(r); };
  // Has to stand before the branches: an amount of zero jumps straight to the end label, and the
  // result is then this unshifted copy.
  result->appendAsmList(a.addi(r, source, 0));
  const std::string shiftLabel = Resources::makeLabel("shift");
  const std::string endLabel = Resources::makeLabel("end");
  // Three ways part here: a positive amount jumps to the forward loop, zero jumps to the end, and
  // a negative one falls through. Both loops shift before they test, so zero must be sent away
  // first.
  result->appendAsm(a.brgz(y, shiftLabel, false));
  result->appendAsm(a.brz(y, endLabel, false));
  const std::int32_t t = Resources::nextRegister();
  // Negates the amount into a counter as 0 - y, leaving y itself unchanged. For y = -3 the counter
  // starts at 3 and the loop shifts three times the other way.
  result->appendAsm(a.loadZero(t));
  result->appendAsm(a.subr(t, y));
  result->appendAsmList(a.andi(t, t, 31));
  const std::string negativeLoop = Resources::makeLabel("iloop");
  result->appendAsm(a.label(negativeLoop));
  result->appendAsm(backward());
  result->appendAsmList(a.addi(t, t, -1));
  result->appendAsm(a.brgz(t, negativeLoop, false));
  // Register 0 reads as zero, so this branch is always taken; without it a negative shift would
  // run on into the forward loop.
  result->appendAsm(a.brz(0, endLabel, false));
  result->appendAsm(a.label(shiftLabel));
  // The counter is a separate register because the loop counts it down, while y may still be
  // needed afterwards. For y = 2 it goes 2, 1, 0 and the loop shifts twice.
  result->appendAsmList(a.andi(t, y, 31));
  const std::string positiveLoop = Resources::makeLabel("loop");
  result->appendAsm(a.label(positiveLoop));
  result->appendAsm(forward());
  result->appendAsmList(a.addi(t, t, -1));
  result->appendAsm(a.brgz(t, positiveLoop, false));
  result->appendAsm(a.label(endLabel));
  return result;
}

Compiler::Results Compiler::combineWaves(const std::string& builtin, const Results& left,
                                         const Results& right) {
  // An unbound wave parameter stands for the whole result, the left one first if both are unbound;
  // nothing is generated for it.
  if (operand::isArg(left)) return left;
  if (operand::isArg(right)) return right;
  // A failed helper of this step has been reported already.
  if (!operand::isWave(left) || !operand::isWave(right)) return shape::empty();
  return generateWave(builtin, {operand::value(left), operand::value(right)});
}

Compiler::Results Compiler::makeConstantWave(std::uint32_t length, double value) {
  return generateWave("rect", {Value(length), Value(value)});
}

Compiler::Results Compiler::scaleWave(const Results& factor, const Results& wave) {
  // Tested before the factor is used, so an unbound wave comes back unscaled and a failed one
  // gives an empty result without a second error.
  if (operand::isArg(wave)) return wave;
  if (!operand::isWave(wave)) return shape::empty();
  // The generator's scale takes the wave first and the factor second, the reverse of this method's
  // parameters.
  return generateWave("scale", {operand::value(wave), operand::value(factor)});
}

Compiler::Results Compiler::scaleWaveByInt(std::int32_t factor, const Results& wave) {
  return scaleWave(shape::of(var_type::constType, value_kind::none, Value(double(factor))), wave);
}

Compiler::Results Compiler::generateWave(const std::string& builtin,
                                         const std::vector<Value>& args) {
  // The generated waves of this file all come through here. The two generator exceptions become
  // error messages at the current line, so evaluation can go on and collect further errors; other
  // exceptions pass through.
  try {
    return waveformGenerator->generate(builtin, args);
  } catch (const WaveformGeneratorValueException& e) {
    reportError(e.what());
  } catch (const WaveformGeneratorException& e) {
    reportError(e.what());
  }
  // Reached after a reported error only. The empty result is no wave, which lets combineWaves and
  // scaleWave stop quietly.
  return shape::empty();
}

}  // namespace qvn::korl
