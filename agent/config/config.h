// The agent's configuration: kestrin_agent.conf read into one plain Config value.
//
// Parse reads the line syntax, the global keys, module blocks, include files and
// macros, and settles the agent's name and alias. Every user of a freshly parsed
// record applies normalizeConfigCompat before using it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/plugin_path.h"
#include "agent/config/settings.h"
#include "agent/logging/logger.h"
#include "agent/probes/probes.h"
#include "agent/process/command_runner.h"
#include "common/error.h"

namespace kestrin::agent::config {

// Text macros: name -> replacement text.
using MacroMap = std::map<std::string, std::string>;

// The Builtin value of a log-file module (module_regexp); the executor runs such a
// module itself, it is no probe.
inline constexpr std::string_view kLogModuleBuiltin = "logger";

// One monitoring check, as defined by a module block or a stand-alone
// module_plugin line.
struct ModuleConfig {
  std::string Name;
  std::string ConfDir;  // directory of the file that holds the block
  std::string Description;
  std::string Type = "generic_data";
  std::string Exec;
  std::string Plugin;
  std::string Builtin;     // "proc", "cpuproc", "memproc", "cpuusage", "freedisk", ..., "logger" or empty
  std::string BuiltinArg;  // argument of the built-in probe, fixed at module_end
  std::string CPUCore;     // value of module_cpuusage
  std::string MountPoint;  // value of the disk directives, "/" when empty
  std::string CronSpec;
  std::vector<std::string> Preconds;
  std::vector<std::string> Conditions;
  std::vector<std::string> IntensiveConditions;
  int64_t Interval = 1;             // in agent intervals
  int64_t AbsoluteIntervalSec = 0;  // module_absoluteinterval in seconds
  bool AbsoluteOnce = false;        // module_absoluteinterval once
  std::string TimestampFile;        // reference-time file of absolute-interval modules
  int64_t IntensiveIntervalCycles = 0;  // Interval counted in loop cycles
  int64_t GlobalIntervalSec = 0;        // the agent interval in effect at module_end
  int64_t TimeoutSec = 0;               // 0 means no limit
  std::string Min;
  std::string Max;
  std::string MinWarning;
  std::string MaxWarning;
  std::string MinCritical;
  std::string MaxCritical;
  std::string Unit;
  std::string ModuleGroup;
  std::string ModuleCustomID;
  std::string WarningInstructions;
  std::string CriticalInstructions;
  std::string UnknownInstructions;
  std::string Tags;
  std::string PostProcess;
  int64_t Disabled = 0;
  std::string Save;
  std::string MinFFEvent;
  std::string StrWarning;
  std::string StrCritical;
  std::string CriticalInverse;
  std::string WarningInverse;
  std::string Quiet;
  std::string FFInterval;
  std::string AlertTemplate;
  std::string MinFFNormal;
  std::string MinFFWarning;
  std::string MinFFCritical;
  std::string FFTimeout;
  std::string EachFF;
  std::string FFType;
  std::string DynamicInterval;
  std::string DynamicMin;
  std::string DynamicMax;
  std::string DynamicTwoTailed;
  MacroMap ModuleMacros;  // module_macro<NAME>, names lower-case
  std::string LogFile;    // module_regexp
  std::string LogFilter;  // module_pattern
  std::vector<std::string> LogExcludeFilters;  // module_pattern_exclude (empty entries kept)
  std::string LogCharset;
  std::string LogCharsetFallback;
  std::string SourceType;
  std::string Temporal;  // the agent's temporal directory in effect at module_end

  // The probe that Builtin names; null for none and "logger". Looked up each time,
  // so it always agrees with Builtin.
  const probes::BuiltinProbe* Probe() const { return probes::findProbeByName(Builtin); }

