// One million demodulator samples saved through CSVSaver::write in the "C"
// locale, next to a plain std::ostream loop writing the same rows with the
// same number formats into a file of the same folder, in the same run. The
// last line prints how many times longer the plain loop takes (the medians
// of five repetitions, CPU time).

#include <benchmark/benchmark.h>

#include <fstream>
#include <iomanip>

#include <boost/filesystem/operations.hpp>

#include "nodedata/qv_data.hpp"
#include "run_with_reporter.hpp"
#include "save/csv/csv_saver.hpp"

namespace {

constexpr std::size_t kSamples = 1000000;

const boost::filesystem::path& folder() {
  static const auto path = [] {
    auto made = boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("qvn-bench-csv-%%%%-%%%%");
    boost::filesystem::create_directories(made);
    return made;
  }();
  return path;
}

const std::shared_ptr<qvn::qvData<qvn::CoreDemodSample>>& node() {
  static const auto made = [] {
    auto n = std::make_shared<qvn::qvData<qvn::CoreDemodSample>>(true);
    n->setPath("/dev8/demods/0/sample");
    auto chunk = std::make_shared<qvn::qvDataChunk<qvn::CoreDemodSample>>();
    for (std::size_t i = 0; i < kSamples; ++i) {
      qvn::CoreDemodSample s;
      s.timestamp = 1000000 + 7 * i;
      s.x = std::cos(0.001 * i) * 1e-3;
      s.y = std::sin(0.001 * i) * 1e-3;
      s.frequency = 1e5 + 1e-3 * i;
      s.phase = 0.001 * i;
      s.dio = 3;
      s.trigger = 0;
      s.auxin0 = 0.5 + 1e-6 * i;
      s.auxin1 = -0.25;
      chunk->samples.push_back(s);
    }
    n->chunks().push_back(chunk);
    return n;
  }();
  return made;
}

void csvSaver(benchmark::State& state) {
  const qvn::CSVSaver::NodeMap nodes{{node()->path(), node()}};
  for (auto _ : state) {
    qvn::CSVSaver saver(folder().string(), "saver", 0, 0, ";", true);
    benchmark::DoNotOptimize(saver.write(nodes, "C"));
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

void plainStream(benchmark::State& state) {
  const auto& samples = node()->chunks().front()->samples;
  const auto path = (folder() / "plain.csv").string();
  for (auto _ : state) {
    std::ofstream out(path, std::ios::trunc);
    out << "chunk;timestamp;x;y;freq;phase;dio;trigger;auxin0;auxin1\n";
    for (const auto& s : samples) {
      out << 0 << ';' << s.timestamp << ';' << s.x << ';' << s.y << ';' << std::setprecision(14)
          << s.frequency << std::setprecision(6) << ';' << s.phase << ';' << s.dio << ';'
          << s.trigger << ';' << s.auxin0 << ';' << s.auxin1 << '\n';
    }
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

BENCHMARK(csvSaver)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);
BENCHMARK(plainStream)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  RatioToBaselineReporter reporter("csvSaver", {"plainStream"}, true);
  const int result = runWithReporter(argc, argv, reporter);
  boost::system::error_code ignored;
  boost::filesystem::remove_all(folder(), ignored);
  return result;
}
