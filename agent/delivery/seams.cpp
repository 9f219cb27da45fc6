#include "agent/delivery/seams.h"

#include "agent/delivery/free_space.h"

namespace kestrin::agent {

namespace {

class SystemStats : public FileSystemStats {
 public:
  Result<uint64_t> AvailableBytes(const std::string& directory) override { return availableBytesOf(directory); }
};

}  // namespace

FileSystemStats& SystemFileSystemStats() {
  static SystemStats stats;
  return stats;
}

}  // namespace kestrin::agent
