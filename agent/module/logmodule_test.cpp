#include "agent/module/logmodule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "agent/module/module_test_util.h"
#include "common/digest.h"
#include "common/paths.h"
#include "common/strings.h"
#include "common/testing/fifo_trap.h"
#include "common/testing/test_util.h"
#include "common/utf8.h"

namespace kestrin::agent::module {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::IsEmpty;
using kestrin::testing::TempDir;

// A log module watching <dir>/app.log with its index in <dir>/spool.
struct logFixture {
  TempDir dir;
  config::ModuleConfig mod;

  logFixture() {
    mkdir(dir.Path("spool").c_str(), 0755);
    mod.Name = "app log";
    mod.Builtin = "logger";
    mod.LogFile = dir.Path("app.log");
    mod.Temporal = dir.Path("spool");
  }
  void write(std::string_view content) const { dir.WriteFile("app.log", content); }
  void append(std::string_view content) const {
    std::ofstream out(mod.LogFile, std::ios::app | std::ios::binary);
    out << content;
  }
  std::vector<std::string> grep(lineDecoder* decoder = nullptr) const {
    auto lines = grepLogFile(decoder, mod);
    EXPECT_TRUE(lines.ok()) << lines.error().message();
    return lines.ok() ? *lines : std::vector<std::string>{};
  }
  std::string index() const { return kestrin::testing::ReadFileOrEmpty(logIdxPath(mod)); }
};

TEST(LogIdx, Names) {
  struct {
    const char* name;
    const char* file;
    const char* idx;
  } cases[] = {
      {"web/access log", "/var/log/access.log", "/tmp/t/web_access_log_access.log.idx"},
      {"ok_name-1", "rel/x", "/tmp/t/ok_name-1_x.idx"},
      {"größe", "/a/b.log", "/tmp/t/gr__e_b.log.idx"},  // one '_' per character
      {"", "/a/b.log", "/tmp/t/_b.log.idx"},
  };
  for (const auto& c : cases) {
    config::ModuleConfig mod;
    mod.Name = c.name;
    mod.LogFile = c.file;
    mod.Temporal = "/tmp/t";
    EXPECT_EQ(logIdxPath(mod), c.idx);
  }
  config::ModuleConfig mod;
  mod.Name = "m";
  mod.LogFile = "/x/y.log";
  EXPECT_EQ(logIdxPath(mod), "/var/spool/kestrin/m_y.log.idx");
  EXPECT_EQ(sanitizeIdxName(std::string(100, 'a') + "/"), std::string(64, 'a'));
  EXPECT_EQ(sanitizeIdxName(std::string(63, 'a') + "ü!"), std::string(63, 'a') + "_");
}

TEST(LogIdx, LoadAndSave) {
  TempDir dir;
  struct {
    const char* content;  // null: no file
    int64_t offset;
    uint64_t inode;
  } cases[] = {
      {nullptr, 0, 0},
      {"", 0, 0},
      {"123", 0, 0},
      {"123 456", 123, 456},
      {"  123\n456 extra\n", 123, 456},
      {"-5 18446744073709551615", -5, 18446744073709551615ull},
      {"x 456", 0, 456},
      {"12 -4", 12, 0},
      {"12 18446744073709551616", 12, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    std::string path = dir.Path("i.idx");
    unlink(path.c_str());
    if (c.content != nullptr) dir.WriteFile("i.idx", c.content);
    logIdx idx = loadLogIdx(path);
    EXPECT_EQ(idx.offset, c.offset);
    EXPECT_EQ(idx.inode, c.inode);
  }
  std::string path = dir.Path("s.idx");
  ASSERT_TRUE(saveLogIdx(path, 4096, 77).ok());
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(path), "4096 77");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(saveLogIdx(dir.Path("missing/dir/s.idx"), 1, 1).ok());  // directory not created
}

TEST(GrepLogFile, FollowsAppendsRotationAndTruncation) {
  logFixture f;
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  f.write(ten);
  EXPECT_EQ(f.grep().size(), 10u);  // first run: the whole file
  struct stat st {};
  ASSERT_EQ(stat(f.mod.LogFile.c_str(), &st), 0);
  EXPECT_EQ(f.index(), std::to_string(ten.size()) + " " + std::to_string(st.st_ino));

  EXPECT_THAT(f.grep(), IsEmpty());  // unchanged
  f.append("line 11\nline 12\n");
  EXPECT_THAT(f.grep(), ElementsAre("line 11", "line 12"));

  f.write("short\n");  // truncated below the offset
  EXPECT_THAT(f.grep(), ElementsAre("short"));

  // Rotated: a new file (new inode) that is longer than the old offset.
  std::string rotated = f.dir.WriteFile("new.log", ten + "after rotation\n");
  ASSERT_EQ(rename(rotated.c_str(), f.mod.LogFile.c_str()), 0);
  EXPECT_EQ(f.grep().size(), 11u);

  // A missing file: no lines, no error, the index stays.
  std::string before = f.index();
  unlink(f.mod.LogFile.c_str());
  EXPECT_THAT(f.grep(), IsEmpty());
  EXPECT_EQ(f.index(), before);

  // An index that cannot be written: every run reads from the start.
  f.write("a\n");
  f.mod.Temporal = f.dir.Path("no-such-dir");
  EXPECT_THAT(f.grep(), ElementsAre("a"));
  EXPECT_THAT(f.grep(), ElementsAre("a"));

  f.mod.LogFile.clear();
  EXPECT_THAT(f.grep(), IsEmpty());
}

TEST(GrepLogFile, LineEdges) {
  const std::string max_line(kMaxLogLineBytes, 'x');
  struct {
    const char* what;
    std::string content;
    std::vector<std::string> first_run;
    std::vector<std::string> second_run;  // after appending "next\n"
  } cases[] = {
      {"crlf", "a\r\nb\r\n\r\n", {"a", "b", ""}, {"next"}},
      {"lone cr kept inside", "a\rb\n", {"a\rb"}, {"next"}},
      {"final line without line feed", "a\nb", {"a", "b"}, {"next"}},  // "b" read; "next" is new
      {"nul and invalid utf-8", std::string("n\0l\n\xff\xfe\n", 7), {std::string("n\0l", 3), "\xff\xfe"}, {"next"}},
      {"longest line", max_line + "\nz\n", {max_line, "z"}, {"next"}},
      {"longest final line", max_line, {max_line}, {"next"}},
      // A longer line ends the run; the next run goes on after it.
      {"over-long line", "a\n" + max_line + "y\nz\n", {"a"}, {"z", "next"}},
      {"over-long final line", "a\n" + max_line + "y", {"a"}, {}},
      {"empty", "", {}, {"next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logFixture f;
    f.write(c.content);
    EXPECT_EQ(f.grep(), c.first_run);
    f.append("next\n");
    EXPECT_EQ(f.grep(), c.second_run);
  }
}

TEST(GrepLogFile, OverlongFinalLineIsSkippedOnceComplete) {
  logFixture f;
  f.write("a\n" + std::string(kMaxLogLineBytes + 10, 'y'));
  EXPECT_THAT(f.grep(), ElementsAre("a"));
  EXPECT_THAT(f.grep(), IsEmpty());
  f.append("yyy\nb\n");
  EXPECT_THAT(f.grep(), IsEmpty());  // the long line is dropped, reading stops after it
  EXPECT_THAT(f.grep(), ElementsAre("b"));
}

TEST(GrepLogFile, Filters) {
  struct {
    const char* pattern;
    std::vector<std::string> excludes;
    std::vector<std::string> expected;
  } cases[] = {
      {"error", {"timeout"}, {"Error: disk", "error again"}},
      {"", {}, {"ERROR: db timeout", "Error: disk", "info", "error again"}},
      {"", {"TIMEOUT", "^info$"}, {"Error: disk", "error again"}},
      {"[", {}, {"ERROR: db timeout", "Error: disk", "info", "error again"}},  // dropped
      {"error", {"(", ""}, {"ERROR: db timeout", "Error: disk", "error again"}},  // dropped
      {"^err", {}, {"ERROR: db timeout", "Error: disk", "error again"}},
      {"^error:", {"DISK"}, {"ERROR: db timeout"}},
      {"(?-i)error", {}, {"error again"}},
      {"disk$", {}, {"Error: disk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    logFixture f;
    f.write("ERROR: db timeout\nError: disk\r\ninfo\nerror again\n");
    f.mod.LogFilter = c.pattern;
    f.mod.LogExcludeFilters = c.excludes;
    EXPECT_EQ(f.grep(), c.expected);
  }
}

// The lines a filter selects, found one line at a time.
std::vector<std::string> selectEachLine(const std::string& content, const std::string& pattern) {
  re2::RE2 re("(?i)" + pattern);
  std::vector<std::string> out;
  std::vector<std::string> lines = Split(content, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!re.ok() || re2::RE2::PartialMatch(line, re)) out.push_back(line);
  }
  return out;
}

// Whatever way the scanner searches a block of lines, it selects exactly the
// lines that the filter matches one by one.
TEST(GrepLogFile, BlockSearchSelectsTheSameLines) {
  // Lines for the literal search: the letters that fold with non-ASCII ones,
  // mixed case, hits at every offset and near misses around the 16-byte steps,
  // words cut by a line feed, invalid UTF-8 beside a hit.
  std::string extra =
      "Kelvin: 273 \u212A, DIS\u212A full, \u212Aex\r\n"
      "long s: \u017Fshd[1] and \u017FSHD, me\u017F\u017Fage\n"
      "MiXeD CaSe ErRoR In DiSk\n"
      "line ends with snap\nshot next\r\nsnap\r\nshot\n"
      "\xff\xfe" "error\xc3\n"
      "caf\u00e9 ERROR\u00c9 CAF\u00c9\n";
  for (size_t i = 0; i <= 40; ++i) {
    extra += std::string(i, 'z') + (i % 2 ? "NeEdLe" : "needle") + std::string(40 - i, 'z') + "\n";
    extra += std::string(i, 'n') + "needl\n" + "eedle" + std::string(i, 'e') + "\n";
  }
  const std::string content = extra + module::testing::fixture("logmodule/system.log");
  const char* patterns[] = {
      // Plain literals.
      "mbp", "MBP", "disk", "sshd", "kex", "s", "k", "ks", "message", "snapshot", "snapshot next",
      "needle", "NeEdLe", "needlez", "zneedle", "eedlee", "(?i)error", "(?i)(?i)sshd", "e00002f0",
      "sel: 7", "v4(en0!:192", "!:192", "a b c d", "z", " ", "café", "error\xc3", "ERRORÉ",
      "error",     "^dec 19",       "\\bkernel\\b", "a\\sb",     "[^a-z0-9 :\\[\\]()]",
      "timeout|refused", "x*",      "^",            "^$",        "d$",
      "(?-i)ERROR", "é",            "\\d{3}",       "[[:space:]]", ".",
      "\\s$",      "^\\s",          "line\\W",      "error\\z",   "\\Aerror",
      "byte",      "(?s).",         "\\Bernel",     "\\C",       "\\pL+\\s\\pL+",
      "(?-m)^dec 19", "\\Adec",     "snapshot\\z",  "d\\s+dec",   "e.[\\s]*$",
  };
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    logFixture f;
    f.write(content);
    f.mod.LogFilter = pattern;
    EXPECT_EQ(f.grep(), selectEachLine(content, pattern));
    f.append(content);
    EXPECT_EQ(f.grep(), selectEachLine(content, pattern)) << "from an offset";
  }
}

// Every printable ASCII character that can form a literal filter, searched in a
// file with one line per Unicode code point: the scanner selects the lines that
// the regular expression selects (which folds k and s with non-ASCII letters).
TEST(GrepLogFile, LiteralFiltersFoldLikeTheRegex) {
  std::string content;
  for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    if (cp == '\n' || cp == '\r' || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
    utf8::Append(content, cp);
    content += '\n';
  }
  logFixture f;
  f.write(content);
  for (char c = 0x20; c < 0x7f; ++c) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) continue;
    SCOPED_TRACE(std::string("filter ") + c);
    re2::RE2 re(std::string("(?i)") + c);
    ASSERT_TRUE(re.ok());
    std::vector<std::string> expected;
    re2::StringPiece match;
    for (size_t pos = 0; re.Match(content, pos, content.size(), re2::RE2::UNANCHORED, &match, 1);) {
      size_t start = content.rfind('\n', static_cast<size_t>(match.data() - content.data()));
      start = start == std::string::npos ? 0 : start + 1;
      pos = content.find('\n', start) + 1;
      expected.push_back(content.substr(start, pos - 1 - start));
    }
    if (c == 'k') {
      ASSERT_THAT(expected, ElementsAre("K", "k", "\u212A"));
    }
    unlink(logIdxPath(f.mod).c_str());
    f.mod.LogFilter = std::string(1, c);
    EXPECT_EQ(f.grep(), expected);
  }
}

TEST(GrepLogFile, LiteralExcludesFoldLikeTheRegex) {
  const std::string content = "disk full\nDIS\u212A full\nsshd up\n\u017FSHD up\nMBP ok\ncaf\u00e9 ok\n";
  struct {
    const char* filter;
    std::vector<std::string> excludes;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {"DISK"}, {"sshd up", "\u017FSHD up", "MBP ok", "caf\u00e9 ok"}},
      {"", {"sshd", "mbp"}, {"disk full", "DIS\u212A full", "caf\u00e9 ok"}},
      {"", {"(?i)Full", "CAF\u00c9", "ok"}, {"sshd up", "\u017FSHD up"}},
      {"full", {"d"}, {}},
      {"FULL", {"k full"}, {}},
      {"full", {"iss"}, {"disk full", "DIS\u212A full"}},  // a hit on "i" alone is not an exclusion
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    logFixture f;
    f.write(content);
    f.mod.LogFilter = c.filter;
    f.mod.LogExcludeFilters = c.excludes;
    EXPECT_EQ(f.grep(), c.expected);
  }
}

