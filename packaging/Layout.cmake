# Where the package puts everything. The desktop programs and the service files
# name these places, so they are fixed: programs under the install prefix
# (/usr/local by default), configuration, logs and service definitions in the
# system's own places. Used by packaging/CMakeLists.txt for the install rules and by
# write_layout.cmake for the shell scripts of the macOS installer package.

if(NOT CMAKE_INSTALL_PREFIX)
  set(CMAKE_INSTALL_PREFIX /usr/local)
endif()
set(kestrin_prefix "${CMAKE_INSTALL_PREFIX}")

# Names.
set(KESTRIN_SERVICE_LABEL "com.kestrinvqs.kestrinvqs")   # launchd label of the agent
set(KESTRIN_TRAY_LABEL "com.kestrinvqs.tray")            # launchd label and bundle id of KestrinTray
set(KESTRIN_PKG_ID "com.kestrinvqs.endpoint")            # identifier of the installer package
set(KESTRIN_SYSTEMD_UNIT "kestrin_agent.service")
set(KESTRIN_PROGRAMS kestrin_agent corvelle_client corvelle_server hwscout)

# Everywhere.
set(KESTRIN_BINDIR "${kestrin_prefix}/bin")
set(KESTRIN_AGENT "${KESTRIN_BINDIR}/kestrin_agent")
set(KESTRIN_DATADIR "${kestrin_prefix}/share/kestrin_agent")
set(KESTRIN_SETUPDIR "${KESTRIN_DATADIR}/setup")
set(KESTRIN_TEMPLATE "${KESTRIN_SETUPDIR}/kestrin_agent.conf")
set(KESTRIN_CONF_LIB "${KESTRIN_SETUPDIR}/kestrin_conf_lib.sh")
# OpenSSL modules the client loads, found relative to the programs (the client
# looks in <bindir>/../lib/kestrin_agent/ossl-modules).
set(KESTRIN_LIBDIR "${kestrin_prefix}/lib/kestrin_agent")
set(KESTRIN_MODULESDIR "${KESTRIN_LIBDIR}/ossl-modules")
# OpenSSL's own directory (its openssl.cnf) for a libcrypto built for the package:
# inside the package and writable by root only. Nothing is installed there.
set(KESTRIN_OPENSSLDIR "${KESTRIN_LIBDIR}/ssl")
# The agent's home directory: its argument and the folder of kestrin_agent.conf.
set(KESTRIN_HOME "/etc/kestrin")
set(KESTRIN_CONF "${KESTRIN_HOME}/kestrin_agent.conf")
# The log and temporal folders of the shipped configuration.
set(KESTRIN_LOGDIR "/var/log/kestrin")
set(KESTRIN_SPOOLDIR "/var/spool/kestrin")

# macOS.
set(KESTRIN_DAEMON_PLIST "/Library/LaunchDaemons/${KESTRIN_SERVICE_LABEL}.plist")
set(KESTRIN_TRAY_AGENT_PLIST "/Library/LaunchAgents/${KESTRIN_TRAY_LABEL}.plist")
# Standard output and error of the agent under launchd, rotated by newsyslog.
set(KESTRIN_LAUNCHD_LOG "${KESTRIN_LOGDIR}/kestrin_agent.launchd.log")
set(KESTRIN_NEWSYSLOG_CONF "/etc/newsyslog.d/${KESTRIN_SERVICE_LABEL}.conf")
set(KESTRIN_APPDIR "/Applications")
set(KESTRIN_TRAY_APP "${KESTRIN_APPDIR}/KestrinTray.app")
set(KESTRIN_SETUP_APP "${KESTRIN_SETUPDIR}/kestrin_setup.app")
# Programs only, system folders first: launchd gives daemons no /usr/local/bin.
set(KESTRIN_DAEMON_PATH "/usr/bin:/bin:/usr/sbin:/sbin:${KESTRIN_BINDIR}")

# Linux.
set(KESTRIN_UNIT_FILE "/etc/systemd/system/${KESTRIN_SYSTEMD_UNIT}")
# The desktop programs, with the tray's icon beside its program.
set(KESTRIN_DESKTOP_BINDIR "${kestrin_prefix}/libexec/kestrin_agent")
set(KESTRIN_DESKTOP_ENTRY "${KESTRIN_TRAY_LABEL}.desktop")
set(KESTRIN_APPLICATIONS_DIR "${kestrin_prefix}/share/applications")
set(KESTRIN_AUTOSTART_DIR "/etc/xdg/autostart")
