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

XMLEncoding documentEncoding(const config::Config& cfg) {
  return cfg.DocumentUTF8 ? XMLEncoding::kUTF8 : XMLEncoding::kOther;
}

// Appends to the document. Every outside text goes through here and is made valid
// XML character data first (a control byte in a module's output would otherwise make
// the whole document unreadable); fragments printed by plugins do not.
class documentWriter {
 public:
  documentWriter(std::string& out, XMLEncoding encoding) : out_(out), encoding_(encoding) {}

  std::string valid(std::string_view text) const { return ValidXMLText(text, encoding_); }

  // ` name='value'`, the value attribute-escaped.
  void attr(std::string_view name, std::string_view value) {
    out_.push_back(' ');
    out_.append(name);
    out_.append("='");
    out_.append(xmlAttrEscape(valid(value)));
    out_.push_back('\'');
  }
  // An attribute whose value is ours (a number, a fixed text).
  void plainAttr(std::string_view name, std::string_view value) {
    out_.push_back(' ');
    out_.append(name).append("='").append(value).push_back('\'');
  }

  std::string cdata(std::string_view value) const { return CDATASection(valid(value)); }

  // "\t<tag>text-escaped</tag>\n"
  void textChild(std::string_view tag, std::string_view value) {
    out_.append("\t<").append(tag).append(">");
    out_.append(xmlTextEscape(valid(value)));
    out_.append("</").append(tag).append(">\n");
  }
  void cdataChild(std::string_view tag, std::string_view value) {
    out_.append("\t<").append(tag).append(">");
    out_.append(cdata(value));
    out_.append("</").append(tag).append(">\n");
  }
  void optionalText(std::string_view tag, std::string_view value) {
    if (!blank(value)) textChild(tag, value);
  }
  void optionalCDATA(std::string_view tag, std::string_view value) {
    if (!blank(value)) cdataChild(tag, value);
  }

  // Markup of our own, or a fragment that is copied as it is.
  void raw(std::string_view text) { out_.append(text); }

 private:
  std::string& out_;
  XMLEncoding encoding_;
};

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

void moduleElement(documentWriter& w, const module::ModuleResult& r) {
  const config::ModuleConfig& m = r.module();
  w.raw("<module>\n");
  w.cdataChild("name", m.Name);
  w.cdataChild("description", m.Description);
  w.textChild("type", m.Type);
  w.textChild("module_interval", std::to_string(m.Interval));
  w.optionalText("min", m.Min);
  w.optionalText("max", m.Max);
  w.optionalText("min_critical", m.MinCritical);
  w.optionalText("max_critical", m.MaxCritical);
  w.optionalText("min_warning", m.MinWarning);
  w.optionalText("max_warning", m.MaxWarning);
  w.optionalCDATA("unit", m.Unit);
  w.optionalText("module_group", m.ModuleGroup);
  w.optionalCDATA("custom_id", m.ModuleCustomID);
  w.optionalCDATA("critical_instructions", m.CriticalInstructions);
  w.optionalCDATA("warning_instructions", m.WarningInstructions);
  w.optionalCDATA("unknown_instructions", m.UnknownInstructions);
  w.optionalCDATA("tags", m.Tags);
  w.cdataChild("data", r.Data);
  w.optionalText("post_process", m.PostProcess);
  w.optionalText("min_ff_event", m.MinFFEvent);
  w.optionalCDATA("str_warning", m.StrWarning);
  w.optionalCDATA("str_critical", m.StrCritical);
  w.optionalText("critical_inverse", m.CriticalInverse);
  w.optionalText("warning_inverse", m.WarningInverse);
  w.optionalText("quiet", m.Quiet);
  w.optionalText("module_ff_interval", m.FFInterval);
  w.optionalText("alert_template", m.AlertTemplate);
  if (!blank(m.CronSpec)) {
    w.textChild("crontab", m.CronSpec);
    int64_t next = module::NextCronIntervalSecs(m.CronSpec, r.Timestamp);
    if (next >= 0) w.textChild("cron_interval", std::to_string(next));
  }
  w.optionalText("min_ff_event_normal", m.MinFFNormal);
  w.optionalText("min_ff_event_warning", m.MinFFWarning);
  w.optionalText("min_ff_event_critical", m.MinFFCritical);
  w.optionalText("ff_timeout", m.FFTimeout);
  w.optionalText("each_ff", m.EachFF);
  w.optionalText("ff_type", m.FFType);
  w.optionalText("dynamic_interval", m.DynamicInterval);
  w.optionalText("dynamic_min", m.DynamicMin);
  w.optionalText("dynamic_max", m.DynamicMax);
  w.optionalText("dynamic_two_tailed", m.DynamicTwoTailed);
  w.raw("</module>\n");
}

