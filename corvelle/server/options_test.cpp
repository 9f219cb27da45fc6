#include "corvelle/server/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace kestrin::corvelle::server {
namespace {

using ::testing::HasSubstr;

TEST(ParseCommandLineTest, DefaultsAndGivenValues) {
  Options defaults;
  std::ostringstream out, err;
  ASSERT_EQ(ParseCommandLine({}, &defaults, out, err), ParseOutcome::kRun) << err.str();
  EXPECT_EQ(defaults.config.address, "0.0.0.0");
  EXPECT_EQ(defaults.config.port, 41121);
  EXPECT_EQ(defaults.config.storage_dir, ".");
  EXPECT_EQ(defaults.config.timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.config.session_limit, std::chrono::hours(1));
  EXPECT_FALSE(defaults.verbose);

  Options o;
  ASSERT_EQ(ParseCommandLine({"-a", "127.0.0.1", "--p=4000", "-s", "/srv/in", "-x", "pw", "-e", "c.pem", "-k",
                              "k.pem", "-f", "ca.pem", "-t", "5", "-l", "0", "-c", "0x10", "-m", "1000", "-v", "-q=false"},
                             &o, out, err),
            ParseOutcome::kRun)
      << err.str();
  EXPECT_EQ(o.config.address, "127.0.0.1");
  EXPECT_EQ(o.config.port, 4000);
  EXPECT_EQ(o.config.storage_dir, "/srv/in");
  EXPECT_EQ(o.config.password, "pw");
  EXPECT_EQ(o.config.tls.cert_file, "c.pem");
  EXPECT_EQ(o.config.tls.key_file, "k.pem");
  EXPECT_EQ(o.config.tls.ca_file, "ca.pem");
  EXPECT_EQ(o.config.timeout, std::chrono::seconds(5));
  EXPECT_EQ(o.config.session_limit, std::chrono::seconds(0));  // no limit
  EXPECT_EQ(o.config.max_connections, 16);
  EXPECT_EQ(o.config.max_file_size, 1000);
  EXPECT_TRUE(o.verbose);
  EXPECT_FALSE(o.quiet);
}

// The command line the agent starts its proxy with.
TEST(ParseCommandLineTest, ForwardingMode) {
  Options o;
  std::ostringstream out, err;
  ASSERT_EQ(ParseCommandLine({"-a", "0.0.0.0", "-p", "41121", "-b", "monitor.example.com", "-g", "41000", "-c", "10",
                              "-t", "1"},
                             &o, out, err),
            ParseOutcome::kRun)
      << err.str();
  ASSERT_TRUE(o.config.forward.has_value());
  EXPECT_EQ(o.config.forward->host, "monitor.example.com");
  EXPECT_EQ(o.config.forward->port, 41000);
  EXPECT_EQ(o.config.max_connections, 10);
  EXPECT_EQ(o.config.timeout, std::chrono::seconds(1));

  Options default_port, plain;
  ASSERT_EQ(ParseCommandLine({"-b", "10.0.0.5"}, &default_port, out, err), ParseOutcome::kRun) << err.str();
  EXPECT_EQ(default_port.config.forward->port, 41121);
  ASSERT_EQ(ParseCommandLine({}, &plain, out, err), ParseOutcome::kRun);
  EXPECT_FALSE(plain.config.forward.has_value());
}

TEST(ParseCommandLineTest, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-p", "0"}, "Port 0 is not valid"},
      {{"-p", "65536"}, "Port 65536 is not valid"},
      {{"-p", "http"}, "invalid value"},
      {{"-t", "0"}, "Invalid timeout"},
      {{"-l", "-1"}, "Invalid connection time limit"},
      {{"-c", "-1"}, "Invalid maximum number of connections"},
      {{"-m", "-5"}, "Invalid maximum file size"},
      {{"-k", "key.pem"}, "Flag -e must be set to use a private key file"},
      {{"-f", "ca.pem"}, "Flag -e must be set to verify client certificates"},
      {{"-s", ""}, "Storage directory must not be empty"},
      {{"-z"}, "flag provided but not defined: -z"},
      {{"-a"}, "flag needs an argument"},
      {{"extra"}, "Unexpected argument \"extra\""},
      {{"-g", "41121"}, "Flag -b must be set to forward to a port"},
      {{"-b", ""}, "Server address to forward to must not be empty"},
      {{"-b", "h", "-g", "0"}, "Port 0 is not valid"},
      {{"-b", "h", "-s", "/srv/in"}, "Flag -s cannot be used with -b"},
      {{"-b", "h", "-x", "pw"}, "Flag -x cannot be used with -b"},
      {{"-b", "h", "-e", "c.pem"}, "Flag -e cannot be used with -b"},
  };
  for (const Case& c : cases) {
    Options o;
    std::ostringstream out, err;
    EXPECT_EQ(ParseCommandLine(c.args, &o, out, err), ParseOutcome::kError) << c.args[0];
    EXPECT_THAT(err.str(), HasSubstr(c.message)) << c.args[0];
    EXPECT_EQ(out.str(), "");
  }
}

TEST(ParseCommandLineTest, HelpGoesToStandardOutput) {
  for (std::string flag : {"-h", "--help"}) {
    Options o;
    std::ostringstream out, err;
    EXPECT_EQ(ParseCommandLine({flag}, &o, out, err), ParseOutcome::kHelp);
    EXPECT_THAT(out.str(), HasSubstr("Usage: corvelle-server [options]"));
    EXPECT_THAT(out.str(), HasSubstr("-s dir"));
    EXPECT_THAT(out.str(), HasSubstr("-b address"));
    EXPECT_EQ(err.str(), "");
  }
}

}  // namespace
}  // namespace kestrin::corvelle::server