std::string logFragment(const std::string& name, const std::string& type,
                        const std::string& source_type, const std::string& data) {
  return "<log_module>\n\t<source><![CDATA[" + name + "]]></source>\n\t<type><![CDATA[" + type +
         "]]></type>\n\t<source_type><![CDATA[" + source_type +
         "]]></source_type>\n\t<encoding>base64</encoding>\n\t<data><![CDATA[" + data +
         "]]></data>\n</log_module>\n";
}

TEST(ExecuteLoggerModule, ValuesByType) {
  struct {
    const char* type;
    std::string data;
    bool is_log;
  } cases[] = {
      {"generic_data", "2", false},
      {"generic_proc", "1", false},
      {"generic_data_string", "ERROR one\nerror two", false},
      {"async_string", "ERROR one\nerror two", false},
      {"log", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    logFixture f;
    f.mod.Type = c.type;
    f.mod.LogFilter = "error";
    f.write("ERROR one\ninfo\nerror two\n");
    ModuleResult result;
    ASSERT_TRUE(executeLoggerModule(Context(), f.mod, result).ok());
    EXPECT_TRUE(result.Executed);
    EXPECT_EQ(result.Data, c.data);
    EXPECT_EQ(result.IsLogModule, c.is_log);
    EXPECT_EQ(result.LogModuleXML,
              c.is_log ? logFragment("app log", "log", "syslog", Base64Encode("ERROR one\nerror two\n"))
                       : "");
    EXPECT_THAT(result.Warnings, IsEmpty());

    // Nothing new: a count of 0, a flag of 0, and a fragment with empty data.
    ModuleResult again;
    ASSERT_TRUE(executeLoggerModule(Context(), f.mod, again).ok());
    EXPECT_TRUE(again.Executed);
    if (c.is_log) {
      EXPECT_EQ(again.LogModuleXML, logFragment("app log", "log", "syslog", ""));
    } else {
      EXPECT_EQ(again.Data, std::string(c.type) == "generic_data"   ? "0"
                            : std::string(c.type) == "generic_proc" ? "0"
                                                                    : "");
    }
  }
}

// A dry run reports the lines a run would, and leaves the read position where it was.
TEST(ExecuteLoggerModule, DryRunLeavesTheIndexAlone) {
  logFixture f;
  f.mod.Type = "generic_data_string";
  f.write("old\n");
  ModuleResult first;
  ASSERT_TRUE(executeLoggerModule(Context(), f.mod, first).ok());
  const std::string index = f.index();
  ASSERT_FALSE(index.empty());
  f.append("new one\nnew two\n");
  for (const char* run : {"dry run", "second dry run", "run"}) {
    SCOPED_TRACE(run);
    const bool dry = std::string_view(run) != "run";
    ModuleResult result;
    ASSERT_TRUE(executeLoggerModule(dry ? WithoutStateFiles(Context()) : Context(), f.mod, result).ok());
    EXPECT_EQ(result.Data, "new one\nnew two");
    EXPECT_EQ(f.index() == index, dry);
  }

  // Without an index file, a dry run makes none.
  logFixture fresh;
  fresh.write("line\n");
  ModuleResult result;
  ASSERT_TRUE(executeLoggerModule(WithoutStateFiles(Context()), fresh.mod, result).ok());
  EXPECT_EQ(result.Data, "1");
  EXPECT_EQ(fresh.index(), "");
}

TEST(ExecuteLoggerModule, ConfiguredTextsCannotCloseTheirCDATASection) {
  logFixture f;
  f.mod.Name = "odd]]>name";
  f.mod.Type = "log";
  f.mod.SourceType = "x]]>y";
  f.write("line\n");
  ModuleResult result;
  ASSERT_TRUE(executeLoggerModule(Context(), f.mod, result).ok());
  EXPECT_EQ(result.LogModuleXML, logFragment("odd]]]]><![CDATA[>name", "log", "x]]]]><![CDATA[>y",
                                             Base64Encode("line\n")));
}

// What an intruder or a careless administrator may leave at the index file: each
// would say the whole log was read already if it were followed (the FIFO once it is
// released). The log is read from its start instead, and a warning tells why.
TEST(ExecuteLoggerModule, LinkedFifoOrHugeIndexRestartsTheReadingWithAWarning) {
  const std::string kinds[] = {"link to an index", "fifo", "huge file"};
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    logFixture f;
    f.mod.Type = "generic_data";
    f.write("one\ntwo\nthree\n");
    struct stat st {};
    ASSERT_EQ(stat(f.mod.LogFile.c_str(), &st), 0);
    const std::string readAll = std::to_string(st.st_size) + " " + std::to_string(st.st_ino);
    const std::string idx = logIdxPath(f.mod);
    std::optional<kestrin::testing::FifoTrap> trap;
    if (kind == "link to an index") {
      ASSERT_EQ(symlink(f.dir.WriteFile("elsewhere.idx", readAll).c_str(), idx.c_str()), 0);
    } else if (kind == "fifo") {
      trap.emplace(idx, kestrin::testing::FifoTrap::Victim::kReader, readAll);
    } else {
      f.dir.WriteFile("spool/" + kestrin::paths::Base(idx), readAll + std::string(1 << 20, ' '));
    }
    ModuleResult result;
    ASSERT_TRUE(executeLoggerModule(Context(), f.mod, result).ok());
    EXPECT_EQ(result.Data, "3");
    EXPECT_THAT(result.Warnings, ElementsAre(AllOf(StartsWith("module \"app log\" index file not used"),
                                                   HasSubstr(idx))));
    if (trap) {
      EXPECT_FALSE(trap->sprung()) << "the read waited on the FIFO";
    }
    EXPECT_EQ(f.index(), readAll) << "the index is a plain file again";
  }
}

