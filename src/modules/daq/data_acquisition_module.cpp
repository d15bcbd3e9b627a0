/*
 * Declares the module's parameters and keeps the settings behind them consistent as they change.
 * Recording window, refresh rate and buffers meet in fitBuffersToWindow: a new duration or refresh
 * rate goes there, and either the buffers are sized for it or the pair in servedWindow_ comes back
 * with a refusal. In exact grid mode the columns join in, because the measured sample interval
 * turns them into a duration. Handlers for settings that shape the acquisition end in
 * restartIfRunning, while others just update a member. Work posted from other threads waits in
 * work_ until serveWork runs it.
 */
#include "modules/daq/data_acquisition_module.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/regex.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/path_substitutions.hpp"
#include "foundation/time/time_tracker.hpp"
#include "paths/node_path.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

constexpr const char* kModuleName = "dataAcquisitionModule";
constexpr double kDoubleMax = std::numeric_limits<double>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// Held as a 64-bit value so that std::min can compare it with getInt() without a conversion.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// The lower bound is the negated maximum because numeric_limits<double>::min() is the smallest
// positive normal number, not the most negative one.
constexpr ModuleParamLimits<double> kAnyDouble{-kDoubleMax, kDoubleMax};
constexpr ModuleParamLimits<double> kNonNegativeDouble{0.0, kDoubleMax};
constexpr ModuleParamLimits<std::int64_t> kAnyInt{kInt64Min, kInt64Max};
constexpr ModuleParamLimits<std::int64_t> kSwitch{0, 1};
constexpr ModuleParamLimits<double> kRefreshRateLimits{
    0.1, 200.0,
    "A refresh rate smaller than 0.1 Hz is not beneficial due to long refresh times. Will clamp "
    "refresh rate.",
    "A refresh rate larger than 200.0 Hz is not beneficial due to large processing load. Will "
    "clamp refresh rate."};

// Bits of "flags".
constexpr std::int64_t kFlagFill = 1;
constexpr std::int64_t kFlagAlign = 2;
// Kept set by onChangeFlags whatever the caller writes.
constexpr std::int64_t kFlagDetect = 8;
// The mode in which a column spans one measured sample interval, so that "grid/cols" determines
// "duration".
constexpr std::int32_t kExactGridMode = 4;
constexpr std::int64_t kMinGridCols = 2;
constexpr std::int64_t kMaxGridCols = 8388608;

// A signed member bound like an unsigned one: 0 .. 2^32 - 1, written back.
class UnsignedIntRef : public ModuleValueRefBase<std::int64_t> {
 public:
  explicit UnsignedIntRef(std::int64_t* member) : member_(member) {}
  // The clamped value goes back through the reference, so the caller sees what was stored: -5
  // becomes 0. The result tells whether the member changed, not whether the value was clamped; -5
  // on a member already at 0 gives false.
  bool update(std::int64_t& value) override {
    value = std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max());
    const bool changed = *member_ != value;
    *member_ = value;
    return changed;
  }

 private:
  // Not owned; the member must outlive the parameter that holds this reference.
  std::int64_t* member_;
};

std::int64_t steadyNow() { return TimeTracker::steadyNanoseconds(); }

// The most recording buffers a signal keeps. A buffer's chunks are made one
// per refresh as the window fills, so that a long window costs nothing up
// front; the bound caps what a run that long holds per signal.
constexpr std::int64_t kMaxBufferCount = std::int64_t{1} << 20;

// The buffer count for a recording window, as a double: a long window needs
// more than any integer holds.
double buffersForWindow(double window, double bufferSize) {
  // For a window of 1 s and buffers of 0.2 s, 1.1 / 0.2 = 5.5 rounds up to 6, and one more makes
  // 7. The minimum of 2 leaves at least one boundary between buffers. A NaN passes through
  // std::max here and is refused by the caller's comparison.
  return std::max(std::ceil((window + 0.1) / bufferSize) + 1, 2.0);
}

// Fifteen digits keep counts readable: 1048577 would print as 1.04858e+06 at the stream's default
// precision.
std::string quoted(double value) {
  std::ostringstream text;
  text << std::setprecision(15) << value;
  return "'" + text.str() + "'";
}

}  // namespace

