#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace qvn {

namespace family {
// One bit per family, so that a mask can name several; unknown marks a name
// that belongs to no family.
enum DeviceFamily : std::int32_t {
  none = 0,
  krt = 1,
  plx = 2,
  tv = 4,
  norax = 8,
  wmb = 16,
  ryle = 32,
  simdev = 64,
  wmbacc = 128,
  dzn = 256,
  merodin = 512,
  unknown = 1024,
};
}  // namespace family
using family::DeviceFamily;

// Model codes 0 to 30; any other value prints as "unknown".
enum class DeviceModel : std::int32_t {
  none = 0,
  krt, krtli, krtis,
  plx, plxli, plxawg, plxqa, plxia,
  tv, tvli, tvia,
  norax, norax4, norax8,
  wmb, wmbqa2, wmbqa4, wmbsg4, wmbsg8, wmbqc, wmbli,
  ryle,
  wmbacc, wmbppc2, wmbppc4,
  dzn, dznli,
  simdev,
  merodin,
  unknown,
};

// The family of a model or family name: the family whose name begins it
// ("WMBQA4" is WMB), with the accessory models of WMB, "DEFAULT" (KRT) and
// "none" (no family) as exceptions; an empty name has no family and a name
// that no family name begins gives family::unknown. Case-sensitive.
DeviceFamily familyFromName(const std::string& name);

// "KRT", "PLX", ...; the empty text for none and "unknown" for anything that
// is not exactly one family bit.
std::string deviceFamilyName(DeviceFamily family);
std::vector<std::string> deviceFamilyNames(std::vector<DeviceFamily> families);

// Exact, case-sensitive lookup: the empty text gives DeviceModel::none, a name
// outside the model table DeviceModel::unknown.
DeviceModel modelCodeFromName(const std::string& name);

// The empty text for DeviceModel::none, "unknown" for codes outside 1 to 29.
std::string modelName(DeviceModel model);
std::ostream& operator<<(std::ostream& out, DeviceModel model);

}  // namespace qvn
