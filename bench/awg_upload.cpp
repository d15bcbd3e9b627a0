// An ELF image of almost 64 MiB uploaded through the AWG module to a core of
// the simulated server (whose progress is complete after a few readings),
// next to a plain setVector of the same words on a session, in the same
// run. The last line prints how many times longer the module's upload takes
// (medians of five repetitions, real time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "binmsg/binmsg_connection.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "korl/elf/elf_writer.hpp"
#include "modules/awg/awg_module.hpp"
#include "qvn/qv_types.h"
#include "run_with_reporter.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"
#include "temp_folder.hpp"

namespace {

// What the simulated server keeps of one upload at most, less room for the
// image's headers.
constexpr std::size_t kWords = (64u << 20) / 4 - 1024;

struct Setup {
  Setup() {
    qvn::simserver::SimServerOptions options;
    options.devices = {"dev12002:WMBSG8"};
    server = std::make_unique<qvn::simserver::SimServer>(options);
    folder = makeBenchFolder("qvn-awg-%%%%%%");
    qvn::korl::ElfWriter elf(2);
    elf.addTextSection(std::vector<std::uint32_t>(kWords, 0x12345678));
    const std::uint32_t version[4] = {0, 0, 68893, 0};
    elf.addSection(version, sizeof version, ".version_bin");
    boost::filesystem::create_directories(folder / "awg" / "elf");
    elf.write((folder / "awg" / "elf" / "dev12002_0_big.elf").string());
    words.assign(boost::filesystem::file_size(folder / "awg" / "elf" / "dev12002_0_big.elf") / 4,
                 7);
  }
  ~Setup() { boost::filesystem::remove_all(folder); }

  std::unique_ptr<qvn::ClientSession> session() const {
    auto made = std::make_unique<qvn::ClientSession>(
        "127.0.0.1", server->port(), std::make_unique<qvn::binmsg::BinmsgConnection>(), 6);
    made->connect();
    return made;
  }

  std::unique_ptr<qvn::simserver::SimServer> server;
  boost::filesystem::path folder;
  std::vector<std::uint32_t> words;
};

Setup& setup() {
  static Setup made;
  return made;
}

void moduleUpload(benchmark::State& state) {
  const auto session = setup().session();
  qvn::threading::ExceptionCarrier carrier(16);
  qvn::awg::AwgModuleOptions options;
  options.progressPoll = std::chrono::milliseconds(0);
  auto module = std::make_shared<qvn::awg::AwgModule>(carrier, *session, setup().folder.string(),
                                                      "", options);
  module->start();
  module->setString("device", "dev12002");
  module->setString("elf/file", "big.elf");
  module->execute();
  for (auto _ : state) {
    module->setInt("elf/upload", 1);
    while (module->getInt("elf/upload") != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (module->getInt("elf/status") != 0) state.SkipWithError("the upload failed");
  }
  module->requestStop();
  module->join();
}

void plainSetVector(benchmark::State& state) {
  const auto session = setup().session();
  const auto& words = setup().words;
  for (auto _ : state) {
    session->setVector(qvn::NodePath("/dev12002/sgchannels/0/awg/elf/data"), words.data(),
                       QV_VECTOR_ELEMENT_TYPE_UINT32, words.size());
  }
}

BENCHMARK(moduleUpload)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1)->UseRealTime();
BENCHMARK(plainSetVector)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  RatioToBaselineReporter reporter("plainSetVector", {"moduleUpload"}, false);
  return runWithReporter(argc, argv, reporter);
}