// The initializers rely on the declaration order in the class: bufferSize_ comes before
// lastRefreshNs_, and that before nextRefreshNs_. The first refresh is thus due one default
// buffer, 1 s, after construction.
DataAcquisitionModule::DataAcquisitionModule(threading::ExceptionCarrier& carrier,
                                             ClientSession& session,
                                             const std::string& baseDirectory,
                                             const std::string& saveText)
    : BasicCoreModule(kModuleName, carrier, session, baseDirectory, saveText),
      lastRefreshNs_(steadyNow()),
      nextRefreshNs_(lastRefreshNs_ + static_cast<std::int64_t>(bufferSize_ * 1e9)),
      save_(carrier, saveText_, *this, &baseDirectory_, kModuleName, "DAQ") {
  pollEvent_->value = pollEvent_->data;
  fftThread_ = std::make_shared<FFTCalc>(carrier, queues_);
  declareParameters();
  // The handler of "endless" copies the value on a change, so the starting value has to be copied
  // here.
  triggerSettings_.endless = endless_;
  // Gives a first refusal real values to restore; the zeros of the default member would otherwise
  // come back as the window.
  servedWindow_ = {triggerSettings_.duration, refreshRate_};
}

DataAcquisitionModule::~DataAcquisitionModule() = default;

void DataAcquisitionModule::onStart() {
  setPriorityOfCurrentThread(2);
  addChild(fftThread_);
  save_.start();
}

// Parameters given a member or a value reference store into it, and their handlers read the
// member. The "Void" ones have no member attached, so their handlers fetch the value from the
// parameter object, which must therefore be kept in a field.
void DataAcquisitionModule::declareParameters() {
  ModuleParamFactory factory = paramFactory();
  enableParam_ = factory.makeVoidIntParam("enable", kSwitch, 0, [this] { onChangeEnable(); });
  bufferSizeParam_ =
      factory.makeVoidDoubleParam("buffersize", kAnyDouble, bufferSize_, {}, ReadOnly);
  bufferCountParam_ = factory.makeVoidIntParam("buffercount", kAnyInt, bufferCount_, {}, ReadOnly);
  refreshRateParam_ =
      factory.makeDoubleParam("refreshrate", kRefreshRateLimits, refreshRate_,
                              makeValueRef(&refreshRate_), [this] { onChangeRefreshRate(); });
  flagsParam_ = factory.makeVoidIntParam("flags", kAnyInt, recordFlags_, [this] { onChangeFlags(); });
  deviceParam_ = factory.makeStringParam("device", &deviceSerial_, [this] { onChangeDevice(); });
  clearHistoryParam_ = factory.makeBoolParam("clearhistory", kSwitch, &clearHistory_);
  factory.makeIntParam("historylength", {0, 1000000}, historyLength_,
                       makeIntValueRef(&historyLength_));
  factory.makeBoolParam("endless", kSwitch, &endless_,
                        [this] { triggerSettings_.endless = endless_; });
  triggeredParam_ = factory.makeVoidIntParam("triggered", kSwitch, 0, {}, ReadOnly);
  forceTriggerParam_ = factory.makeBoolParam("forcetrigger", kSwitch, &forceTrigger_,
                                             [this] { onChangeForceTrigger(); });
  factory.makeBoolParam("awgcontrol", kSwitch, &awgControl_);
  factory.makeBoolParam("preview", kSwitch, &preview_);
  factory.makeBoolParam("fft/absolute", kSwitch, &fftAbsolute_, [this] { onChangeFftAbsolute(); });
  // The parameter accepts 64-bit values but the member has 32 bits. Without the bound 4294967296
  // would be cut to 0; with it 2147483647 is stored.
  fftWindowParam_ = factory.makeVoidIntParam("fft/window", {0, kInt64Max}, fftWindow_, [this] {
    fftWindow_ = static_cast<std::int32_t>(std::min(fftWindowParam_->getInt(), kInt32Max));
  });
  // Switching the spectrum off leaves a running acquisition as it is.
  factory.makeBoolParam("spectrum/enable", kSwitch, &spectrumEnable_, [this] {
    if (spectrumEnable_) {
      restartIfRunning();
    }
  });
  frequencySpanParam_ = factory.makeDoubleParam("spectrum/frequencyspan", {0.1, 600000000.0}, frequencySpan_,
                          makeValueRef(&frequencySpan_), [this] { onChangeFrequencySpan(); });
  autoBandwidthParam_ = factory.makeBoolParam("spectrum/autobandwidth", kSwitch, &autoBandwidth_,
                                              [this] { onChangeAutoBandwidth(); });
  factory.makeBoolParam("spectrum/overlapped", kSwitch, &overlapped_,
                        [this] { continuousScheduleValid_ = false; });
  declareTriggerParameters();
  declareGridParameters();
}

