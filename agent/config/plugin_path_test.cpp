#include "agent/config/plugin_path.h"

#include <gtest/gtest.h>

namespace kestrin::agent::config {
namespace {

// The environment of a user-supplied command: the plugins folder is searched last,
// appended to every PATH entry (also when it is there already).
TEST(PluginPathTest, WithPluginPath) {
  using Env = std::vector<std::string>;
  struct Case {
    std::string name;
    Env env;
    std::string conf_dir;
    Env want;
  };
  const Case cases[] = {
      {"appended last", {"HOME=/h", "PATH=/bin:/usr/bin", "X=1"}, "/etc/kestrin",
       {"HOME=/h", "PATH=/bin:/usr/bin:/etc/kestrin/plugins", "X=1"}},
      {"empty PATH", {"PATH="}, "/etc/kestrin/", {"PATH=/etc/kestrin/plugins"}},
      {"no PATH", {"HOME=/h"}, "/etc/kestrin", {"HOME=/h", "PATH=/etc/kestrin/plugins"}},
      {"blank conf dir", {"PATH=/bin"}, "  ", {"PATH=/bin"}},
      {"PATHX is not PATH", {"PATHX=/x"}, "/c", {"PATHX=/x", "PATH=/c/plugins"}},
      {"conf dir trimmed", {"A=1"}, " /etc/k ", {"A=1", "PATH=/etc/k/plugins"}},
      {"already there", {"PATH=/etc/k/plugins"}, "/etc/k", {"PATH=/etc/k/plugins:/etc/k/plugins"}},
  };
  for (const Case& c : cases) EXPECT_EQ(withPluginPath(c.env, c.conf_dir), c.want) << c.name;
}

}  // namespace
}  // namespace kestrin::agent::config
