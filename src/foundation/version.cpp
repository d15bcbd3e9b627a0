/*
 * Converts a three-part version between separate numbers, text, a packed 32-bit word and a decimal
 * revision, and orders versions by major, then minor, then build. Parsing fills a local array
 * first and assigns the object only at the end, so a bad part leaves the zero defaults in place.
 */
#include "foundation/version.hpp"

#include <ostream>
#include <tuple>

#include <boost/lexical_cast.hpp>

namespace qvn {

// Assigned in the body: a C library header may define major and minor as
// function-like macros.
Version::Version(std::uint64_t majorNumber, std::uint64_t minorNumber, std::uint64_t buildNumber) {
  build = buildNumber;
  minor = minorNumber;
  major = majorNumber;
}

Version::Version(const std::string& text) {
  std::uint64_t fields[3] = {0, 0, 0};
  std::size_t begin = 0;
  for (std::uint64_t& field : fields) {
    const std::size_t dot = text.find('.', begin);
    // Without a further dot the length is huge and substr stops at the end of the text. An empty
    // part fails to convert, so "1." gives 0.0.0 while "1" gives 1.0.0.
    if (!boost::conversion::try_lexical_convert(text.substr(begin, dot - begin), field)) {
      return;
    }
    if (dot == std::string::npos) {
      break;
    }
    begin = dot + 1;
  }
  *this = Version(fields[0], fields[1], fields[2]);
}

Version Version::fromPacked(std::uint32_t packed) {
  return Version(packed >> 24, (packed >> 16) & 0xFF, packed & 0xFFFF);
}

// For example 10200003 gives major 1, minor 102 % 100 = 2 and build 3.
Version Version::fromRevision(std::uint32_t revision) {
  return Version((revision / 10000000) % 100, (revision / 100000) % 100, revision % 100000);
}

Version Version::current() { return Version(QVN_VERSION_MAJOR, QVN_VERSION_MINOR, QVN_VERSION_PATCH); }

std::uint32_t Version::toPacked() const {
  return static_cast<std::uint32_t>(((major & 0xFF) << 24) | ((minor & 0xFF) << 16) |
                                    (build & 0xFFFF));
}

// The largest result is 999999999, which fits 32 bits. A minor of 100 becomes 0 instead of
// carrying into major.
std::uint32_t Version::toRevision() const {
  return static_cast<std::uint32_t>((major % 100) * 10000000 + (minor % 100) * 100000 +
                                    build % 100000);
}

std::string Version::toString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

bool Version::operator==(const Version& other) const {
  // The order is spelled out here because the fields are declared with build first.
  return std::tie(major, minor, build) == std::tie(other.major, other.minor, other.build);
}

bool Version::operator<(const Version& other) const {
  return std::tie(major, minor, build) < std::tie(other.major, other.minor, other.build);
}

std::ostream& operator<<(std::ostream& out, const Version& version) {
  return out << version.toString();
}

}  // namespace qvn
