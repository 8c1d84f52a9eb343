#!/usr/bin/env bash
# Installs the Debian packages Orvane needs to build, run and test.
# Idempotent: packages already present are left alone; nothing outside apt is fetched.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  # application
  qt6-base-dev qt6-base-dev-tools qt6-charts-dev libqt6opengl6-dev qt6-multimedia-dev
  # the video window's player: Qt Multimedia's GStreamer backend builds its pipeline from the
  # base plugins; the good ones read http streams, libav decodes the video site's codecs
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  libqt6sql6-sqlite
  # Google sign-in in the browser; the Facebook dialog's web view (loaded on demand)
  qt6-networkauth-dev qt6-webengine-dev qt6-webchannel-dev
  libsdl2-dev libasound2-dev libpulse-dev libsecret-1-dev libglib2.0-dev
  libssl-dev openssl libicu-dev libfmt-dev
  # the main window's close requests, seen on the X connection
  libxcb1-dev
  xdg-utils
  # kits
  nlohmann-json3-dev libcurl4-openssl-dev libplist-dev zlib1g-dev
  # build-time tools and the local service
  libmp3lame-dev libmpg123-dev libsqlite3-dev libmicrohttpd-dev
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev
  # the unwind benchmark's baseline (the product does not link it)
  libunwind-dev
  gnome-keyring dbus dbus-x11 libsecret-tools xvfb xauth
  # KeePassXC as the Secret Service, its dialogs answered on the private X server
  keepassxc xdotool
  # system volume and output through a private sound server; ALSA's pulse plugin gives the ALSA
  # mixer's tests a software control with a volume per channel
  pulseaudio pulseaudio-utils libasound2-plugins
  # the same tests through PipeWire's PulseAudio server, with its session manager
  pipewire pipewire-pulse wireplumber
  # end-to-end test: screen capture and keyboard input on the private X server
  libx11-dev libxtst-dev
  # start-up benchmark: first paint seen through the X DAMAGE extension
  libxdamage-dev
  clang lld lld-14 llvm-14 libclang-rt-14-dev
  fonts-dejavu-core
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
