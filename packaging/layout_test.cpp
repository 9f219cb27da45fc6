// The places the programs look in are the places the package installs to
// (packaging/Layout.cmake, passed in as definitions).
#include <gtest/gtest.h>

#include <string>

#include "corvelle/client/openssl_modules.h"
#include "setup/core/session.h"
#include "tray/core/controller.h"
#include "tray/core/service.h"

namespace kestrin {
namespace {

TEST(PackagingLayoutTest, ProgramsLookWhereThePackageInstalls) {
  if (std::string(KESTRIN_PREFIX) != "/usr/local") {
    GTEST_SKIP() << "configured for the prefix " << KESTRIN_PREFIX << ", where the desktop programs do not look";
  }
  tray::TrayPaths tray_paths = tray::TrayPaths::Installed();
  EXPECT_EQ(tray_paths.agentBinary, KESTRIN_AGENT_PATH);
  EXPECT_EQ(tray_paths.confPath, KESTRIN_CONF_PATH);
  EXPECT_EQ(std::string(tray::LaunchdService::kServiceLabel), KESTRIN_LABEL);
  EXPECT_EQ(std::string(tray::LaunchdService::kDaemonPlist), KESTRIN_DAEMON_PLIST_PATH);
  EXPECT_EQ(std::string(tray::SystemdService::kUnitFile), KESTRIN_UNIT_PATH);
  EXPECT_EQ(std::string(tray::SystemdService::kUnitName), KESTRIN_UNIT_NAME);

  setup::SetupPaths setup_paths = setup::SetupPaths::Installed();
  EXPECT_EQ(std::string(setup::kSetupFolder), KESTRIN_SETUP_DIR);
  EXPECT_EQ(setup_paths.templatePath, KESTRIN_TEMPLATE_PATH);
  EXPECT_EQ(setup_paths.libraryPath, KESTRIN_CONF_LIB_PATH);
}

TEST(PackagingLayoutTest, ClientFindsTheShippedModulesFromItsInstalledPlace) {
  EXPECT_EQ(corvelle::PackagedModulesDirectory(std::string(KESTRIN_BIN_DIR) + "/corvelle_client"), KESTRIN_MODULES_DIR);
}

}  // namespace
}  // namespace kestrin
