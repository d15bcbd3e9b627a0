/*
 * Gives names to the message numbers that the builtins pass to refuse, refuseValue and
 * ErrorMessages::format. A number selects the text, and the arguments at the call have to fit that
 * text in count and order, so changing a value here changes which message a call produces.
 */
#pragma once

// The numbers of the compiler messages the builtins raise and warn with.

namespace qvn::korl::builtin_support {

constexpr int kTableEntryKind = 44;
constexpr int kTableEntryConstant = 45;
constexpr int kTableEntryIndex = 46;
// Formatted for the warning callback, so compilation goes on.
constexpr int kLogicalCycleCount = 51;
constexpr int kDeprecatedForOne = 52;
constexpr int kDeprecatedForTwo = 53;
// The two numbers before this one are warnings that name replacements; this one is raised as a
// refusal when there is none to name.
constexpr int kDeprecated = 54;
constexpr int kFifoRefused = 55;
constexpr int kAtLeastArguments = 58;
constexpr int kExpectsOneConst = 59;
constexpr int kExpectsTwoConsts = 60;
constexpr int kExpectsConstVar = 61;
constexpr int kExpectsThreeConsts = 62;
constexpr int kExpectsNoArguments = 63;
constexpr int kExpectsOneNumber = 64;
constexpr int kExpectsExactly = 65;
constexpr int kExpectsAtMost = 66;
// Formatted with the type found, the builtin's name, the argument's position counted from 1 and
// the kind expected.
constexpr int kArgumentKind = 67;
constexpr int kNotSupported = 70;
constexpr int kOnlyConstArguments = 71;
constexpr int kMixedTriggering = 76;
constexpr int kExpectsCount = 88;
constexpr int kExpectsCountRange = 89;
constexpr int kExpectsBetween = 90;
constexpr int kWithoutArguments = 94;
constexpr int kGenerateNeedsName = 99;
constexpr int kNoVarArguments = 100;
constexpr int kGetUserRegCount = 101;
constexpr int kGetUserRegRange = 102;
constexpr int kCounterRange = 104;
constexpr int kSweeperCount = 105;
constexpr int kSweeperValue = 106;
constexpr int kInvalidValue = 107;
constexpr int kInvalidVortaDataType = 114;
constexpr int kInvalidFeedbackDataType = 115;
constexpr int kLockArgumentCount = 118;
constexpr int kLockNeedsWave = 119;
constexpr int kSetDoubleOnly = 124;
constexpr int kPrecisionLost = 125;
constexpr int kFrequencyNeedsConst = 126;
constexpr int kPhaseNeedsConst = 127;
constexpr int kUnknownNode = 128;
constexpr int kNeedsTvOption = 129;
constexpr int kCannotDrive = 130;
constexpr int kSingleArgument = 133;
// Raised when a format text has more placeholders than the call gives values.
constexpr int kMoreArguments = 163;
// The opposite case: the call gives more values than the text has placeholders.
constexpr int kFewerArguments = 164;
constexpr int kUninterpretable = 165;
constexpr int kExpectsGiven = 166;
constexpr int kSetDoubleCount = 181;
constexpr int kSetDoublePath = 182;
constexpr int kSetDoubleValue = 183;
constexpr int kSetDoubleThird = 184;
constexpr int kSetIntCount = 185;
constexpr int kSetIntPath = 186;
constexpr int kSetIntValue = 187;
constexpr int kSetRateKind = 188;
constexpr int kSetRateCount = 189;
constexpr int kPrecompKind = 190;
// The two numbers after this one, 192 and 193, are already used by the prefetch code for its own
// errors, as is 159.
constexpr int kPrecompCount = 191;
constexpr int kSetUserRegFirst = 194;
constexpr int kSetUserRegRange = 195;
constexpr int kSetUserRegCount = 196;
constexpr int kSetUserRegValue = 197;
constexpr int kResetMaskInvalid = 198;
constexpr int kResetMaskCount = 199;
constexpr int kSeedNegative = 200;
constexpr int kSeedZero = 201;
constexpr int kSeedTooLarge = 202;
constexpr int kPrngRange = 203;
constexpr int kSetTriggerArgument = 204;
constexpr int kSinePhaseCount = 205;
constexpr int kSineGenerator = 206;
constexpr int kIndexRange = 210;
constexpr int kUnlockArgumentCount = 215;
constexpr int kUnlockNeedsWave = 216;
constexpr int kGroupingUnsupported = 217;
constexpr int kNegativeWait = 221;
constexpr int kNoSuchWaveform = 222;

}  // namespace qvn::korl::builtin_support
