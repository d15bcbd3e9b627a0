/*
 * Moves impedance compensations between the module, the device and .cal files. A transfer copies
 * the measured calibration, completes the copy from the present settings, turns it into a binary
 * image, writes that to a device node and then enables the compensation. Loading a user file joins
 * the same path at the binary image, while saving reads the data back from the device in blocks
 * and puts them into a file. The three operations leave their outcome in the shared message list
 * and return it as a bool.
 */
#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "foundation/exception.hpp"
#include "foundation/filesystem/file_replacement.hpp"
#include "foundation/input_bounds.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/text_escaping.hpp"
#include "foundation/time/time_utils.hpp"
#include "modules/impedance/frequency_limits.hpp"
#include "modules/impedance/impedance_module.hpp"
#include "nodedata/vector_block.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;

constexpr const char* kTransferPrefix = "Transfer to device. ";
constexpr const char* kCannotReadData = "Cannot read compensation data. Failed to save compensation data.";

CalculationRule ruleOf(const std::vector<std::int64_t>& indices) {
  return CalculationRule(indices.begin(), indices.end());
}

// A failed conversion is rethrown as Exception, so that transferToDevice reports this text and not
// its general failure message.
std::string localTimeText() {
  try {
    return formatTimestamp(boost::posix_time::second_clock::local_time(), false);
  } catch (const std::exception&) {
    BOOST_THROW_EXCEPTION(Exception("could not convert calendar time to local time"));
  }
}

// A user compensation holds one trace per range of at most three ranges,
// each of a few thousand frequencies with six complex values apiece in the
// device's 8-digit text: about 240 bytes per frequency and trace, so three
// traces of 10,000 frequencies take 7 MB.
constexpr std::size_t kMaxCompensationFileBytes = std::size_t{16} << 20;

// A name that could reach outside the folder of "path".
bool leavesFolder(const std::string& name) {
  // The ".." test matches anywhere in the name, so "a..b" is refused as well as "..".
  return name.find_first_of("/\\:") != std::string::npos || name.find("..") != std::string::npos;
}

}  // namespace

bool FileDownloadCancelCallback::isCancelled() {
  // A cancel request leaves this method as an exception; the return value is false in the
  // remaining case.
  if (interruptFlag_) {
    BOOST_THROW_EXCEPTION(Exception("File download interrupted."));
  }
  return false;
}

const RangeCombinations& ImpedanceModule::chosenCombinations() const {
  // Tested first, so the high impedance list takes precedence over the internal and user lists
  // whenever the mode includes the load standard and the current input is not auxiliary.
  if (highImpedanceLoad_ && (mode_ & impedance_mode::loadStandard) != 0 && !currentInputIsAux_) {
    return highImpedanceCombinations_;
  }
  return mode_ == impedance_mode::internal ? internalCombinations_ : userCombinations_;
}

std::size_t ImpedanceModule::handledTraceCount() const {
  // Three loads, short plus open, and an auxiliary current input work with one trace, however many
  // combinations are listed. The 1 is returned for an empty list too, which is why
  // completeForTransfer compares the count with the list size.
  const bool single = mode_ == impedance_mode::threeLoads ||
                      mode_ == (impedance_mode::shortStandard | impedance_mode::openStandard) ||
                      currentInputIsAux_;
  return single ? 1 : chosenCombinations().size();
}

