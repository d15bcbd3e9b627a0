/*
 * Supplies a fallback maker: obtaining it succeeds, and the exception comes only when it is called
 * to build a compiler.
 */
#include "korl/common/awg_compiler_interface.hpp"

#include "foundation/exception.hpp"

namespace qvn::korl {

AWGCompilerMaker defaultAWGCompilerMaker() {
  return [](const AWGCompilerConfig&) -> std::unique_ptr<AWGCompilerInterface> {
    BOOST_THROW_EXCEPTION(QVAWGCompilerException(
        "No Korl sequencer compiler is available in this build of the library."));
  };
}

}  // namespace qvn::korl
