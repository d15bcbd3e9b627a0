#pragma once

#include <cstdint>
#include <string>

namespace qvn::korl {

namespace awg_device_type {
// The compiler's target kinds, one bit each; 0 is no kind.
enum AwgDeviceType : std::uint32_t {
  none = 0,
  plxli = 1,
  norax = 2,
  plxqa = 4,
  wmbqa = 8,
  wmbsg = 16,
  wmbqc = 32,
};
}  // namespace awg_device_type
using awg_device_type::AwgDeviceType;

// How the waveform samples (and the waveform index) of a core are encoded:
// 0 and 2 the Pellaro encoding, 1 the Vandor one; 2 also lays the waveform
// index out for the WMB quantum analyzer.
using SampleFormat = std::int32_t;

// "PLXLI", "NORAX", ..., "WMBQC (SG)"; the empty text for anything that is
// not exactly one known kind.
std::string deviceTypeToString(AwgDeviceType type);

// The core an ELF image is built for, as the image records it: its name
// ("pellaro", "vandor", "ostrand") and four-byte tag ("pell", "vand",
// "ostr"). Unknown kinds count as Pellaro.
struct ElfTargetCore {
  const char* name;
  const char* tag;
};
ElfTargetCore elfTargetCore(AwgDeviceType type);

}  // namespace qvn::korl