TEST(ExecuteLoggerModule, MissingFileCountsZero) {
  logFixture f;
  ModuleResult result;
  ASSERT_TRUE(executeLoggerModule(Context(), f.mod, result).ok());
  EXPECT_TRUE(result.Executed);
  EXPECT_EQ(result.Data, "0");
}

TEST(ExecuteLoggerModule, FailureNamesTheModule) {
  struct {
    const char* what;
    std::function<std::string(const TempDir&)> make;  // returns the log file path
    const char* cause;
  } cases[] = {
      {"directory",
       [](const TempDir& d) {
         mkdir(d.Path("dir.log").c_str(), 0755);
         return d.Path("dir.log");
       },
       "is not a regular file"},
      {"fifo",
       [](const TempDir& d) {
         mkfifo(d.Path("pipe.log").c_str(), 0644);
         return d.Path("pipe.log");
       },
       "is not a regular file"},
      {"below a file", [](const TempDir& d) { return d.WriteFile("plain", "x") + "/app.log"; },
       "not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logFixture f;
    f.mod.LogFile = c.make(f.dir);
    ModuleResult result;
    auto st = executeLoggerModule(Context(), f.mod, result);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("logger module \"app log\": "));
    EXPECT_THAT(st.error().message(), ::testing::HasSubstr(c.cause));
    EXPECT_FALSE(result.Executed);
    EXPECT_TRUE(f.index().empty()) << "the index is not touched";
  }
}

