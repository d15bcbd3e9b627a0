/*
 * Runs the impedance module against a simulated server: measuring compensation steps, sending the
 * result to the device, and saving and loading compensation files. The fixture starts the module,
 * and a test sets its parameters, fills the traces by hand or by sweeps, and reads the result from
 * the nodes of the simulator. Some tests call the operations directly while the module does not
 * execute; others call execute, set a request parameter to 1 and poll until it is 0 again. Sets
 * are applied on the worker, so a get after them waits until they have taken effect.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "modules/impedance/impedance_module.hpp"
#include "modules/impedance/turn_taking_module.hpp"
#include "session/session_fixture.hpp"
#include "support/file_size_limit.hpp"
#include "support/hold_point.hpp"
#include "support/log_capture.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

using TransferModule = test::TurnTakingModule;

// What the tests read back from a binary image.
struct ImageTrace {
  std::uint32_t flags;
  std::vector<float> voltageRanges;
  std::vector<float> currentRanges;
  std::uint32_t voltageChannel;
  std::uint32_t currentChannel;
  float extCurrentGain;
  // One value per point, taken from slot 1 of the trace.
  ComplexList open;
};

// Header fields and traces of an image. readImage fills it by position, so the order of the
// members must stay in step with the list there.
struct ImageView {
  std::uint32_t mode;
  std::string time;
  std::string comment;
  double start;
  double stop;
  std::int64_t points;
  std::vector<ImageTrace> traces;
};

// Copies the bytes because the packed image does not align its fields: with a point table at byte
// 604, the first open value lies at byte 636, which is no multiple of 8.
template <class T>
T at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T value;
  EXPECT_LE(offset + sizeof(T), bytes.size());
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Reads a text field of fixed width and cuts it at its first NUL. A field filled to the end has
// none; find then gives npos and the whole width is returned.
std::string textAt(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t width) {
  std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + width));
  return text.substr(0, text.find('\0'));
}

// Reads a count and that many floats, and moves the offset of the caller past them: 8 bytes for
// one range, 4 for an empty list. The fields after a range list can be found only through this
// moved offset.
std::vector<float> rangesAt(const std::vector<std::uint8_t>& bytes, std::size_t& offset) {
  const auto n = at<std::uint32_t>(bytes, offset);
  std::vector<float> ranges;
  for (std::uint32_t i = 0; i < n; ++i) {
    ranges.push_back(at<float>(bytes, offset + 4 + 4 * i));
  }
  offset += 4 + 4 * n;
  return ranges;
}

// The packed image field by field, as the device reads it.
ImageView readImage(const std::vector<std::uint8_t>& bytes) {
  ImageView image{at<std::uint32_t>(bytes, 12), textAt(bytes, 40, 32), textAt(bytes, 72, 32),
                  at<double>(bytes, 136),       at<double>(bytes, 144), at<std::int64_t>(bytes, 152), {}};
  // The header has 440 bytes, followed by 8 for each pair counted at byte 160; the traces start
  // after that.
  std::size_t offset = 440 + 8 * at<std::uint32_t>(bytes, 160);
  const auto count = at<std::uint32_t>(bytes, 16);
  for (std::uint32_t t = 0; t < count; ++t) {
    ImageTrace trace{};
    // The end of the trace and its point table are given as offsets from the start of the image,
    // not of the trace.
    const auto end = at<std::uint32_t>(bytes, offset);
    const auto table = at<std::uint32_t>(bytes, offset + 4);
    trace.flags = at<std::uint32_t>(bytes, offset + 8);
    trace.voltageChannel = at<std::uint32_t>(bytes, offset + 12);
    // Skips the four words just read, so that the range lists can move the offset on from here.
    offset += 16;
    trace.voltageRanges = rangesAt(bytes, offset);
    trace.currentChannel = at<std::uint32_t>(bytes, offset);
    offset += 4;
    trace.currentRanges = rangesAt(bytes, offset);
    // The offset now stands behind the current ranges; the gain lies at a fixed distance from
    // there, whatever the lengths of the two lists.
    trace.extCurrentGain = at<float>(bytes, offset + 56);
    const auto points = at<std::uint32_t>(bytes, table);
    for (std::uint32_t k = 0; k < points; ++k) {
      // The table begins with 8 bytes, the count and the size of a point, before the first
      // 104-byte record.
      const std::size_t point = table + 8 + 104 * k;
      trace.open.emplace_back(at<double>(bytes, point + 24), at<double>(bytes, point + 32));
    }
    image.traces.push_back(trace);
    // Continues at the end the image states for itself. The check after the loop then proves that
    // the stated ends lead exactly to the last byte.
    offset = end;
  }
  EXPECT_EQ(offset, bytes.size());
  return image;
}

// n traces of `points` points; slot s of trace t holds (t + 1)(s + 1) + i j
// at point i, its load is 1 kOhm.
void fillTraces(ImpedanceCalibration& calibration, std::uint32_t mode, std::size_t n, std::size_t points) {
  calibration = ImpedanceCalibration{};
  calibration.mode = mode;
  calibration.writeDefaultFrequencyLimits();
  for (std::size_t t = 0; t < n; ++t) {
    // The ranges stay empty here. A transfer fills them into its own copy, while tests that write
    // the calibration themselves have to add them.
    ImpedanceCalibTrace trace("", points);
    for (std::size_t i = 0; i < points; ++i) {
      trace.frequency[i] = 1000.0 * static_cast<double>(i + 1);
      for (std::size_t s = 0; s < ImpedanceCalibTrace::kSlots; ++s) {
        trace.zData[s][i] = {static_cast<double>((t + 1) * (s + 1)), static_cast<double>(i)};
      }
    }
    trace.loadRC = {1000, 0};
    calibration.traces.push_back(std::move(trace));
  }
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// An impedance module on simulated KRT, TV and PLX devices, not executing:
// the tests call the transfer and file operations themselves, between the
// worker's passes.
class CompensationTransferTest : public ::testing::Test {
 protected:
  // The waits are set before start, so the worker runs with them from its first pass. The path
  // sends saved files to the folder of the test.
  CompensationTransferTest() {
    module = std::make_shared<TransferModule>(carrier, *on.session, "", "");
    module->setWaits({std::chrono::milliseconds(0), std::chrono::milliseconds(5), std::chrono::milliseconds(100)});
    module->start();
    module->setString("path", folder.path().string());
  }
  // Ends the worker before the members go: it uses the session and the carrier, which must outlive
  // it.
  ~CompensationTransferTest() override {
    module->requestStop();
    module->join();
  }

  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    options.devices = {"dev1000:KRTLI:IMP", "dev2345:TVLI:IMP", "dev3000:PLXLI"};
    // Sweeps settle and average in device time.
    options.clock = std::make_shared<simserver::RealTimeClock>(simserver::kClockbase, 50.0);
    return options;
  }

  // The device and mode set, applied, and the device's inputs read; only
  // while the module does not execute (the test thread uses its session).
  void use(const std::string& device, std::int64_t mode) {
    module->setString("device", device);
    module->setInt("mode", mode);
    // Makes the test wait until both sets are applied. followInputs then reads the device that was
    // just chosen; a test that changes an input in the simulator calls use again for this reason.
    module->getInt("mode");
    module->followInputs();
  }
  // Whether a set (of the mode it has) raises, as it does once the worker
  // ended.
  bool workerEnded() {
    // Sets the mode to the value it has, so a worker that is still alive is not disturbed by the
    // question.
    try {
      module->setInt("mode", module->getInt("mode"));
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> texts;
    for (const auto& entry : module->messages().entries()) {
      texts.push_back(entry.text);
    }
    return texts;
  }
  // The list must hold an entry, so this is asked after an operation that has reported something.
  int lastLevel() const { return module->messages().entries().back().level; }
  // Reads the model of the simulator directly and not through the session. std::get throws when
  // the node holds another type, so a wrong node cannot pass as an empty image.
  std::vector<std::uint8_t> vectorAt(const std::string& path) {
    return std::get<simserver::VectorValue>(on.modelValue(path)).bytes;
  }
  std::int64_t intAt(const std::string& path) { return std::get<std::int64_t>(on.modelValue(path)); }
  // The stamps are compared with each other to prove in which order nodes were written; at(0)
  // throws when the path matches no node.
  std::uint64_t changedAt(const std::string& path) {
    auto& model = on.server.model();
    return model.changedAt(model.find(path).at(0));
  }
  // Changes the node behind the back of the module, as if the device or another client had done
  // it.
  void store(const std::string& path, const simserver::NodeValue& value) { on.server.model().store(path, value); }

  // Members are destroyed in reverse order: the module goes first and the session it works on
  // last.
  test::SessionOnSimServer on{options()};
  threading::ExceptionCarrier carrier{16};
  test::TestFolder folder;
  std::shared_ptr<TransferModule> module;
};

TEST_F(CompensationTransferTest, ATvTransferCompletesACopyAndSendsTheSameImageTwice) {
  use("dev2345", 7);
  module->setString("comment", "bench 3");
  // Waits for the comment to be applied; the transfer is called directly and would not wait for a
  // pending set.
  module->getString("comment");
  fillTraces(module->calibration(), 7, 3, 21);
  // Switched off first, so the 1 found below can come only from the transfer.
  store("/dev2345/imps/0/calib/internal/enable", std::int64_t{0});

  ASSERT_TRUE(module->transferToDevice());
  EXPECT_EQ(texts(), (std::vector<std::string>{"Transfer to device ...", "Transfer to device succeeded."}));
  const std::vector<std::uint8_t> first = vectorAt("/dev2345/raw/impedance/calib/user/binarydata");
  const ImageView image = readImage(first);
  EXPECT_EQ(image.mode, 7u);
  EXPECT_EQ(image.comment, "bench 3");
  // The time differs from run to run, so the test checks its form: 19 characters with a slash
  // after the first four.
  EXPECT_EQ(image.time.size(), 19u) << image.time;
  EXPECT_EQ(image.time[4], '/') << image.time;
  EXPECT_EQ(image.start, 80.0);
  EXPECT_EQ(image.stop, module->stopFrequency());
  // The header tells the point count of the module, 201, although the traces filled in by hand
  // have 21 points.
  EXPECT_EQ(image.points, 201);
  ASSERT_EQ(image.traces.size(), 3u);
  const float currentRanges[] = {0.01f, 1e-4f, 1e-6f};
  for (std::size_t t = 0; t < 3; ++t) {
    EXPECT_EQ(image.traces[t].voltageRanges, std::vector<float>{3.0f}) << t;
    EXPECT_EQ(image.traces[t].currentRanges, std::vector<float>{currentRanges[t]}) << t;
    EXPECT_EQ(image.traces[t].extCurrentGain, 1.0f);
  }
  // Short and open of the smaller ranges are copies of the first trace's.
  EXPECT_EQ(image.traces[0].flags, 0u);
  // 0x30 joins the flags 0x10 and 0x20 of a copied short and a copied open.
  EXPECT_EQ(image.traces[1].flags, 0x30u);
  // The open of trace 0 at point 4 is (0 + 1) * (1 + 1) + 4j = 2 + 4j. Trace 2 had 6 + 4j of its
  // own and still has it in the module: the rules were applied to a copy.
  EXPECT_EQ(image.traces[2].open[4], (std::complex<double>(2, 4)));
  EXPECT_EQ(module->calibration().traces[2].zData[1][4], (std::complex<double>(6, 4)));
  EXPECT_TRUE(module->calibration().traces[0].voltageRanges.empty());

  const char* enables[] = {"/dev2345/imps/0/enable", "/dev2345/imps/0/calib/internal/enable",
                           "/dev2345/imps/0/calib/user/enable", "/dev2345/imps/0/auto/inputrange",
                           "/dev2345/imps/0/auto/bw"};
  // Beyond the values, the stamps show the order: the unit first, then the internal and the user
  // compensation, and the automatic range and bandwidth last.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(intAt(enables[i]), 1) << enables[i];
    if (i > 0) {
      EXPECT_LT(changedAt(enables[i - 1]), changedAt(enables[i])) << enables[i];
    }
  }
  // A second transfer must start from the same data. Had the first one written its copies or
  // ranges back into the calibration, the images could differ.
  ASSERT_TRUE(module->transferToDevice());
  const std::vector<std::uint8_t> second = vectorAt("/dev2345/raw/impedance/calib/user/binarydata");
  ASSERT_EQ(second.size(), first.size());
  // Only the time may differ, when the second passed between the two.
  EXPECT_TRUE(std::equal(first.begin() + 72, first.end(), second.begin() + 72));
}

TEST_F(CompensationTransferTest, SomeModesAndAnAuxiliaryCurrentInputHandleOneTrace) {
  struct Case {
    std::int64_t mode;
    std::int64_t currentInput;
  };
  // Two modes that need one trace, and mode 7 with the auxiliary input 8. The image still has
  // three traces, but from the second one on no current range is filled in.
  for (const Case& c : {Case{8, 0}, Case{3, 0}, Case{7, 8}}) {
    store("/dev2345/imps/0/current/inputselect", c.currentInput);
    // Reset in each round, because the round before may have switched it on; the check below
    // distinguishes the auxiliary input, which leaves it at 0.
    store("/dev2345/imps/0/calib/internal/enable", std::int64_t{0});
    use("dev2345", c.mode);
    fillTraces(module->calibration(), static_cast<std::uint32_t>(c.mode), 3, 21);
    ASSERT_TRUE(module->transferToDevice()) << c.mode << " " << texts().back();
    const ImageView image = readImage(vectorAt("/dev2345/raw/impedance/calib/user/binarydata"));
    ASSERT_EQ(image.traces.size(), 3u);
    EXPECT_EQ(image.traces[0].currentRanges.size(), 1u) << c.mode;
    EXPECT_TRUE(image.traces[1].currentRanges.empty()) << c.mode;
    EXPECT_EQ(image.traces[0].currentChannel, static_cast<std::uint32_t>(c.currentInput));
    EXPECT_EQ(intAt("/dev2345/imps/0/calib/internal/enable"), c.currentInput == 8 ? 0 : 1) << c.mode;
  }
}

TEST_F(CompensationTransferTest, AnInternalTransferWritesTheInternalNodeAndLeavesTheUserCompensationOff) {
  use("dev1000", 16);
  // The internal list of combinations decides how many traces there must be; for this device it
  // gives the 16 checked below.
  fillTraces(module->calibration(), 16, module->internalCombinations().size(), 21);
  ASSERT_TRUE(module->transferToDevice()) << texts().back();
  const ImageView image = readImage(vectorAt("/dev1000/raw/impedance/calib/internal/binarydata"));
  EXPECT_EQ(image.mode, 16u);
  ASSERT_EQ(image.traces.size(), 16u);
  // Gains 1000 x 10 of the smallest range.
  EXPECT_EQ(image.traces[15].extCurrentGain, 10000.0f);
  // The user image must stay untouched, as an internal transfer has a node of its own, and the
  // user compensation stays off.
  EXPECT_TRUE(vectorAt("/dev1000/raw/impedance/calib/user/binarydata").empty());
  EXPECT_EQ(intAt("/dev1000/imps/0/calib/user/enable"), 0);
  EXPECT_EQ(intAt("/dev1000/imps/0/calib/internal/enable"), 1);
}

TEST_F(CompensationTransferTest, TvInternalOpenNeedsTheRevisionsWholeReferenceSet) {
  use("dev2345", 16);
  const std::size_t traces = module->internalCombinations().size();
  fillTraces(module->calibration(), 16, traces, 201);
  EXPECT_FALSE(module->transferToDevice());
  // rfind with position 0 tests for a beginning. The text is checked in two parts because the
  // revision between them comes from the device.
  EXPECT_EQ(texts().back().rfind("Transfer to device. The open reference of hardware revision '", 0), 0u)
      << texts().back();
  EXPECT_NE(texts().back().find("' holds 5 of 201 points: an internal compensation cannot be sent to this device."),
            std::string::npos) << texts().back();
  EXPECT_EQ(lastLevel(), 2);
  EXPECT_TRUE(vectorAt("/dev2345/raw/impedance/calib/internal/binarydata").empty());

  ComplexList reference(201);
  for (std::size_t j = 0; j < reference.size(); ++j) {
    reference[j] = {1.0 + static_cast<double>(j), -2.0};
  }
  // With a reference value for each of the 201 points the same transfer succeeds, so the missing
  // points were the sole cause of the refusal.
  module->setInternalOpenReference(reference);
  ASSERT_TRUE(module->transferToDevice()) << texts().back();
  const ImageView image = readImage(vectorAt("/dev2345/raw/impedance/calib/internal/binarydata"));
  ASSERT_EQ(image.traces.size(), traces);
  // Trace 0 keeps its load: reference x (3 + i j) / 1000.
  for (std::size_t j : {std::size_t{0}, std::size_t{7}, std::size_t{200}}) {
    const std::complex<double> load(3, static_cast<double>(j));
    // At point 7 this is (8 - 2j) * (3 + 7j) / 1000 = 0.038 + 0.05j. The order of the operations
    // matters, as the comparison is exact.
    EXPECT_EQ(image.traces[0].open[j], reference[j] * load / 1000.0) << j;
  }
}

// Goes through the causes one after the other, with each cause removed before the next, so a
// message can be traced to a single fault.
TEST_F(CompensationTransferTest, FailedTransfersSayWhyAndSwitchNothingOn) {
  use("dev2345", 7);
  EXPECT_FALSE(module->transferToDevice());
  EXPECT_EQ(texts().back(), "No calibration data available. Perform calibration first.");
  // Missing data are reported with level 1; the failures further down have level 2.
  EXPECT_EQ(lastLevel(), 1);

  store("/dev2345/imps/0/current/inputselect", std::int64_t{3});
  // Reads the changed input into the module. Input 3 has no text, which the transfer finds out
  // before it sends anything.
  use("dev2345", 7);
  fillTraces(module->calibration(), 7, 3, 21);
  EXPECT_FALSE(module->transferToDevice());
  EXPECT_EQ(texts().back(), "Transfer to device. Invalid number for impedance input.");
  EXPECT_EQ(lastLevel(), 2);

  store("/dev2345/imps/0/current/inputselect", std::int64_t{0});
  use("dev2345", 7);
  on.server.model().refuseSets("/dev2345/raw/impedance/calib/user/binarydata");
  EXPECT_FALSE(module->transferToDevice());
  EXPECT_EQ(texts().back().rfind("Transfer to device. ", 0), 0u) << texts().back();
  EXPECT_NE(texts().back(), "Transfer to device. Transfer to device succeeded.");
  EXPECT_EQ(lastLevel(), 2);
  on.server.model().allowSets();

  // A family without range tables gives an empty image. The device has no
  // impedance unit: the worker ends at its first look at the device, and
  // the test thread alone drives the session.
  module->setInt("mode", 1);
  // Has the mode applied while the worker still lives; after the next set the worker ends, and a
  // pending set would raise.
  module->getInt("mode");
  module->setString("device", "dev3000");
  // At most 5000 looks of 2 ms, about 10 s, so a worker that does not end fails the test instead
  // of blocking it.
  for (int i = 0; i < 5000 && !workerEnded(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(workerEnded());
  fillTraces(module->calibration(), 1, 0, 21);
  EXPECT_FALSE(module->transferToDevice());
  EXPECT_EQ(texts().back(), "Transfer to device. Calibration data is empty and won't be transfered to data server.");
  EXPECT_EQ(lastLevel(), 2);
  // After all the failures above the unit and the user compensation are still off: the nodes are
  // enabled after a successful upload and not before.
  for (const char* node : {"/dev2345/imps/0/enable", "/dev2345/imps/0/calib/user/enable"}) {
    EXPECT_EQ(intAt(node), 0) << node;
  }
  EXPECT_TRUE(vectorAt("/dev2345/raw/impedance/calib/user/binarydata").empty());
}

// Holds the upload in the session's progress report, at the first block or
// once the last block is sent, until the test has made its set.
class UploadGate : public ProgressCallback {
 public:
  UploadGate(bool afterLastBlock, test::HoldPoint& hold) : afterLastBlock_(afterLastBlock), hold_(hold) {}
  void onProgress(double fraction) override {
    // held_ lets the gate stop the upload a single time; later reports pass without touching the
    // hold point, which belongs to one round of the test.
    if (!held_ && (!afterLastBlock_ || fraction >= 1.0)) {
      held_ = true;
      hold_.hold();
    }
  }

 private:
  const bool afterLastBlock_;
  test::HoldPoint& hold_;
  bool held_ = false;
};

TEST_F(CompensationTransferTest, TodeviceRunsTheTransferAndASetInterruptsItsUploadWhileBlocksRemain) {
  use("dev2345", 7);
  // Mode 7 needs status 7. With 6 a step is missing, so the request is served and falls back to 0
  // without an upload.
  module->setStatus(6);
  module->execute();
  module->setInt("todevice", 1);
  for (int i = 0; i < 500 && module->getInt("todevice") == 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(module->getInt("todevice"), 0);
  EXPECT_TRUE(vectorAt("/dev2345/raw/impedance/calib/user/binarydata").empty());
  module->finish();

  // A set interrupts the upload only while blocks remain to be sent. One
  // that came after the last block, while the slow device still took them,
  // reported "interrupted" and the device stored the whole image.
  struct Case {
    bool afterLastBlock;
    const char* message;
    bool stored;
  };
  const Case cases[] = {{false, "Transfer to device. File download interrupted.", false},
                        {true, "Transfer to device succeeded.", true}};
  simserver::Faults slow;
  // Slow replies keep the last block on its way for a while, which gives the set a moment in which
  // it comes after sending but before the device is done.
  slow.replyDelay = std::chrono::milliseconds(20);
  on.server.setFaults(0, slow);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.afterLastBlock ? "set after the last block" : "set at the first block");
    module->setStatus(7);
    fillTraces(module->calibration(), 7, 3, 30);
    test::HoldPoint hold;
    const auto gate = std::make_shared<UploadGate>(c.afterLastBlock, hold);
    // While the module executes, its worker uses the session; the callback is therefore set
    // between two passes and not from this thread.
    module->betweenPasses([&] { module->session().setProgressCallback(gate); });
    module->execute();
    module->setInt("todevice", 1);
    const bool reached = hold.awaitReached();
    // A set of an unrelated parameter is enough to interrupt. It is made while the upload is held,
    // so it surely arrives at the chosen moment.
    module->setString("comment", "stop");
    // Released before the assertion below, which may leave the test: a worker still held could not
    // be joined by the destructor.
    hold.release();
    ASSERT_TRUE(reached);
    for (int i = 0; i < 5000 && module->getInt("todevice") == 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(module->getInt("todevice"), 0);
    EXPECT_EQ(texts().back(), c.message);
    module->finish();
    const std::vector<std::uint8_t> stored = vectorAt("/dev2345/raw/impedance/calib/user/binarydata");
    EXPECT_EQ(stored.empty(), !c.stored);
    if (c.stored) {
      EXPECT_EQ(readImage(stored).traces.size(), 3u);
    }
    EXPECT_EQ(intAt("/dev2345/imps/0/calib/user/enable"), c.stored ? 1 : 0);
  }
  on.server.setFaults(0, {});
  // The session serves the module afterwards.
  EXPECT_EQ(module->betweenPasses([&] { return module->session().getInt(NodePath("/dev2345/imps/0/mode")); }), 0);
}

// A JSON compensation long enough to leave the device in several blocks.
std::vector<std::uint8_t> deviceCompensation(std::size_t points) {
  ImpedanceCalibration calibration;
  fillTraces(calibration, 7, 2, points);
  calibration.device = "dev2345";
  // The reader needs range lists to keep a trace, and fillTraces leaves them empty.
  for (ImpedanceCalibTrace& trace : calibration.traces) {
    trace.voltageRanges = {3.0f};
    trace.currentRanges = {0.01f};
  }
  std::vector<std::uint8_t> text;
  writeCalibTraceJSON(calibration, text);
  return text;
}

TEST_F(CompensationTransferTest, ASavedCompensationLoadsBackByteForByte) {
  use("dev2345", 7);
  const std::vector<std::uint8_t> json = deviceCompensation(1500);
  // More than twice 65488 bytes, so the text takes at least three blocks and a fault in joining
  // them would show.
  ASSERT_GT(json.size(), 2u * 65488u);
  store("/dev2345/system/impedance/calib/user/valid", std::int64_t{1});
  store("/dev2345/system/impedance/calib/user/data", simserver::VectorValue{0, json});
  module->setString("filename", "comp");
  module->getString("filename");
  ASSERT_TRUE(module->saveUserCompensation()) << texts().back();
  // The whole list is compared: an operation starts with an empty list, and success gives one
  // message.
  EXPECT_EQ(texts(), std::vector<std::string>{"Successfully saved user compensation as 'comp.cal'."});
  EXPECT_EQ(bytesOf(test::readFile(folder.path() / "comp.cal")), json);

  ASSERT_TRUE(module->loadUserCompensation()) << texts().back();
  EXPECT_EQ(texts(), std::vector<std::string>{"Successfully loaded user compensation 'comp.cal'."});
  // The file holds JSON, but the device receives the binary image. The expected bytes are
  // therefore built from the same text by parsing and writing it here.
  ImpedanceCalibration parsed;
  parseCalibTraceJSON(parsed, json, "dev2345");
  std::vector<std::uint8_t> image;
  writeCalibTraceBinary(parsed, image);
  EXPECT_EQ(vectorAt("/dev2345/raw/impedance/calib/user/binarydata"), image);
  EXPECT_EQ(intAt("/dev2345/system/impedance/calib/internal/store"), 1);
  // Own INTERNAL data sends a loaded file to the internal node.
  module->calibration().mode = 16;
  ASSERT_TRUE(module->loadUserCompensation());
  EXPECT_EQ(vectorAt("/dev2345/raw/impedance/calib/internal/binarydata"), image);
}

// A current that reads 0 makes compensation values infinite. They were
// written as inf, which is no JSON: the device's compensation was saved, but
// the file could not be loaded and the load kept the old compensation.
TEST_F(CompensationTransferTest, InfiniteValuesAreSavedAndLoadedBackAsTheyWere) {
  use("dev2345", 7);
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  ImpedanceCalibration calibration;
  fillTraces(calibration, 7, 2, 3);
  calibration.device = "dev2345";
  for (ImpedanceCalibTrace& trace : calibration.traces) {
    trace.voltageRanges = {3.0f};
    trace.currentRanges = {0.01f};
  }
  ImpedanceCalibTrace& trace = calibration.traces[1];
  // Both signs occur in real and imaginary parts, because a writer must keep the sign of an
  // infinity as well as the infinity.
  trace.zData[2][1] = {kInfinity, -kInfinity};
  trace.zData[4][0] = {-kInfinity, 2};
  trace.currentOffset = kInfinity;
  trace.voltageOffset = -kInfinity;
  trace.loadRC = {kInfinity, -kInfinity};
  trace.extCurrentGain = std::numeric_limits<float>::infinity();
  std::vector<std::uint8_t> image;
  writeCalibTraceBinary(calibration, image);
  // Sent as a transfer sends it; the device reports it as the text saved.
  ASSERT_TRUE(module->betweenPasses([&] { return module->writeBinaryCompensation(image); }));
  module->setString("filename", "inf");
  module->getString("filename");
  ASSERT_TRUE(module->saveUserCompensation()) << texts().back();
  const std::string saved = test::readFile(folder.path() / "inf.cal");
  // JSON has no literal for infinity, so an independent parser would refuse a file in which one
  // was written as a bare word.
  EXPECT_TRUE(nlohmann::json::accept(saved)) << saved;

  // Empties the node, so that the image found at the end can have come only from the file.
  store("/dev2345/raw/impedance/calib/user/binarydata", simserver::VectorValue{0, {}});
  ASSERT_TRUE(module->loadUserCompensation()) << texts().back();
  EXPECT_EQ(vectorAt("/dev2345/raw/impedance/calib/user/binarydata"), image);
}

TEST_F(CompensationTransferTest, SavedNamesAreEscapedAndStrippedLoadedNamesTakenAsTheyStand) {
  use("dev2345", 7);
  store("/dev2345/system/impedance/calib/user/valid", std::int64_t{1});
  store("/dev2345/system/impedance/calib/user/data", simserver::VectorValue{0, deviceCompensation(3)});
  // Saving changes a name: & becomes &amp;, and slashes, backslashes, colons and ".." are removed,
  // so "..\\y:z" is stored as yz.cal in the folder.
  for (const auto& [name, file] : {std::pair<std::string, std::string>{"a&b", "a&amp;b.cal"}, {"sub/x", "subx.cal"},
                                   {"..\\y:z", "yz.cal"}}) {
    module->setString("filename", name);
    module->getString("filename");
    ASSERT_TRUE(module->saveUserCompensation()) << name;
    EXPECT_TRUE(boost::filesystem::is_regular_file(folder.path() / file)) << file;
  }
  folder.write("comp.cal", std::string(deviceCompensation(3).size(), ' '));
  // Loading changes nothing and appends .cal, so "comp.cal" looks for comp.cal.cal although
  // comp.cal exists, and "a&b" does not find the a&amp;b.cal saved above. Names that could leave
  // the folder are refused before the file is looked for.
  const std::pair<std::string, std::string> loads[] = {
      {"", "Please choose a file to load a user compensation."},
      {"comp.cal", "File 'comp.cal.cal' does not exist."},
      {"a&b", "File 'a&b.cal' does not exist."},
      {"../x", "File name '../x' may not hold '/', '\\', ':' or '..'."},
      {"a/b", "File name 'a/b' may not hold '/', '\\', ':' or '..'."},
      {"c:d", "File name 'c:d' may not hold '/', '\\', ':' or '..'."},
      {"e\\f", "File name 'e\\f' may not hold '/', '\\', ':' or '..'."},
  };
  // A file the refused names would reach.
  boost::filesystem::create_directories(folder.path() / "a");
  folder.write("a/b.cal", "{}");
  for (const auto& [name, text] : loads) {
    module->setString("filename", name);
    module->getString("filename");
    EXPECT_FALSE(module->loadUserCompensation()) << name;
    EXPECT_EQ(texts(), std::vector<std::string>{text}) << name;
    EXPECT_EQ(lastLevel(), 2);
  }
  // None of the refused loads got as far as sending something to the device.
  EXPECT_EQ(intAt("/dev2345/system/impedance/calib/internal/store"), 0);
}

TEST_F(CompensationTransferTest, LoadAndSaveFailuresNameTheirCause) {
  use("dev2345", 7);
  // A folder with the name of the file: the path exists but cannot be opened as a file, neither
  // for loading nor, further down, for saving.
  boost::filesystem::create_directories(folder.path() / "d.cal");
  folder.write("empty.cal", "{\"HEADER\": {}, \"TRACES\": []}");
  // Valid JSON with internal data of another device. The parser refuses it, and the user sees the
  // same message as for a file without traces.
  folder.write("wrong.cal", "{\"HEADER\": {\"MODE\": \"INTERNAL\", \"DEVICE\": \"dev9\"}, \"TRACES\": [{}]}");
  // One byte past the bound, sparse: refused by its size instead of read
  // whole into memory (a 10 GiB file used to run until memory ended).
  boost::filesystem::resize_file(folder.write("big.cal", "{"), (std::uint64_t{16} << 20) + 1);
  const std::pair<std::string, std::string> loads[] = {
      {"d", "Cannot open file 'd.cal'."},
      {"big", "Compensation file 'big.cal' has 16777217 bytes, more than the 16777216 bytes allowed."},
      {"empty", "Failed to load user compensation 'empty.cal'. \nPlease make sure you are using an original "
                "compensation file."},
      {"wrong", "Failed to load user compensation 'wrong.cal'. \nPlease make sure you are using an original "
                "compensation file."},
  };
  for (const auto& [name, text] : loads) {
    module->setString("filename", name);
    module->getString("filename");
    EXPECT_FALSE(module->loadUserCompensation()) << name;
    EXPECT_EQ(texts(), std::vector<std::string>{text}) << name;
  }
  EXPECT_EQ(intAt("/dev2345/system/impedance/calib/internal/store"), 0);

  module->setString("filename", "s");
  module->getString("filename");
  EXPECT_FALSE(module->saveUserCompensation());
  EXPECT_EQ(texts(), std::vector<std::string>{"No valid user compensation found."});
  store("/dev2345/system/impedance/calib/user/valid", std::int64_t{1});
  // Long enough for several blocks; with a single block the reversed order below would change
  // nothing.
  store("/dev2345/system/impedance/calib/user/data", simserver::VectorValue{0, deviceCompensation(1500)});
  const std::string unread = "Cannot read compensation data. Failed to save compensation data.";
  simserver::Faults late;
  late.unansweredPath = "/dev2345/system/impedance/calib/user/data";
  simserver::Faults reversed;
  reversed.reverseVectorBlocks = true;
  // A missing answer and blocks in the wrong order must both end as unread data, and no file may
  // be created from what did arrive.
  for (const simserver::Faults& faults : {late, reversed}) {
    on.server.setFaults(0, faults);
    EXPECT_FALSE(module->saveUserCompensation());
    EXPECT_EQ(texts(), std::vector<std::string>{unread});
    EXPECT_EQ(lastLevel(), 2);
    EXPECT_FALSE(boost::filesystem::exists(folder.path() / "s.cal"));
  }
  on.server.setFaults(0, {});
  module->setString("filename", "d");
  module->getString("filename");
  EXPECT_FALSE(module->saveUserCompensation());
  EXPECT_EQ(texts(), std::vector<std::string>{"Cannot open file d.cal. Failed to save compensation data."});
  // An empty name is refused on its own here; the other names fail because of the file behind
  // them.
  module->setString("filename", "");
  module->getString("filename");
  EXPECT_FALSE(module->saveUserCompensation());
  EXPECT_EQ(texts(), std::vector<std::string>{"Filename cannot be empty. Will not save user compensation."});
}

// The names of the files in the folder, sorted.
std::vector<std::string> namesIn(const boost::filesystem::path& folder) {
  // A directory iterator gives no fixed order, hence the sort. Listing the folder also reveals
  // temporary files under names the test does not know.
  std::vector<std::string> names;
  for (const auto& entry : boost::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The file was opened truncated onto the target: a full disk left the earlier
// compensation of that name cut short, a new name a file cut short.
TEST_F(CompensationTransferTest, ASaveThatRunsOutOfRoomKeepsTheEarlierFileAndLeavesNoOther) {
  use("dev2345", 7);
  const std::vector<std::uint8_t> earlier = deviceCompensation(3);
  const std::vector<std::uint8_t> larger = deviceCompensation(200);
  // Makes sure that the limit used below, the earlier size plus 100 bytes, is too small for the
  // new data.
  ASSERT_GT(larger.size(), 2 * earlier.size());
  folder.write("mycomp.cal", std::string(earlier.begin(), earlier.end()));
  store("/dev2345/system/impedance/calib/user/valid", std::int64_t{1});
  store("/dev2345/system/impedance/calib/user/data", simserver::VectorValue{0, larger});
  // One name that has an earlier file and one that has none: the first must keep its content, the
  // second must not appear at all.
  for (const std::string name : {"mycomp", "fresh"}) {
    module->setString("filename", name);
    module->getString("filename");
    {
      // The limit ends with this block, so reading the files back and the later save run without
      // it.
      const test::FileSizeLimit full(earlier.size() + 100);
      EXPECT_FALSE(module->saveUserCompensation()) << name;
    }
    EXPECT_EQ(texts(), std::vector<std::string>{"Cannot write file " + name +
                                                ".cal. Failed to save compensation data."});
    EXPECT_EQ(bytesOf(test::readFile(folder.path() / "mycomp.cal")), earlier) << name;
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"mycomp.cal"}) << name;
  }
  // With room the save replaces the earlier file whole.
  module->setString("filename", "mycomp");
  module->getString("filename");
  ASSERT_TRUE(module->saveUserCompensation()) << texts().back();
  EXPECT_EQ(bytesOf(test::readFile(folder.path() / "mycomp.cal")), larger);
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"mycomp.cal"});
}

// The name reached the system cut at its NUL: 'victim.xml\0' overwrote the
// folder's victim.xml with the compensation, 'nul\0tail' wrote 'nul'.
TEST_F(CompensationTransferTest, ANameHoldingANulIsRefusedAndTheSaveKeepsTheEarlierName) {
  use("dev2345", 7);
  store("/dev2345/system/impedance/calib/user/valid", std::int64_t{1});
  store("/dev2345/system/impedance/calib/user/data", simserver::VectorValue{0, deviceCompensation(3)});
  folder.write("victim.xml", "<keep/>");
  const std::string where = folder.path().string();
  module->setString("filename", "comp");
  module->getString("filename");
  struct Row {
    std::string parameter;
    std::string value;
    std::string refusal;
  };
  // The explicit lengths 11 and 8 keep the NUL inside the strings; a plain literal would end at it
  // and test an ordinary name.
  const Row rows[] = {
      {"filename", std::string("victim.xml\0", 11),
       "The compensation file name holds a NUL character after 'victim.xml'; it is refused, not cut."},
      {"filename", std::string("nul\0tail", 8),
       "The compensation file name holds a NUL character after 'nul'; it is refused, not cut."},
      {"path", where + "/victim.xml" + '\0',
       "The compensation folder holds a NUL character after '" + where + "/victim.xml'; it is refused, not cut."},
  };
  for (const Row& row : rows) {
    // The value accepted last; the refused set must leave it in force.
    const std::string before = module->getString(row.parameter);
    // The module applies sets on its worker: the next call raises the refusal.
    module->setString(row.parameter, row.value);
    try {
      module->getString(row.parameter);
      ADD_FAILURE() << "not refused: " << row.refusal;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), row.refusal);
      EXPECT_EQ(e.errorCode(), result::invalidArgument);
    }
    // The refusal is raised once. This second get returns normally and shows the earlier value.
    EXPECT_EQ(module->getString(row.parameter), before);
    ASSERT_TRUE(module->saveUserCompensation()) << texts().back();
    EXPECT_EQ(texts(), std::vector<std::string>{"Successfully saved user compensation as 'comp.cal'."});
    // The file that the cut name would have reached still has its content, and the save went to
    // comp.cal under the earlier name.
    EXPECT_EQ(test::readFile(folder.path() / "victim.xml"), "<keep/>");
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"comp.cal", "victim.xml"}));
  }
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

TEST_F(CompensationTransferTest, SettingsChangedBetweenStepsComeBackAndDuringAStepInvalidate) {
  use("dev2345", 7);
  module->snapshotDeviceSettings();
  module->setStatus(1);
  store("/dev2345/imps/0/auto/inputrange", std::int64_t{0});
  // A difference of 1e-13 counts as rounding and is neither reported nor reset; 1e-11 further down
  // counts as a change.
  store("/dev2345/system/impedance/calib/cablelength", 1.0 + 1e-13);
  // The result tells whether the data were invalidated. Between steps a change is put back and
  // reported, so the result is false and the status stays 1.
  EXPECT_FALSE(module->checkSettingsUnchanged(true));
  EXPECT_EQ(texts(), std::vector<std::string>{"Reseted following parameters as they were changed between "
                                              "compensation steps:\nPlease do not enable or disable autoranging "
                                              "during compensation."});
  EXPECT_EQ(intAt("/dev2345/imps/0/auto/inputrange"), 1);
  EXPECT_EQ(std::get<double>(on.modelValue("/dev2345/system/impedance/calib/cablelength")), 1.0 + 1e-13);
  // The first call restored the device, so a check during a step finds nothing to object to.
  EXPECT_FALSE(module->checkSettingsUnchanged(false));
  EXPECT_EQ(module->getInt("status"), 1);

  store("/dev2345/system/impedance/calib/cablelength", 1.0 + 1e-11);
  store("/dev2345/imps/0/current/invert", std::int64_t{1});
  // During a step the samples already taken may be affected. The data are given up instead of the
  // setting being put back, and the status falls to 0.
  EXPECT_TRUE(module->checkSettingsUnchanged(false));
  EXPECT_EQ(texts(), std::vector<std::string>{"Calibration data were invalidated as some settings changed during "
                                              "compensation.\nPlease do not change the cable length during "
                                              "compensation.\nPlease do not enable or disable current invert "
                                              "during compensation."});
  EXPECT_EQ(module->getInt("status"), 0);
}

TEST_F(CompensationTransferTest, AFailingStepSaysWhyAndRestoresTheOutput) {
  // A refused range write fails the step's first trace.
  use("dev2345", 7);
  // An amplitude of its own, so that the value found after the failure proves a restore.
  store("/dev2345/sigouts/0/amplitudes/0", 0.25);
  store("/dev2345/sigouts/0/range", 1.0);
  // Lets the step start and then fail at its first write of a current range, after the output was
  // already changed for the measurement.
  on.server.model().refuseSets("/dev2345/currins/0/range");
  module->execute();
  module->setInt("calibrate", 1);
  for (int i = 0; i < 5000 && module->getInt("calibrate") == 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::string message = module->getString("message");
  module->finish();
  EXPECT_EQ(message.rfind("Started calibration step SHORT.\nCalibration failed. ", 0), 0u) << message;
  EXPECT_EQ(module->messages().entries().back().level, 2);
  EXPECT_EQ(module->getInt("status"), 0);
  EXPECT_EQ(std::get<double>(on.modelValue("/dev2345/sigouts/0/amplitudes/0")), 0.25);
  EXPECT_EQ(intAt("/dev2345/imps/0/enable"), 1);
  // The impedance unit stays on after the failure, but the user compensation must not be on
  // without valid data.
  EXPECT_EQ(intAt("/dev2345/imps/0/calib/user/enable"), 0);
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

// Sets calibrate (or another request) and waits until the module has served
// it, at most `polls` looks; tells whether it was served.
bool request(ImpedanceModule& module, const char* name, int polls = 30000) {
  module.setInt(name, 1);
  // Looks every 2 ms: 30000 looks allow at least 60 s. The result is false when the time runs out,
  // so a step that hangs is reported.
  for (int i = 0; i < polls && module.getInt(name) == 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return module.getInt(name) == 0;
}

TEST_F(CompensationTransferTest, ASolCompensationMeasuresItsStepsWithTheSweeperAndGoesToTheDevice) {
  use("dev2345", 7);
  // Few points keep the sweeps short; the checks below need no more than the second one.
  module->setInt("freq/samplecount", 3);
  on.server.model().setImpedanceLoad("dev2345", {0.01, 0, 1e-9, true, 0});
  module->execute();
  request(*module, "calibrate");
  EXPECT_EQ(module->getInt("status"), 1) << module->getString("message");
  // A successful step moves the parameter on to the next one, so the second request measures the
  // open without setting the step.
  EXPECT_EQ(module->getInt("step"), 1);
  const std::string message = module->getString("message");
  EXPECT_NE(message.find("Calibration step SHORT successfully finished."), std::string::npos) << message;

  // The simulated load is exchanged before each step: 0.01 for the short, 1e12 for the open and
  // 1000 for the load.
  on.server.model().setImpedanceLoad("dev2345", {1e12, 5e-12, 0, false, 0});
  request(*module, "calibrate");
  on.server.model().setImpedanceLoad("dev2345", {1000, 6.57e-15, 0, false, 0});
  module->setInt("step", 2);
  // Set directly and not through request, because the progress has to be watched while the step
  // runs.
  module->setInt("calibrate", 1);
  // The progress of a step rises across its three traces to 1.
  std::vector<double> progress;
  for (int i = 0; i < 30000 && module->getInt("calibrate") == 1; ++i) {
    progress.push_back(module->getDouble("progress"));
    EXPECT_LE(module->progress(), 1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Until the step starts, the previous step's end shows.
  const auto started = std::find(progress.begin(), progress.end(), 0.0);
  ASSERT_NE(started, progress.end());
  EXPECT_TRUE(std::is_sorted(started, progress.end()));
  EXPECT_GT(progress.back(), 0.5);
  EXPECT_NEAR(module->getDouble("progress"), 1.0, 0.02);
  // Status 7 is reached after the three steps of mode 7, and it is the status a transfer in this
  // mode asks for.
  ASSERT_EQ(module->getInt("status"), 7) << module->getString("message");
  EXPECT_EQ(module->getInt("step"), 2);
  // The load step measured every combination of the user list.
  for (std::size_t t = 0; t < 3; ++t) {
    EXPECT_NEAR(module->calibration().traces[t].zData[2][1].real(), 1000, 1e-3) << t;
  }
  // The short was measured for trace 0 alone. Trace 1 still has NaN there, and the transfer fills
  // its short and open by copying, which the flags 0x30 confirm below.
  EXPECT_TRUE(std::isnan(module->calibration().traces[1].zData[0][1].real()));
  request(*module, "todevice");
  module->finish();
  EXPECT_EQ(module->messages().entries().back().text, "Transfer to device succeeded.");
  const ImageView image = readImage(vectorAt("/dev2345/raw/impedance/calib/user/binarydata"));
  ASSERT_EQ(image.traces.size(), 3u);
  EXPECT_EQ(image.traces[1].flags, 0x30u);
  EXPECT_EQ(intAt("/dev2345/imps/0/calib/user/enable"), 1);
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

// The traces whose slot holds a measured first point.
std::vector<std::size_t> measuredTraces(ImpedanceModule& module, std::size_t slot) {
  std::vector<std::size_t> traces;
  const auto& all = module.calibration().traces;
  for (std::size_t t = 0; t < all.size(); ++t) {
    // The emptiness test has to come first, as the second half reads the first point. A NaN real
    // part marks a point that was not measured.
    if (!all[t].zData[slot].empty() && !std::isnan(all[t].zData[slot][0].real())) {
      traces.push_back(t);
    }
  }
  return traces;
}

// Counts lines, not occurrences: a fragment that appears twice in a line counts once.
std::size_t countLines(const test::LogCapture& log, const std::string& fragment) {
  std::size_t count = 0;
  for (const std::string& line : log.messages()) {
    count += line.find(fragment) != std::string::npos ? 1 : 0;
  }
  return count;
}

TEST_F(CompensationTransferTest, EachStepMeasuresTheCombinationsItsModeAndLoadsNeed) {
  struct Case {
    std::int64_t mode;
    std::int64_t highImpedanceLoad;
    std::int64_t currentInput;
    std::int64_t step;
    std::vector<std::size_t> measured;  // traces holding the step's slot afterwards
  };
  // With the high-impedance load, steps 2 and 3 share slot 2 and divide the traces: 0 to 3 in the
  // one, 4 and 5 in the other. Mode 8 and the auxiliary input 8 need one trace.
  const Case cases[] = {
      {7, 1, 0, 2, {0, 1, 2, 3}}, {7, 1, 0, 3, {4, 5}}, {8, 0, 0, 0, {0}}, {8, 0, 0, 2, {0}}, {7, 0, 8, 2, {0}},
  };
  use("dev2345", 7);
  on.server.model().setImpedanceLoad("dev2345", {0.01, 0, 1e-9, true, 0});
  module->setInt("validation", 0);
  module->setInt("freq/samplecount", 3);
  module->execute();
  for (const Case& c : cases) {
    store("/dev2345/imps/0/current/inputselect", c.currentInput);
    // Each case starts a compensation of its own.
    module->setInt("mode", 0);
    module->setInt("mode", c.mode);
    module->setInt("highimpedanceload", c.highImpedanceLoad);
    module->setInt("step", c.step);
    request(*module, "calibrate");
    const std::string text = module->getString("message");
    EXPECT_NE(text.find("successfully finished."), std::string::npos) << c.mode << " " << c.step << "\n" << text;
    // Step 0 fills slot 0; the other steps of the table, 2 and 3, fill slot 2.
    EXPECT_EQ(measuredTraces(*module, c.step == 0 ? 0 : 2), c.measured) << c.mode << " " << c.step;
  }
  module->finish();
}

// Each change of device used to leave the earlier device's samples
// subscribed to the sweeper, which then waited for them, now and then for
// ever. Both user lists measure one short.
TEST_F(CompensationTransferTest, AModuleChangingItsDeviceMeasuresTheNewDevicesShort) {
  on.server.model().setImpedanceLoad("dev1000", {0.01, 0, 1e-9, true, 0});
  on.server.model().setImpedanceLoad("dev2345", {0.01, 0, 1e-9, true, 0});
  std::int64_t points = 3;
  // Goes back and forth, so that each device is also entered after the other one was in use.
  for (const char* device : {"dev2345", "dev1000", "dev2345", "dev1000"}) {
    // Called while the module does not execute, since it uses the session from this thread; finish
    // at the end of each round makes that true for the next.
    use(device, 7);
    // The device gave the module its family's count; the parameter still
    // shows the last one set.
    module->setInt("freq/samplecount", points++);
    // The successful short of the round before moved the step on to 1.
    module->setInt("step", 0);
    module->execute();
    // 7500 looks of 2 ms allow at least 15 s, so a sweeper that waits for samples of the former
    // device fails the test instead of holding it up.
    const bool served = request(*module, "calibrate", 7500);
    module->finish();
    ASSERT_TRUE(served) << "The short step on " << device << " never finished.";
    EXPECT_EQ(module->getInt("status"), 1) << device << " " << module->getString("message");
    EXPECT_EQ(measuredTraces(*module, 0), std::vector<std::size_t>{0}) << device;
  }
}

TEST_F(CompensationTransferTest, TvInternalStepMeasuresTwoTerminalTracesWithTheInputOffAndRestoresIt) {
  use("dev2345", 16);
  on.server.model().setImpedanceLoad("dev2345", {0.01, 0, 1e-9, true, 0});
  module->setInt("validation", 0);
  module->setInt("freq/samplecount", 3);
  test::LogCapture log(logging::debug);
  module->execute();
  module->setInt("calibrate", 1);
  bool twoTerminalSeen = false;
  for (int i = 0; i < 30000 && module->getInt("calibrate") == 1; ++i) {
    // Both nodes must have these values at the same look: the input off and the unit in mode 1.
    // One without the other would not be the two-terminal state.
    twoTerminalSeen = twoTerminalSeen || (intAt("/dev2345/sigins/0/on") == 0 && intAt("/dev2345/imps/0/mode") == 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  module->finish();
  EXPECT_EQ(module->getInt("status"), 1) << module->getString("message");
  EXPECT_TRUE(twoTerminalSeen);
  // Each trace logs the ranges it set.
  EXPECT_EQ(countLines(log, "Current input range set to "), 12u);
  // Nine traces hold a measured slot 0, fewer than the twelve that set their ranges.
  EXPECT_EQ(measuredTraces(*module, 0), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 10, 11, 17}));
  EXPECT_EQ(intAt("/dev2345/sigins/0/on"), 1);
  EXPECT_EQ(intAt("/dev2345/imps/0/mode"), 0);
  // The order of the restore: the mode goes back first, then the input is switched on again.
  EXPECT_LT(changedAt("/dev2345/imps/0/mode"), changedAt("/dev2345/sigins/0/on"));
  // Standard precision sweeps.
  const std::pair<const char*, double> settings[] = {
      {"sweep/maxbandwidth", 10},       {"sweep/omegasuppression", 160}, {"sweep/settling/inaccuracy", 4.5e-5},
      {"sweep/averaging/tc", 20},       {"sweep/averaging/time", 0.1},   {"sweep/settling/time", 0.001},
      {"sweep/bandwidth", 0},           {"sweep/stop", module->stopFrequency()}};
  for (const auto& [name, value] : settings) {
    EXPECT_EQ(module->sweeper().getDouble(name), value) << name;
  }
  for (const auto& [name, value] : {std::pair<const char*, std::int64_t>{"sweep/samplecount", 3}, {"sweep/loopcount", 1},
                                    {"sweep/xmapping", 1}, {"sweep/scan", 0}, {"sweep/averaging/sample", 20},
                                    {"sweep/bandwidthoverlap", 1}}) {
    EXPECT_EQ(module->sweeper().getInt(name), value) << name;
  }
  EXPECT_EQ(module->sweeper().getString("sweep/gridnode"), "oscs/0/freq");
}

TEST_F(CompensationTransferTest, ASetDuringAStepInterruptsItAndTheGuardsRestoreTheDevice) {
  use("dev2345", 7);
  on.server.model().setImpedanceLoad("dev2345", {1000, 6.57e-15, 0, false, 0});
  module->setInt("validation", 0);
  // More points than the other steps measure, so the step is still running when the set arrives.
  module->setInt("freq/samplecount", 21);
  module->setInt("step", 2);
  // Selects a second group of sweeper settings, checked at the end; they stay in the sweeper after
  // the interruption.
  module->setInt("precision", 1);
  store("/dev2345/sigouts/0/amplitudes/0", 0.25);
  test::LogCapture log(logging::debug);
  module->execute();
  module->setInt("calibrate", 1);
  // Waits for the first progress line, which proves that sweeping has begun and the output and
  // ranges are already changed.
  for (int i = 0; i < 30000 && !log.contains("Calibration progress "); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The load step fixed the input range; its restore is refused.
  EXPECT_EQ(intAt("/dev2345/imps/0/auto/inputrange"), 0);
  // One restore is made to fail. The failure is logged, and the amplitude checked below must come
  // back all the same: one refused restore must not stop the others.
  on.server.model().refuseSets("/dev2345/imps/0/auto/inputrange");
  module->setString("comment", "now");
  for (int i = 0; i < 30000 && module->getInt("calibrate") == 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  module->finish();
  on.server.model().allowSets();
  EXPECT_EQ(module->messages().entries().back().text, "Calibration interrupted.");
  EXPECT_TRUE(log.contains("Could not change back to auto mode after compensation."));
  EXPECT_EQ(module->getInt("status"), 0);
  EXPECT_EQ(std::get<double>(on.modelValue("/dev2345/sigouts/0/amplitudes/0")), 0.25);
  for (const auto& [name, value] : {std::pair<const char*, double>{"sweep/maxbandwidth", 2},
                                    {"sweep/omegasuppression", 200},
                                    {"sweep/settling/inaccuracy", 4.5e-6},
                                    {"sweep/averaging/tc", 50},
                                    {"sweep/averaging/time", 0.5}}) {
    EXPECT_EQ(module->sweeper().getDouble(name), value) << name;
  }
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

TEST_F(CompensationTransferTest, TheInvertsNegateTheVoltageAndTheDriveOverTheCurrent) {
  // A steady tone: every sweep sees the same demodulator samples.
  on.server.model().setBeat("dev2345", 0, 1e-3);
  on.server.model().setImpedanceLoad("dev2345", {0.01, 0, 1e-9, true, 0});
  std::array<ComplexList, 2> voltage;
  std::array<ComplexList, 2> driveOverCurrent;
  for (std::int64_t invert : {0, 1}) {
    store("/dev2345/imps/0/voltage/invert", invert);
    store("/dev2345/imps/0/current/invert", invert);
    // Choosing mode 0 first and 7 afterwards starts a new compensation in the second round, with
    // the inverts just stored.
    use("dev2345", 0);
    module->setInt("mode", 7);
    module->setInt("freq/samplecount", 3);
    module->setInt("step", 0);
    module->execute();
    request(*module, "calibrate");
    module->finish();
    ASSERT_EQ(module->getInt("status"), 1) << module->getString("message");
    // The voltage is kept in slot 3 and the drive over the current in slot 4, each filed under its
    // invert setting.
    voltage[invert] = module->calibration().traces[0].zData[3];
    driveOverCurrent[invert] = module->calibration().traces[0].zData[4];
  }
  for (std::size_t i = 0; i < 3; ++i) {
    // Opposite signs add up to 0, within a thousandth of the magnitude. The last check of the loop
    // rules out that this holds merely because the voltages are 0.
    EXPECT_NEAR(std::abs(voltage[1][i] + voltage[0][i]), 0, 1e-3 * std::abs(voltage[0][i])) << i;
    EXPECT_NEAR(std::abs(driveOverCurrent[1][i] + driveOverCurrent[0][i]), 0, 1e-3 * std::abs(driveOverCurrent[0][i]))
        << i;
    EXPECT_GT(std::abs(voltage[0][i]), 0) << i;
  }
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

TEST_F(CompensationTransferTest, RequestsAreServedCalibrateFirstThenTodeviceSaveAndLoad) {
  use("dev2345", 7);
  on.server.model().setImpedanceLoad("dev2345", {0.01, 0, 1e-9, true, 0});
  module->setInt("freq/samplecount", 3);
  // Beyond the device's maximum: the step sweeps from 10 Hz below it.
  module->setDouble("freq/start", module->maxFrequency() + 1000);
  // Set in the reverse of the order expected below, before the module executes, so the order of
  // service cannot come from the order of the sets.
  for (const char* name : {"load", "save", "todevice", "calibrate"}) {
    module->setInt(name, 1);
  }
  module->getInt("calibrate");
  test::LogCapture log(logging::debug);
  module->execute();
  bool progressShown = false;
  // load is served last, so its return to 0 means that the other requests are done too.
  for (int i = 0; i < 30000 && module->getInt("load") == 1; ++i) {
    const std::string message = module->getString("message");
    progressShown = progressShown || message.find("\nProgress: ") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  module->finish();
  EXPECT_TRUE(progressShown);
  for (const char* name : {"calibrate", "todevice", "save", "load"}) {
    EXPECT_EQ(module->getInt(name), 0) << name;
  }
  EXPECT_EQ(module->getInt("status"), 1);
  EXPECT_EQ(module->startFrequency(), module->maxFrequency() - 10);
  EXPECT_EQ(module->sweeper().getDouble("sweep/start"), module->maxFrequency() - 10);
  const std::vector<std::string> lines = log.messages();
  // Index of the first line that holds the fragment, or the number of lines when there is none.
  const auto first = [&](const std::string& fragment) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& line) { return line.find(fragment) != std::string::npos; }) -
           lines.begin();
  };
  const auto step = first("Calibration step SHORT successfully finished.");
  const auto transfer = first("Status 1, expected 7");
  const auto save = first("No valid user compensation found.");
  const auto load = first("Please choose a file to load a user compensation.");
  EXPECT_LT(step, transfer);
  EXPECT_LT(transfer, save);
  EXPECT_LT(save, load);
  // Completes the chain: the four positions rise and the last lies inside the log, so each of the
  // four lines was really found.
  EXPECT_LT(load, static_cast<std::ptrdiff_t>(lines.size()));
  // The status differed: no transfer.
  EXPECT_EQ(first("Transfer to device ..."), static_cast<std::ptrdiff_t>(lines.size()));
}

}  // namespace
}  // namespace qvn