// Expects a copy of the measured calibration: the ranges are appended to the traces, so running it
// twice on the same object would add them twice. Settings are read at the time of the call, not at
// the time of the measurement.
void ImpedanceModule::completeForTransfer(ImpedanceCalibration& data) const {
  data.time = localTimeText();
  data.comment = commentParam_->getString();
  data.start = startParam_->getDouble();
  data.stop = stopParam_->getDouble();
  data.points = sampleCountParam_->getInt();
  data.currentInput = currentInput_;
  data.voltageInput = voltageInput_;
  const RangeCombinations& combinations = chosenCombinations();
  const std::size_t count = handledTraceCount();
  // The loop below indexes both lists with the same i, so both must hold at least count entries.
  // Surplus traces are accepted and left as they are: with three traces and a count of 1, only
  // trace 0 is completed.
  if (count > combinations.size() || count > data.traces.size()) {
    BOOST_THROW_EXCEPTION(Exception("The compensation holds " + std::to_string(data.traces.size()) +
                                    " traces for '" + std::to_string(count) + "' range combinations."));
  }
  const bool internal = mode_ == impedance_mode::internal;
  // Without a reference set the transfer goes on and the calculated open stays in place. With a
  // set but no usable reference it stops here, before a trace has been changed.
  if (internal && openReferenceSet_ != nullptr && internalOpenReference_.empty()) {
    // An uncorrected open would be worse than no transfer.
    BOOST_THROW_EXCEPTION(Exception("The open reference of hardware revision '" + hardwareRevision_ + "' holds " +
                                    std::to_string(openReferenceSet_->knownPoints.size()) + " of " +
                                    std::to_string(openReferenceSet_->pointCount) +
                                    " points: an internal compensation cannot be sent to this device."));
  }
  for (std::size_t i = 0; i < count; ++i) {
    const RangeCombination& c = combinations[i];
    const auto t = static_cast<std::uint32_t>(i);
    // The rule slots are ordered short, open, load. The two-terminal part has no open calculation,
    // so it goes from slot 0 straight to slot 2.
    data.calculateShort4T(t, ruleOf(c.rules4T[0]));
    data.calculateOpen4T(t, ruleOf(c.rules4T[1]));
    data.calculateLoad4T(t, ruleOf(c.rules4T[2]));
    data.calculateShort2T(t, ruleOf(c.rules2T[0]));
    data.calculateLoad2T(t, ruleOf(c.rules2T[2]));
    ImpedanceCalibTrace& trace = data.traces[i];
    trace.voltageRanges.push_back(c.voltageRange);
    // findFreqLimitsMinRange identifies a trace by the last entry of its current ranges, which is
    // the one appended here.
    trace.currentRanges.push_back(c.currentRange);
    trace.voltageChannel = static_cast<std::uint32_t>(voltageInput_);
    trace.currentChannel = static_cast<std::uint32_t>(currentInput_);
    trace.outputChannel = 0;
    trace.extVoltageGain = 1.0f;
    // Both gains are folded into the current gain while the voltage gain stays 1. Gains of 10 and
    // 2 arrive as 1 and 20.
    trace.extCurrentGain = static_cast<float>(c.currentGain * c.voltageGain);
    trace.voltageOffset = 0.0;
    trace.currentOffset = c.taOffset;
    ComplexList& load = trace.zData[2];
    // The reference is combined with the load point by point, so it is applied only if both have
    // the same length; otherwise zData[1] keeps its value.
    if (internal && !internalOpenReference_.empty() && load.size() == internalOpenReference_.size()) {
      const double r = trace.loadRC.first;
      ComplexList open(load.size());
      for (std::size_t j = 0; j < load.size(); ++j) {
        // Scales the reference by the ratio of measured to nominal load. A load point of 1010 ohm
        // for a nominal 1000 ohm multiplies the reference point by 1.01.
        open[j] = internalOpenReference_[j] * load[j] / r;
      }
      // Has to follow the calculate calls above, as it replaces the open slot of the trace.
      trace.zData[1] = std::move(open);
    }
  }
}

// Errors derived from std::exception end here as a level 2 message and a false result. Settings
// already written to the device before an error are not taken back.
bool ImpedanceModule::transferToDevice() {
  try {
    if (calibration_.mode == impedance_mode::none) {
      report(messages_, 1, "No calibration data available. Perform calibration first.", logging::warning);
      return false;
    }
    report(messages_, 0, "Transfer to device ...");
    // The module keeps its measured traces: a second transfer sends the same.
    ImpedanceCalibration data = calibration_;
    // Must run before the limit search and the writers: the search needs the start, stop, point
    // count and current ranges filled in here.
    completeForTransfer(data);
    // The limit search evaluates the load slot of the traces, so it is run only for modes that
    // include a load.
    if ((mode_ & impedance_mode::loadStandard) != 0) {
      const bool twoTerminal = session().getInt(path("/$device$/imps/0/mode")) == 1;
      // The result can be ignored, because a search that returns false leaves the limit table
      // unchanged.
      findFreqLimitsMinRange(data, twoTerminal, stopFrequency_);
    }
    std::vector<std::uint8_t> text;
    writeCalibTraceJSON(data, text);
    std::vector<std::uint8_t> image;
    writeCalibTraceBinary(data, image);
    // An empty image is turned into an exception, so that none of the enable nodes below is set
    // without data having been sent.
    if (!writeBinaryCompensation(image)) {
      BOOST_THROW_EXCEPTION(Exception("Calibration data is empty and won't be transfered to data server."));
    }
    ClientSession& s = session();
    s.setInt(path("/$device$/imps/0/enable"), 1);
    // An auxiliary current or voltage input leaves the internal compensation's enable node as it
    // is.
    if (!currentInputIsAux_ && !voltageInputIsAux_) {
      s.setInt(path("/$device$/imps/0/calib/internal/enable"), 1);
    }
    // A user compensation is enabled in addition to the internal one, not in its place.
    if (calibration_.mode != impedance_mode::internal) {
      s.setInt(path("/$device$/imps/0/calib/user/enable"), 1);
    }
    s.setInt(path("/$device$/imps/0/auto/inputrange"), 1);
    s.setInt(path("/$device$/imps/0/auto/bw"), 1);
    messages_.add(0, "Transfer to device succeeded.");
    return true;
  } catch (const Exception& e) {
    // This handler has to stand before the general one, which would otherwise catch Exception too
    // and lose its text.
    logging::LogRecord(logging::error) << "Impedance module: " << kTransferPrefix << e.what();
    messages_.add(2, kTransferPrefix + std::string(e.what()));
  } catch (const std::exception&) {
    logging::LogRecord(logging::warning) << "Impedance module: Transfer to device failed.";
    messages_.add(2, "Transfer to device failed.");
  }
  return false;
}

