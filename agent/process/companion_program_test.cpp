#include "agent/process/companion_program.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

TEST(CompanionProgramTest, BesideTheExecutableFirstThenPath) {
  kestrin::testing::TempDir bin;
  const std::string agent = bin.WriteFile("kestrin_agent", "#!/bin/sh\n", 0755);
  bin.WriteFile("corvelle_client", "#!/bin/sh\n", 0755);
  bin.WriteFile("corvelle_server", "not executable", 0644);
  ::mkdir(bin.Path("kestrin_rmm_agent").c_str(), 0755);
  const std::pair<std::string, std::string> cases[] = {
      {"corvelle_client", bin.Path("corvelle_client")},
      {"corvelle_server", "corvelle_server"},      // not executable
      {"kestrin_rmm_agent", "kestrin_rmm_agent"},  // a directory
      {"missing", "missing"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(programBeside(agent, name), want) << name;
  EXPECT_EQ(programBeside("", "corvelle_client"), "corvelle_client");
  // Nothing of that name sits beside this test program.
  EXPECT_EQ(companionProgram("corvelle_client_not_here"), "corvelle_client_not_here");
}

}  // namespace
}  // namespace kestrin::agent
