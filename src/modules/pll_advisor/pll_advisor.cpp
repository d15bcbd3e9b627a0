/*
 * Answers a design request, or a change of the gains, with a closed-loop response worked out one
 * stage per pass of the module thread. A request moves calculation_ from idle through design and
 * response to ready, while changed gains enter at the response stage; the pass that finishes the
 * response also publishes and returns to idle. loop_ holds the working values in loop units and
 * the parameters hold them in user units, so values are scaled on the way in and back on the way
 * out. taken_ keeps what the parameters held at the start, which lets publish spot newer sets.
 */
#include "modules/pll_advisor/pll_advisor.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "nodedata/result_waves.hpp"

namespace qvn {
namespace {

constexpr double kDoubleMax = std::numeric_limits<double>::max();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr ModuleParamLimits<double> kUnlimitedDouble{-kDoubleMax, kDoubleMax};
constexpr ModuleParamLimits<std::int64_t> kUnlimitedInt{kInt64Min, kInt64Max};

// Loop units of the gains: kp = p * kPFactor, and so on.
constexpr double kPFactor = -180.0;
constexpr double kIFactor = -180.0 * 7.111111111111111e-08;
constexpr double kDFactor = -180.0 * 14062500.0;
constexpr double kIPublish = -1.28e-05;
constexpr double kDPublish = -2.53125e9;
constexpr double kBaseRate = 14062500.0;
constexpr double kMaxDemodBw = 1000000.0;
constexpr double kChange = 1e-15;

// The module framework cannot wake a sleeping worker, so its idle waits are short
// slices: a set or command is served within about a millisecond.
constexpr std::chrono::milliseconds kIdleSlice{1};

}  // namespace

PllAdvisor::PllAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session,
                       const std::string& baseDirectory, const std::string& saveText)
    : BasicCoreModule("pllAdvisor", carrier, session, baseDirectory, saveText) {
  ModuleParamFactory factory = paramFactory();
  p_ = factory.makeVoidDoubleParam("p", kUnlimitedDouble, 1.0);
  i_ = factory.makeVoidDoubleParam("i", kUnlimitedDouble, 0.0);
  d_ = factory.makeVoidDoubleParam("d", kUnlimitedDouble, 0.0);
  targetBw_ = factory.makeDoubleParam("targetbw", kUnlimitedDouble, loop_.targetBw, makeValueRef(&loop_.targetBw));
  demodBw_ = factory.makeDoubleParam("demodbw", kUnlimitedDouble, loop_.demodBw, makeValueRef(&loop_.demodBw));
  factory.makeDoubleParam("center", kUnlimitedDouble, center_, makeValueRef(&center_));
  order_ = factory.makeIntParam("order", kUnlimitedInt, loop_.order, makeIntValueRef(&loop_.order));
  rate_ = factory.makeVoidDoubleParam("rate", kUnlimitedDouble, 0.0);
  pllBw_ = factory.makeVoidDoubleParam("pllbw", kUnlimitedDouble, 0.0, {}, ReadOnly);
  pm_ = factory.makeVoidDoubleParam("pm", kUnlimitedDouble, 0.0, {}, ReadOnly);
  pmFreq_ = factory.makeVoidDoubleParam("pmfreq", kUnlimitedDouble, 0.0, {}, ReadOnly);
  // The handler just refuses impossible orders; the design itself starts when run next finds the
  // value at 1 in its idle state.
  calculate_ = factory.makeVoidIntParam("calculate", kUnlimitedInt, 0, [this] { onCalculate(); });
  targetFail_ = factory.makeVoidIntParam("targetfail", kUnlimitedInt, 0, {}, ReadOnly);
  bode_ = factory.makeWaveParam("bode", ReadOnly);
  modeParam_ = factory.makeIntParam("mode", kUnlimitedInt, mode_, makeIntValueRef(&mode_));
  qParam_ = factory.makeDoubleParam("q", kUnlimitedDouble, q_, makeValueRef(&q_));
  stable_ = factory.makeVoidIntParam("stable", kUnlimitedInt, 0, {}, ReadOnly);
}

PllAdvisor::~PllAdvisor() = default;

void PllAdvisor::onStart() { setPriorityOfCurrentThread(1); }

void PllAdvisor::run() {
  processCommands();
  // Once finished, commands are still served but no calculation moves on.
  if (finished_) {
    pause(kIdleSlice);
    return;
  }
  // One stage per pass, so that queued sets and commands get their turn between the design and the
  // response.
  switch (calculation_) {
    case Calculation::designPending:
      designLoop();
      calculation_ = Calculation::responsePending;
      break;
    case Calculation::responsePending:
      calculateResponse();
      calculation_ = Calculation::ready;
      break;
    case Calculation::idle:
      pause(kIdleSlice);
      break;
    case Calculation::ready:
      break;
  }
  // Looks at the state the switch has left: a pass that computed the response publishes at once,
  // and one that made the design does neither and goes on next time.
  if (calculation_ == Calculation::idle) {
    takeRequest();
  } else if (calculation_ == Calculation::ready) {
    publish();
    calculation_ = Calculation::idle;
  }
  pause(kIdleSlice);
}

// A design that cannot be made fails the request where the caller sees it, rather
// than leaving the old gains in place as if they were the design.
void PllAdvisor::onCalculate() {
  const std::int64_t order = order_->getInt();
  if (calculate_->getInt() != 1 || control::pllDesignAvailable(order)) {
    return;
  }
  {
    // Both values change under one publication, so a reader cannot see the failure flag with the
    // request still standing. The inner scope releases the lock before the throw.
    const auto publication = publicationLock();
    targetFail_->setInt(1);
    calculate_->set(std::int64_t{0}, true);
  }
  BOOST_THROW_EXCEPTION(QVAPIException("The PLL design covers demodulator order 1 only: order '" +
                                       std::to_string(order) +
                                       "' cannot be designed, the gains stay unchanged."));
}

