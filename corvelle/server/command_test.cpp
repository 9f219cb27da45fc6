#include "corvelle/server/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/format.h"

namespace kestrin::corvelle::server {
namespace {

TEST(ParseCommandTest, AcceptsTheProtocolLines) {
  struct Case {
    std::string line;
    CommandType type;
    std::string name;
    int64_t size;
    std::string argument;
  };
  const Case cases[] = {
      {"QUIT", CommandType::kQuit, "", 0, ""},
      {"ZRECV ERR", CommandType::kZRecvError, "", 0, ""},
      {"PASS 0123abcd", CommandType::kPass, "", 0, "0123abcd"},
      {"SEND <report.data> SIZE 1024", CommandType::kSend, "report.data", 1024, ""},
      {"SEND <empty> SIZE 0", CommandType::kSend, "empty", 0, ""},
      {"ZSEND <a.conf> SIZE 77", CommandType::kZSend, "a.conf", 77, ""},
      // The size is taken from the end, so names may hold brackets, blanks and the marker.
      {"SEND <a> SIZE 3> SIZE 9", CommandType::kSend, "a> SIZE 3", 9, ""},
      {"SEND <my file <1>> SIZE 5", CommandType::kSend, "my file <1>", 5, ""},
      {"SEND <x> SIZE 9223372036854775807", CommandType::kSend, "x", INT64_MAX, ""},
      {"RECV <b5f0.md5>", CommandType::kRecv, "b5f0.md5", 0, ""},
      {"RECV <a>b>", CommandType::kRecv, "a>b", 0, ""},
      {"ZRECV <coll.zip>", CommandType::kZRecv, "coll.zip", 0, ""},
      // Names are returned as sent; the storage rules judge them separately.
      {"RECV <../etc/passwd>", CommandType::kRecv, "../etc/passwd", 0, ""},
  };
  for (const Case& c : cases) {
    auto cmd = ParseCommand(c.line);
    ASSERT_TRUE(cmd.ok()) << c.line << ": " << cmd.error().message();
    EXPECT_EQ(cmd->type, c.type) << c.line;
    EXPECT_EQ(cmd->name, c.name) << c.line;
    EXPECT_EQ(cmd->size, c.size) << c.line;
    EXPECT_EQ(cmd->argument, c.argument) << c.line;
  }
}

TEST(ParseCommandTest, RefusesMalformedLines) {
  const std::string cases[] = {
      "",
      "quit",
      "QUIT ",
      "HELLO",
      "PASS ",
      "SEND report.data SIZE 10",   // no brackets
      "SEND <report.data>",         // no size
      "SEND <x> SIZE -1",           // negative
      "SEND <x> SIZE +1",
      "SEND <x> SIZE 1 ",           // trailing blank
      "SEND <x> SIZE 0x10",
      "SEND <x> SIZE ",
      "SEND <x> SIZE 9223372036854775808",  // one past the largest 64-bit size
      "SEND <x> SIZE 99999999999999999999",
      "RECV <x",
      "RECV x>",
      "RECV <x> ",
      "RECV <",
      "ZRECV",
      std::string("SEND <x> SIZE 1\0", 16),
  };
  for (const std::string& line : cases) {
    auto cmd = ParseCommand(line);
    EXPECT_FALSE(cmd.ok()) << Quote(line);
    if (!cmd.ok()) {
      EXPECT_TRUE(cmd.error().Is(ErrorKind::kInvalidArgument)) << Quote(line);
    }
  }
}

TEST(ParseCommandTest, EchoesOnlyTheStartOfAnUnknownLine) {
  auto cmd = ParseCommand(std::string(10000, 'A'));
  ASSERT_FALSE(cmd.ok());
  EXPECT_LT(cmd.error().message().size(), 200u);
}

TEST(ValidateFileNameTest, AcceptsPlainNames) {
  for (const std::string& name : std::vector<std::string>{"a", "report.data", "0cc175b9c0f1b6a831c399e269772661.md5", "with space",
                           "my-file_1.tar.gz", ".hidden", "caf\xc3\xa9.txt", std::string(255, 'n')}) {
    EXPECT_TRUE(ValidateFileName(name).ok()) << name;
  }
}

TEST(ValidateFileNameTest, RefusesNamesThatLeaveTheDirectory) {
  const std::string cases[] = {
      "",           ".",          "..",       "../x",          "a/b",        "/etc/passwd",
      "a/",         "x/../y",     "a..b",     "..\\x",         "a\\b",       std::string("a\0b", 3),
      "a\nb",       "tab\there",  "del\x7f",  ".corvelle-upload-1234",     std::string(256, 'n'),
  };
  for (const std::string& name : cases) {
    Status s = ValidateFileName(name);
    EXPECT_FALSE(s.ok()) << Quote(name);
    if (!s.ok()) {
      EXPECT_TRUE(s.error().Is(ErrorKind::kInvalidArgument));
    }
  }
}

}  // namespace
}  // namespace kestrin::corvelle::server
