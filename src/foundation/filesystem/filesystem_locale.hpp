#pragma once

namespace qvn {

// Makes narrow path strings convert as UTF-8 for the whole process. The first
// call does it; later calls do nothing. Thread-safe.
void initFilesystemLocale();

}  // namespace qvn