void commandReportElement(documentWriter& w, const commandReport& r) {
  w.raw("<cmd_report>\n");
  w.raw("  <cmd_response>\n");
  w.raw("    <cmd_name>" + w.cdata(r.Name) + "</cmd_name>\n");
  w.raw("    <cmd_key>" + w.cdata(r.Key) + "</cmd_key>\n");
  w.raw("    <cmd_errorlevel>" + CDATASection(std::to_string(r.ErrorLevel)) + "</cmd_errorlevel>\n");
  w.raw("    <cmd_stdout>" + w.cdata(r.Stdout) + "</cmd_stdout>\n");
  w.raw("    <cmd_stderr>" + w.cdata(r.Stderr) + "</cmd_stderr>\n");
  w.raw("  </cmd_response>\n");
  w.raw("</cmd_report>\n");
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
  std::string out;
  documentWriter w(out, documentEncoding(cfg));
  w.raw("<custom_fields>\n");
  for (int i = 1; i <= 64; ++i) {
    auto name = cfg.CustomFields.find(Sprintf("custom_field%d_name", i));
    auto value = cfg.CustomFields.find(Sprintf("custom_field%d_value", i));
    if (name == cfg.CustomFields.end() || value == cfg.CustomFields.end()) continue;
    w.raw("\t<field>\n");
    w.raw("\t\t<name>" + w.cdata(name->second) + "</name>\n");
    w.raw("\t\t<value>" + w.cdata(value->second) + "</value>\n");
    w.raw("\t</field>\n");
  }
  if (!key.empty()) {
    w.raw("\t<field>\n");
    w.raw("\t\t<name>UlvaneID</name>\n");
    w.raw("\t\t<value>" + w.cdata(key) + "</value>\n");
    w.raw("\t</field>\n");
  }
  w.raw("</custom_fields>\n");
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
  documentWriter w(out, documentEncoding(cfg));
  std::string encoding = blank(cfg.Encoding) ? "UTF-8" : cfg.Encoding;
  w.raw("<?xml version='1.0' encoding='" + xmlAttrEscape(w.valid(encoding)) + "'?>\n");

  w.raw("<agent_data");
  w.attr("description", cfg.Description);
  w.attr("group", cfg.Group);
  if (!cfg.GroupPassword.empty()) w.attr("group_password", cfg.GroupPassword);
  if (!cfg.GroupID.empty()) w.attr("group_id", cfg.GroupID);
  w.plainAttr("os_name", "darwin");
  w.attr("os_version", facts.OSVersion());
  w.plainAttr("interval", std::to_string(cfg.Interval));
  w.plainAttr("version", kAgentVersion);
  if (cfg.AutoTime != 1) w.plainAttr("timestamp", localTimestamp(cycle_time));
  w.attr("agent_name", cfg.AgentName);
  w.attr("agent_alias", cfg.AgentAlias);
  w.plainAttr("timezone_offset", std::to_string(cfg.TimezoneOffset));
  w.attr("timezone", facts.Timezone());
  if (auto startup = facts.StartupTimestamp(unixSeconds(cycle_time))) {
    w.plainAttr("startup_timestamp", std::to_string(*startup));
  }
  w.attr("custom_id", cfg.CustomID);
  w.attr("url_address", cfg.URLAddress);
  if (!cfg.Address.empty()) w.attr("address", facts.Address(cfg));
  if (!cfg.ParentAgentName.empty()) w.attr("parent_agent_name", cfg.ParentAgentName);
  if (!cfg.SecondaryGroups.empty()) w.attr("secondary_groups", cfg.SecondaryGroups);
  if (!cfg.AgentMode.empty()) w.plainAttr("agent_mode", normalizeAgentMode(cfg.AgentMode));
  GISPosition gis = facts.GIS(cfg);
  if (!gis.longitude.empty() && !gis.latitude.empty()) {
    w.attr("longitude", gis.longitude);
    w.attr("latitude", gis.latitude);
    if (!gis.altitude.empty()) w.attr("altitude", gis.altitude);
    if (!gis.description.empty()) w.attr("position_description", gis.description);
  }
  w.raw(">\n");

  w.raw(renderCustomFieldsXML(cfg, facts));

  for (const module::ModuleResult& r : results) {
    if (r.IsLogModule) {
      // Our own fragment, whose markup is plain ASCII: making the whole of it valid
      // only touches the configured texts inside.
      w.raw(w.valid(r.LogModuleXML));
    } else if (r.RawPluginOutput) {
      w.raw(r.RawXML);
    } else {
      moduleElement(w, r);
    }
  }
  // The file-integrity fragment is a plugin's output too.
  for (const std::string& extra : extras) {
    if (blank(extra)) continue;
    w.raw(extra);
    if (extra.back() != '\n') w.raw("\n");
  }
  for (const commandReport& report : reports) commandReportElement(w, report);
  w.raw("</agent_data>");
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

// Seconds looked at beyond the cycle time for a free data file name; when all of them
// are taken the write fails rather than replace a waiting file.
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
  if (taken(name)) {
    return ErrorfKind(ErrorKind::kAlreadyExists,
                      "write data file: no free name in %q, the data files of seconds %d to %d are all waiting", dir,
                      seconds - kMaxDataFileNameTries, seconds);
  }
  std::string path = paths::Join({dir, name});
  AtomicWriteOptions options;
  options.mode = 0644;
  // The temporary name does not end in ".data", so buffer scans never pick up half a
  // file; one left by an agent killed mid-write is removed by a later write.
  options.temp_prefix = ".tmp-data-";
  options.sweep_abandoned = true;
  options.sync_to_disk = true;
  if (Status written = AtomicWriteFile(path, document, options); !written.ok()) {
    return Errorf("write data file %q: %w", path, written.error());
  }
  return path;
}

}  // namespace kestrin::agent
