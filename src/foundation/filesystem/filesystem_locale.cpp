#include "foundation/filesystem/filesystem_locale.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/locale/generator.hpp>

namespace qvn {

void initFilesystemLocale() {
  // A static's initialisation runs once, and every other caller waits for it.
  static const bool done = [] {
    // Named outright: the user's environment must not choose the encoding.
    boost::filesystem::path::imbue(boost::locale::generator()("C.UTF-8"));
    return true;
  }();
  (void)done;
}

}  // namespace qvn
