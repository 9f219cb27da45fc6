#include "hwscout/collector/builders.h"

#include <gtest/gtest.h>

#include <map>

#include "hwscout/collector/format.h"
#include "hwscout/collector/identity.h"
#include "hwscout/collector/sysctl_values.h"
#include "hwscout/testing/fake_source.h"

namespace kestrin::hwscout {
namespace {

using testing::FakeSource;
using testing::LE;

std::map<std::string, std::string> asMap(const std::vector<Field>& fields) {
  std::map<std::string, std::string> m;
  for (const Field& f : fields) m[f.Name] = f.Value;
  return m;
}

TEST(HwscoutSysctlValues, NumbersAreLittleEndianUpToEightBytes) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::string(), 0},
      {std::string("\x01", 1), 1},
      {std::string("\x00\x01", 2), 256},
      {LE(10, 4), 10},
      {LE(0x0102030405060708ULL), 0x0102030405060708ULL},
      {std::string(9, '\x01'), std::nullopt},
  };
  for (const Case& c : cases) {
    FakeSource s;
    if (c.raw) s.sysctl["x"] = *c.raw;
    EXPECT_EQ(sysctlNumber(s, "x"), c.want) << (c.raw ? c.raw->size() : -1);
  }
  FakeSource s;
  s.sysctl["hw.model"] = "  Mac14,3\n";
  EXPECT_EQ(sysctlText(s, "hw.model"), "Mac14,3");
  EXPECT_EQ(sysctlText(s, "absent"), "");
}

TEST(HwscoutIdentity, SyntheticIDAndZeroMACs) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223...
  EXPECT_EQ(syntheticID("abc"), "BA7816BF8F01CFEA");
  const std::pair<std::string, bool> macs[] = {
      {"00:00:00:00:00:00", true}, {"0", true},   {"00-00.00", true},
      {"", false},                 {"::", false}, {"00:00:00:00:00:01", false},
  };
  for (const auto& [mac, zero] : macs) EXPECT_EQ(isAllZeroMAC(mac), zero) << mac;
}

TEST(HwscoutIdentity, HostIDPrefersARealEn0MAC) {
  const std::string by_host = syntheticID("host:studio-7.local");
  const std::string by_burned_in = syntheticID("mac:f0:2f:4b:11:22:33");
  struct Case {
    const char* name;
    std::vector<InterfaceEntry> interfaces;
    bool fail;
    std::map<std::string, std::string> burned_in;
    std::string want;
  };
  const Case cases[] = {
      {"en0 MAC", {{"en1", "aa:aa:aa:aa:aa:aa", true, {}}, {"en0", "3c:22:fb:12:34:56", true, {}}}, false, {},
       syntheticID("mac:3c:22:fb:12:34:56")},
      {"en0 zero MAC", {{"en0", "00:00:00:00:00:00", true, {}}}, false, {}, by_host},
      {"en0 without MAC", {{"en0", "", true, {}}}, false, {}, by_host},
      {"no en0", {{"en1", "aa:aa:aa:aa:aa:aa", true, {}}}, false, {}, by_host},
      {"listing fails", {}, true, {}, by_host},
      // A private Wi-Fi address changes with the network; the burned-in one does not.
      {"private address on one network", {{"en0", "8a:11:22:33:44:55", true, {}}}, false,
       {{"en0", "f0:2f:4b:11:22:33"}}, by_burned_in},
      {"private address on another", {{"en0", "3e:99:88:77:66:55", true, {}}}, false,
       {{"en0", "f0:2f:4b:11:22:33"}}, by_burned_in},
      {"burned-in address of another port only", {{"en0", "3c:22:fb:12:34:56", true, {}}}, false,
       {{"en1", "f0:2f:4b:11:22:33"}}, syntheticID("mac:3c:22:fb:12:34:56")},
      {"burned-in address without en0", {{"en1", "aa:aa:aa:aa:aa:aa", true, {}}}, false,
       {{"en0", "f0:2f:4b:11:22:33"}}, by_host},
  };
  for (const Case& c : cases) {
    FakeSource s;
    s.sysctl["kern.hostname"] = "studio-7.local\n";
    s.interfaces = c.interfaces;
    s.interfaces_fail = c.fail;
    s.burned_in = c.burned_in;
    EXPECT_EQ(hostID(s), c.want) << c.name;
  }
}

