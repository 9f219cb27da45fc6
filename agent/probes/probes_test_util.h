// Helpers shared by the tests of the probes and of the modules that run them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/testing/test_util.h"

namespace kestrin::agent::probes::testing {

// Path of a captured tool output in agent/probes/testdata.
inline std::string fixturePath(const std::string& name) {
  return kestrin::testing::TestdataPath("agent/probes", name);
}

inline std::string fixture(const std::string& name) {
  std::string text = kestrin::testing::ReadFileOrEmpty(fixturePath(name));
  EXPECT_FALSE(text.empty()) << "fixture " << name;
  return text;
}

// A shell word that stands for `text` unchanged.
inline std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace kestrin::agent::probes::testing
