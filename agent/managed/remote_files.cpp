#include "agent/managed/remote_files.h"

#include "common/format.h"

namespace kestrin::agent::managed {

Result<std::string> fetchServerFile(const ManagedEnv& env, const config::Config& cfg, std::string label,
                                    std::string subdirectory, std::vector<std::string> extraDirectories,
                                    std::string name, int64_t cycle, size_t maxBytes, bool quiet) {
  FetchRequest request;
  request.subdirectory = std::move(subdirectory);
  request.extraDirectories = std::move(extraDirectories);
  request.name = std::move(name);
  request.cycle = cycle;
  request.label = std::move(label);
  request.quiet = quiet;
  request.maxBytes = maxBytes;
  return fetchRemoteFile(env.delivery, cfg, request);
}

Error remoteFetchError(const Error& cause, std::string_view what, const std::string& name) {
  if (cause.Is(remoteFileNotFound())) return ErrorfKind(ErrorKind::kNotFound, "remote %s %q not found", what, name);
  return Errorf("read remote %s %q: %w", what, name, cause);
}

}  // namespace kestrin::agent::managed