TEST(HwscoutFormat, GiBAndMetrics) {
  const std::pair<uint64_t, std::string> cases[] = {
      {17179869184, "16 GB"}, {8053063680, "7.5 GB"}, {1610612736, "1.5 GB"},
      {10737418240, "10 GB"}, {1342177280, "1.25 GB"}, {0, "0 GB"},
      {1, "0 GB"},            {2146409472, "2 GB"},   // 1.999 GiB rounds up
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatGiB(bytes), want) << bytes;

  EXPECT_EQ(Metric("16 GB", 17179869184, "GB"), R"({"display":"16 GB","value":17179869184,"unit":"GB"})");
  EXPECT_EQ(Metric("bad \xff", 1, "GB"), "bad \xff");  // not encodable as JSON
}

TEST(HwscoutFormat, FieldsFromMapDropsEmptyValuesAndSortsByBytes) {
  std::vector<Field> got = fieldsFromMap({{"b", "2"}, {"a", ""}, {"B", "1"}, {"_c", "3"}});
  std::vector<Field> want = {{"B", "1"}, {"_c", "3"}, {"b", "2"}};
  EXPECT_EQ(got, want);
}

TEST(HwscoutDevice, FieldsAndMissingModel) {
  FakeSource s = FakeSource::MacBook();
  Result<Module> m = buildDevice(s);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(asMap(m->Fields), (std::map<std::string, std::string>{
                                  {"manufacturer", "Apple Inc."},
                                  {"model", "MacBookPro18,3"},
                                  {"vqs_object_unique_id", syntheticID("mac:3c:22:fb:12:34:56")},
                              }));
  s.sysctl["hw.model"] = " \n";
  EXPECT_FALSE(buildDevice(s).ok());
}

TEST(HwscoutCPU, FieldsFromSysctlTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> sysctl;
    std::string architecture;
    std::map<std::string, std::string> want;  // only the listed fields are compared; "" = absent
  };
  const Case cases[] = {
      {"family and sub-family",
       {{"hw.cpufamily", LE(0x1b588bb3, 4)}, {"hw.cpusubfamily", LE(2, 4)}},
       "arm64",
       {{"vqs_object_unique_id", "1b588bb3-2"}, {"architecture", "aarch64"}}},
      {"sub-family alone", {{"hw.cpusubfamily", LE(0xa, 4)}}, "arm64", {{"vqs_object_unique_id", "a"}}},
      {"family alone", {{"hw.cpufamily", LE(0xff, 4)}}, "amd64",
       {{"vqs_object_unique_id", "ff"}, {"architecture", "x86_64"}}},
      {"no identifier", {}, "riscv64", {{"vqs_object_unique_id", ""}, {"architecture", "riscv64"}}},
      {"physical falls back to logical", {{"hw.physicalcpu", LE(0, 4)}}, "arm64",
       {{"physical_cores", "8"}, {"logical_cores", "8"}}},
      {"physical given", {{"hw.physicalcpu", LE(4, 4)}}, "arm64", {{"physical_cores", "4"}}},
      {"vendor from brand", {{"machdep.cpu.brand_string", "  Apple M2 Max "}}, "arm64",
       {{"manufacturer", "Apple"}, {"description", "Apple M2 Max"}}},
      {"vendor entry wins",
       {{"machdep.cpu.brand_string", "Intel(R) Core(TM) i9"}, {"machdep.cpu.vendor", "GenuineIntel"}},
       "amd64",
       {{"manufacturer", "GenuineIntel"}}},
      {"no brand, no vendor", {}, "arm64", {{"manufacturer", ""}, {"description", ""}}},
      {"frequency in whole MHz", {{"hw.cpufrequency_max", LE(2400500000)}}, "amd64",
       {{"frequency", R"({"display":"2400 MHz","value":2400000000,"unit":"MHz"})"}}},
      {"zero frequency left out", {{"hw.cpufrequency_max", LE(0)}}, "amd64", {{"frequency", ""}}},
  };
  for (const Case& c : cases) {
    FakeSource s;
    s.sysctl = c.sysctl;
    s.sysctl["hw.logicalcpu"] = LE(8, 4);
    Result<Module> m = buildCPU(s, c.architecture);
    ASSERT_TRUE(m.ok()) << c.name;
    std::map<std::string, std::string> got = asMap(m->Fields);
    for (const auto& [name, value] : c.want) {
      auto it = got.find(name);
      EXPECT_EQ(it == got.end() ? "" : it->second, value) << c.name << ": " << name;
    }
  }
}

