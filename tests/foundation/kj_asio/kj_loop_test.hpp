#pragma once

#include <gtest/gtest.h>

#include "foundation/kj_asio/thread_local_execution_context.hpp"

namespace qvn::kj_asio::test {

// Tests that wait on a kj loop of the test thread.
class KjLoopTest : public ::testing::Test {
 protected:
  ~KjLoopTest() noexcept override {}

  kj::Own<ThreadLocalExecutionContext> context = ThreadLocalExecutionContext::getOrCreate();
  kj::WaitScope& waitScope = context->getWaitScope();
};

}  // namespace qvn::kj_asio::test
