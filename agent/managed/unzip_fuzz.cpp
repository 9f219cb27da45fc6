// Unpacks fuzzed archives and checks that nothing is ever written outside the target.
// An input whose first byte is odd describes entries (names made of "a", "..", ".",
// backslashes, case twins, absolute paths into the sandbox; files, directories and
// links; runs of zeros) that libarchive's writer turns into an archive; any other
// input is taken as archive bytes. The target lies four levels deep in a sandbox of
// its own and a name climbs at most four levels, so any escape lands in the sandbox,
// where the check finds it.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/delivery/work_dir.h"
#include "agent/managed/testing/zip_builder.h"
#include "agent/managed/unzip.h"
#include "common/files.h"

namespace {

using namespace kestrin::agent::managed;
using kestrin::agent::removeAll;

[[noreturn]] void escaped(const std::string& what) {
  std::fprintf(stderr, "unzip fuzz: %s\n", what.c_str());
  std::abort();
}

struct Sandbox;
Sandbox& sandbox();

struct Sandbox {
  Sandbox() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/unzip-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    target = root + "/l1/l2/l3/target";
    if (!kestrin::MakeDirs(target, 0700).ok()) std::abort();
    // libFuzzer leaves through exit() when its time is up.
    std::atexit([] { (void)removeAll(sandbox().root); });
  }
  std::string root;
  std::string target;
};

Sandbox& sandbox() {
  static Sandbox* s = new Sandbox();  // lives as long as the process
  return *s;
}

UnzipLimits fuzzLimits() {
  UnzipLimits limits;
  limits.maxExpandedBytes = 1 << 20;
  limits.maxEntries = 64;
  limits.ratioFloorBytes = 64 << 10;
  limits.maxDirectoryBytes = 64 << 10;
  limits.maxNameBytes = 256;
  limits.maxDepth = 16;
  return limits;
}

// Every path below `dir`: links anywhere, and anything outside the chain that leads to
// the target, are escapes. Returns the bytes of the regular files below the target.
uint64_t check(const std::string& dir, bool inTarget) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) escaped("cannot read " + dir);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  uint64_t bytes = 0;
  const Sandbox& s = sandbox();
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) escaped("cannot stat " + path);
    if (S_ISLNK(st.st_mode)) escaped("link written: " + path);
    const bool onChain = !inTarget && s.target.compare(0, path.size() + 1, path + "/") == 0;
    if (!inTarget && path != s.target && !onChain) escaped("written outside the target: " + path);
    if (S_ISDIR(st.st_mode)) {
      bytes += check(path, inTarget || path == s.target);
    } else {
      bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  return bytes;
}

class input {
 public:
  input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

std::string entries(input& in) {
  static const char* const kTokens[] = {"a", "b", "A", "..", ".", "", "a\\..", "..\\b"};
  std::vector<testing::ZipEntry> list;
  while (!in.empty() && list.size() < 24) {
    const uint8_t kind = in.byte();
    testing::ZipEntry e;
    e.type = (kind & 3) == 2 ? AE_IFDIR : (kind & 3) == 3 ? AE_IFLNK : AE_IFREG;
    e.perm = static_cast<mode_t>(((in.byte() << 8) | in.byte()) & 0777);
    int climbs = 0;
    if ((kind & 8) != 0) e.name = sandbox().root;  // an absolute name into the sandbox
    const int tokens = in.byte() % 6 + 1;
    for (int t = 0; t < tokens; ++t) {
      std::string token = kTokens[in.byte() % 8];
      if (token.find("..") != std::string::npos && ++climbs > 4) token = "a";
      e.name += (t > 0 || !e.name.empty() ? "/" : "") + token;
    }
    if ((kind & 16) != 0) e.name += "/";
    const size_t length = in.byte() % 64;
    for (size_t i = 0; i < length; ++i) e.content += static_cast<char>(in.byte());
    if ((kind & 32) != 0) e.zeros = uint64_t{in.byte()} << 13;  // up to 2 MiB
    if (e.type == AE_IFLNK) e.linkTarget = (kind & 64) != 0 ? sandbox().root : "../..";
    list.push_back(std::move(e));
  }
  return testing::BuildZip(list, (list.size() % 2) != 0 ? "zip:compression=store" : nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Sandbox& s = sandbox();
  std::string zip;
  if (size > 0 && (data[0] & 1) != 0) {
    input in(data + 1, size - 1);
    zip = entries(in);
  } else {
    zip.assign(reinterpret_cast<const char*>(data), size);
  }
  const UnzipLimits limits = fuzzLimits();
  (void)unzipCollectionBytes(zip, s.target, limits);
  const uint64_t written = check(s.root, false);
  if (written > limits.maxExpandedBytes) escaped("more written than the bound: " + std::to_string(written));
  if (!removeAll(s.target).ok() || !kestrin::MakeDirs(s.target, 0700).ok()) escaped("cannot reset the target");
  return 0;
}
