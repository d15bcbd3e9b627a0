// Feeds each input to ElfReader as a file and asks for the sections the
// upload and the waveform cache read, and for every name the image holds.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/elf/elf_reader.hpp"

namespace {

const std::string& inputPath() {
  static const std::string path =
      "/proc/self/fd/" + std::to_string(::memfd_create("qvn-elf-fuzz", MFD_CLOEXEC));
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = inputPath();
  const int fd = std::stoi(path.substr(path.rfind('/') + 1));
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    return 0;
  }
  try {
    qvn::korl::ElfReader reader(path);
    for (const char* name : {".text", ".version_bin", ".data", ".wave", ".shstrtab", ""}) {
      try {
        const auto& section = reader.getSection(name);
        std::uint32_t sum = 0;
        for (std::uint8_t byte : section.bytes) sum += byte;
        if (section.bytes.size() > section.size) __builtin_trap();
        (void)sum;
      } catch (const qvn::korl::ElfException&) {
      }
    }
  } catch (const qvn::korl::ElfException&) {
  }
  return 0;
}
