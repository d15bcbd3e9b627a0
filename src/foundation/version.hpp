#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace qvn {

// A three-part version number of the library, a data server or a protocol
// peer, with its text ("1.2.3"), packed 32-bit and decimal revision forms.
// The numeric forms keep only the low part of each field that they can hold.
class Version {
 public:
  Version() = default;
  Version(std::uint64_t majorNumber, std::uint64_t minorNumber, std::uint64_t buildNumber);
  // Up to three dot-separated unsigned decimal numbers; missing ones are 0
  // and later ones ignored. A part that is not a number makes it 0.0.0.
  explicit Version(const std::string& text);

  // Major in bits 24 to 31, minor in 16 to 23, build in 0 to 15.
  static Version fromPacked(std::uint32_t packed);
  // major x 10^7 + minor x 10^5 + build, each field reduced to its digits.
  static Version fromRevision(std::uint32_t revision);
  // The version of this build of the library.
  static Version current();

  std::uint32_t toPacked() const;
  std::uint32_t toRevision() const;
  std::string toString() const;
  bool isSet() const { return build != 0 || minor != 0 || major != 0; }

  bool operator==(const Version& other) const;
  bool operator!=(const Version& other) const { return !(*this == other); }
  bool operator<(const Version& other) const;

  std::uint64_t build = 0;
  std::uint64_t minor = 0;
  std::uint64_t major = 0;
};

std::ostream& operator<<(std::ostream& out, const Version& version);

}  // namespace qvn