// The local reference s names the member triggerSettings_, so the addresses taken from it stay
// valid after this function returns. Of the parameters here, just "triggernode" and "type" restart
// a running acquisition.
void DataAcquisitionModule::declareTriggerParameters() {
  ModuleParamFactory factory = paramFactory();
  TriggerSettings& s = triggerSettings_;
  const auto restart = [this] { restartIfRunning(); };
  factory.makeStringParam("triggernode", &s.triggerNode, restart);
  factory.makeIntParam("type", {0, 8}, static_cast<std::int64_t>(s.type), makeIntValueRef(&s.type),
                       restart);
  factory.makeIntParam("edge", {1, 3}, static_cast<std::int64_t>(s.edge), makeIntValueRef(&s.edge));
  factory.makeIntParam("count", {1, kInt64Max}, static_cast<std::int64_t>(s.count),
                       makeIntValueRef(&s.count));
  factory.makeDoubleParam("level", kAnyDouble, s.level, makeValueRef(&s.level));
  // The caller's value lands in hysteresis_ first and reaches the trigger settings through
  // setHysteresis, so both have to be kept in step by this handler.
  factory.makeDoubleParam("hysteresis", kAnyDouble, hysteresis_, makeValueRef(&hysteresis_),
                          [this] { triggerSettings_.setHysteresis(hysteresis_); });
  factory.makeBoolParam("findlevel", kSwitch, &s.findLevel);
  factory.makeIntParam("holdoff/count", {0, kInt64Max}, static_cast<std::int64_t>(s.holdoffCount),
                       makeIntValueRef(&s.holdoffCount));
  factory.makeDoubleParam("holdoff/time", kNonNegativeDouble, s.holdoffTime,
                          makeValueRef(&s.holdoffTime));
  // Unlike "duration", a new delay does not resize the buffers; onChangeDelay limits it to what
  // the present ones can hold.
  delayParam_ = factory.makeDoubleParam("delay", kAnyDouble, s.delay, makeValueRef(&s.delay),
                                        [this] { onChangeDelay(); });
  durationParam_ = factory.makeDoubleParam("duration", kNonNegativeDouble, s.duration,
                                           makeValueRef(&s.duration), [this] { updateBufferSize(); });
  factory.makeDoubleParam("bandwidth", kNonNegativeDouble, s.bandwidth, makeValueRef(&s.bandwidth));
  factory.makeIntParam("bits", kAnyInt, s.bits, std::make_unique<UnsignedIntRef>(&s.bits));
  factory.makeIntParam("bitmask", kAnyInt, s.bitmask, makeIntValueRef(&s.bitmask));
  factory.makeDoubleParam("pulse/min", kNonNegativeDouble, s.pulseMin, makeValueRef(&s.pulseMin));
  factory.makeDoubleParam("pulse/max", kNonNegativeDouble, s.pulseMax, makeValueRef(&s.pulseMax));
  factory.makeIntParam("eventcount/mode", kAnyInt, static_cast<std::int64_t>(s.eventCountMode),
                       makeIntValueRef(&s.eventCountMode));
}

void DataAcquisitionModule::declareGridParameters() {
  ModuleParamFactory factory = paramFactory();
  TriggerSettings& s = triggerSettings_;
  gridModeParam_ =
      factory.makeVoidIntParam("grid/mode", {1, 4}, s.gridMode, [this] { onChangeGridMode(); });
  // Makes exact mode the starting mode whatever TriggerSettings began with. It has to follow the
  // assignment above, since onChangeGridMode reads the value through gridModeParam_.
  gridModeParam_->setInt(kExactGridMode);
  gridColsParam_ = factory.makeIntParam("grid/cols", {kMinGridCols, kMaxGridCols}, s.gridCols,
                                        makeIntValueRef(&s.gridCols), [this] { onChangeGridCols(); });
  // The columns to return to if the first change of "grid/cols" is refused.
  acceptedGridCols_ = static_cast<std::int64_t>(s.gridCols);
  gridRowsParam_ = factory.makeIntParam("grid/rows", {1, 16381}, s.gridRows,
                                        makeIntValueRef(&s.gridRows),
                                        [this] { restartIfRunning(); });
  gridRepetitionsParam_ = factory.makeIntParam("grid/repetitions", {1, kInt64Max},
                                               s.gridRepetitions,
                                               makeIntValueRef(&s.gridRepetitions));
  gridRowRepetitionParam_ =
      factory.makeBoolParam("grid/rowrepetition", kSwitch, &s.gridRowRepetition,
                            [this] { onChangeGridRowRepetition(); });
  gridDirectionParam_ = factory.makeVoidIntParam("grid/direction", {0, 2}, s.gridDirection, [this] {
    triggerSettings_.gridDirection = static_cast<std::int32_t>(gridDirectionParam_->getInt());
  });
  factory.makeBoolParam("grid/waterfall", kSwitch, &waterfall_,
                        [this] { onChangeGridRowRepetition(); });
  factory.makeBoolParam("grid/overwrite", kSwitch, &overwrite_);
}

