#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/threading/exception_carrier.hpp"
#include "modules/framework/basic_core_module.hpp"
#include "modules/zoom_fft/binary_fft.hpp"
#include "paths/device_type.hpp"
#include "modules/save/module_save.hpp"

namespace qvn {

template <class T>
class qvData;
struct CoreSpectrumWave;

// The zoom FFT module ("zoomFFT"): high-resolution spectra of the sample
// streams of the subscribed demodulators (/devN/demods/<i>/sample), one
// spectrum engine per demodulator. Spectra grow from 16 points to 2^"bit";
// each full-length spectrum is one record of its path's history, and the
// module finishes after "loopcount" of them (over all demodulators) unless
// "endless" is set. Everything but the parameter sets, readSpecifics and the
// transforms runs on the module thread; a read reaches it through the
// transfer handshake. Each transform runs on a thread of its own, so that
// the module thread serves callers meanwhile.
class ZoomFFTModule : public BasicCoreModule {
 public:
  ZoomFFTModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                const std::string& baseDirectory, const std::string& saveText);
  ~ZoomFFTModule() override;

  // How long a read waits for the module thread; tests shorten it.
  void setReadTimeout(std::chrono::milliseconds timeout) { readTimeout_ = timeout; }
  // Called with its length on the thread of each transform, before the
  // transform; tests hold transforms there. Set before execute.
  void setTransformHook(std::function<void(std::uint64_t)> hook) {
    transformHook_ = std::move(hook);
  }

 protected:
  void onStart() override;
  void run() override;
  void onExecute() override;
  void onBeforeSubscribe(const std::string& path, bool internal) override;
  std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const PathSignalPair& pair,
                                                            bool internal) override;
  void onUnsubscribe(const PathSignalPair& pair, std::shared_ptr<ModuleSigInfo>& handler,
                     bool internal) override;
  void readSpecifics(PathNodeMap& out) override;
  bool keepsResultsAfterEnd() const override { return true; }
  void saveHook(const std::string& fileName) override { requestSave(fileName); }

 private:
  struct DemodulatorEntry {
    bool subscribed = false;
    std::int64_t order = 1;
    double timeConstant = std::numeric_limits<double>::quiet_NaN();
  };
  using SpectrumNode = qvData<CoreSpectrumWave>;
  struct TransformJob;

  double doProgress() override { return progress_; }
  bool doChangedSince(std::uint64_t& lastTimestamp) override {
    return changedSince(lastTimestamp, dataTimestamp_);
  }

  void declareParameters();
  void onDeviceChange();
  void onBitChange();
  void onOverlapChange();
  // Undoes a value outside [0, limit] or one `accepted` refuses; an
  // effective change restarts.
  void onOptionChange(const std::shared_ptr<ModuleParamInt>& param, std::int64_t& setting,
                      std::int64_t limit, bool (*accepted)(std::int64_t));
  // The device as the engine keys and the sample events name it.
  std::string deviceKey() const;
  void processSamples(const std::shared_ptr<detail::BinaryFFT>& engine, const std::string& path);
  // Starts the transform that the last samples made due.
  void startTransform(const std::shared_ptr<detail::BinaryFFT>& engine, const std::string& path,
                      std::uint64_t timestamp);
  // Takes the spectrum of an ended transform into the results, also when
  // the module finished while it ran.
  void collectTransform();
  // The running transform's spectrum will not be taken.
  void dropTransform() { transformWanted_ = false; }
  // Readers of a finished module share its nodes: later changes go into
  // copies of them.
  void detachResultsFromReaders();
  std::shared_ptr<SpectrumNode> resultNode(const std::string& path, bool fullLength);
  void countLoop();
  void processSetting(const std::string& path);
  void serveTransfer();

  // Written by the worker, read by progress() on the caller's thread.
  std::atomic<double> progress_{0.0};
  bool chunkComplete_ = true;
  // The transform running or ended but not collected; its engine gets no
  // samples until then. One at a time, also when dropped.
  std::shared_ptr<TransformJob> transform_;
  bool transformWanted_ = false;
  std::function<void(std::uint64_t)> transformHook_;
  std::shared_ptr<QVEvent> event_;
  double timeBase_ = 1.0 / 210e6;
  PathNodeMap results_;
  PathNodeMap transfer_;
  std::uint64_t loopCount_ = 0;
  std::string demodPrefix_;
  std::map<std::string, std::shared_ptr<detail::BinaryFFT>> engines_;
  std::string device_;
  std::uint64_t bit_ = 15;
  std::int64_t mode_ = 0;
  std::uint64_t loopcount_ = 1;
  bool endless_ = false;
  bool absolute_ = false;
  double overlap_ = 0.0;
  double settlingTime_ = 0.0;
  double settlingTc_ = 0.0;
  std::int64_t window_ = 1;
  std::vector<DemodulatorEntry> entries_{8};
  std::atomic<std::uint64_t> dataTimestamp_{0};
  DeviceType deviceType_;
  std::chrono::milliseconds readTimeout_{8000};
  ModuleSave save_;

  std::shared_ptr<ModuleParamInt> bitParam_;
  std::shared_ptr<ModuleParamDouble> overlapParam_;
  std::shared_ptr<ModuleParamInt> windowParam_;
};

}  // namespace qvn