TEST(HwscoutCPU, NoLogicalCountFails) {
  for (const std::optional<std::string>& raw : {std::optional<std::string>(), std::optional(LE(0, 4)),
                                                std::optional(std::string(12, '\1'))}) {
    FakeSource s;
    if (raw) s.sysctl["hw.logicalcpu"] = *raw;
    EXPECT_FALSE(buildCPU(s, "arm64").ok());
  }
}

TEST(HwscoutRAM, CapacityOrFailure) {
  FakeSource s = FakeSource::MacBook();
  Result<Module> m = buildRAM(s);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Fields, (std::vector<Field>{{"capacity", R"({"display":"16 GB","value":17179869184,"unit":"GB"})"}}));
  s.sysctl["hw.memsize"] = LE(0);
  EXPECT_FALSE(buildRAM(s).ok());
  s.sysctl.erase("hw.memsize");
  EXPECT_FALSE(buildRAM(s).ok());
}

MountEntry mount(std::string from, std::string on, uint64_t blocks, uint64_t avail,
                 std::string type = "apfs", uint32_t flags = kMountLocal, uint64_t bsize = 4096) {
  return MountEntry{std::move(from), std::move(on), std::move(type), flags, bsize, blocks, avail, ""};
}

std::string gib(uint64_t bytes) { return Metric(formatGiB(bytes), bytes, "GB"); }

