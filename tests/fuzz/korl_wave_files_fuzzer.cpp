// Feeds each input, after its first byte, to the waveform file readers as
// outside input: byte 0 even - a text waveform file read for a NORAX and a
// PLX target; 1 mod 4 - the cache file of an indexed entry, loaded; 3 mod 4
// - the cache index, read by a new cache.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/waves/cached_parser.hpp"
#include "korl/waves/waveform_files.hpp"

namespace {

namespace fs = boost::filesystem;
using qvn::korl::CachedParser;
using qvn::korl::Waveform;

const std::vector<std::uint32_t> kKey{1, 2, 3, 4, 5};

void writeBytes(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path.string(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A folder with a source file, a cache holding one entry for it, and the
// index of that cache, made once.
struct Scene {
  Scene() {
    char name[] = "/tmp/qvn-wave-fuzz-XXXXXX";
    folder = ::mkdtemp(name);
    source = folder / "src.csv";
    std::ofstream(source.string()) << "0.5\n";
    cache = folder / "cache";
    CachedParser parser(1 << 20, cache.wstring());
    parser.store(file(), kKey, 1, {0}, 0, {0.5}, {0});
    std::ifstream in((cache / "index").string(), std::ios::binary);
    index.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Waveform::File file() const { return Waveform::File{source.string(), 0, 1, 1, {}}; }
  void restoreIndex() const {
    std::ofstream((cache / "index").string(), std::ios::binary | std::ios::trunc) << index;
  }

  fs::path folder;
  fs::path source;
  fs::path cache;
  std::string index;
};

const Scene& scene() {
  static const Scene made;
  return made;
}

void readText(const std::uint8_t* data, std::size_t size) {
  const fs::path path = scene().folder / "w.csv";
  writeBytes(path, data, size);
  const auto constants = qvn::korl::getDeviceConstants(qvn::korl::AwgDeviceType::norax);
  for (const auto target : {qvn::korl::AwgDeviceType::norax, qvn::korl::AwgDeviceType::plxli}) {
    auto waveform = std::make_shared<Waveform>("w", 0, constants);
    waveform->file = std::make_shared<Waveform::File>(Waveform::File{path.string(), 0, 1, 1, {}});
    try {
      qvn::korl::readCsvWaveform(waveform, target);
      const auto& s = waveform->signal;
      if (s.samples.size() != s.markers.size() || s.channels != s.channelMarkerBits.size() ||
          s.length != s.samples.size() / s.channels) {
        __builtin_trap();
      }
    } catch (const qvn::korl::CsvException&) {
    }
  }
}

void loadCacheFile(const std::uint8_t* data, std::size_t size) {
  scene().restoreIndex();
  CachedParser parser(1 << 20, scene().cache.wstring());
  writeBytes(parser.cacheFilePath(kKey), data, size);
  const auto parsed = parser.load(kKey);
  if (!parsed.data.empty() &&
      (parsed.markers.size() != parsed.data.size() ||
       static_cast<std::size_t>(parsed.channels) != parsed.markerBits.size())) {
    __builtin_trap();
  }
}

void readIndex(const std::uint8_t* data, std::size_t size) {
  writeBytes(scene().cache / "index", data, size);
  CachedParser parser(1 << 20, scene().cache.wstring());
  for (const auto& entry : parser.entries()) {
    if (entry.first.size() != 5) {
      __builtin_trap();
    }
  }
  if (!fs::exists(scene().source)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  if (data[0] % 2 == 0) {
    readText(data + 1, size - 1);
  } else if (data[0] % 4 == 1) {
    loadCacheFile(data + 1, size - 1);
  } else {
    readIndex(data + 1, size - 1);
  }
  return 0;
}
