// One million impedance samples saved through ZViewSaver::write with the
// default template, next to a plain std::ostream loop writing the same nine
// columns with the same number formats, in the same run. The last line
// prints how many times longer the plain loop takes (the medians of five
// repetitions, CPU time).

#include <benchmark/benchmark.h>

#include <fstream>
#include <iomanip>

#include <boost/filesystem/operations.hpp>

#include "nodedata/qv_data.hpp"
#include "run_with_reporter.hpp"
#include "temp_folder.hpp"
#include "save/zview/zview_saver.hpp"

namespace {

constexpr std::size_t kSamples = 1000000;

const boost::filesystem::path& folder() {
  static const auto path = makeBenchFolder("qvn-bench-zview-%%%%-%%%%");
  return path;
}

const std::shared_ptr<qvn::qvData<qvn::CoreImpedanceSample>>& node() {
  // Runs once, on the first call. Both benchmarks call node() ahead of their loops, so the million
  // samples are generated outside the timed region and both write the same ones.
  static const auto made = [] {
    auto n = std::make_shared<qvn::qvData<qvn::CoreImpedanceSample>>(true);
    n->setPath("/dev8/imps/0/sample");
    // Timestamps rise by 7 per sample, so with this base the rows are 7 / 60e6 = 1.1667e-7 apart
    // in plainStream's time column.
    n->setTimeBase(1.0 / 60e6);
    auto chunk = std::make_shared<qvn::qvDataChunk<qvn::CoreImpedanceSample>>();
    for (std::size_t i = 0; i < kSamples; ++i) {
      qvn::CoreImpedanceSample s;
      s.timestamp = 1000000 + 7 * i;
      s.z = {100.0 + std::cos(0.001 * i), -50.0 + std::sin(0.001 * i)};
      s.frequency = 1e3 + 0.01 * i;
      s.phase = 0.001 * i;
      s.flags = 3;
      s.param0 = 1.0;
      s.param1 = 2.0;
      s.drive = 0.1;
      s.bias = -0.2 + 1e-7 * i;
      chunk->samples.push_back(s);
    }
    n->chunks().push_back(chunk);
    return n;
  }();
  return made;
}

void zviewSaver(benchmark::State& state) {
  const qvn::ZViewSaver::NodeMap nodes{{node()->path(), node()}};
  for (auto _ : state) {
    qvn::ZViewSaver saver(folder().string(), "saver", 0, true, folder() / "settings");
    benchmark::DoNotOptimize(saver.write(nodes));
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

void plainStream(benchmark::State& state) {
  const auto& samples = node()->chunks().front()->samples;
  const double timeBase = node()->timeBase();
  const auto path = (folder() / "plain.txt").string();
  for (auto _ : state) {
    // Declared inside the loop so that its destructor flushes and closes the file within the timed
    // region; trunc makes every pass start from an empty file.
    std::ofstream out(path, std::ios::trunc);
    // Both settings stay in force for every double that follows: 100.0 prints as 1.000000e+02.
    out << std::scientific << std::setprecision(6);
    const std::uint64_t first = samples.front().timestamp;
    for (const auto& s : samples) {
      // Six columns come from the sample and three are constant. The unsigned difference is cast
      // to signed before scaling, so a timestamp below the first would give a small negative time
      // and not a huge one; the second row gives 7 * timeBase.
      out << s.frequency << '\t' << s.drive << '\t' << s.bias << '\t'
          << static_cast<double>(static_cast<std::int64_t>(s.timestamp - first)) * timeBase << '\t'
          << s.z.real() << '\t' << s.z.imag() << "\t0.0000E+00\t0\t0\r\n";
    }
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

BENCHMARK(zviewSaver)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);
BENCHMARK(plainStream)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  RatioToBaselineReporter reporter("zviewSaver", {"plainStream"}, true);
  const int result = runWithReporter(argc, argv, reporter);
  boost::system::error_code ignored;
  // Has to follow the last save. The error_code overload reports a failed removal without
  // throwing, so the result is still returned.
  boost::filesystem::remove_all(folder(), ignored);
  return result;
}
