#include "foundation/filesystem/filesystem_locale.hpp"

#include <atomic>

#include <boost/filesystem/path.hpp>
#include <boost/locale/generator.hpp>

namespace qvn {

void initFilesystemLocale() {
  static std::atomic<bool> done{false};
  if (!done.exchange(true)) {
    // Named outright: the user's environment must not choose the encoding.
    boost::filesystem::path::imbue(boost::locale::generator()("C.UTF-8"));
  }
}

}  // namespace qvn