  bool operator==(const ModuleConfig&) const = default;
};

// The whole agent configuration. Integer switches are on only when exactly 1.
struct Config {
  std::string ConfPath;
  std::string KestrinUser;
  std::string Temporal = "/var/spool/kestrin";
  int64_t Interval = 300;
  int64_t CronMode = 0;
  int64_t AgentThreads = 1;
  int64_t BrokerMaxParallel = 0;
  std::string AgentName;   // Parse starts it at the host name
  std::string AgentAlias;  // Parse starts it at the host name
  std::string Description;
  std::string Group;
  std::string GroupPassword;
  std::string GroupID;
  int64_t TimezoneOffset = 0;
  std::string CustomID;
  std::string URLAddress;
  std::string Address;
  std::string ParentAgentName;
  std::string SecondaryGroups;
  std::string AgentMode;
  std::string Longitude;
  std::string Latitude;
  std::string Altitude;
  std::string PositionDescription;
  std::string GISExec;
  int64_t AutoTime = 0;
  std::string Encoding = "UTF-8";
  std::string TransferMode = "corvelle";
  std::string ServerIP = "localhost";
  int64_t ServerPort = 41121;
  std::string ServerUser = "kestrin";
  std::string ServerPwd;
  std::string ServerSSL = "0";
  std::string ServerOpts;
  int64_t TransferTO = 30;
  std::string TransferModeUser = "apache";
  std::string ServerPath = "/var/spool/kestrin/data_in";
  std::string ServerPathMD5 = "md5";
  std::string ServerPathConf = "conf";
  std::string ServerPathZip = "collections";
  std::string SecondaryMode = "never";
  std::string SecondaryIP = "localhost";
  std::string SecondaryPath = "/var/spool/kestrin/data_in";
  int64_t SecondaryPort = 41121;
  std::string SecondaryTM = "corvelle";
  std::string SecondaryUser = "kestrin";
  std::string SecondaryPwd;
  std::string SecondarySSL = "0";
  std::string SecondaryOpts;
  int64_t SecondaryTO = 30;
  std::string SecondaryTemp = "/var/spool/kestrin";
  int64_t ProxyMode = 0;
  std::string ProxyAddress = "0.0.0.0";
  int64_t ProxyPort = 41121;
  int64_t ProxyMaxConn = 10;
  int64_t ProxyTimeout = 1;
  int64_t IntensiveInterval = 0;  // Parse sets it to Interval when not given
  std::string KRCConf;
  std::string UlvaneConf;
  std::map<std::string, std::string> CustomFields;  // "custom_field<N>_name"/"_value" -> value
  int64_t XMLBuffer = 0;
  int64_t TemporalMinMB = 1024;
  int64_t TemporalMaxF = 1024;
  int64_t TemporalMaxSMB = 1024;
  int64_t RemoteConfig = 0;
  int64_t RMMEnabled = 0;
  std::vector<std::string> CmdFiles;
  std::vector<std::string> BrokerAgents;
  std::vector<std::string> FileCollections;
  std::vector<ModuleConfig> Modules;  // in the order the modules end in the file
  std::string AgentNameCmd;
  std::string AgentAliasCmd;
  int64_t DelayedStartup = 0;
  int64_t KestrinNice = 10;
  int64_t Standby = 0;
  int64_t Debug = 0;
  std::string Logfile = "/var/log/kestrin/kestrin_agent.log";
  int64_t Logsize = 600000;
  int64_t Logrotate = 3;
  MacroMap GlobalMacros;  // "macro<name>" (whole lower-cased key) -> text

  // Typed forms of the settings above, set by normalizeConfigCompat; the text
  // fields keep what was configured, for messages.
  TransferMethod PrimaryMethod = TransferMethod::kCorvelle;    // TransferMode
  TransferMethod SecondaryMethod = TransferMethod::kCorvelle;  // SecondaryTM
  SecondaryPolicy Secondary = SecondaryPolicy::kNever;         // SecondaryMode
  bool ServerTLS = false;                                      // ServerSSL
  bool SecondaryTLS = false;                                   // SecondarySSL
  bool DocumentUTF8 = true;  // Encoding: blank, "UTF-8" or "UTF8" (any case)

  bool operator==(const Config&) const = default;
};

// What Parse needs from the machine to settle the agent's identity.
class IdentitySystem {
 public:
  virtual ~IdentitySystem() = default;
  // The system host name; empty when it cannot be read.
  virtual std::string Hostname() = 0;
  // Runs `sh -c command` with the process environment and the plugins folder of
  // `conf_dir` appended to PATH, standard error discarded. Returns its standard
  // output when it exits with status 0 within `timeout`, an error otherwise.
  virtual kestrin::Result<std::string> RunNameCommand(const std::string& command,
                                                      const std::string& conf_dir,
                                                      std::chrono::milliseconds timeout) = 0;
};

// The operating-system implementation: gethostname, and name commands started
// through `runner` (null: a runner of real processes of its own).
std::shared_ptr<IdentitySystem> OsIdentitySystem(std::shared_ptr<CommandRunner> runner = nullptr);

// One finding of the reader, with the file and line it came from (line 0: the file
// as a whole).
struct ConfigFinding {
  enum class Kind {
    kModuleDropped,   // a module block that did not become a module
    kLineIgnored,     // a line without effect: unknown or misplaced key, bad value, stray module_end
    kIncludeMissing,  // an include that names no file, or a file that cannot be read
    kNote,            // worth knowing; nothing is lost
  };
  Kind kind = Kind::kNote;
  std::string file;
  int64_t line = 0;
  std::string message;

