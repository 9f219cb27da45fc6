#include "corvelle/cli/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace kestrin::corvelle {
namespace {

TEST(ValidateAddressTest, HostNamesAndIpLiterals) {
  Parser parser;
  struct Case {
    std::string address;
    bool valid;
  } cases[] = {
      {"127.0.0.1", true},         {"::1", true},           {"fe80::1", true},
      {"a", true},                 {"server-1.example", true}, {"1.2.3.999", true},  // a valid host name
      {"host_name", false},        {"host.", false},        {"-host", false},
      {"[::1]", false},            {"fe80::1%en0", false},  {"", false},
      {"host name", false},        {"h\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    Status st = parser.validateAddress(c.address);
    EXPECT_EQ(st.ok(), c.valid) << c.address;
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), "address " + c.address + " is not valid");
    }
  }
}

TEST(ParseProxyTest, SplitsUserPasswordHostAndPort) {
  Parser parser;
  struct Case {
    std::string proxy, user, pass, host;
    int64_t port;
    std::string error;
  } cases[] = {
      {"proxy:3128", "", "", "proxy", 3128, ""},
      {"user:pw@proxy.example:8080", "user", "pw", "proxy.example", 8080, ""},
      // The password ends at its first at sign; the rest up to the last colon is the host.
      {"user:p@ss@proxy:3128", "user", "p", "ss@proxy", 3128, ""},
      {"u:a:b@h:1", "u", "a:b", "h", 1, ""},
      {"proxy", "", "", "", 0, "invalid proxy string: proxy"},
      {"proxy:", "", "", "", 0, "invalid proxy string: proxy:"},
      {"proxy:80x", "", "", "", 0, "invalid proxy string: proxy:80x"},
      {"proxy:65536", "", "", "", 0, "proxy port 65536 is not valid"},
      {"proxy:0", "", "", "", 0, "proxy port 0 is not valid"},
      {"proxy:99999999999999999999", "", "", "", 0, "proxy port 99999999999999999999 is not valid"},
  };
  for (const auto& c : cases) {
    Config config;
    Status st = parser.parseProxy(c.proxy, config);
    if (!c.error.empty()) {
      EXPECT_EQ(st.ok() ? "ok" : st.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.proxy << ": " << st.error().message();
    EXPECT_EQ(config.ProxyUser, c.user) << c.proxy;
    EXPECT_EQ(config.ProxyPass, c.pass) << c.proxy;
    EXPECT_EQ(config.ProxyAddr, c.host) << c.proxy;
    EXPECT_EQ(config.ProxyPort, c.port) << c.proxy;
  }
}

TEST(ParseTest, OptionSyntax) {
  std::ostringstream out, err;
  Parser parser(&out, &err);
  auto parsed = parser.Parse({"--a=host.example", "-p", "0x50", "-r=010", "-t", "0b11", "-z=true", "-c=false",
                              "-v", "-p", "8080", "-y", "u:p@px:3128", "file1", "-v", "--", "x"});
  ASSERT_TRUE(parsed.ok()) << parsed.message;
  const Config* config = &parsed.config;
  EXPECT_EQ(config->Address, "host.example");
  EXPECT_EQ(config->Port, 8080);  // the last value wins
  EXPECT_EQ(config->Retries, 8);  // leading 0: octal
  EXPECT_EQ(config->Timeout, 3);
  EXPECT_TRUE(config->Compress);
  EXPECT_FALSE(config->SSL);
  EXPECT_TRUE(config->Verbose);
  EXPECT_TRUE(config->Logger.IsVerbose());
  EXPECT_EQ(config->ProxyAddr, "px");
  // Options end at the first file name.
  EXPECT_EQ(config->Files, (std::vector<std::string>{"file1", "-v", "--", "x"}));

  auto dashes = parser.Parse({"-g", "--", "-name"});
  ASSERT_TRUE(dashes.ok());
  EXPECT_TRUE(dashes.config.Receive);
  EXPECT_EQ(dashes.config.Files, std::vector<std::string>{"-name"});

  auto defaults = parser.Parse({"-g"});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.config.Address, "127.0.0.1");
  EXPECT_EQ(defaults.config.Port, 41121);
  EXPECT_EQ(defaults.config.Retries, 3);
  EXPECT_EQ(defaults.config.Timeout, 1);
  EXPECT_TRUE(defaults.config.Files.empty());
}

TEST(ParseTest, RejectedCommandLinesShowTheOptionList) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-j"}, "flag provided but not defined: -j"},
      {{"-p"}, "flag needs an argument: -p"},
      {{"-p", "abc", "f"}, "invalid value \"abc\" for flag -p: parse error"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    auto parsed = Parser(&out, &err).Parse(c.args);
    ASSERT_EQ(parsed.outcome, ParseResult::Outcome::kRejected);
    EXPECT_EQ(parsed.message, c.error);
    EXPECT_THAT(err.str(), ::testing::HasSubstr("corvelle-client"));
    EXPECT_THAT(err.str(), ::testing::HasSubstr("Proxy server (user:password@address:port)"));
    EXPECT_EQ(out.str(), "");
  }
}

// Parse returns the end of the program to main instead of ending it: help, and
// validation lines that only "No files to send" lets -q silence.
TEST(ParseTest, HelpAndValidationFailuresAreReturned) {
  struct Case {
    std::vector<std::string> args;
    ParseResult::Outcome outcome;
    std::string err;
  } cases[] = {
      {{"-h", "-p", "0"}, ParseResult::Outcome::kHelp, ""},
      {{"-q", "-p", "0", "f"}, ParseResult::Outcome::kInvalid, "[err] Port 0 is not valid\n"},
      {{"-q", "-k", "key", "f"}, ParseResult::Outcome::kInvalid, "[err] Flag -e must be set to use a private key file\n"},
      {{}, ParseResult::Outcome::kInvalid, "[err] No files to send\n"},
      {{"-q"}, ParseResult::Outcome::kInvalid, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    auto parsed = Parser(&out, &err).Parse(c.args);
    ASSERT_EQ(parsed.outcome, c.outcome) << c.err;
    if (parsed.outcome == ParseResult::Outcome::kInvalid) parsed.logger.Error("%s", parsed.message);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str().empty(), c.outcome != ParseResult::Outcome::kHelp) << c.err;
  }
}

}  // namespace
}  // namespace kestrin::corvelle
