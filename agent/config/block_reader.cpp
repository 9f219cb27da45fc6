#include "agent/config/block_reader.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>

#include "common/digest.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"

namespace kestrin::agent::config {

namespace {

using TextField = std::string ModuleConfig::*;

// Directives that store their value in one text field, last line wins.
const std::unordered_map<std::string_view, TextField>& textDirectives() {
  static const auto* table = new std::unordered_map<std::string_view, TextField>{
      {"module_name", &ModuleConfig::Name},
      {"module_description", &ModuleConfig::Description},
      {"module_exec", &ModuleConfig::Exec},
      {"module_plugin", &ModuleConfig::Plugin},
      {"module_crontab", &ModuleConfig::CronSpec},
      {"module_min", &ModuleConfig::Min},
      {"module_max", &ModuleConfig::Max},
      {"module_min_warning", &ModuleConfig::MinWarning},
      {"module_max_warning", &ModuleConfig::MaxWarning},
      {"module_min_critical", &ModuleConfig::MinCritical},
      {"module_max_critical", &ModuleConfig::MaxCritical},
      {"module_unit", &ModuleConfig::Unit},
      {"module_group", &ModuleConfig::ModuleGroup},
      {"module_custom_id", &ModuleConfig::ModuleCustomID},
      {"module_warning_instructions", &ModuleConfig::WarningInstructions},
      {"module_critical_instructions", &ModuleConfig::CriticalInstructions},
      {"module_unknown_instructions", &ModuleConfig::UnknownInstructions},
      {"module_tags", &ModuleConfig::Tags},
      {"module_postprocess", &ModuleConfig::PostProcess},
      {"module_save", &ModuleConfig::Save},
      {"module_min_ff_event", &ModuleConfig::MinFFEvent},
      {"module_str_warning", &ModuleConfig::StrWarning},
      {"module_str_critical", &ModuleConfig::StrCritical},
      {"module_critical_inverse", &ModuleConfig::CriticalInverse},
      {"module_warning_inverse", &ModuleConfig::WarningInverse},
      {"module_quiet", &ModuleConfig::Quiet},
      {"module_ff_interval", &ModuleConfig::FFInterval},
      {"module_alert_template", &ModuleConfig::AlertTemplate},
      {"module_min_ff_event_normal", &ModuleConfig::MinFFNormal},
      {"module_min_ff_event_warning", &ModuleConfig::MinFFWarning},
      {"module_min_ff_event_critical", &ModuleConfig::MinFFCritical},
      {"module_ff_timeout", &ModuleConfig::FFTimeout},
      {"module_each_ff", &ModuleConfig::EachFF},
      {"module_ff_type", &ModuleConfig::FFType},
      {"module_dynamic_interval", &ModuleConfig::DynamicInterval},
      {"module_dynamic_min", &ModuleConfig::DynamicMin},
      {"module_dynamic_max", &ModuleConfig::DynamicMax},
      {"module_dynamic_two_tailed", &ModuleConfig::DynamicTwoTailed},
      {"module_pattern", &ModuleConfig::LogFilter},
      {"module_log_charset", &ModuleConfig::LogCharset},
      {"module_log_charset_fallback", &ModuleConfig::LogCharsetFallback},
      {"module_source_type", &ModuleConfig::SourceType},
  };
  return *table;
}

// The directive of a log-file module.
constexpr std::string_view kLogModuleDirective = "module_regexp";

constexpr std::string_view kMacroPrefix = "module_macro";

// The block markers; the reader handles them before a line is a directive.
constexpr std::string_view kBlockMarkers[] = {"module_begin", "module_end"};

// What one of the other directives does with its value; an error drops the module
// at module_end.
using DirectiveEffect = std::optional<kestrin::Error> (*)(ModuleConfig& m, const std::string& v,
                                                          int64_t global_interval);

struct OtherDirective {
  std::string_view name;
  DirectiveEffect apply;
};

// The directives with a handling of their own. ApplyDirective runs them from this
// table and moduleDirectiveNames lists them from it, so the two cannot part ways.
const OtherDirective kOtherDirectives[] = {
    {"module_type",
     [](ModuleConfig& m, const std::string& v, int64_t) -> std::optional<kestrin::Error> {
       if (!v.empty()) m.Type = v;
       return std::nullopt;
     }},
    {"module_interval",
     [](ModuleConfig& m, const std::string& v, int64_t) -> std::optional<kestrin::Error> {
       auto n = parseNonNegativeInt(v);
       if (!n.ok()) return n.error();
       m.Interval = *n;
       return std::nullopt;
     }},
    {"module_absoluteinterval",
     [](ModuleConfig& m, const std::string& v, int64_t global) -> std::optional<kestrin::Error> {
       if (EqualFold(TrimSpace(v), "once")) {
         m.AbsoluteOnce = true;
         m.Interval = 0;
         m.AbsoluteIntervalSec = 0;
         return std::nullopt;
       }
       auto secs = parseAbsoluteInterval(v, global);
       if (!secs.ok()) return secs.error();
       m.AbsoluteIntervalSec = *secs;
       if (global >= 1) {
         int64_t cycles = *secs / global + (*secs % global != 0 ? 1 : 0);
         m.Interval = std::max<int64_t>(cycles, 1);
       }
       return std::nullopt;
     }},
    {"module_timeout",
     [](ModuleConfig& m, const std::string& v, int64_t) -> std::optional<kestrin::Error> {
       if (auto n = parsePositiveInt(v); n.ok()) m.TimeoutSec = *n;
       return std::nullopt;
     }},
    {"module_disabled",
     [](ModuleConfig& m, const std::string& v, int64_t) -> std::optional<kestrin::Error> {
       if (auto n = Atoi(v); n.ok()) m.Disabled = *n;
       return std::nullopt;
     }},
    {"module_condition",
     [](ModuleConfig& m, const std::string& v, int64_t) -> std::optional<kestrin::Error> {
       if (!v.empty()) m.Conditions.push_back(v);
       return std::nullopt;
     }},
    {"module_precondition",
     [](ModuleConfig& m, const std::string& v, int64_t) -> std::optional<kestrin::Error> {
       if (!v.empty()) m.Preconds.push_back(v);
       return std::nullopt;
     }},
    {"module_intensive_condition",
     [](ModuleConfig& m, const std::string& v, int64_t) -> std::optional<kestrin::Error> {
       if (!v.empty()) m.IntensiveConditions.push_back(v);
       return std::nullopt;
     }},
    {"module_pattern_exclude",
     [](ModuleConfig& m, const std::string& v, int64_t) -> std::optional<kestrin::Error> {
       m.LogExcludeFilters.push_back(v);
       return std::nullopt;
     }},
};

const OtherDirective* findOtherDirective(std::string_view name) {
  for (const OtherDirective& d : kOtherDirectives) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

bool isModuleMacroDirective(std::string_view directive) {
  return directive.size() > kMacroPrefix.size() && HasPrefix(directive, kMacroPrefix);
}

}  // namespace

std::vector<std::string_view> moduleDirectiveNames() {
  std::vector<std::string_view> names;
  for (const auto& entry : textDirectives()) names.push_back(entry.first);
  for (const probes::BuiltinProbe& probe : probes::builtinProbes()) {
    for (std::string_view directive : probe.directives) names.push_back(directive);
  }
  names.push_back(kLogModuleDirective);
  for (const OtherDirective& d : kOtherDirectives) names.push_back(d.name);
  for (std::string_view name : kBlockMarkers) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

bool isModuleDirective(std::string_view directive) {
  if (isModuleMacroDirective(directive)) return true;
  const std::vector<std::string_view> names = moduleDirectiveNames();
  return std::binary_search(names.begin(), names.end(), directive);
}

BlockReader::BlockReader(Config& config, ReaderFindings& findings, std::string file_path, Mode mode)
    : config_(config),
      findings_(findings),
      file_path_(std::move(file_path)),
      conf_dir_(paths::Dir(file_path_)),
      mode_(mode) {}

bool BlockReader::Handle(std::string_view line, int64_t line_number) {
  if (EqualFold(line, "module_begin")) {
    Begin(line_number);
    return true;
  }
  if (EqualFold(line, "module_end")) {
    End(line_number);
    return true;
  }
  ModuleDirective d = splitModuleDirective(line);
  if (!open_) {
    if (d.directive == "module_plugin" && !TrimSpace(d.value).empty()) {
      if (mode_ == Mode::kMainFile) {
        AddStandalonePlugin(std::string(TrimSpace(d.value)));
      } else if (findings_.reporting()) {
        findings_.Silent(ConfigFinding::Kind::kLineIgnored, file_path_, line_number,
                         unusedKeyText(d.directive, KeyPlace::kIncludeFile));
      }
      return true;
    }
    return false;
  }
  ApplyDirective(d, line_number);
  return true;
}

void BlockReader::Finish() {
  if (!open_) return;
  std::string name(TrimSpace(open_->Name));
  constexpr auto kDropped = ConfigFinding::Kind::kModuleDropped;
  if (mode_ == Mode::kMainFile) {
    Warn(kDropped, open_line_, "warning: config ended while module %q was still open, dropping it", name);
  } else {
    Warn(kDropped, open_line_, "warning: %s ended while module %q was still open, dropping it", file_path_, name);
  }
  open_.reset();
  drop_reason_.reset();
}

void BlockReader::Begin(int64_t line_number) {
  if (open_) {
    std::string name(TrimSpace(open_->Name));
    constexpr auto kDropped = ConfigFinding::Kind::kModuleDropped;
    if (mode_ == Mode::kMainFile) {
      Warn(kDropped, line_number,
           "warning: line %d: nested module_begin while module %q is still open, replacing it", line_number, name);
    } else {
      Warn(kDropped, line_number, "warning: %s: nested module_begin while module %q is still open, replacing it",
           file_path_, name);
    }
  }
  open_.emplace();
  open_line_ = line_number;
  drop_reason_.reset();
}

std::string BlockReader::DropReason(std::string_view directive, const std::string& value,
                                    const kestrin::Error& err, int64_t line_number) const {
  if (mode_ == Mode::kMainFile) {
    return Sprintf("line %d: invalid %s %q: %v", line_number, directive, value, err);
  }
  return Sprintf("invalid %s %q: %v", directive, value, err);
}

void BlockReader::ApplyDirective(const ModuleDirective& d, int64_t line_number) {
  ModuleConfig& m = *open_;
  const std::string& v = d.value;

  if (auto it = textDirectives().find(d.directive); it != textDirectives().end()) {
    m.*(it->second) = v;
    return;
  }
  if (const probes::BuiltinProbe* probe = probes::findProbeByDirective(d.directive)) {
    m.Builtin = std::string(probe->name);
    switch (probe->argument) {
      case probes::ProbeArgument::kPattern: m.BuiltinArg = v; break;
      case probes::ProbeArgument::kCPUCore: m.CPUCore = v; break;
      case probes::ProbeArgument::kMountPoint: m.MountPoint = v.empty() ? "/" : v; break;
      case probes::ProbeArgument::kNone: break;
    }
    return;
  }
  if (d.directive == kLogModuleDirective) {
    m.Builtin = std::string(kLogModuleBuiltin);
    m.LogFile = v;
    return;
  }
  if (const OtherDirective* other = findOtherDirective(d.directive)) {
    if (std::optional<kestrin::Error> err = other->apply(m, v, config_.Interval)) {
      drop_reason_ = DropReason(d.directive, v, *err, line_number);
    }
  } else if (isModuleMacroDirective(d.directive)) {
    m.ModuleMacros[d.directive.substr(kMacroPrefix.size())] = v;
  } else if (findings_.reporting()) {
    // Anything else, global keys included, has no meaning inside a block.
    findings_.Silent(ConfigFinding::Kind::kLineIgnored, file_path_, line_number,
                     unusedKeyText(d.directive, KeyPlace::kModuleBlock));
  }
}

void BlockReader::SetIntervalCycles(ModuleConfig& m) const {
  const int64_t global = config_.Interval;
  const int64_t intensive = config_.IntensiveInterval;
  int64_t cycles = std::max<int64_t>(m.Interval, 1);
  if (m.IntensiveConditions.empty()) {
    int64_t g = std::max<int64_t>(global, 1);
    int64_t i = intensive >= 1 ? intensive : g;
    int64_t ratio = g / i;
    // Saturate instead of overflowing on absurd intervals.
    if (ratio != 0 && cycles > INT64_MAX / ratio) {
      cycles = INT64_MAX;
    } else {
      cycles *= ratio;
    }
    if (cycles < 1) cycles = 1;
  }
  m.IntensiveIntervalCycles = cycles;
  m.GlobalIntervalSec = global;
}

void BlockReader::End(int64_t line_number) {
  constexpr auto kDropped = ConfigFinding::Kind::kModuleDropped;
  if (!open_) {
    constexpr auto kIgnored = ConfigFinding::Kind::kLineIgnored;
    if (mode_ == Mode::kMainFile) {
      Warn(kIgnored, line_number, "warning: line %d: module_end without module_begin, ignoring", line_number);
    } else {
      Warn(kIgnored, line_number, "warning: %s: module_end without module_begin, ignoring", file_path_);
    }
    return;
  }
  ModuleConfig m = std::move(*open_);
  open_.reset();
  std::optional<std::string> drop = std::move(drop_reason_);
  drop_reason_.reset();

  std::string name(TrimSpace(m.Name));
  if (drop) {
    Warn(kDropped, line_number, "warning: dropping module %q: %s", name, *drop);
    return;
  }
  if (name.empty()) {
    std::string plugin(TrimSpace(m.Plugin));
    if (plugin.empty()) {
      if (mode_ == Mode::kMainFile) {
        Warn(kDropped, line_number, "warning: line %d: module without module_name, dropping", line_number);
      } else {
        Warn(kDropped, line_number, "warning: %s: module without module_name, dropping", file_path_);
      }
      return;
    }
    m.Name = "plugin:" + plugin;
  }
  if (TrimSpace(m.Exec).empty() && TrimSpace(m.Builtin).empty() && TrimSpace(m.Plugin).empty()) {
    if (mode_ == Mode::kMainFile) {
      Warn(kDropped, line_number,
           "warning: dropping module %q at line %d: missing module_exec or built-in directive", m.Name,
           line_number);
    } else {
      Warn(kDropped, line_number, "warning: dropping module %q in %s: missing module_exec or built-in directive",
           m.Name, file_path_);
    }
    return;
  }

  // The probe's argument, from where its directive put it (the last probe directive
  // of the block chose the probe).
  const probes::BuiltinProbe* probe = m.Probe();
  switch (probe != nullptr ? probe->argument : probes::ProbeArgument::kNone) {
    case probes::ProbeArgument::kPattern: break;  // BuiltinArg holds the directive's value
    case probes::ProbeArgument::kCPUCore: m.BuiltinArg = m.CPUCore; break;
    case probes::ProbeArgument::kMountPoint: m.BuiltinArg = m.MountPoint; break;
    case probes::ProbeArgument::kNone: m.BuiltinArg.clear(); break;
  }

  m.ConfDir = conf_dir_;
  if (m.AbsoluteIntervalSec > 0 || m.AbsoluteOnce) m.TimestampFile = moduleTimestampPath(file_path_, m.Name);
  SetIntervalCycles(m);
  if (m.Disabled == 1) return;
  m.Temporal = config_.Temporal;
  if (!expandModuleMacros(m, config_.GlobalMacros)) {
    Warn(kDropped, line_number, "warning: dropping module %q: macro expansion is longer than %d bytes", m.Name,
         static_cast<int64_t>(kMaxMacroExpansionBytes));
    return;
  }
  config_.Modules.push_back(std::move(m));
}

void BlockReader::AddStandalonePlugin(const std::string& command) {
  ModuleConfig m;
  m.Name = "plugin:" + command;
  m.Plugin = command;
  m.Interval = 1;
  m.ConfDir = conf_dir_;
  SetIntervalCycles(m);
  config_.Modules.push_back(std::move(m));
}

ModuleDirective splitModuleDirective(std::string_view line) {
  std::vector<std::string> fields = Fields(line);
  ModuleDirective d;
  if (fields.empty()) return d;
  d.directive = ToLower(fields[0]);
  fields.erase(fields.begin());
  d.value = Join(fields, " ");
  return d;
}

kestrin::Result<int64_t> parseAbsoluteInterval(std::string_view text, int64_t global_interval) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return kestrin::ErrorfKind(ErrorKind::kInvalidArgument, "empty absolute interval");
  static const RE2 pattern(R"(^(\d+)([smhdSMHD]?)$)");
  std::string digits, unit;
  if (!RE2::FullMatch(re2::StringPiece(t.data(), t.size()), pattern, &digits, &unit)) {
    return kestrin::ErrorfKind(ErrorKind::kInvalidArgument, "invalid absolute interval format");
  }
  auto n = parsePositiveInt(digits);
  if (!n.ok()) return n.error();
  int64_t factor = 1;
  switch (unit.empty() ? '\0' : static_cast<char>(std::tolower(static_cast<unsigned char>(unit[0])))) {
    case '\0': factor = global_interval >= 1 ? global_interval : 1; break;
    case 's': factor = 1; break;
    case 'm': factor = 60; break;
    case 'h': factor = 3600; break;
    case 'd': factor = 86400; break;
  }
  if (*n > INT64_MAX / factor) {
    return kestrin::ErrorfKind(ErrorKind::kInvalidArgument, "absolute interval %q is out of range", t);
  }
  return *n * factor;
}

std::string moduleTimestampPath(const std::string& file_path, const std::string& module_name) {
  return paths::Join({paths::Dir(file_path), "ref", Md5Hex(module_name) + ".ref"});
}

}  // namespace kestrin::agent::config
