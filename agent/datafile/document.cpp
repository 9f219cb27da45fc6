#include "agent/datafile/document.h"

#include <ctime>

#include "common/digest.h"
#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"
#include "common/xml.h"
#include "agent/module/cron.h"

namespace kestrin::agent {

namespace {

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

void attr(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(' ');
  out.append(name);
  out.append("='");
  out.append(value);
  out.push_back('\'');
}

// "\t<tag>text-escaped</tag>\n"
void textChild(std::string& out, std::string_view tag, std::string_view value) {
  out.append("\t<").append(tag).append(">");
  out.append(xmlTextEscape(value));
  out.append("</").append(tag).append(">\n");
}

void cdataChild(std::string& out, std::string_view tag, std::string_view value) {
  out.append("\t<").append(tag).append(">");
  out.append(CDATASection(value));
  out.append("</").append(tag).append(">\n");
}

void optionalText(std::string& out, std::string_view tag, std::string_view value) {
  if (!blank(value)) textChild(out, tag, value);
}

void optionalCDATA(std::string& out, std::string_view tag, std::string_view value) {
  if (!blank(value)) cdataChild(out, tag, value);
}

std::string localTimestamp(CycleTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local;
  ::localtime_r(&secs, &local);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

int64_t unixSeconds(CycleTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void moduleElement(std::string& out, const module::ModuleResult& r) {
  const config::ModuleConfig& m = r.module();
  out.append("<module>\n");
  cdataChild(out, "name", m.Name);
  cdataChild(out, "description", m.Description);
  textChild(out, "type", m.Type);
  textChild(out, "module_interval", std::to_string(m.Interval));
  optionalText(out, "min", m.Min);
  optionalText(out, "max", m.Max);
  optionalText(out, "min_critical", m.MinCritical);
  optionalText(out, "max_critical", m.MaxCritical);
  optionalText(out, "min_warning", m.MinWarning);
  optionalText(out, "max_warning", m.MaxWarning);
  optionalCDATA(out, "unit", m.Unit);
  optionalText(out, "module_group", m.ModuleGroup);
  optionalCDATA(out, "custom_id", m.ModuleCustomID);
  optionalCDATA(out, "critical_instructions", m.CriticalInstructions);
  optionalCDATA(out, "warning_instructions", m.WarningInstructions);
  optionalCDATA(out, "unknown_instructions", m.UnknownInstructions);
  optionalCDATA(out, "tags", m.Tags);
  cdataChild(out, "data", r.Data);
  optionalText(out, "post_process", m.PostProcess);
  optionalText(out, "min_ff_event", m.MinFFEvent);
  optionalCDATA(out, "str_warning", m.StrWarning);
  optionalCDATA(out, "str_critical", m.StrCritical);
  optionalText(out, "critical_inverse", m.CriticalInverse);
  optionalText(out, "warning_inverse", m.WarningInverse);
  optionalText(out, "quiet", m.Quiet);
  optionalText(out, "module_ff_interval", m.FFInterval);
  optionalText(out, "alert_template", m.AlertTemplate);
  if (!blank(m.CronSpec)) {
    textChild(out, "crontab", m.CronSpec);
    int64_t next = module::NextCronIntervalSecs(m.CronSpec, r.Timestamp);
    if (next >= 0) textChild(out, "cron_interval", std::to_string(next));
  }
  optionalText(out, "min_ff_event_normal", m.MinFFNormal);
  optionalText(out, "min_ff_event_warning", m.MinFFWarning);
  optionalText(out, "min_ff_event_critical", m.MinFFCritical);
  optionalText(out, "ff_timeout", m.FFTimeout);
  optionalText(out, "each_ff", m.EachFF);
  optionalText(out, "ff_type", m.FFType);
  optionalText(out, "dynamic_interval", m.DynamicInterval);
  optionalText(out, "dynamic_min", m.DynamicMin);
  optionalText(out, "dynamic_max", m.DynamicMax);
  optionalText(out, "dynamic_two_tailed", m.DynamicTwoTailed);
  out.append("</module>\n");
}

void commandReportElement(std::string& out, const commandReport& r) {
  out.append("<cmd_report>\n");
  out.append("  <cmd_response>\n");
  out.append("    <cmd_name>").append(CDATASection(r.Name)).append("</cmd_name>\n");
  out.append("    <cmd_key>").append(CDATASection(r.Key)).append("</cmd_key>\n");
  out.append("    <cmd_errorlevel>").append(CDATASection(std::to_string(r.ErrorLevel))).append("</cmd_errorlevel>\n");
  out.append("    <cmd_stdout>").append(CDATASection(r.Stdout)).append("</cmd_stdout>\n");
  out.append("    <cmd_stderr>").append(CDATASection(r.Stderr)).append("</cmd_stderr>\n");
  out.append("  </cmd_response>\n");
  out.append("</cmd_report>\n");
}

}  // namespace

HostFacts::HostFacts(std::shared_ptr<CommandRunner> runner)
    : runner_(runner ? std::move(runner) : std::make_shared<osCommandRunner>()) {}

std::string HostFacts::OSVersion() { return detectOSVersion(*runner_, "darwin"); }
std::string HostFacts::Timezone() { return detectTimezone(); }
std::optional<int64_t> HostFacts::StartupTimestamp(int64_t now_unix) {
  return systemStartupTimestamp(*runner_, now_unix);
}
std::string HostFacts::Address(const config::Config& cfg) { return resolveXMLAddress(*runner_, cfg); }
GISPosition HostFacts::GIS(const config::Config& cfg) { return resolveXMLGIS(*runner_, cfg); }
std::string HostFacts::RCKey(const config::Config& cfg) { return readAgentRCKey(cfg); }

std::string xmlAttrEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '\'': out.append("&apos;"); break;
      case '"': out.append("&quot;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string xmlTextEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string renderCustomFieldsXML(const config::Config& cfg, HostFacts& facts) {
  std::string key = facts.RCKey(cfg);
  if (cfg.CustomFields.empty() && key.empty()) return "";
  std::string out = "<custom_fields>\n";
  for (int i = 1; i <= 64; ++i) {
    auto name = cfg.CustomFields.find(Sprintf("custom_field%d_name", i));
    auto value = cfg.CustomFields.find(Sprintf("custom_field%d_value", i));
    if (name == cfg.CustomFields.end() || value == cfg.CustomFields.end()) continue;
    out.append("\t<field>\n");
    out.append("\t\t<name>").append(CDATASection(name->second)).append("</name>\n");
    out.append("\t\t<value>").append(CDATASection(value->second)).append("</value>\n");
    out.append("\t</field>\n");
  }
  if (!key.empty()) {
    out.append("\t<field>\n");
    out.append("\t\t<name>UlvaneID</name>\n");
    out.append("\t\t<value>").append(CDATASection(key)).append("</value>\n");
    out.append("\t</field>\n");
  }
  out.append("</custom_fields>\n");
  return out;
}

std::string renderCustomFieldsXML(const config::Config& cfg) {
  HostFacts facts;
  return renderCustomFieldsXML(cfg, facts);
}

kestrin::Result<std::string> buildXMLWithExtras(const std::vector<module::ModuleResult>& results,
                                                const std::vector<commandReport>& reports,
                                                const std::vector<std::string>& extras,
                                                CycleTime cycle_time, const config::Config& cfg,
                                                HostFacts& facts) {
  std::string out;
  out.reserve(1024 + results.size() * 256);
  std::string encoding = blank(cfg.Encoding) ? "UTF-8" : cfg.Encoding;
  out.append("<?xml version='1.0' encoding='").append(xmlAttrEscape(encoding)).append("'?>\n");

  out.append("<agent_data");
  attr(out, "description", xmlAttrEscape(cfg.Description));
  attr(out, "group", xmlAttrEscape(cfg.Group));
  if (!cfg.GroupPassword.empty()) attr(out, "group_password", xmlAttrEscape(cfg.GroupPassword));
  if (!cfg.GroupID.empty()) attr(out, "group_id", xmlAttrEscape(cfg.GroupID));
  attr(out, "os_name", "darwin");
  attr(out, "os_version", xmlAttrEscape(facts.OSVersion()));
  attr(out, "interval", std::to_string(cfg.Interval));
  attr(out, "version", kAgentVersion);
  if (cfg.AutoTime != 1) attr(out, "timestamp", localTimestamp(cycle_time));
  attr(out, "agent_name", xmlAttrEscape(cfg.AgentName));
  attr(out, "agent_alias", xmlAttrEscape(cfg.AgentAlias));
  attr(out, "timezone_offset", std::to_string(cfg.TimezoneOffset));
  attr(out, "timezone", xmlAttrEscape(facts.Timezone()));
  if (auto startup = facts.StartupTimestamp(unixSeconds(cycle_time))) {
    attr(out, "startup_timestamp", std::to_string(*startup));
  }
  attr(out, "custom_id", xmlAttrEscape(cfg.CustomID));
  attr(out, "url_address", xmlAttrEscape(cfg.URLAddress));
  if (!cfg.Address.empty()) attr(out, "address", xmlAttrEscape(facts.Address(cfg)));
  if (!cfg.ParentAgentName.empty()) attr(out, "parent_agent_name", xmlAttrEscape(cfg.ParentAgentName));
  if (!cfg.SecondaryGroups.empty()) attr(out, "secondary_groups", xmlAttrEscape(cfg.SecondaryGroups));
  if (!cfg.AgentMode.empty()) attr(out, "agent_mode", normalizeAgentMode(cfg.AgentMode));
  GISPosition gis = facts.GIS(cfg);
  if (!gis.longitude.empty() && !gis.latitude.empty()) {
    attr(out, "longitude", xmlAttrEscape(gis.longitude));
    attr(out, "latitude", xmlAttrEscape(gis.latitude));
    if (!gis.altitude.empty()) attr(out, "altitude", xmlAttrEscape(gis.altitude));
    if (!gis.description.empty()) attr(out, "position_description", xmlAttrEscape(gis.description));
  }
  out.append(">\n");

  out.append(renderCustomFieldsXML(cfg, facts));

  for (const module::ModuleResult& r : results) {
    if (r.IsLogModule) {
      out.append(r.LogModuleXML);
    } else if (r.RawPluginOutput) {
      out.append(r.RawXML);
    } else {
      moduleElement(out, r);
    }
  }
  for (const std::string& extra : extras) {
    if (blank(extra)) continue;
    out.append(extra);
    if (extra.back() != '\n') out.push_back('\n');
  }
  for (const commandReport& report : reports) commandReportElement(out, report);
  out.append("</agent_data>");
  return out;
}

kestrin::Result<std::string> buildXMLWithExtras(const std::vector<module::ModuleResult>& results,
                                                const std::vector<commandReport>& reports,
                                                const std::vector<std::string>& extras,
                                                CycleTime cycle_time, const config::Config& cfg) {
  HostFacts facts;
  return buildXMLWithExtras(results, reports, extras, cycle_time, cfg, facts);
}

namespace {

// Seconds looked at beyond the cycle time for a free data file name; after that the
// last name is used whatever is there.
constexpr int kMaxDataFileNameTries = 600;

}  // namespace

kestrin::Result<std::string> writeDataFile(std::string_view document, CycleTime cycle_time,
                                           const config::Config& cfg) {
  const std::string& dir = cfg.Temporal;
  if (Status made = MakeDirs(dir, 0755); !made.ok()) {
    return Errorf("create temporal dir %q: %w", dir, made.error());
  }
  const std::string prefix = Md5Hex(cfg.AgentName);
  const bool separateSecondary = !cfg.SecondaryTemp.empty() && cfg.SecondaryTemp != dir;
  auto taken = [&](const std::string& name) {
    const std::string path = paths::Join({dir, name});
    return PathExists(path) || PathExists(path + "sent") ||
           (separateSecondary && PathExists(paths::Join({cfg.SecondaryTemp, name})));
  };
  // Such a file is another run's under the same name within the same second (the
  // run holds the claim of its name, data_claim.h, so it is not being written now).
  int64_t seconds = unixSeconds(cycle_time);
  std::string name = Sprintf("%s.%d.data", prefix, seconds);
  for (int tries = 0; tries < kMaxDataFileNameTries && taken(name); ++tries) {
    name = Sprintf("%s.%d.data", prefix, ++seconds);
  }
  std::string path = paths::Join({dir, name});
  AtomicWriteOptions options;
  options.mode = 0644;
  // The temporary name does not end in ".data", so buffer scans never pick up half a
  // file; one left by an agent killed mid-write is removed by a later write.
  options.temp_prefix = ".tmp-data-";
  options.sweep_abandoned = true;
  if (Status written = AtomicWriteFile(path, document, options); !written.ok()) {
    return Errorf("write data file %q: %w", path, written.error());
  }
  return path;
}

}  // namespace kestrin::agent