TEST(ExecuteLoggerModule, CharsetsOfShippedLines) {
  const std::string cp1251 = "\xcf\xf0\xe8\xe2\xe5\xf2\n";
  struct {
    const char* charset;
    const char* fallback;
    const char* filter;
    std::string content;
    std::string shipped;
    std::vector<std::string> warnings;
    const char* debug;  // the summary line, "" for none
  } cases[] = {
      {"auto", "", "", "plain\n" + cp1251, "plain\nПривет\n", {},
       "log charset auto in %F: 1 utf-8, 1 converted from cp1251"},
      // The filter sees the decoded text.
      {"auto", "", "привет", "plain\n" + cp1251, "Привет\n", {},
       "log charset auto in %F: 1 utf-8, 1 converted from cp1251"},
      {"auto", "", "PLAIN", "plain\n" + cp1251, "plain\n", {},
       "log charset auto in %F: 1 utf-8, 1 converted from cp1251"},
      {"windows-1251", "", "", cp1251, "Привет\n", {}, "log charset cp1251 in %F: 1 converted from cp1251"},
      {"utf-16", "", "", cp1251, cp1251,
       {"module \"app log\": module_log_charset: charset \"utf-16\" is not supported; the contract "
        "is UTF-8 and single-byte code pages; using utf-8"},
       ""},
      {"", "cp1250", "", "ok\n", "ok\n",
       {"module \"app log\": module_log_charset_fallback is only valid together with "
        "module_log_charset auto; using utf-8"},
       ""},
      {"cp1252", "", "", "\x81\n", "\uFFFD\n",
       {"log module file %F: 1 lines have bytes undefined in cp1252; replaced with U+FFFD"},
       "log charset cp1252 in %F: 1 with replacement characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    logFixture f;
    f.mod.Type = "log";
    f.mod.SourceType = "app";
    f.mod.LogCharset = c.charset;
    f.mod.LogCharsetFallback = c.fallback;
    f.mod.LogFilter = c.filter;
    f.write(c.content);
    std::vector<std::string> debug;
    Context ctx = WithDebugLogger(Context(), true,
                                  [&](std::string_view line) { debug.emplace_back(line); });
    ModuleResult result;
    ASSERT_TRUE(executeLoggerModule(ctx, f.mod, result).ok());
    EXPECT_EQ(result.LogModuleXML, logFragment("app log", "log", "app", Base64Encode(c.shipped)));
    std::vector<std::string> warnings;
    for (const auto& w : c.warnings) warnings.push_back(ReplaceAll(w, "%F", f.mod.LogFile));
    EXPECT_EQ(result.Warnings, warnings);
    if (std::string(c.debug).empty()) {
      EXPECT_THAT(debug, IsEmpty());
    } else {
      EXPECT_THAT(debug, ElementsAre(ReplaceAll(c.debug, "%F", f.mod.LogFile)));
    }
  }
}

}  // namespace
}  // namespace kestrin::agent::module