// Takes the whole list under the lock and runs it after releasing it, so an item may take long or
// post further work without blocking other threads; what is posted meanwhile waits for the next
// call. Items from onWorker refer to a task on the stack of the waiting caller, so that caller
// must not be the module thread itself: it would wait for work that it alone can run.
void DataAcquisitionModule::serveWork() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> lock(workMutex_);
    work.swap(work_);
  }
  for (const auto& item : work) {
    item();
  }
}

// Withdraws the module's own subscription to the trigger node; an empty path means there is none.
void DataAcquisitionModule::onFinish() {
  if (!triggerSettings_.nodePath.empty()) {
    performUnsubscribe(triggerSettings_.nodePath, true);
  }
}

// The interval counts device ticks; multiplied by timeBase_ it gives seconds. From here on a
// change of "grid/cols" in exact mode sets the duration too, until a change of grid mode clears
// the flag.
void DataAcquisitionModule::setSampleInterval(std::uint64_t ticks) {
  sampleInterval_ = ticks;
  sampleIntervalKnown_ = true;
}

// Writing 0 marks the acquisition finished. Writing 1 restarts one that is still running, and
// otherwise starts it through startAsExecute.
void DataAcquisitionModule::onChangeEnable() {
  enabled_ = enableParam_->getInt() != 0;
  if (!enabled_) {
    finished_.exchange(true);
    return;
  }
  if (!finished_) {
    restartIfRunning();
    return;
  }
  // A start from idle or finished is refused as execute() refuses it: it
  // would wait for ever, silently, for a trigger node nobody set.
  try {
    startAsExecute();
  } catch (...) {
    // Still off, so that the next "enable" 1 starts again.
    enabled_ = false;
    // Set silently, so that this handler does not run again for the 0; the rethrow then carries
    // the refusal on.
    enableParam_->set(std::int64_t{0}, true);
    throw;
  }
}

// The throwing form for parameter changes. By the time it throws, refuseWindow has already put the
// old duration and refresh rate back, and keptWindowText reports them.
void DataAcquisitionModule::updateBufferSize() {
  const std::string refusal = fitBuffersToWindow();
  if (!refusal.empty()) {
    BOOST_THROW_EXCEPTION(QVAPIException(refusal + keptWindowText()));
  }
}

// Picks the column count that fits the last accepted window. With a kept duration of 1 s and a
// column of 0.01 s, this gives 100 columns and a duration of 1 s again.
void DataAcquisitionModule::fitColumnsToWindow(const std::string& refusal) {
  // Kept, the refused columns would each span one tick and hold at most one value.
  const auto refused = static_cast<std::int64_t>(triggerSettings_.gridCols);
  const double column = static_cast<double>(sampleInterval_) * timeBase_;
  // The factor just above 1 makes up for rounding in the division: a quotient a hair below 100
  // still counts as 100 whole columns.
  const double whole = std::floor(servedWindow_.duration / column * (1 + 1e-12));
  // Compared as a double before the cast, because converting an infinite, NaN or too large value
  // to an integer is undefined. Those cases fail the comparison and take the maximum.
  const std::int64_t cols =
      whole < static_cast<double>(kMaxGridCols)
          ? std::max(kMinGridCols, static_cast<std::int64_t>(whole))
          : kMaxGridCols;
  // Both sets in this function are silent; otherwise onChangeGridCols would compute a duration and
  // restart while the pair is half changed.
  gridColsParam_->set(cols, true);
  acceptedGridCols_ = cols;
  triggerSettings_.duration = static_cast<double>(cols) * column;
  durationParam_->set(triggerSettings_.duration, true);
  std::string text = "'grid/cols' returns to '" + std::to_string(cols) + "' in place of '" +
                     std::to_string(refused) + "' at the measured sample interval: ";
  // Two columns may still be longer than the kept window.
  if (const std::string again = fitBuffersToWindow(); !again.empty()) {
    text += again;
  }
  // Comes after the second fit because keptWindowText reads servedWindow_, which that fit may have
  // updated.
  text += refusal + keptWindowText();
  logging::LogRecord(logging::error) << text;
  // Handed over instead of thrown, so this function returns normally to the code that called it.
  passToCaller(std::make_exception_ptr(QVAPIException(text)));
}

