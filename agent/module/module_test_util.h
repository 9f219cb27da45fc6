// Helpers shared by the tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/probes/probes_test_util.h"
#include "common/testing/test_util.h"

namespace kestrin::agent::module::testing {

using probes::testing::shellQuote;

// Path of a fixture in testdata/ beside the tests; tests run either from the
// source root or from this folder.
inline std::string fixturePath(const std::string& name) {
  std::string in_tree = kestrin::testing::SourceDir() + "/agent/module/testdata/" + name;
  if (!kestrin::testing::ReadFileOrEmpty(in_tree).empty()) return in_tree;
  return "testdata/" + name;
}

inline std::string fixture(const std::string& name) {
  std::string text = kestrin::testing::ReadFileOrEmpty(fixturePath(name));
  EXPECT_FALSE(text.empty()) << "fixture " << name;
  return text;
}

}  // namespace kestrin::agent::module::testing
