#pragma once
// A GoogleTest suite whose tests share one fake service, its records cleared before each test.
#include <gtest/gtest.h>

#include "tests/support/fake_service.h"

namespace qm::testing {

class FakeServiceSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() { svc = new FakeService(); }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }
  void SetUp() override { svc->reset(); }

  static inline FakeService* svc = nullptr;
};

}  // namespace qm::testing