// Checks the window before touching the buffers, so a refusal leaves their size and count as they
// were. Returns an empty text on success.
std::string DataAcquisitionModule::fitBuffersToWindow() {
  checkMinimumDuration();
  // One buffer lasts one refresh period but not less than 0.1 s: 5 Hz gives 0.2 s, and 200 Hz
  // gives 0.1 s instead of 0.005 s.
  const double size = refreshRate_ > 0 ? std::max(1.0 / refreshRate_, kMinimumBufferSize) : bufferSize_;
  // The delay may be negative, and time before the trigger needs buffers as much as time after it:
  // a delay of -0.5 s with a duration of 1 s makes 1.5 s.
  const double window = std::fabs(triggerSettings_.delay) + triggerSettings_.duration;
  const double needed = buffersForWindow(window, size);
  // Written as a negation so that NaN is refused as well. It also bounds the value before the cast
  // to an integer below.
  if (!(needed <= static_cast<double>(kMaxBufferCount))) {
    return refuseWindow(window, size, needed);
  }
  if (refreshRate_ > 0) {
    bufferSize_ = size;
    bufferSizeParam_->setDouble(bufferSize_);
  }
  const auto count = static_cast<std::int64_t>(needed);
  if (count != bufferCount_) {
    bufferCount_ = count;
    bufferCountParam_->setInt(count);
    resizeSignalBuffers();
  }
  // Must follow the new size and count, from which it derives the longest span; it may shorten the
  // duration.
  onChangeDelay();
  continuousScheduleValid_ = false;
  // The period is cut to whole microseconds and then given in nanoseconds: 0.2 s becomes
  // 200000000. It runs from the last refresh, not from now.
  nextRefreshNs_ =
      lastRefreshNs_ + static_cast<std::int64_t>(std::trunc(bufferSize_ * 1000000.0)) * 1000;
  logging::LogRecord(logging::status)
      << "Updated the Data Acquisition Module buffer size automatically to " << bufferSize_
      << "s in order to match the requested recording time.";
  // Recorded last, so that a later refusal restores the duration as onChangeDelay left it.
  servedWindow_ = {triggerSettings_.duration, refreshRate_};
  return {};
}

// The numbers in the text come from the arguments, as the parameters already hold the restored
// values when it is built. The delay is not restored. The text ends in a semicolon for
// keptWindowText to complete.
std::string DataAcquisitionModule::refuseWindow(double window, double bufferSize, double needed) {
  // The settings the buffers were made for come back, silently.
  durationParam_->set(servedWindow_.duration, true);
  refreshRateParam_->set(servedWindow_.refreshRate, true);
  return "The recording window of 'duration' and 'delay' (" + quoted(window) + " s) needs " +
         quoted(needed) + " recording buffers of " + quoted(bufferSize) + " s, more than the '" +
         std::to_string(kMaxBufferCount) + "' the module keeps per signal; ";
}

std::string DataAcquisitionModule::keptWindowText() const {
  return "'duration' and 'refreshrate' keep " + quoted(servedWindow_.duration) + " s and " +
         quoted(servedWindow_.refreshRate) + " Hz.";
}

