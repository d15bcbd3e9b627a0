#include "api/compile_korl.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <new>
#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include "foundation/exception.hpp"
#include "foundation/filesystem/user_folder.hpp"
#include "foundation/input_bounds.hpp"
#include "foundation/json_dismantling.hpp"
#include "foundation/threading/interruption.hpp"
#include "korl/driver/awg_compiler.hpp"
#include "modules/awg/awg_device_props.hpp"
#include "paths/device_option.hpp"
#include "paths/device_type.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;
using nlohmann::json;

[[noreturn]] void refuseOption(const std::string& text) {
  BOOST_THROW_EXCEPTION(Exception(text, result::invalidArgument));
}

const json* member(const json& options, const char* key) {
  const auto found = options.find(key);
  return found == options.end() ? nullptr : &*found;
}

// A present member must be a string.
const std::string* stringMember(const json& options, const char* key, const char* message) {
  const json* value = member(options, key);
  if (value == nullptr) return nullptr;
  if (!value->is_string()) refuseOption(message);
  return value->get_ptr<const std::string*>();
}

json parseOptions(const std::string& jsonOptions) {
  json options = json::parse(jsonOptions, nullptr, false);
  if (options.is_discarded() || !options.is_object()) {
    refuseOption("Sequencer keyword arguments must be a valid JSON object.");
  }
  return options;
}

awg::SequencerType sequencerOption(const json& options) {
  const char* message = "'sequencer' must be one of 'qa', 'sg', or 'auto'.";
  const std::string* text = stringMember(options, "sequencer", message);
  if (text == nullptr) return awg::sequencer_type::automatic;
  const std::string upper = boost::algorithm::to_upper_copy(*text);
  if (upper == "QA") return awg::sequencer_type::qa;
  if (upper == "SG") return awg::sequencer_type::sg;
  if (upper == "AUTO") return awg::sequencer_type::automatic;
  refuseOption(message);
}

// Mandatory for NORAX devices, whose sample clock the program cannot know;
// meaningless elsewhere. NaN: not given.
double sampleRateOption(const json& options, const DeviceType& device) {
  const json* value = member(options, "samplerate");
  const bool norax = device.modelCode() != DeviceModel::none && device.family() == family::norax;
  if (norax) {
    if (value == nullptr) refuseOption("'samplerate' is mandatory for NORAX.");
    if (!value->is_number_float()) refuseOption("'samplerate' must be a floating point value.");
    return value->get<double>();
  }
  if (value != nullptr && !value->is_null()) {
    refuseOption("'samplerate' is relevant for NORAX only.");
  }
  return std::numeric_limits<double>::quiet_NaN();
}

fs::path defaultWaveFolder(const fs::path& home) {
  const UserFolder folder("WebServer");
  return folder.makeUserFolderPath(folder.qvFolder(0, home), "") / "awg" / "waves";
}

bool folderExists(const fs::path& folder) {
  boost::system::error_code error;
  const fs::file_status status = fs::status(folder, error);
  return !error && status.type() != fs::file_not_found;
}

// Every ";"-separated name below the folder; adjacent separators leave an
// empty name, which stands for the folder itself.
std::vector<std::string> namedWaveFiles(const fs::path& folder, const std::string& names) {
  std::vector<std::string> parts;
  boost::algorithm::split(parts, names, [](char c) { return c == ';'; });
  std::vector<std::string> files;
  files.reserve(parts.size());
  for (const std::string& part : parts) files.push_back((folder / part).string());
  return files;
}

void readWaveOptions(const json& options, const fs::path& home, KorlCompileRequest& request) {
  const std::string* wavePath = stringMember(options, "wavepath", "'wavepath' must be a string.");
  const std::string* names = stringMember(options, "waveforms", "'waveforms' must be a string.");
  // The default folder is looked up only when needed: it makes the user's
  // documents folder.
  const fs::path folder = wavePath != nullptr ? fs::path(*wavePath) : defaultWaveFolder(home);
  if (names != nullptr) {
    request.waveFiles = namedWaveFiles(folder, *names);
  } else if (wavePath != nullptr || folderExists(folder)) {
    request.waveFiles = {folder.string()};
  }
}

