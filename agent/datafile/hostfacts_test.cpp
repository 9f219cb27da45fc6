#include "agent/datafile/hostfacts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

using testing::FakeTools;
using testing::TempDir;

// What `ifconfig -a` prints on a Mac with Wi-Fi and a VPN tunnel.
constexpr const char* kMacIfconfig = R"(lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384
	options=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>
	inet 127.0.0.1 netmask 0xff000000
	inet6 ::1 prefixlen 128
	inet6 fe80::1%lo0 prefixlen 64 scopeid 0x1
en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	ether 3c:22:fb:12:34:56
	inet6 fe80::1c2b:4d5e:6f70:8192%en0 prefixlen 64 secured scopeid 0x6
	inet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255
	status: active
utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380
	INET 10.8.0.2 --> 10.8.0.1 netmask 0xffffffff
bridge0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	inet 0.0.0.0 netmask 0xff000000
)";

TEST(HostFactsParsers, ExtractAddresses) {
  EXPECT_EQ(extractIPv4FromIfconfigOutput(kMacIfconfig), "192.168.1.20,10.8.0.2");
  EXPECT_EQ(extractIPv4FromIPAddrOutput(
                "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever\n"
                "2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\n"
                "3: tun0    inet 10.8.0.2/32 scope global tun0\n"
                "4: tun1    inet 10.8.0.2/32 scope global tun1\n"),
            "192.168.1.20,10.8.0.2,10.8.0.2");
  EXPECT_EQ(extractIPv4FromIPAddrOutput("inet"), "");
}

TEST(HostFactsParsers, Timezones) {
  struct Case {
    const char* input;
    const char* want;
  };
  for (const Case& c : {Case{"# comment\n\n  Europe/Madrid  \nAmerica/Lima\n", "Europe/Madrid"},
                        Case{"#only\n", ""}}) {
    EXPECT_EQ(parseTimezoneFromEtcTimezone(c.input), c.want) << c.input;
  }
  for (const Case& c : {Case{"/var/db/timezone/zoneinfo/Europe/Madrid", "Europe/Madrid"},
                        Case{"/usr/share/zoneinfo/zoneinfo/America/New_York/", "America/New_York"},
                        Case{"/etc/UTC", ""}}) {
    EXPECT_EQ(parseTimezoneFromLocaltimeTarget(c.input), c.want) << c.input;
  }
}

TEST(HostFactsParsers, DetectTimezoneOrder) {
  TempDir dir;
  ::symlink("/var/db/timezone/zoneinfo/America/New_York", dir.Path("localtime").c_str());
  TimezoneSources sources{dir.Path("missing-timezone"), dir.Path("localtime")};
  ::unsetenv("TZ");
  EXPECT_EQ(detectTimezone(sources), "America/New_York");
  sources.etc_timezone = dir.WriteFile("timezone", "Europe/Madrid\n");
  EXPECT_EQ(detectTimezone(sources), "Europe/Madrid");
  ::setenv("TZ", " Asia/Tokyo ", 1);
  EXPECT_EQ(detectTimezone(sources), "Asia/Tokyo");
  ::unsetenv("TZ");
  EXPECT_EQ(detectTimezone(TimezoneSources{dir.Path("none"), dir.Path("none")}), "Local");
}