// The target node follows calibration_.mode, not anything found in the image. Returns false for an
// empty image without contacting the device; failures of the session pass through as exceptions.
bool ImpedanceModule::writeBinaryCompensation(const std::vector<std::uint8_t>& image) {
  const NodePath node = path(calibration_.mode == impedance_mode::internal
                                 ? "/$device$/raw/impedance/calib/internal/binarydata"
                                 : "/$device$/raw/impedance/calib/user/binarydata");
  if (image.empty()) {
    logging::LogRecord(logging::warning)
        << "Impedance module: Calibration data is empty and won't be transfered to data server.";
    return false;
  }
  // The callback is installed before the write starts, so that a cancel request can reach it while
  // it runs. Each write gets a new callback, and the member keeps a shared reference to it after
  // this call returns.
  downloadCancel_ = std::make_shared<FileDownloadCancelCallback>(cancelRequested_);
  session().setCancelCallback(downloadCancel_);
  session().setVector(node, image.data(), QV_VECTOR_ELEMENT_TYPE_UINT8, image.size());
  return true;
}

// Problems with the name, the file or its content are reported and give false. Exceptions from the
// session calls near the end are not caught here and reach the caller.
bool ImpedanceModule::loadUserCompensation() {
  messages_.clear();
  const std::string folder = pathParam_->getString();
  const std::string fileName = filenameParam_->getString();
  if (fileName.empty()) {
    report(messages_, 2, "Please choose a file to load a user compensation.");
    return false;
  }
  if (leavesFolder(fileName)) {
    report(messages_, 2, "File name '" + fileName + "' may not hold '/', '\\', ':' or '..'.");
    return false;
  }
  const std::string name = fileName + ".cal";
  const fs::path file = fs::path(folder) / name;
  boost::system::error_code error;
  // The error_code overload does not throw for an unreadable path; it answers false, and the file
  // is then reported as missing.
  if (!fs::exists(file, error)) {
    report(messages_, 2, "File '" + name + "' does not exist.");
    return false;
  }
  std::ifstream in;
  // A folder or device with this name is not opened, so the stream stays closed and the message
  // below covers that case too.
  if (fs::is_regular_file(file, error)) {
    in.open(file.string(), std::ios::binary);
  }
  if (!in.is_open()) {
    report(messages_, 2, "Cannot open file '" + name + "'.", logging::error);
    return false;
  }
  std::vector<std::uint8_t> text;
  try {
    const std::string read = readBounded(in, "Compensation file '" + name + "'", kMaxCompensationFileBytes);
    text.assign(read.begin(), read.end());
  } catch (const Exception& e) {
    report(messages_, 2, e.what(), logging::error);
    return false;
  }
  std::vector<std::uint8_t> image;
  try {
    ImpedanceCalibration loaded;
    // Parsed into a local object, so the module's own measured calibration survives both a good
    // and a bad file.
    parseCalibTraceJSON(loaded, text, device_);
    writeCalibTraceBinary(loaded, image);
  } catch (const std::exception& e) {
    // A file that is not ours is the user's mistake, not the module's end.
    logging::LogRecord(logging::error) << "Impedance module: " << e.what();
    // Drops whatever the writer had produced before it failed, so that the check below takes the
    // failure path.
    image.clear();
  }
  if (!image.empty() && writeBinaryCompensation(image)) {
    report(messages_, 0, "Successfully loaded user compensation '" + name + "'.");
    session().setInt(path("/$device$/system/impedance/calib/internal/store"), 1);
    return true;
  }
  report(messages_, 2,
         "Failed to load user compensation '" + name + "'. \nPlease make sure you are using an original compensation file.",
         logging::error);
  return false;
}

