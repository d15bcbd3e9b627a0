// A 1024 x 1024 demodulator grid saved through SxmSaver::save, next to
// byte-swapping the same eight channels (forward and mirrored backward
// images) into one buffer written with one fwrite, in the same run. The last
// line prints how many times longer the plain write takes (the medians of
// five repetitions, CPU time).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <boost/filesystem/operations.hpp>

#include "nodedata/qv_data.hpp"
#include "run_with_reporter.hpp"
#include "temp_folder.hpp"
#include "save/sxm/sxm_saver.hpp"

namespace {

constexpr std::uint32_t kSide = 1024;
constexpr std::size_t kSamples = std::size_t{kSide} * kSide;

const boost::filesystem::path& folder() {
  static const auto path = makeBenchFolder("qvn-bench-sxm-%%%%-%%%%");
  return path;
}

const std::shared_ptr<qvn::qvData<qvn::CoreDemodSample>>& node() {
  static const auto made = [] {
    auto n = std::make_shared<qvn::qvData<qvn::CoreDemodSample>>(true);
    n->setPath("/dev8/demods/0/sample");
    auto chunk = std::make_shared<qvn::qvDataChunk<qvn::CoreDemodSample>>();
    // The grid has to account for every sample: 1024 * 1024 = 1048576 = kSamples. plainWrite takes
    // sample i as row i / 1024, column i % 1024.
    chunk->header->gridcols = kSide;
    chunk->header->gridrows = kSide;
    for (std::size_t i = 0; i < kSamples; ++i) {
      qvn::CoreDemodSample s;
      s.timestamp = 1000 + i;
      s.x = std::cos(0.001 * i) * 1e-3;
      s.y = std::sin(0.001 * i) * 1e-3;
      s.frequency = 1e5;
      s.phase = 0.001 * i;
      s.auxin0 = 0.5;
      s.auxin1 = -0.25;
      chunk->samples.push_back(s);
    }
    n->chunks().push_back(chunk);
    return n;
  }();
  return made;
}

void sxmSaver(benchmark::State& state) {
  const qvn::SxmSaver::NodeMap nodes{{node()->path(), node()}};
  for (auto _ : state) {
    qvn::SxmSaver saver(folder().string(), "saver", 0, 0);
    benchmark::DoNotOptimize(saver.save(nodes));
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

// Narrows to float and reverses its bytes, which gives big-endian order on a little-endian
// machine: 0.5 is 0x3F000000 and becomes 0x0000003F. memcpy reads the bits without breaking the
// aliasing rules.
std::uint32_t swapped(double value) {
  const float single = static_cast<float>(value);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &single, sizeof bits);
  return __builtin_bswap32(bits);
}

void plainWrite(benchmark::State& state) {
  const auto& samples = node()->chunks().front()->samples;
  const auto path = (folder() / "plain.sxm").string();
  for (auto _ : state) {
    // Eight channels in two directions make 16 images, 16 * 1048576 * 4 bytes = 64 MiB. Allocating
    // and zeroing them falls inside the timed region.
    std::vector<std::uint32_t> buffer(16 * kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
      const auto& s = samples[i];
      const double values[] = {s.auxin0, s.auxin1, s.frequency, s.phase,
                               s.theta(), s.r(),   s.x,         s.y};
      // Keeps the row and reverses the column: i = 1030 is row 1, column 6, so its mirror is 1024
      // + 1017 = 2041.
      const std::size_t mirrored = i - i % kSide + (kSide - 1 - i % kSide);
      for (std::size_t c = 0; c < 8; ++c) {
        const std::uint32_t word = swapped(values[c]);
        // The two images of a channel are neighbours, forward at 2 * c and backward at 2 * c + 1,
        // so channel 3 fills images 6 and 7.
        buffer[2 * c * kSamples + i] = word;
        buffer[(2 * c + 1) * kSamples + mirrored] = word;
      }
    }
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(buffer.data(), sizeof(std::uint32_t), buffer.size(), out);
    std::fclose(out);
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

BENCHMARK(sxmSaver)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);
BENCHMARK(plainWrite)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The names must equal the registered function names, since a name without figures yields a
  // median of 0. The ratio is plainWrite over sxmSaver, so above 1 the saver is the faster one.
  RatioToBaselineReporter reporter("sxmSaver", {"plainWrite"}, true);
  const int result = runWithReporter(argc, argv, reporter);
  boost::system::error_code ignored;
  boost::filesystem::remove_all(folder(), ignored);
  return result;
}
