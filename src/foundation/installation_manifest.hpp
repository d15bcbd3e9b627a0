#pragma once

#include <string>

namespace qvn {

// The manifest of a system-wide installation.
inline constexpr const char* kInstallationManifest = "/opt/qv/Orvion/manifest.json";

// Whether the installation manifest is a regular file; looked up once per
// process and remembered.
bool hasInstallationManifest();
// The same look-up for a given manifest path, not remembered.
bool hasInstallationManifest(const std::string& manifestPath);

}  // namespace qvn
