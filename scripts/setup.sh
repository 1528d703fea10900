#!/usr/bin/env bash
# Installs what the build needs (Debian packages, only those missing), then configures and
# builds the given CMake presets (default: "default"). Progress goes to standard error so that
# a command chained after this one owns standard output.
set -euo pipefail
exec 1>&2
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libplist-dev libicu-dev uuid-dev libapt-pkg-dev
  net-tools util-linux systemd
  qt6-base-dev qt6-qpa-plugins fonts-dejavu-core
  xvfb xdotool x11-utils bubblewrap at-spi2-core dbus-daemon
  libxcb1-dev dpkg-dev file desktop-file-utils python3-jsonschema lintian groff-base
  clang libclang-rt-14-dev
)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  sudo=()
  if ((EUID != 0)); then sudo=(sudo); fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

presets=("$@")
if ((${#presets[@]} == 0)); then presets=(default); fi
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
