#!/usr/bin/env bash
# Installs the Debian 12 packages that Vellicast needs. Idempotent: does
# nothing when all are present.
#   deps.sh          what building and running the program need (`make run`)
#   deps.sh --test   also what the tests, benchmarks and fuzz targets need
#                    (`make test`): the test peers, several of which come
#                    with services; none of them is left to start
#   deps.sh --list   every package of both, one a line
# The programs the tests run, and the package of each, are in
# scripts/programs.txt; scripts/check-services.sh checks that the install
# started no service.
set -euo pipefail

# What building and running the program need (configuring the tree looks for
# the tests' libraries too, so they are here).
packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config pkgconf
  libgtest-dev libgmock-dev
  # libraries
  libboost1.81-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  zlib1g-dev libisal-dev libssl-dev libturbojpeg0-dev libspng-dev libxkbcommon-dev
  libsecret-1-dev libx11-dev freerdp2-dev libsdl2-dev
  # the X server's own keymap: libxkbcommon-x11 over xcb's XKB; XTEST for
  # the typing tests
  libxkbcommon-x11-dev libxcb-xkb-dev libxtst-dev
  # H.264 and HEVC decoding, AAC; its libx264/libx265 encoders make the tests' streams
  libavcodec-dev libavutil-dev
  # the SRTP tests' oracle (the program has its own SRTP)
  libsrtp2-dev
  # self-update: HTTPS, archives, minisign signatures
  libcurl4-openssl-dev libarchive-dev libsodium-dev
  # discovery: the Avahi client (the daemon is the desktop's)
  libavahi-client-dev
  # UI toolkit
  qt6-base-dev qt6-base-private-dev qt6-declarative-dev qt6-declarative-private-dev
  qt6-shadertools-dev qt6-5compat-dev qt6-svg-dev libgl-dev libqt6opengl6-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-shapes qml6-module-qtquick-window
  qml6-module-qtqml-workerscript qml6-module-qttest qml6-module-qt5compat-graphicaleffects
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel
  fonts-inter fonts-dejavu-core
  # OpenGL without a GPU driver (llvmpipe; also the GPU read-back tests')
  libgl1-mesa-dri
)

# What the tests, benchmarks and fuzz targets need besides.
test_packages=(
  # fuzz targets and sanitizer builds; benchmarks; CI's format check
  clang libclang-rt-14-dev libbenchmark-dev clang-format
  # the RDP benchmark counts the frames each client shows by X damage
  libxdamage-dev
  # where a benchmark's CPU goes, per thread (perf record -p)
  linux-perf
  # the signing tool the signature tests check against
  minisign
  # test peers and display
  xvfb xauth x11-utils x11-apps x11-xserver-utils xdotool xclip desktop-file-utils openbox
  # namespaces for the service check's own test (unshare)
  util-linux
  tigervnc-standalone-server tigervnc-tools tigervnc-viewer x11vnc libvncserver-dev
  # TigerVNC's server of an existing X display (x0vncserver's X0tigervnc)
  tigervnc-scraping-server
  # the typing tests: keyboard layouts of the local X servers, and a
  # terminal on the host that shows what was typed
  x11-xkb-utils xterm
  dbus dbus-daemon dbus-x11 gnome-keyring libsecret-tools
  freerdp2-shadow-x11 winpr-utils xrdp
  # gnome-remote-desktop headless (in a test's own network namespace) and
  # the session it serves; FreeRDP's own client beside the program
  gnome-remote-desktop mutter pipewire-bin wireplumber freerdp2-x11
  # weston's RDP backend: a host that draws only with surface commands
  weston
  # discovery: Avahi and network namespaces for its tests
  avahi-daemon avahi-utils iproute2
  # what a screen reader is told: the accessibility bus and an AT-SPI client
  at-spi2-core python3-pyatspi
  # CPU burners for the suite's run on a loaded machine (scripts/test-under-load.sh)
  stress-ng
)

case "${1:-}" in
  --list)
    printf '%s\n' "${packages[@]}" "${test_packages[@]}"
    exit 0
    ;;
  --test) packages+=("${test_packages[@]}") ;;
  "") ;;
  *)
    echo "usage: $0 [--test | --list]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
systemd=false
[ -d /run/systemd/system ] && systemd=true

# Installing starts no service. Peers such as xrdp (an RDP login on port
# 3389), avahi-daemon (multicast on every interface), pipewire or
# gnome-remote-desktop would start and be enabled by their packages; the
# tests start what they need themselves, by pid, on loopback or inside
# network namespaces of their own. So during the install a policy-rc.d
# refuses every start, and afterwards the units that the installed packages
# brought are disabled, stopped and masked.
policy_rc=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  policy_rc=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\n# Vellicast scripts/deps.sh: no service starts while it installs.\nexit 101\n' |
    $sudo tee "$policy_rc" >/dev/null
  $sudo chmod 755 "$policy_rc"
  trap '$sudo rm -f "$policy_rc"' EXIT
fi
# The system's avahi-daemon can also be started by D-Bus activation before
# the install ends: masked first.
if $systemd && [[ " ${missing[*]} " == *" avahi-daemon "* ]]; then
  $sudo systemctl mask avahi-daemon.service avahi-daemon.socket
fi

installed_before=$(dpkg-query -W -f='${Package}\n' | sort -u)
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"

# The packages this install brought (those asked for and their dependencies).
brought=$(comm -13 <(printf '%s\n' "$installed_before") <(dpkg-query -W -f='${Package}\n' | sort -u))
units=()
while read -r file; do
  units+=("$file")
done < <([ -z "$brought" ] || dpkg-query -L $brought 2>/dev/null |
  grep -E '^(/usr)?/lib/systemd/(system|user)/[^/@]+\.(service|socket|timer|path)$' | sort -u || true)
for file in "${units[@]}"; do
  unit=$(basename "$file")
  echo "keeping $unit from starting"
  $systemd || continue
  if [[ "$file" == */systemd/user/* ]]; then
    $sudo systemctl --global disable "$unit" >/dev/null 2>&1 || true
    $sudo systemctl --global mask "$unit" >/dev/null 2>&1 || true
  else
    $sudo systemctl disable --now "$unit" >/dev/null 2>&1 || true
    $sudo systemctl mask "$unit" >/dev/null 2>&1 || true
  fi
done
# Without systemd the System V scripts the packages brought start nothing at
# the next boot either.
if ! $systemd; then
  while read -r script; do
    $sudo update-rc.d "$(basename "$script")" disable >/dev/null 2>&1 || true
  done < <([ -z "$brought" ] || dpkg-query -L $brought 2>/dev/null | grep -E '^/etc/init\.d/[^/]+$' | sort -u || true)
fi
