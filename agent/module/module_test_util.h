// Helpers shared by the tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/probes/probes_test_util.h"
#include "common/testing/test_util.h"

namespace kestrin::agent::module::testing {

using probes::testing::shellQuote;

// Path of a fixture in agent/module/testdata.
inline std::string fixturePath(const std::string& name) {
  return kestrin::testing::TestdataPath("agent/module", name);
}

inline std::string fixture(const std::string& name) {
  std::string text = kestrin::testing::ReadFileOrEmpty(fixturePath(name));
  EXPECT_FALSE(text.empty()) << "fixture " << name;
  return text;
}

}  // namespace kestrin::agent::module::testing