TEST(HwscoutStorage, GroupsVisibleDisksTable) {
  const uint64_t G = 1ULL << 30;
  struct Case {
    const char* name;
    std::vector<MountEntry> mounts;
    std::vector<std::string> disks;  // records in order; empty = the builder fails
    uint64_t available;
  };
  const Case cases[] = {
      {"external volume listed, disk image elsewhere not",
       {mount("/dev/disk3s1s1", "/", 100 * G / 4096, 10 * G / 4096),
        mount("/dev/disk4s2", "/Volumes/Backup", 500 * G / 4096, 200 * G / 4096),
        mount("/dev/disk5s1", "/private/var/folders/x/image", 1 * G / 4096, 1 * G / 4096)},
       {"disk3", "disk4"},
       210 * G},
      {"two mounts of one disk take the larger sizes",
       {mount("/dev/disk3s1s1", "/", 50 * G / 4096, 5 * G / 4096),
        mount("/dev/disk3s5", "/System/Volumes/Data", 460 * G / 4096, 300 * G / 4096)},
       {"disk3"},
       300 * G},
      {"sorted by name in byte order",
       {mount("/dev/disk2s1", "/Volumes/A", 4, 1), mount("/dev/disk10s1", "/Volumes/B", 4, 1)},
       {"disk10", "disk2"},
       2 * 4096},
      {"non-local, devfs, autofs, zero block size and other devices skipped",
       {mount("/dev/disk6s1", "/Volumes/Net", 4, 1, "smbfs", 0), mount("/dev/disk7", "/Volumes/D", 4, 1, "devfs"),
        mount("/dev/disk8", "/Volumes/M", 4, 1, "autofs"), mount("/dev/disk9", "/Volumes/Z", 4, 1, "apfs", kMountLocal, 0),
        mount("map auto_home", "/Volumes/H", 4, 1), mount("/dev/rdisk1", "/Volumes/R", 4, 1),
        mount("/dev/disk3s1", "/", 8, 2)},
       {"disk3"},
       2 * 4096},
      {"/Volumes itself is not a volume", {mount("/dev/disk4s1", "/Volumes", 4, 1)}, {}, 0},
      {"nothing visible", {mount("/dev/disk3s2", "/System/Volumes/VM", 4, 1)}, {}, 0},
  };
  for (const Case& c : cases) {
    FakeSource s;
    s.mounts = c.mounts;
    Result<Module> m = buildStorage(s);
    if (c.disks.empty()) {
      EXPECT_FALSE(m.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.name;
    std::vector<std::string> got;
    for (const Record& r : m->Records) got.push_back(asMap(r.Fields)["vqs_object_unique_id"]);
    EXPECT_EQ(got, c.disks) << c.name;
    EXPECT_EQ(m->Fields, (std::vector<Field>{{"available_space_total", gib(c.available)}})) << c.name;
  }
}

TEST(HwscoutStorage, RecordFieldsAndSourceErrors) {
  FakeSource s;
  s.mounts = {mount("/dev/disk3s1s1", "/", 242837545, 1), mount("/dev/disk3s5", "/System/Volumes/Data", 1000, 1)};
  Result<Module> m = buildStorage(s);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->Records.size(), 1u);
  EXPECT_EQ(asMap(m->Records[0].Fields), (std::map<std::string, std::string>{
                                             {"capacity", gib(242837545ULL * 4096)},
                                             {"description", "disk3"},
                                             {"hardware_encryption_supported", "false"},
                                             {"vqs_object_unique_id", "disk3"},
                                         }));
  // A source that names the whole disk itself groups by that name.
  s.mounts = {mount("/dev/vda", "/", 8, 2), mount("/dev/sda1", "/Volumes/x", 8, 2)};
  s.mounts[0].Disk = "vda";
  m = buildStorage(s);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->Records.size(), 1u);
  EXPECT_EQ(asMap(m->Records[0].Fields)["description"], "vda");

  s.mounts_fail = true;
  EXPECT_FALSE(buildStorage(s).ok());
}

TEST(HwscoutChassis, TypeAndFallbacksTable) {
  struct Case {
    const char* name;
    std::optional<std::string> model;
    MakerFacts maker;
    std::optional<bool> battery;
    std::map<std::string, std::string> want;
  };
  const std::string host = syntheticID("host:h");
  const Case cases[] = {
      {"laptop", "MacBookPro18,3", {}, std::nullopt,
       {{"type", "Laptop"}, {"manufacturer", "Apple Inc."}, {"description", "MacBookPro18,3"}}},
      {"desktop", "Mac14,3", {}, std::nullopt, {{"type", "Desktop"}, {"description", "Mac14,3"}}},
      {"no model", std::nullopt, {}, std::nullopt, {{"type", "Desktop"}, {"description", "Unknown"}}},
      // Current laptops are named like desktops; their battery tells them apart.
      {"MacBook Air named Mac14,2", "Mac14,2", {}, true, {{"type", "Laptop"}, {"description", "Mac14,2"}}},
      {"MacBook Pro named Mac15,3", "Mac15,3", {}, true, {{"type", "Laptop"}}},
      {"Mac mini without battery", "Mac14,3", {}, false, {{"type", "Desktop"}}},
      {"older MacBook whatever the battery says", "MacBookAir10,1", {}, false, {{"type", "Laptop"}}},
      {"maker facts of another system", "ThinkPad X1", {std::string("LENOVO"), std::string("Laptop")},
       std::nullopt, {{"type", "Laptop"}, {"manufacturer", "LENOVO"}}},
      {"another system's chassis code wins over a battery", "OptiPlex", {std::string("Dell"), std::string("Desktop")},
       true, {{"type", "Desktop"}}},
      {"unknown maker", "Virtual Machine", {std::string(""), std::string("")}, std::nullopt,
       {{"type", "Unknown"}, {"manufacturer", "Unknown"}}},
  };
  for (const Case& c : cases) {
    FakeSource s;
    s.sysctl["kern.hostname"] = "h";
    if (c.model) s.sysctl["hw.model"] = *c.model;
    s.maker = c.maker;
    s.battery = c.battery;
    Result<Module> m = buildChassis(s);
    ASSERT_TRUE(m.ok()) << c.name;
    std::map<std::string, std::string> got = asMap(m->Fields);
    EXPECT_EQ(got["serial_number"], "Unknown") << c.name;
    EXPECT_EQ(got["vqs_object_unique_id"], host) << c.name;
    for (const auto& [name, value] : c.want) EXPECT_EQ(got[name], value) << c.name << ": " << name;
  }
}

