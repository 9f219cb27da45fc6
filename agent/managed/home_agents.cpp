#include "agent/managed/home_agents.h"

#include <map>

#include "agent/config/block_reader.h"
#include "agent/config/line_reader.h"
#include "agent/managed/names.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"

namespace kestrin::agent::managed {

namespace {

class discardSink : public LogSink {
 public:
  void Write(std::string_view) override {}
};

// The values of global keys of one configuration file, by key; module blocks are
// passed over as the configuration reader passes over them.
Result<std::map<std::string, std::vector<std::string>>> globalValues(const std::string& path,
                                                                     const std::vector<std::string_view>& keys) {
  std::map<std::string, std::vector<std::string>> values;
  auto reader = config::LineReader::Open(path);
  if (!reader.ok()) {
    if (reader.error().Is(ErrorKind::kNotFound)) return values;
    return Errorf("open config %q: %w", path, reader.error());
  }
  config::Config scratch;
  Logger quiet(std::make_shared<discardSink>());
  config::ReaderFindings findings(quiet, nullptr);
  config::BlockReader blocks(scratch, findings, path, config::BlockReader::Mode::kMainFile);
  std::string raw;
  while (reader->Next(raw)) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#' || blocks.Handle(line, reader->line_number())) continue;
    config::KeyValue kv = config::splitKV(line);
    if (!kv.ok) continue;
    for (std::string_view key : keys) {
      if (kv.key == key) values[kv.key].push_back(std::string(TrimSpace(kv.value)));
    }
  }
  if (reader->error()) return Errorf("scan config %q: %w", path, *reader->error());
  return values;
}

}  // namespace

Result<std::vector<std::string>> listedByOtherAgents(const config::Config& cfg, const std::string& mainConfigName,
                                                    std::string_view key) {
  const std::string own = paths::Clean(cfg.ConfPath);
  const std::string home = paths::Dir(own);
  const std::string main = paths::Join({home, mainConfigName});

  // The brokers of the home are those its own agent lists; a broker's own
  // configuration lists none.
  std::vector<std::string> brokers = cfg.BrokerAgents;
  std::vector<std::string> listed;
  auto take = [&](std::map<std::string, std::vector<std::string>>& values) {
    for (std::string& v : values[std::string(key)]) listed.push_back(std::move(v));
  };
  if (own != main) {
    auto values = globalValues(main, {"broker_agent", key});
    if (!values.ok()) return values.error();
    brokers = (*values)["broker_agent"];
    take(*values);
  }
  for (const std::string& broker : normalizedCollectionRefs(brokers)) {
    if (!isSafeCollectionName(broker)) continue;
    const std::string path = paths::Join({home, broker + ".conf"});
    if (path == own || path == main) continue;
    auto values = globalValues(path, {key});
    if (!values.ok()) return values.error();
    take(*values);
  }
  return listed;
}

}  // namespace kestrin::agent::managed