  bool operator==(const ConfigFinding&) const = default;
};

// Everything a read found, in the order found: the warnings a run logs (texts
// unchanged) and what a run passes over without a word.
struct ParseReport {
  std::vector<ConfigFinding> findings;
  // The line of the last occurrence of each global key of the main file.
  std::map<std::string, int64_t> keyLines;

  int64_t Count(ConfigFinding::Kind kind) const;
};

struct ParseOptions {
  // Receives the configuration warnings; null means a logger on standard error.
  Logger* logger = nullptr;
  // When set, the findings go here, each with its file and line, instead of to the
  // logger; the silent ones (unknown keys, missing includes, ...) are added.
  ParseReport* report = nullptr;
  // When false, a random agent name ("__rand__") serves this read only and is not
  // written back into the configuration file.
  bool store_random_name = true;
  // Host name and name commands; null means OsIdentitySystem(runner).
  std::shared_ptr<IdentitySystem> system;
  // Starts the name commands of the operating-system identity (the agent's runner).
  std::shared_ptr<CommandRunner> runner;
  // When false, agent_name_cmd and agent_alias_cmd are not run (the "__rand__"
  // form still applies).
  bool run_name_commands = true;
  // Limit for one run of agent_name_cmd or agent_alias_cmd; the process group is
  // killed when it is reached.
  std::chrono::milliseconds name_command_timeout{std::chrono::seconds(30)};
};

// Lines longer than this (the newline included) make the read fail.
inline constexpr size_t kMaxLineBytes = 65536;

// Reads the configuration file at `path`. ConfPath is set to `path`.
kestrin::Result<Config> Parse(const std::string& path, const ParseOptions& options = {});
kestrin::Result<Config> Parse(const std::string& path, Logger& logger);

// The value of the first line whose key equals `token` (module blocks are not
// recognised, so lines inside them count too).
struct TokenValue {
  std::string value;
  bool found = false;
};
kestrin::Result<TokenValue> ReadToken(const std::string& path, std::string_view token);

// Splits one trimmed, non-comment line: the key (lower-cased) and the remaining
// fields joined with one blank. ok is false when the line has no value.
struct KeyValue {
  std::string key;
  std::string value;
  bool ok = false;
};
KeyValue splitKV(std::string_view line);

// Signed decimal integers with a lower bound: "must be >= 1" / "must be >= 0".
kestrin::Result<int64_t> parsePositiveInt(std::string_view text);
kestrin::Result<int64_t> parseNonNegativeInt(std::string_view text);

// Fills blank transfer modes and log settings, maps "yes" SSL switches to "1",
// validates SecondaryMode and derives SecondaryTemp from it, and settles the typed
// forms of the transfer methods, the secondary policy and the TLS switches.
Config normalizeConfigCompat(Config config);

// The directive (first field, lower-cased) and its value (remaining fields joined
// with one blank; empty when the line has one field).
struct ModuleDirective {
  std::string directive;
  std::string value;
};
ModuleDirective splitModuleDirective(std::string_view line);

// "<n>" (agent intervals), "<n>s", "<n>m", "<n>h", "<n>d" -> seconds.
kestrin::Result<int64_t> parseAbsoluteInterval(std::string_view text, int64_t global_interval);

// <dir of file_path>/ref/<md5 of name>.ref
std::string moduleTimestampPath(const std::string& file_path, const std::string& module_name);

// Appends the modules of one include file; global settings are the final ones of
// `config`. Lines outside module blocks are ignored.
kestrin::Status parseIncludeFile(const std::string& path, Config& config,
                                 const ParseOptions& options = {});

// Substitutes the module's own macros, then `global_macros`, into Exec, Plugin,
// BuiltinArg, LogFile, LogFilter, LogCharset, LogCharsetFallback and every
// LogExcludeFilters entry.
void applyMacros(ModuleConfig& module, const MacroMap& global_macros);

// Settles AgentName and AgentAlias from the configured values, agent_name_cmd
// ("__rand__" or a command), agent_alias_cmd and the host name.
void resolveAgentIdentity(Config& config, const std::string& config_path,
                          const ParseOptions& options = {});

// 64 lower-case hex digits: SHA-256 of "alias|server_ip|unix time|NNNN".
std::string generateRandAgentName(const Config& config);

// Sets `key value` in the configuration file at `path`: replaces the first line
// holding the key (also a commented-out one) or appends it. The file is replaced
// atomically.
kestrin::Status configUpdate(const std::string& path, std::string_view key, std::string_view value);


}  // namespace kestrin::agent::config