// Unlike loading, which refuses an unsuitable name, saving rewrites it, so the file may be called
// something else than was typed.
bool ImpedanceModule::saveUserCompensation() {
  messages_.clear();
  if (session().getInt(path("/$device$/system/impedance/calib/user/valid")) == 0) {
    report(messages_, 2, "No valid user compensation found.");
    return false;
  }
  const std::string folder = pathParam_->getString();
  const std::string fileName = filenameParam_->getString();
  if (fileName.empty()) {
    report(messages_, 2, "Filename cannot be empty. Will not save user compensation.");
    return false;
  }
  std::string name = fileName + ".cal";
  escapeXml(name);
  // Runs after the escaping, so it also sees the characters that the escaping inserted. The
  // messages below show the resulting name.
  sanitizeFileName(name);
  const fs::path file = fs::path(folder) / name;
  std::vector<std::uint8_t> data;
  try {
    // The data are complete in memory before the target file is touched, so a device failure
    // leaves an earlier file alone.
    data = collectUserCompensation();
  } catch (const Exception&) {
    report(messages_, 2, kCannotReadData, logging::error);
    return false;
  }
  // Written whole beside the file before it replaces it: a full disk cut
  // the earlier file of that name.
  std::optional<FileReplacement> replacement;
  try {
    // The optional lets the object outlive this try block, so that opening and writing can fail
    // with different messages.
    replacement.emplace(file);
  } catch (const Exception& e) {
    logging::LogRecord(logging::error) << "Impedance module: " << e.what();
    report(messages_, 2, "Cannot open file " + name + ". Failed to save compensation data.", logging::error);
    return false;
  }
  try {
    replacement->write(data.data(), data.size());
    // The earlier file is replaced at this step; an exception from write skips it.
    replacement->commit();
  } catch (const Exception& e) {
    logging::LogRecord(logging::error) << "Impedance module: " << e.what();
    report(messages_, 2, "Cannot write file " + name + ". Failed to save compensation data.", logging::error);
    return false;
  }
  report(messages_, 0, "Successfully saved user compensation as '" + name + "'.");
  return true;
}

// Exception for data that is late, of another type or whose blocks do not
// follow each other within the total.
std::vector<std::uint8_t> ImpedanceModule::collectUserCompensation() {
  const NodePath node = path("/$device$/system/impedance/calib/user/data");
  ClientSession& s = session();
  const auto event = std::make_unique<QVEvent>();
  // Blocks an earlier save left unread would pass for this one's.
  while (s.pollEvent(*event, 0)) {
  }
  s.subscribe(node);
  // Ends the subscription on return and on exception alike. The destructor logs instead of
  // throwing, since an exception leaving it during unwinding would terminate the program. It
  // refers to s and node, so it must be declared after them.
  struct Unsubscribe {
    ClientSession& session;
    const NodePath& node;
    ~Unsubscribe() {
      try {
        session.unsubscribe(node);
      } catch (const std::exception& e) {
        logging::LogRecord(logging::warning) << "Impedance module: " << e.what();
      }
    }
  } unsubscribe{s, node};
  // Requested after subscribing and after the queue was emptied, so the blocks read below belong
  // to this request.
  s.getAsEvent(node);
  std::vector<std::uint8_t> data;
  for (;;) {
    // The wait time applies to each block, not to the whole transfer. The content of the event,
    // not the return value, decides whether data arrived.
    s.pollEvent(*event, static_cast<std::uint64_t>(waits_.deviceData.count()));
    if (event->valueType != QV_VALUE_TYPE_VECTOR_DATA || event->count == 0) {
      BOOST_THROW_EXCEPTION(Exception("No user compensation data arrived."));
    }
    const VectorBlock block = readVectorBlock(*event, 0);
    // Each block must start where the data so far end. For a total of 2500 bytes, blocks of 1000,
    // 1000 and 500 start at 0, 1000 and 2000. The std::min keeps the subtraction from going below
    // zero: an offset beyond the total leaves room for 0 elements.
    if (block.vectorElementType != QV_VECTOR_ELEMENT_TYPE_UINT8 || block.blockOffset != data.size() ||
        block.blockElements > block.totalElements - std::min(block.blockOffset, block.totalElements)) {
      BOOST_THROW_EXCEPTION(Exception("User compensation data arrived out of order."));
    }
    data.insert(data.end(), block.payload, block.payload + block.payloadBytes);
    // Offsets count elements and data.size() counts bytes, which agree because other element types
    // were refused above. In the example the third block ends the loop, as 2000 + 500 reaches
    // 2500.
    if (block.totalElements <= block.blockOffset + block.blockElements) {
      return data;
    }
  }
}

}  // namespace qvn
