/*
 * Looks for the manifest on disk; the error code overload makes a failed look-up count as absent
 * rather than throw.
 */
#include "foundation/installation_manifest.hpp"

#include <boost/filesystem/operations.hpp>

namespace qvn {

bool hasInstallationManifest() {
  static const bool present = hasInstallationManifest(kInstallationManifest);
  return present;
}

bool hasInstallationManifest(const std::string& manifestPath) {
  boost::system::error_code error;
  return boost::filesystem::is_regular_file(manifestPath, error);
}

}  // namespace qvn