TEST(HostFactsParsers, BootTime) {
  auto boot = parseKernBoottime("{ sec = 1734567890, usec = 123456 } Thu Dec 19 01:24:50 2024\n");
  ASSERT_TRUE(boot.ok());
  EXPECT_EQ(*boot, 1734567890);
  auto bad = parseKernBoottime("  garbage \n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boot time not found in \"garbage\"");
  auto linux_boot = parseProcStatBootTime("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
  ASSERT_TRUE(linux_boot.ok());
  EXPECT_EQ(*linux_boot, 1700000000);
}

TEST(HostFactsParsers, AgentModes) {
  struct Case {
    const char* input;
    const char* want;
  };
  for (const Case& c : {Case{"", ""}, Case{"   ", ""}, Case{"no-learning", "0"}, Case{"No Learn", "0"},
                        Case{"NO_LEARN", "0"}, Case{"autodisable", "2"}, Case{"Auto Disable", "2"},
                        Case{"auto-disable", "2"}, Case{"learning", "1"}, Case{"0", "1"}}) {
    EXPECT_EQ(normalizeAgentMode(c.input), c.want) << c.input;
  }
}

// The tools run with LC_ALL=C and without SYSTEM_VERSION_COMPAT, under which sw_vers
// tells every release since macOS 11 as 10.16.
TEST(HostFactsTools, MacToolsThroughPath) {
  FakeTools tools;
  tools.Add("sw_vers",
            "[ \"$LC_ALL\" = C ] || exit 1\n"
            "case \"$1\" in -productName) echo ' macOS ';;\n"
            "  -productVersion) if [ -n \"$SYSTEM_VERSION_COMPAT\" ]; then echo 10.16; else echo 14.4.1; fi;;\n"
            "  *) exit 1;; esac\n");
  ::setenv("SYSTEM_VERSION_COMPAT", "1", 1);
  tools.Add("ip", "exit 1\n");
  tools.Add("ifconfig", std::string("cat <<'EOF'\n") + kMacIfconfig + "EOF\n");
  tools.Add("sysctl", "[ \"$1 $2\" = '-n kern.boottime' ] || exit 1\n"
                      "echo \"{ sec = $(( $(date +%s) - 100 )), usec = 0 } Thu Dec 19 01:24:50 2024\"\n");
  osCommandRunner runner;
  EXPECT_EQ(detectOSVersion(runner, "darwin"), "macOS 14.4.1");
  ::unsetenv("SYSTEM_VERSION_COMPAT");
  EXPECT_EQ(detectAutoAddress(runner), "192.168.1.20,10.8.0.2");
  auto startup = systemStartupTimestamp(runner, 1000000);
  ASSERT_TRUE(startup.has_value());
  EXPECT_NEAR(static_cast<double>(*startup), 1000000 - 100, 2);

  tools.Add("sw_vers", "exit 1\n");
  EXPECT_EQ(detectOSVersion(runner, "darwin"), "");
}

TEST(HostFactsTools, GISFromCommandThenSettings) {
  osCommandRunner runner;
  config::Config cfg;
  cfg.GISExec = "echo '40.4168,-3.7038,667'";
  cfg.PositionDescription = "office";
  GISPosition pos = resolveXMLGIS(runner, cfg);
  EXPECT_EQ(pos.latitude, "40.4168");
  EXPECT_EQ(pos.longitude, "-3.7038");
  EXPECT_EQ(pos.altitude, "667");
  EXPECT_EQ(pos.description, "office");

  cfg.GISExec = "echo n/a";
  cfg.Longitude = "2.5";
  cfg.Latitude = "41";
  cfg.Altitude = "12";
  pos = resolveXMLGIS(runner, cfg);
  EXPECT_EQ(pos.longitude, "2.5");
  EXPECT_EQ(pos.latitude, "41");
  EXPECT_EQ(pos.altitude, "12");

  cfg.Latitude = "north";
  pos = resolveXMLGIS(runner, cfg);
  EXPECT_EQ(pos.longitude, "");
  EXPECT_EQ(pos.latitude, "");
}

TEST(HostFactsFiles, RemoteControlKey) {
  TempDir dir;
  config::Config cfg;
  cfg.KRCConf = dir.WriteFile("a.conf", "# nothing\nul_key\n");
  cfg.UlvaneConf = dir.WriteFile("b.conf", "ul_key abc\nul_key second\nkrc_key def\n");
  EXPECT_EQ(readUlvaneKey(cfg.UlvaneConf), "def");
  EXPECT_EQ(readUlvaneKey(dir.WriteFile("c.conf", "  ul_key abc  \n")), "abc");
  EXPECT_EQ(readAgentRCKey(cfg), "def");

  cfg.UlvaneConf = " " + cfg.KRCConf + " ";
  auto paths = rcConfPaths(cfg);
  ASSERT_EQ(paths.size(), 3u);  // the repeat is left out
  EXPECT_EQ(paths[0], cfg.KRCConf);
  EXPECT_EQ(paths[1], "/etc/kestrinrc/kestrinrc_agent.conf");
}

}  // namespace
}  // namespace kestrin::agent