// Asks for at least one time base per column: 1000 columns at 1 microsecond need 0.001 s. While
// timeBase_ is still 0 the minimum is 0 as well.
void DataAcquisitionModule::checkMinimumDuration() {
  const double minimum = static_cast<double>(triggerSettings_.gridCols) * timeBase_;
  if (triggerSettings_.duration < minimum) {
    logging::LogRecord(logging::warning)
        << "Duration must not be smaller or equal to zero and must be at least the device time "
           "base times the number of grid columns. Will change it to "
        << minimum;
    // Written before the parameter, so that if setting it leads back here through the duration's
    // handler, the minimum is already met and the nesting ends.
    triggerSettings_.duration = minimum;
    durationParam_->setDouble(minimum);
  }
}

// Fits delay and duration into the present buffers, where the delay gives way first. With 7
// buffers of 0.2 s the span is 6 x 0.2 - 0.1 = 1.1 s: a duration of 1 s with a delay of 0.5 s
// keeps its duration and gets a delay of 0.1 s, and a delay of -2 s becomes -1.1 s.
void DataAcquisitionModule::onChangeDelay() {
  TriggerSettings& s = triggerSettings_;
  const double span = static_cast<double>(bufferCount_ - 1) * bufferSize_ - kMinimumBufferSize;
  if (s.delay < -span) {
    s.delay = -span;
    delayParam_->setDouble(s.delay);
  }
  if (s.delay + s.duration > span) {
    logging::LogRecord(logging::status)
        << "Readjustment of duration " << span << " " << s.delay + s.duration;
    // Shortened before the delay is computed, because the delay gets what the duration leaves of
    // the span. A duration of 2 s in a span of 1.1 s becomes 1.1 s and pushes a positive delay to
    // 0.
    s.duration = std::min(s.duration, span);
    s.delay = std::min(s.delay, span - s.duration);
    delayParam_->setDouble(s.delay);
    durationParam_->setDouble(s.duration);
  }
}

void DataAcquisitionModule::resizeSignalBuffers() {
  // Boundaries lie between neighbouring buffers, hence one fewer; buffersForWindow gives at least
  // 2 buffers, so at least one boundary remains.
  bufferBoundaries_.resize(static_cast<std::size_t>(bufferCount_ - 1));
  // The buffers follow at the next refresh (advanceSignalBuffers): empty
  // chunks added now as the newest would be recycled before the recorded
  // ones, and chunks dropped now would take samples from the triggers that
  // the shorter window completes at that refresh.
  continuousScheduleValid_ = false;
}

void DataAcquisitionModule::onChangeFlags() {
  const std::int64_t value = flagsParam_->getInt();
  recordFlags_ = static_cast<std::int32_t>(value);
  if ((value & kFlagAlign) != 0) {
    logging::LogRecord(logging::warning) << "Flag 'align' (" << kFlagAlign
                                         << ") is not supported by " << kModuleName
                                         << " and will be ignored.";
  }
  if ((value & kFlagFill) != 0) {
    logging::LogRecord(logging::warning) << "Flag 'fill' (" << kFlagFill
                                         << ") is not supported by " << kModuleName
                                         << " and will be ignored.";
  }
  // Adds the missing bit to the member and to the parameter: 0 becomes 8, and 5 becomes 13. Should
  // setting the parameter run this handler again, the bit is present and the nesting ends.
  if ((value & kFlagDetect) == 0) {
    recordFlags_ = static_cast<std::int32_t>(value | kFlagDetect);
    flagsParam_->setInt(value | kFlagDetect);
  }
}

// An empty serial leaves the previous device's family, type and time base in place.
void DataAcquisitionModule::onChangeDevice() {
  if (deviceSerial_.empty()) {
    return;
  }
  static const boost::regex kSerial("dev[0-9]+", boost::regex::perl | boost::regex::icase);
  // regex_match must cover the whole text, so "dev12/x" is refused. Case is ignored here, and the
  // serial is lowered below for the lookup and the node path.
  if (!boost::regex_match(deviceSerial_, kSerial)) {
    BOOST_THROW_EXCEPTION(
        QVAPIException("Device serial '" + deviceSerial_ + "' is ill formed"));
  }
  const std::string device = boost::algorithm::to_lower_copy(deviceSerial_);
  DeviceType type = getDeviceType(session(), device);
  // Read before the type is moved away on the next line. If getDeviceType throws, the family and
  // type still describe the previous device.
  deviceFamily_ = type.family();
  deviceType_ = std::move(type);
  timeBase_ = session().getDouble(NodePath(
      PathSubstitutions("device", device).resolve("/$device$/system/properties/timebase")));
}

