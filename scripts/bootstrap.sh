#!/usr/bin/env bash
# Installs the system packages the build and the tests need, only when missing.
# Idempotent and non-interactive; prints nothing when everything is present.
# With the argument "screenshots" it also installs what scripts/screenshots.sh needs
# (a virtual display, a window manager, a panel with a tray, input and capture tools).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  libre2-dev libssl-dev openssl libarchive-dev zlib1g-dev libzstd-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 unzip socat tinyproxy vsftpd ftp tnftp openssh-server openssh-client
  procps iproute2 file
  qt6-base-dev fonts-dejavu-core
  shellcheck systemd
)
if [ "${1:-}" = "screenshots" ]; then
  packages+=(xvfb xauth openbox tint2 xdotool imagemagick)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm fetches the macOS compile check's toolchain; Node.js from elsewhere may bring its own.
command -v npm >/dev/null || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq </dev/null >/dev/null
# Services such as vsftpd or sshd must not start at install time: tests start their own on loopback.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod +x "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
