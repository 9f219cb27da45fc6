#include "agent/config/config.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>

#include "agent/config/block_reader.h"
#include "agent/config/line_reader.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"

namespace kestrin::agent::config {

namespace {

// How a global key turns its value into its field.
enum class Rule {
  kText,
  kTextLower,           // stored lower-cased
  kIntegerWarn,         // any integer; a bad value is reported
  kPositiveWarn,        // >= 1; a bad value is reported
  kNonNegativeWarn,     // >= 0; a bad value is reported
  kIntegerSilent,       // any integer; a bad value is ignored quietly
  kAppend,              // one list entry per line
};

struct KeySpec {
  Rule rule;
  std::string Config::*text = nullptr;
  int64_t Config::*number = nullptr;
  std::vector<std::string> Config::*list = nullptr;
};

KeySpec text(std::string Config::*f) { return {Rule::kText, f, nullptr, nullptr}; }
KeySpec lower(std::string Config::*f) { return {Rule::kTextLower, f, nullptr, nullptr}; }
KeySpec num(Rule r, int64_t Config::*f) { return {r, nullptr, f, nullptr}; }
KeySpec append(std::vector<std::string> Config::*f) { return {Rule::kAppend, nullptr, nullptr, f}; }

const std::unordered_map<std::string_view, KeySpec>& globalKeys() {
  using C = Config;
  constexpr Rule kPos = Rule::kPositiveWarn;
  constexpr Rule kNonNeg = Rule::kNonNegativeWarn;
  constexpr Rule kInt = Rule::kIntegerWarn;
  constexpr Rule kQuiet = Rule::kIntegerSilent;
  static const auto* table = new std::unordered_map<std::string_view, KeySpec>{
      {"kestrin_user", text(&C::KestrinUser)},
      {"temporal", text(&C::Temporal)},
      {"interval", num(kPos, &C::Interval)},
      {"cron_mode", num(kNonNeg, &C::CronMode)},
      {"agent_threads", num(kPos, &C::AgentThreads)},
      {"broker_max_parallel", num(kNonNeg, &C::BrokerMaxParallel)},
      {"agent_name", text(&C::AgentName)},
      {"agent_alias", text(&C::AgentAlias)},
      {"description", text(&C::Description)},
      {"group", text(&C::Group)},
      {"group_password", text(&C::GroupPassword)},
      {"group_id", text(&C::GroupID)},
      {"timezone_offset", num(kInt, &C::TimezoneOffset)},
      {"custom_id", text(&C::CustomID)},
      {"url_address", text(&C::URLAddress)},
      {"address", text(&C::Address)},
      {"parent_agent_name", text(&C::ParentAgentName)},
      {"secondary_groups", text(&C::SecondaryGroups)},
      {"agent_mode", text(&C::AgentMode)},
      {"longitude", text(&C::Longitude)},
      {"latitude", text(&C::Latitude)},
      {"altitude", text(&C::Altitude)},
      {"position_description", text(&C::PositionDescription)},
      {"gis_exec", text(&C::GISExec)},
      {"autotime", num(kInt, &C::AutoTime)},
      {"encoding", text(&C::Encoding)},
      {"transfer_mode", text(&C::TransferMode)},
      {"server_ip", text(&C::ServerIP)},
      {"server_port", num(kPos, &C::ServerPort)},
      {"server_user", text(&C::ServerUser)},
      {"server_pwd", text(&C::ServerPwd)},
      {"server_ssl", text(&C::ServerSSL)},
      {"server_opts", text(&C::ServerOpts)},
      {"transfer_timeout", num(kPos, &C::TransferTO)},
      {"transfer_mode_user", text(&C::TransferModeUser)},
      {"server_path", text(&C::ServerPath)},
      {"server_path_md5", text(&C::ServerPathMD5)},
      {"server_path_conf", text(&C::ServerPathConf)},
      {"server_path_zip", text(&C::ServerPathZip)},
      {"secondary_mode", lower(&C::SecondaryMode)},
      {"secondary_server_ip", text(&C::SecondaryIP)},
      {"secondary_server_path", text(&C::SecondaryPath)},
      {"secondary_server_port", num(kPos, &C::SecondaryPort)},
      {"secondary_transfer_mode", text(&C::SecondaryTM)},
      {"secondary_server_user", text(&C::SecondaryUser)},
      {"secondary_server_pwd", text(&C::SecondaryPwd)},
      {"secondary_server_ssl", text(&C::SecondarySSL)},
      {"secondary_server_opts", text(&C::SecondaryOpts)},
      {"secondary_transfer_timeout", num(kPos, &C::SecondaryTO)},
      {"secondary_temporal", text(&C::SecondaryTemp)},
      {"proxy_mode", num(kNonNeg, &C::ProxyMode)},
      {"proxy_address", text(&C::ProxyAddress)},
      {"proxy_port", num(kPos, &C::ProxyPort)},
      {"proxy_max_connection", num(kPos, &C::ProxyMaxConn)},
      {"proxy_timeout", num(kPos, &C::ProxyTimeout)},
      {"intensive_interval", num(kPos, &C::IntensiveInterval)},
      {"krc_conf", text(&C::KRCConf)},
      {"kestrinrc_conf", text(&C::KRCConf)},
      {"ulvane_conf", text(&C::UlvaneConf)},
      {"xml_buffer", num(kNonNeg, &C::XMLBuffer)},
      {"temporal_min_size", num(kNonNeg, &C::TemporalMinMB)},
      {"temporal_max_files", num(kNonNeg, &C::TemporalMaxF)},
      {"temporal_max_size", num(kNonNeg, &C::TemporalMaxSMB)},
      {"remote_config", num(kNonNeg, &C::RemoteConfig)},
      {"rmm_enabled", num(kNonNeg, &C::RMMEnabled)},
      {"cmd_file", append(&C::CmdFiles)},
      {"broker_agent", append(&C::BrokerAgents)},
      {"file_collection", append(&C::FileCollections)},
      {"agent_name_cmd", text(&C::AgentNameCmd)},
      {"agent_alias_cmd", text(&C::AgentAliasCmd)},
      {"delayed_startup", num(kQuiet, &C::DelayedStartup)},
      {"kestrin_nice", num(kQuiet, &C::KestrinNice)},
      {"standby", num(kQuiet, &C::Standby)},
      {"debug", num(kQuiet, &C::Debug)},
      {"logfile", text(&C::Logfile)},
      {"logsize", num(kInt, &C::Logsize)},
      {"logrotate", num(kInt, &C::Logrotate)},
  };
  return *table;
}

void applyGlobalKey(Config& config, const KeySpec& spec, std::string_view key, const std::string& value,
                    int64_t line_number, ReaderFindings& findings) {
  switch (spec.rule) {
    case Rule::kText:
      config.*spec.text = value;
      return;
    case Rule::kTextLower:
      config.*spec.text = ToLower(value);
      return;
    case Rule::kAppend:
      (config.*spec.list).push_back(std::string(TrimSpace(value)));
      return;
    default:
      break;
  }
  kestrin::Result<int64_t> n = spec.rule == Rule::kPositiveWarn      ? parsePositiveInt(value)
                               : spec.rule == Rule::kNonNegativeWarn ? parseNonNegativeInt(value)
                                                                     : Atoi(value);
  if (n.ok()) {
    config.*spec.number = *n;
  } else if (spec.rule != Rule::kIntegerSilent) {
    findings.Logged(ConfigFinding::Kind::kLineIgnored, config.ConfPath, line_number,
                    Sprintf("warning: line %d: invalid %s %q: %v; keeping default %d", line_number, key, value,
                            n.error(), config.*spec.number));
  }
}

bool isCustomFieldKey(const std::string& key) {
  static const RE2 pattern(R"(^custom_field\d+_(name|value)$)");
  return RE2::PartialMatch(key, pattern);
}

constexpr std::string_view kGlobalMacroPrefix = "macro";
constexpr std::string_view kIncludeKey = "include";

bool isGlobalMacroKey(std::string_view key) {
  return key.size() > kGlobalMacroPrefix.size() && HasPrefix(key, kGlobalMacroPrefix);
}

bool isCommentOrEmpty(std::string_view trimmed) { return trimmed.empty() || trimmed.front() == '#'; }

}  // namespace

bool isGlobalKey(std::string_view key) {
  return globalKeys().count(key) > 0 || key == kIncludeKey || isGlobalMacroKey(key) ||
         isCustomFieldKey(std::string(key));
}

std::vector<std::string_view> globalKeyNames() {
  std::vector<std::string_view> names;
  for (const auto& entry : globalKeys()) names.push_back(entry.first);
  names.push_back(kIncludeKey);
  std::sort(names.begin(), names.end());
  return names;
}

Logger& loggerFor(const ParseOptions& options) {
  if (options.logger != nullptr) return *options.logger;
  static Logger* stderr_logger = new Logger();
  return *stderr_logger;
}

KeyValue splitKV(std::string_view line) {
  std::vector<std::string> fields = Fields(line);
  KeyValue kv;
  if (fields.empty()) return kv;
  kv.key = ToLower(fields[0]);
  if (fields.size() < 2) return kv;
  fields.erase(fields.begin());
  kv.value = Join(fields, " ");
  kv.ok = true;
  return kv;
}

kestrin::Result<int64_t> parsePositiveInt(std::string_view text) {
  auto n = Atoi(text);
  if (!n.ok()) return n.error();
  if (*n < 1) return kestrin::ErrorfKind(ErrorKind::kInvalidArgument, "must be >= 1");
  return *n;
}

kestrin::Result<int64_t> parseNonNegativeInt(std::string_view text) {
  auto n = Atoi(text);
  if (!n.ok()) return n.error();
  if (*n < 0) return kestrin::ErrorfKind(ErrorKind::kInvalidArgument, "must be >= 0");
  return *n;
}

kestrin::Result<Config> Parse(const std::string& path, Logger& logger) {
  ParseOptions options;
  options.logger = &logger;
  return Parse(path, options);
}

kestrin::Result<Config> Parse(const std::string& path, const ParseOptions& options) {
  ReaderFindings findings = findingsFor(options);
  auto reader = LineReader::Open(path);
  if (!reader.ok()) return kestrin::Errorf("open config %q: %w", path, reader.error());

  std::shared_ptr<IdentitySystem> system = identitySystemFor(options);
  std::string host = system->Hostname();
  if (host.empty()) host = "unknown";

  Config config;
  config.ConfPath = path;
  config.AgentName = host;
  config.AgentAlias = host;

  std::vector<IncludePattern> include_patterns;
  BlockReader blocks(config, findings, path, BlockReader::Mode::kMainFile);
  std::string raw;
  while (reader->Next(raw)) {
    std::string_view line = TrimSpace(raw);
    if (isCommentOrEmpty(line)) continue;
    const int64_t line_number = reader->line_number();
    if (blocks.Handle(line, line_number)) continue;

    KeyValue kv = splitKV(line);
    if (options.report != nullptr) options.report->keyLines[kv.key] = line_number;
    if (!kv.ok) {
      if (findings.reporting()) {
        findings.Silent(ConfigFinding::Kind::kLineIgnored, path, line_number,
                        isGlobalKey(kv.key) ? Sprintf("key %q has no value, ignored", kv.key)
                                            : unusedKeyText(kv.key, KeyPlace::kMainFile));
      }
      continue;
    }
    if (isCustomFieldKey(kv.key)) {
      config.CustomFields[kv.key] = kv.value;
    } else if (isGlobalMacroKey(kv.key)) {
      config.GlobalMacros[kv.key] = kv.value;
    } else if (kv.key == kIncludeKey) {
      for (std::string& word : Fields(kv.value)) include_patterns.push_back({std::move(word), line_number});
    } else if (auto it = globalKeys().find(kv.key); it != globalKeys().end()) {
      applyGlobalKey(config, it->second, kv.key, kv.value, line_number, findings);
    } else if (findings.reporting()) {
      findings.Silent(ConfigFinding::Kind::kLineIgnored, path, line_number,
                      unusedKeyText(kv.key, KeyPlace::kMainFile));
    }
  }
  if (reader->error()) return kestrin::Errorf("scan config: %w", *reader->error());
  blocks.Finish();

  if (config.IntensiveInterval == 0) config.IntensiveInterval = config.Interval;

  readIncludeFiles(include_patterns, config, options);
  resolveAgentIdentity(config, path, options);
  return config;
}

kestrin::Result<TokenValue> ReadToken(const std::string& path, std::string_view token) {
  auto reader = LineReader::Open(path);
  if (!reader.ok()) return kestrin::Errorf("open config %q: %w", path, reader.error());
  std::string wanted = ToLower(TrimSpace(token));
  if (wanted.empty()) return kestrin::ErrorfKind(ErrorKind::kInvalidArgument, "token is empty");
  std::string raw;
  while (reader->Next(raw)) {
    std::string_view line = TrimSpace(raw);
    if (isCommentOrEmpty(line)) continue;
    KeyValue kv = splitKV(line);
    if (kv.ok && kv.key == wanted) return TokenValue{kv.value, true};
  }
  if (reader->error()) return kestrin::Errorf("scan config: %w", *reader->error());
  return TokenValue{};
}

Config normalizeConfigCompat(Config config) {
  if (TrimSpace(config.TransferMode).empty()) config.TransferMode = "corvelle";
  if (TrimSpace(config.SecondaryTM).empty()) config.SecondaryTM = "corvelle";
  if (TrimSpace(config.Logfile).empty()) config.Logfile = "/var/log/kestrin/kestrin_agent.log";
  if (config.Logsize < 1) config.Logsize = 600000;
  if (config.Logrotate < 1) config.Logrotate = 3;
  if (EqualFold(TrimSpace(config.ServerSSL), "yes")) config.ServerSSL = "1";
  if (EqualFold(TrimSpace(config.SecondarySSL), "yes")) config.SecondarySSL = "1";

  config.Secondary = parseSecondaryPolicy(config.SecondaryMode);
  config.SecondaryMode = std::string(secondaryPolicyName(config.Secondary));
  switch (config.Secondary) {
    case SecondaryPolicy::kAlways:
      config.SecondaryTemp = paths::Join({config.Temporal, "kestrinvqs.secondary"});
      break;
    case SecondaryPolicy::kOnError:
    case SecondaryPolicy::kHAFallback:
      config.SecondaryTemp = config.Temporal;
      break;
    case SecondaryPolicy::kNever:
      break;
  }
  config.PrimaryMethod = parseTransferMethod(config.TransferMode);
  config.SecondaryMethod = parseTransferMethod(config.SecondaryTM);
  config.ServerTLS = tlsSwitchOn(config.ServerSSL);
  config.SecondaryTLS = tlsSwitchOn(config.SecondarySSL);
  const std::string_view encoding = TrimSpace(config.Encoding);
  config.DocumentUTF8 = encoding.empty() || EqualFold(encoding, "UTF-8") || EqualFold(encoding, "UTF8");
  return config;
}

}  // namespace kestrin::agent::config