// Works as a push button: the request is kept in forceTriggerRequest_ while the parameter drops
// back to 0, so that writing 1 again makes a new request.
void DataAcquisitionModule::onChangeForceTrigger() {
  if (forceTrigger_) {
    forceTriggerRequest_ = true;
    forceTrigger_ = false;
    forceTriggerParam_->setInt(0);
  }
}

void DataAcquisitionModule::onChangeFftAbsolute() {
  // The family is a bit mask, and either of the two bits turns the option off again. It is judged
  // by the family that onChangeDevice last stored.
  if ((deviceFamily_ & (family::wmb | family::dzn)) != 0) {
    fftAbsolute_ = false;
    logging::LogRecord(logging::warning)
        << "Ignored node setting in the " << kModuleName
        << ": fft/absolute, the node is not supported for this device.";
  }
}

void DataAcquisitionModule::onChangeFrequencySpan() {
  // Keeps the refresh rate from exceeding the span: a span of 2 Hz with a rate of 5 Hz lowers the
  // rate to 1 Hz. Done before the restart, so that the acquisition begins with the new rate.
  if (refreshRate_ > frequencySpan_) {
    refreshRateParam_->setDouble(frequencySpan_ * 0.5);
  }
  if (spectrumEnable_) {
    restartIfRunning();
  }
}

// A one-shot switch. The time constants have to be forced first, because forceTimeConstants does
// nothing once autoBandwidth_ is false; the saved wasOn then limits the restart to a change that
// switched it on.
void DataAcquisitionModule::onChangeAutoBandwidth() {
  forceTimeConstants();
  const bool wasOn = autoBandwidth_;
  autoBandwidth_ = false;
  autoBandwidthParam_->setInt(0);
  if (wasOn) {
    restartIfRunning();
  }
}

void DataAcquisitionModule::onChangeGridMode() {
  const auto mode = static_cast<std::int32_t>(gridModeParam_->getInt());
  // Another mode makes the measured interval stale; until setSampleInterval supplies a new one,
  // the columns do not determine the duration.
  if (mode != triggerSettings_.gridMode) {
    sampleIntervalKnown_ = false;
  }
  triggerSettings_.gridMode = mode;
}

// In exact mode with a known interval the window follows the columns: 1000 columns of 50 ticks at
// 1 microsecond make 0.05 s. With the interval still unknown the duration stays as it is. In the
// other modes the duration is independent and is just raised if the new columns need more.
void DataAcquisitionModule::onChangeGridCols() {
  if (triggerSettings_.gridMode == kExactGridMode) {
    if (sampleIntervalKnown_) {
      const double duration = static_cast<double>(triggerSettings_.gridCols) *
                              static_cast<double>(sampleInterval_) * timeBase_;
      logging::LogRecord(logging::status)
          << "Updating duration to " << duration << "s (" << sampleInterval_ << ")"
          << " due to a column size change.";
      try {
        // Runs the duration's handler, which may refuse the window; refuseWindow has then restored
        // the duration before the exception arrives here.
        durationParam_->setDouble(duration);
      } catch (const QVAPIException& refusal) {
        // The columns would not match the kept window: they go back too.
        const auto refused = static_cast<std::int64_t>(triggerSettings_.gridCols);
        // Silent, as a normal set would enter this handler again. The throw that follows also
        // skips the restart and the update of acceptedGridCols_.
        gridColsParam_->set(acceptedGridCols_, true);
        BOOST_THROW_EXCEPTION(QVAPIException(
            "'grid/cols' keeps '" + std::to_string(acceptedGridCols_) + "' in place of '" +
            std::to_string(refused) + "' at the measured sample interval: " + refusal.what()));
      }
    }
  } else {
    checkMinimumDuration();
  }
  // Reached when the change was not refused, so this holds the latest columns that a later refusal
  // may return to.
  acceptedGridCols_ = static_cast<std::int64_t>(triggerSettings_.gridCols);
  restartIfRunning();
}

// Serves both "grid/rowrepetition" and "grid/waterfall". Waterfall needs row repetition, so
// switching waterfall on switches repetition on too, and switching repetition off under waterfall
// is undone.
void DataAcquisitionModule::onChangeGridRowRepetition() {
  if (waterfall_ && !triggerSettings_.gridRowRepetition) {
    triggerSettings_.gridRowRepetition = true;
    gridRowRepetitionParam_->setInt(1);
  }
  restartIfRunning();
}

}  // namespace qvn
