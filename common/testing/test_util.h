// Helpers shared by the tests of every folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/relative
  std::string Path(std::string_view relative) const;
  // Writes a file below the directory (creating parent directories); returns its path.
  std::string WriteFile(std::string_view relative, std::string_view content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);

// The names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> ListDir(const std::string& path);

// Puts executable fake tools in a directory of their own and that directory in front
// of PATH for the lifetime of the object (the old PATH is restored afterwards).
class FakeTools {
 public:
  FakeTools();
  ~FakeTools();
  // Writes an executable script named `name` with the given body (a "#!/bin/sh" line is
  // added when the body has none). Returns its path.
  std::string Add(std::string_view name, std::string_view script_body);
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_path_;
  bool had_path_ = false;
};

// Directory of the source tree ($KESTRIN_SOURCE_DIR, else the one this was built from).
std::string SourceDir();
// Path of the fixture `name` in <source tree>/<folder>/testdata, or in testdata/ of
// the working directory when the tree has none (tests run from the root or the folder).
std::string TestdataPath(std::string_view folder, std::string_view name);
// Directory of the build tree ($KESTRIN_BUILD_DIR, else the one this was built in).
std::string BuildDir();
// Path of a built program in the build tree, searched in the usual folders; empty if absent.
std::string BuiltProgram(std::string_view name);

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests).
int FreeLoopbackPort();

// OpenSSL 3's command-line tool, which makes the test certificates (macOS's
// /usr/bin/openssl is LibreSSL and cannot): $KESTRIN_OPENSSL, "openssl" on PATH, or
// Homebrew's openssl@3, the first whose "version" says "OpenSSL 3."; empty when there
// is none. Tests that need it skip with kNoOpenSsl3.
std::string OpenSsl3Tool();
inline constexpr char kNoOpenSsl3[] =
    "needs OpenSSL 3's openssl tool to make certificates: none on PATH, in Homebrew's openssl@3 or in "
    "$KESTRIN_OPENSSL (macOS's /usr/bin/openssl is LibreSSL)";

// A program found on PATH, or empty; for tests that need an outside program (a proxy,
// a server) and skip without it.
std::string ProgramOnPath(const std::string& name);

}  // namespace kestrin::testing