void PllAdvisor::designLoop() { control::designLoop(loop_); }

void PllAdvisor::calculateResponse() { control::calculateResponse(loop_); }

void PllAdvisor::takeRequest() {
  const std::int64_t calculate = calculate_->getInt();
  // A request goes before changed gains. Values other than 0 and 1 start nothing.
  if (calculate == 1) {
    designTaken_ = true;
    loop_.targetBw = targetBw_->getDouble();
    loop_.order = order_->getInt();
    mode_ = modeParam_->getInt();
    q_ = qParam_->getDouble();
    loop_.demodBw = demodBw_->getDouble();
    rememberTaken();
    calculation_ = Calculation::designPending;
  } else if (calculate == 0 && coefficientsChanged()) {
    designTaken_ = false;
    takeCoefficients();
    // Has to follow takeCoefficients, which writes the snapped rate into its parameter. Remembered
    // earlier, the unsnapped rate would look like a newer set when publishing.
    rememberTaken();
    logging::LogRecord(logging::debug) << "Detected PLL coefficient change. Will calculate frequency response.";
    calculation_ = Calculation::responsePending;
  }
}

bool PllAdvisor::coefficientsChanged() const {
  // Compared in loop units, since that is how loop_ keeps the gains: p = 1 stands as kp = -180.
  return std::fabs(loop_.kp - p_->getDouble() * kPFactor) > kChange ||
         std::fabs(loop_.ki - i_->getDouble() * kIFactor) > kChange ||
         std::fabs(loop_.kd - d_->getDouble() * kDFactor) > kChange ||
         std::fabs(loop_.rate - rate_->getDouble()) > kChange ||
         std::fabs(loop_.demodBw - demodBw_->getDouble()) > kChange || order_->getInt() != loop_.order;
}

void PllAdvisor::takeCoefficients() {
  loop_.kp = p_->getDouble() * kPFactor;
  loop_.ki = i_->getDouble() * kIFactor;
  loop_.kd = d_->getDouble() * kDFactor;
  // The loop runs at 14062500 / 2^t Hz: the requested rate snaps to the nearest such t.
  const double exponent = std::floor(std::log2(1.8e9 / rate_->getDouble() * 0.0078125) + 0.5);
  // For 5 MHz, 14062500 / 5e6 = 2.8125 has log2 1.49, which rounds to t = 1 and 7031250 Hz. A rate
  // of zero or below gives no finite exponent and falls back to t = 0, the fastest; t = 7 is the
  // slowest, about 109863 Hz.
  const double t = std::isfinite(exponent) ? std::min(std::max(exponent, 0.0), 7.0) : 0.0;
  loop_.rateExponent = static_cast<std::uint64_t>(t);
  loop_.rate = kBaseRate / std::ldexp(1.0, static_cast<int>(loop_.rateExponent));
  // Stored back so that the next change check compares equal rates and does not start another
  // response.
  rate_->setDouble(loop_.rate);
  loop_.demodBw = demodBw_->getDouble();
  if (loop_.demodBw > kMaxDemodBw) {
    logging::LogRecord(logging::warning) << "Demodulator bandwidth larger than 1MHz is not supported for PLL.";
    loop_.demodBw = kMaxDemodBw;
  }
  loop_.order = order_->getInt();
  mode_ = modeParam_->getInt();
  q_ = qParam_->getDouble();
}

void PllAdvisor::rememberTaken() {
  taken_ = {p_->getDouble(), i_->getDouble(), d_->getDouble(), rate_->getDouble()};
}

void PllAdvisor::publishUnlessSetMeanwhile(ModuleParamDouble& param, double taken, double value) {
  // Exact equality is meant, as both sides are readings of one stored value. A newer value stays
  // in the parameter, differs from loop_, and is picked up by a later change check.
  if (param.getDouble() == taken) {
    param.setDouble(value);
  }
}

void PllAdvisor::publish() {
  // Built before the lock is taken, so readers do not wait while the grid and response are copied.
  CoreAdvisorWave bode(0, 0, loop_.grid, loop_.real, loop_.imag);
  const auto publication = publicationLock();
  targetBw_->setDouble(loop_.targetBw);
  demodBw_->setDouble(loop_.demodBw);
  order_->setInt(loop_.order);
  publishUnlessSetMeanwhile(*p_, taken_.p, loop_.kp / kPFactor);
  publishUnlessSetMeanwhile(*i_, taken_.i, loop_.ki / kIPublish);
  publishUnlessSetMeanwhile(*d_, taken_.d, loop_.kd / kDPublish);
  publishUnlessSetMeanwhile(*rate_, taken_.rate, loop_.rate);
  pllBw_->setDouble(loop_.pllBw);
  pm_->setDouble(loop_.pm);
  pmFreq_->setDouble(loop_.pmFreq);
  stable_->setInt(loop_.stable ? 1 : 0);
  // A target of 1000 with 900 reached sets the flag to 1; reaching the target exactly counts as
  // met.
  targetFail_->setInt(loop_.targetBw > loop_.pllBw ? 1 : 0);
  bode_->setWave(std::move(bode));
  // Last, so that a caller who waits for the request to end reads all of its results.
  // A design asked for while a response was pending is carried out next rather
  // than ended unserved.
  if (designTaken_ || calculate_->getInt() != 1) {
    calculate_->setInt(0);
  }
}

}  // namespace qvn
