#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Kelvara need.
# Idempotent and quiet: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  # build
  g++ clang libclang-rt-14-dev cmake ninja-build make pkg-config
  libssl-dev openssl libsqlite3-dev sqlite3 nlohmann-json3-dev libcurl4-openssl-dev
  libfuse3-dev fuse3 libudev-dev libxss-dev libgcab-dev gcab binutils
  qt6-base-dev fonts-nanum fontconfig xdg-utils
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev xvfb qemu-system-x86
  # the program's end-to-end run: a private X server with an XEmbed tray host, window lookup
  trayer xdotool x11-utils dbus-daemon
  # the file-system and partition tools the platform layer drives, and the oracles
  dosfstools mtools ntfs-3g fusefat exfat-fuse exfatprogs e2fsprogs fdisk gdisk util-linux iproute2 kmod
  # cmp, the byte-for-byte judge of the header repair tests
  diffutils
  # groff, the judge of kelvaractl's manual page; bash for its completion script
  groff-base bash
  # the installation: pkexec for the desktop entries, the oracles of the entries, unit and polkit action
  pkexec polkitd desktop-file-utils libglib2.0-bin systemd libxml2-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then SUDO=sudo; else
    echo "setup-deps: missing packages (${missing[*]}) and not root" >&2; exit 1; fi
else SUDO=; fi

echo "setup-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
