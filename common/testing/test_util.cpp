#include "common/testing/test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/process.h"

namespace kestrin::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir && *tmpdir ? tmpdir : "/tmp";
  // macOS's TMPDIR ends in "/"; paths the tests compare are clean.
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string tmpl = base + "/kestrin-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

std::string TempDir::WriteFile(std::string_view relative, std::string_view content, mode_t mode) const {
  std::string p = Path(relative);
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(p.c_str(), mode);
  return p;
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(path, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

FakeTools::FakeTools() {
  const char* p = std::getenv("PATH");
  had_path_ = p != nullptr;
  old_path_ = p ? p : "";
  std::string path = dir_.path() + (old_path_.empty() ? "" : ":" + old_path_);
  ::setenv("PATH", path.c_str(), 1);
}

FakeTools::~FakeTools() {
  if (had_path_) {
    ::setenv("PATH", old_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

std::string FakeTools::Add(std::string_view name, std::string_view script_body) {
  std::string body(script_body);
  if (body.rfind("#!", 0) != 0) body = "#!/bin/sh\n" + body;
  return dir_.WriteFile(name, body, 0755);
}

std::string TestdataPath(std::string_view folder, std::string_view name) {
  std::string in_tree = SourceDir() + "/" + std::string(folder) + "/testdata/" + std::string(name);
  if (!ReadFileOrEmpty(in_tree).empty()) return in_tree;
  return "testdata/" + std::string(name);
}

std::string SourceDir() {
  const char* d = std::getenv("KESTRIN_SOURCE_DIR");
  return d && *d ? d : KESTRIN_DEFAULT_SOURCE_DIR;
}

std::string BuildDir() {
  const char* d = std::getenv("KESTRIN_BUILD_DIR");
  return d && *d ? d : KESTRIN_DEFAULT_BUILD_DIR;
}

std::string BuiltProgram(std::string_view name) {
  const std::string build = BuildDir();
  for (const char* sub : {"", "/agent", "/corvelle", "/corvelle/cli", "/corvelle/server", "/hwscout", "/bin"}) {
    std::string candidate = build + sub + "/" + std::string(name);
    // A folder of the build tree may carry the program's name ("hwscout/").
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string OpenSsl3Tool() {
  static const std::string tool = [] {
    std::vector<std::string> candidates;
    if (const char* configured = std::getenv("KESTRIN_OPENSSL"); configured != nullptr && *configured != '\0') {
      candidates.emplace_back(configured);
    }
    candidates.push_back(ProgramOnPath("openssl"));
    candidates.push_back("/opt/homebrew/opt/openssl@3/bin/openssl");
    candidates.push_back("/usr/local/opt/openssl@3/bin/openssl");
    for (const std::string& candidate : candidates) {
      if (candidate.empty() || ::access(candidate.c_str(), X_OK) != 0) continue;
      ProcessSpec spec;
      spec.program = candidate;
      spec.args = {"version"};
      spec.timeout = std::chrono::seconds(10);
      auto run = RunProcess(spec);
      if (run.ok() && run->Success() && run->output.rfind("OpenSSL 3.", 0) == 0) return candidate;
    }
    return std::string();
  }();
  return tool;
}

std::string ProgramOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  auto found = LookPath(name, path != nullptr ? path : "");
  return found.ok() ? *found : "";
}

}  // namespace kestrin::testing
