/*
 * Maps a device kind to its display name and ELF target through one table, which both public
 * lookups search with findKind. A new kind needs a row here, or it gets an empty name and the
 * Pellaro target.
 */
#include "korl/common/awg_device_type.hpp"

namespace qvn::korl {
namespace {

struct KindRow {
  AwgDeviceType type;
  const char* name;
  ElfTargetCore core;
};

constexpr ElfTargetCore kPellaro{"pellaro", "pell"};
constexpr ElfTargetCore kVandor{"vandor", "vand"};
constexpr ElfTargetCore kOstrand{"ostrand", "ostr"};

constexpr KindRow kKinds[] = {
    {awg_device_type::plxli, "PLXLI", kPellaro},  {awg_device_type::norax, "NORAX", kVandor},
    {awg_device_type::plxqa, "PLXQA", kPellaro},  {awg_device_type::wmbqa, "WMBQA", kOstrand},
    {awg_device_type::wmbsg, "WMBSG", kOstrand},  {awg_device_type::wmbqc, "WMBQC (SG)", kOstrand},
};

const KindRow* findKind(AwgDeviceType type) {
  for (const KindRow& row : kKinds) {
    // Compared as a whole value, not bit by bit, so a combination such as 3 matches no row.
    if (row.type == type) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

std::string deviceTypeToString(AwgDeviceType type) {
  const KindRow* row = findKind(type);
  return row != nullptr ? row->name : "";
}

ElfTargetCore elfTargetCore(AwgDeviceType type) {
  const KindRow* row = findKind(type);
  return row != nullptr ? row->core : kPellaro;
}

}  // namespace qvn::korl