// Far more than the compiler needs at its deepest nesting (under 1 MB), so
// that no accepted program can overflow it; pages never touched cost nothing.
constexpr std::size_t kCompileStackBytes = 64u << 20;

// The image zero-padded to whole 32-bit words, and the messages; every
// failed compilation throws with the messages (or the error text when there
// are none).
std::pair<std::string, std::string> runCompiler(const KorlCompileRequest& request,
                                                const std::string& source,
                                                const std::shared_ptr<CancelCallback>& cancel) {
  korl::AWGCompiler compiler(request.config);
  compiler.setCancelCallback(cancel);
  try {
    compiler.loadWaveFiles(request.waveFiles);
    compiler.compileString(source);
    std::ostringstream image(std::ios::binary);
    // Running out of memory while writing passes as itself, not as a
    // failed write.
    image.exceptions(std::ios::badbit);
    compiler.writeElf(image, request.fileName);
    std::string bytes = std::move(image).str();
    bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
    return {std::move(bytes), compiler.messages()};
  } catch (const std::bad_alloc&) {
    // Memory running out is no fault of the program: it passes as itself.
    throw;
  } catch (const std::exception& e) {
    // Whatever else stopped the compiler is a failed compilation with the
    // compiler's messages.
    const std::string messages = compiler.messages();
    BOOST_THROW_EXCEPTION(
        Exception("Compilation failed: " + (messages.empty() ? std::string(e.what()) : messages)));
  }
}

// The compiler asks it between statements, builtins and stages: the
// caller's stop, or the caller's own callback.
class StopFlag : public CancelCallback {
 public:
  explicit StopFlag(std::shared_ptr<CancelCallback> callerCallback)
      : callerCallback_(std::move(callerCallback)) {}

  bool isCancelled() override {
    if (stop.load(std::memory_order_relaxed)) return true;
    if (callerCallback_ && callerCallback_->isCancelled()) stop = true;
    return stop.load(std::memory_order_relaxed);
  }

  std::atomic<bool> stop{false};

 private:
  std::shared_ptr<CancelCallback> callerCallback_;
};

// Compilations left to end on their own threads. At exit they are stopped
// and awaited before the compiler's static tables are destroyed under them:
// the awaiting object is first built by the first compilation, so destroyed
// before those tables. The record itself is never destroyed: a thread still
// wakes the waiter through it after its last unlock.
class RunningCompilations {
 public:
  static RunningCompilations& instance() {
    static RunningCompilations* const running = new RunningCompilations;
    static const AwaitedAtExit awaited{*running};
    return *running;
  }

  void enter(const std::shared_ptr<StopFlag>& stop) {
    const std::lock_guard<std::mutex> lock(mutex_);
    stops_.remove_if([](const std::weak_ptr<StopFlag>& flag) { return flag.expired(); });
    stops_.push_back(stop);
    ++running_;
  }

  // The thread's last touch of this object: the waiter at exit wakes only
  // once the thread has ended and released the lock.
  void leave() {
    std::unique_lock<std::mutex> lock(mutex_);
    --running_;
    try {
      std::notify_all_at_thread_exit(ended_, std::move(lock));
    } catch (const std::bad_alloc&) {
      // No memory for the notice at exit: the waiter is woken now, and the
      // thread touches nothing of this object any more.
      ended_.notify_all();
    }
  }

  // For a thread that never started.
  void forget() {
    const std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    ended_.notify_all();
  }

 private:
  struct AwaitedAtExit {
    RunningCompilations& running;
    ~AwaitedAtExit() { running.stopAndAwait(); }
  };

  RunningCompilations() = default;

  void stopAndAwait() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (const std::weak_ptr<StopFlag>& flag : stops_) {
      if (const std::shared_ptr<StopFlag> stop = flag.lock()) stop->stop = true;
    }
    ended_.wait(lock, [this] { return running_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::list<std::weak_ptr<StopFlag>> stops_;
  std::size_t running_ = 0;
};

}  // namespace

struct KorlCompilation::Outcome {
  KorlCompileRequest request;
  std::string source;
  std::shared_ptr<StopFlag> stop;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::pair<std::string, std::string> compiled;
  std::exception_ptr error;

