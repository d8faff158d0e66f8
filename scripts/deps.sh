#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing
# Vellicast needs. Idempotent: does nothing when all are present.
# `deps.sh --list` prints the packages instead, one a line. The programs the
# tests run, and the package of each, are in scripts/programs.txt.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config pkgconf clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libboost1.81-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  zlib1g-dev libisal-dev libssl-dev libturbojpeg0-dev libspng-dev libxkbcommon-dev
  libsecret-1-dev libx11-dev freerdp2-dev libsdl2-dev
  # the X server's own keymap: libxkbcommon-x11 over xcb's XKB; XTEST for
  # the typing tests
  libxkbcommon-x11-dev libxcb-xkb-dev libxtst-dev
  # the RDP benchmark counts the frames each client shows by X damage
  libxdamage-dev
  # H.264 and HEVC decoding, AAC; its libx264/libx265 encoders make the tests' streams
  libavcodec-dev libavutil-dev
  # the SRTP tests' oracle (the program has its own SRTP)
  libsrtp2-dev
  # self-update: HTTPS, archives, minisign signatures, and the signing tool
  # the signature tests check against
  libcurl4-openssl-dev libarchive-dev libsodium-dev minisign
  # UI toolkit
  qt6-base-dev qt6-base-private-dev qt6-declarative-dev qt6-declarative-private-dev
  qt6-shadertools-dev qt6-5compat-dev qt6-svg-dev libgl-dev libqt6opengl6-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-shapes qml6-module-qtquick-window
  qml6-module-qtqml-workerscript qml6-module-qttest qml6-module-qt5compat-graphicaleffects
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel
  fonts-inter fonts-dejavu-core
  # test peers and display (llvmpipe: OpenGL for the GPU read-back tests)
  libgl1-mesa-dri
  xvfb xauth x11-utils x11-apps x11-xserver-utils xdotool xclip desktop-file-utils openbox
  tigervnc-standalone-server tigervnc-tools tigervnc-viewer x11vnc libvncserver-dev
  # the typing tests: keyboard layouts of the local X servers, and a
  # terminal on the host that shows what was typed
  x11-xkb-utils xterm
  dbus dbus-daemon dbus-x11 gnome-keyring libsecret-tools
  freerdp2-shadow-x11 winpr-utils xrdp
  # gnome-remote-desktop headless (in a test's own network namespace) and
  # the session it serves; FreeRDP's own client beside the program
  gnome-remote-desktop mutter pipewire-bin wireplumber freerdp2-x11
  # discovery: Avahi and network namespaces for its tests
  libavahi-client-dev avahi-daemon avahi-utils iproute2
)

if [ "${1:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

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

# The tests start avahi-daemon themselves, only inside network namespaces
# they create. Installed here, the package would also start the system's
# daemon, which multicasts on every real interface: when this script brings
# the package in, the system's daemon stays masked and is never started.
policy_rc=""
if [[ " ${missing[*]} " == *" avahi-daemon "* ]]; then
  if [ -d /run/systemd/system ]; then
    $sudo systemctl mask avahi-daemon.service avahi-daemon.socket
  elif [ ! -e /usr/sbin/policy-rc.d ]; then
    policy_rc=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy_rc" >/dev/null
    $sudo chmod 755 "$policy_rc"
    trap '$sudo rm -f "$policy_rc"' EXIT
  fi
fi

$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
