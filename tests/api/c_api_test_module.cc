// Built into the test copy of the C library only: registers the test module
// as "testModule" when the library is loaded, with three result nodes.
#include <memory>

#include "api/module_event_nodes.hpp"
#include "modules/factory/module_factory.hpp"
#include "modules/framework/test_module.hpp"
#include "nodedata/scalar_records.hpp"

namespace qvn::test {
namespace {

// The first path is 5 bytes long, so a 5-byte buffer cuts it.
const bool registered = [] {
  registerModuleTypeForTests(
      310, "testModule",
      [](threading::ExceptionCarrier& carrier, ClientSession& session, const std::string&,
         const std::string&) {
        auto module = std::make_shared<TestModule>(carrier, session);
        module->results["/abcd"] = makeResultNode<CoreDouble>(
            true, {{CoreDouble(10, 1.5)}, {CoreDouble(11, 2.5), CoreDouble(12, 3.5)}});
        module->results["/b/x"] = makeResultNode<CoreDouble>(true, {CoreDouble(20, 4.5)});
        module->results["/c/y"] = std::make_shared<qvData<CoreDouble>>(false);
        return module;
      });
  return true;
}();

}  // namespace
}  // namespace qvn::test