// The records of the network module keyed by interface name.
std::map<std::string, std::map<std::string, std::string>> networkByName(const std::vector<InterfaceEntry>& list) {
  FakeSource s;
  s.interfaces = list;
  Result<Module> m = buildNetwork(s);
  std::map<std::string, std::map<std::string, std::string>> out;
  if (!m.ok()) return out;
  for (const Record& r : m->Records) {
    auto fields = asMap(r.Fields);
    out[fields["name"]] = fields;
  }
  return out;
}

TEST(HwscoutNetwork, IdentifiersTable) {
  auto got = networkByName({
      {"en0", "3c:22:fb:12:34:56", true, {"192.168.1.23/24"}},
      {"bridge0", "36:aa:bb:cc:dd:01", false, {}},
      {"en5", "36:aa:bb:cc:dd:01", false, {}},
      {"lo0", "", true, {"127.0.0.1/8", "::1/128"}},
      {"lo", "00:00:00:00:00:00", true, {"::1/128"}},
      {"utun0", "", true, {"fe80::ce81:b1c:bd2c:69e/64"}},
      {"gif0", "", false, {}},
  });
  EXPECT_EQ(got["en0"]["vqs_object_unique_id"], "3c:22:fb:12:34:56");
  EXPECT_EQ(got["bridge0"]["vqs_object_unique_id"], syntheticID("bridge0:36:aa:bb:cc:dd:01"));
  EXPECT_EQ(got["en5"]["vqs_object_unique_id"], syntheticID("en5:36:aa:bb:cc:dd:01"));
  EXPECT_EQ(got["lo0"]["vqs_object_unique_id"], syntheticID("lo0:127.0.0.1"));
  EXPECT_EQ(got["lo"]["vqs_object_unique_id"], syntheticID("lo:::1"));
  // Only a link-local address and no MAC: still listed.
  EXPECT_EQ(got["utun0"]["ipv6"], "fe80::ce81:b1c:bd2c:69e");
  EXPECT_EQ(got["utun0"]["vqs_object_unique_id"], syntheticID("utun0:fe80::ce81:b1c:bd2c:69e"));
  EXPECT_EQ(got["utun0"].count("mac_address"), 0u);
  EXPECT_EQ(got.count("gif0"), 0u);  // no MAC and no address
  EXPECT_EQ(got["bridge0"]["status"], "down");
  EXPECT_EQ(got["en0"]["status"], "up");
  EXPECT_EQ(got["en0"]["description"], "en0");
}