  void run() {
    std::pair<std::string, std::string> image;
    std::exception_ptr failure;
    try {
      image = runCompiler(request, source, stop);
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    compiled = std::move(image);
    error = failure;
    done = true;
    ended.notify_all();
  }
};

KorlCompilation::KorlCompilation(const std::string& source, std::string deviceType,
                                 std::string deviceOptions, std::size_t awgIndex,
                                 const std::string& jsonOptions,
                                 const CompileKorlSettings& settings)
    : outcome_(std::make_shared<Outcome>()) {
  outcome_->request = makeKorlCompileRequest(std::move(deviceType), std::move(deviceOptions),
                                             awgIndex, jsonOptions, settings.home);
  outcome_->source = source;
  outcome_->stop = std::make_shared<StopFlag>(settings.cancel);
  boost::thread::attributes attributes;
  attributes.set_stack_size(kCompileStackBytes);
  // The thread owns its share of the outcome, so it may outlive this object.
  RunningCompilations& running = RunningCompilations::instance();
  running.enter(outcome_->stop);
  try {
    boost::thread thread(attributes, [outcome = outcome_, &running]() mutable {
      outcome->run();
      outcome.reset();
      running.leave();
    });
    thread.detach();
  } catch (...) {
    running.forget();
    throw;
  }
}

KorlCompilation::~KorlCompilation() { cancel(); }

bool KorlCompilation::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(outcome_->mutex);
  return outcome_->ended.wait_for(lock, timeout, [&] { return outcome_->done; });
}

void KorlCompilation::cancel() { outcome_->stop->stop = true; }

std::pair<std::string, std::string> KorlCompilation::result() {
  std::unique_lock<std::mutex> lock(outcome_->mutex);
  outcome_->ended.wait(lock, [&] { return outcome_->done; });
  // A stopped compilation left out part of the program, whatever it returned.
  if (outcome_->stop->stop) {
    BOOST_THROW_EXCEPTION(threading::InterruptedException("The compilation was interrupted."));
  }
  if (outcome_->error) std::rethrow_exception(outcome_->error);
  std::pair<std::string, std::string> compiled = std::move(outcome_->compiled);
  // Written by hand: a json object would need memory to be dropped. Messages
  // quote the program, which need not be valid UTF-8.
  compiled.second = "{\"messages\":" +
                    json(compiled.second).dump(-1, ' ', false, json::error_handler_t::replace) +
                    ",\"maxelfsize\":" + std::to_string(outcome_->request.maxElfSize) + "}";
  return compiled;
}

KorlCompileRequest makeKorlCompileRequest(std::string deviceType, std::string deviceOptions,
                                          std::size_t awgIndex, const std::string& jsonOptions,
                                          const fs::path& home) {
  json options = parseOptions(jsonOptions);
  const DismantledOnExit<json> dropped{options};
  const awg::SequencerType sequencer = sequencerOption(options);
  boost::algorithm::to_upper(deviceType);
  boost::algorithm::to_upper(deviceOptions);
  const DeviceType device = makeDeviceType(deviceType, deviceOptions);
  const awg::AwgDeviceProps props = awg::makeAwgDeviceProps(device, sequencer);

  KorlCompileRequest request;
  request.maxElfSize = props.maxElfSize;
  korl::AWGCompilerConfig& config = request.config;
  config = korl::makeCompilerConfig(props);
  config.sampleRate = sampleRateOption(options, device);
  if (const std::string* name =
          stringMember(options, "filename", "'filename' must be a valid string.")) {
    request.fileName = *name;
  }
  readWaveOptions(options, home, request);
  config.fifoPlay = props.deviceType == korl::awg_device_type::norax;
  config.coreCount = 1;
  config.awgIndex = awgIndex;
  config.coreNumber = 0;
  config.deviceOptions = parseDeviceOptions(deviceOptions);
  return request;
}

std::pair<std::string, std::string> compileKorl(const std::string& source, std::string deviceType,
                                                std::string deviceOptions, std::size_t awgIndex,
                                                const std::string& jsonOptions,
                                                const CompileKorlSettings& settings) {
  KorlCompilation compilation(source, std::move(deviceType), std::move(deviceOptions), awgIndex,
                              jsonOptions, settings);
  return compilation.result();
}

}  // namespace qvn