// A laptop on two networks: macOS 15 gives Wi-Fi a private address on each, while
// the hardware ports keep their burned-in addresses.
TEST(HwscoutNetwork, IdentifiersRestOnBurnedInAddresses) {
  const std::map<std::string, std::string> burned_in = {
      {"en0", "f0:2f:4b:11:22:33"}, {"en1", "36:c1:8e:aa:bb:c0"}, {"bridge0", "36:c1:8e:aa:bb:c0"}};
  std::map<std::string, std::string> ids[2];
  const char* private_macs[2] = {"8a:11:22:33:44:55", "3e:99:88:77:66:55"};
  for (int network = 0; network < 2; ++network) {
    FakeSource s;
    s.burned_in = burned_in;
    s.interfaces = {
        {"en0", private_macs[network], true, {"192.168.1.23/24"}},
        {"en1", "36:c1:8e:aa:bb:c0", true, {}},
        {"bridge0", "36:c1:8e:aa:bb:c4", false, {}},
        {"awdl0", "5a:00:11:22:33:44", true, {}},
    };
    Result<Module> m = buildNetwork(s);
    ASSERT_TRUE(m.ok());
    for (const Record& r : m->Records) {
      auto fields = asMap(r.Fields);
      ids[network][fields["name"]] = fields["vqs_object_unique_id"];
      // The address shown is the one in use on the network.
      if (fields["name"] == "en0") {
        EXPECT_EQ(fields["mac_address"], private_macs[network]);
      }
    }
  }
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[0]["en0"], "f0:2f:4b:11:22:33");
  // Two ports with one burned-in address get identifiers derived from their names.
  EXPECT_EQ(ids[0]["en1"], syntheticID("en1:36:c1:8e:aa:bb:c0"));
  EXPECT_EQ(ids[0]["bridge0"], syntheticID("bridge0:36:c1:8e:aa:bb:c0"));
  EXPECT_EQ(ids[0]["awdl0"], "5a:00:11:22:33:44");  // no hardware port: its own address
}

TEST(HwscoutNetwork, AddressFieldsTable) {
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    std::map<std::string, std::string> want;  // "" = absent
  };
  const Case cases[] = {
      {"IPv4", {"10.20.30.40/16"},
       {{"ipv4", "10.20.30.40"}, {"subnet_mask", "255.255.0.0"}, {"subnet", "10.20.30.0"}, {"ipv6", ""}}},
      {"IPv4 odd prefix", {"172.16.5.9/20"}, {{"subnet_mask", "255.255.240.0"}, {"subnet", "172.16.5.0"}}},
      {"IPv4 in mapped form", {"::ffff:192.0.2.7/120"},
       {{"ipv4", "192.0.2.7"}, {"subnet_mask", "255.255.255.0"}, {"ipv6", ""}}},
      {"IPv6 global", {"2001:0db8:0000:0000:0000:ff00:0042:8329/64"},
       {{"ipv6", "2001:db8::ff00:42:8329"}, {"ipv6_subnet", "2001::ffff:ffff:ffff:ffff::"}}},
      {"IPv6 link-local /128", {"fe80::1/128"},
       {{"ipv6", "fe80::1"}, {"ipv6_subnet", "fe80::ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}},
      {"later address of a family wins", {"192.168.1.2/24", "fe80::1/64", "10.0.0.1/8", "2001:db8::1/48"},
       {{"ipv4", "10.0.0.1"}, {"subnet_mask", "255.0.0.0"}, {"ipv6", "2001:db8::1"}}},
      {"unparsable addresses ignored", {"10.0.0.1/8", "10.0.0.2", "garbage/24", "10.0.0.3/33", "fe80::1%en0/64"},
       {{"ipv4", "10.0.0.1"}, {"ipv6", ""}}},
  };
  for (const Case& c : cases) {
    auto got = networkByName({{"en1", "aa:bb:cc:dd:ee:ff", true, c.addrs}});
    auto& fields = got["en1"];
    for (const auto& [name, value] : c.want) {
      auto it = fields.find(name);
      EXPECT_EQ(it == fields.end() ? "" : it->second, value) << c.name << ": " << name;
    }
  }
}

TEST(HwscoutNetwork, NothingToListFails) {
  FakeSource s;
  s.interfaces = {{"gif0", "", false, {}}, {"stf0", "", false, {"bogus"}}};
  EXPECT_FALSE(buildNetwork(s).ok());
  s.interfaces_fail = true;
  EXPECT_FALSE(buildNetwork(s).ok());
}

}  // namespace
}  // namespace kestrin::hwscout
