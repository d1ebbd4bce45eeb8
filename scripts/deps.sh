#!/usr/bin/env bash
# Installs every Debian package that the build, the agent and the tests use.
set -euo pipefail
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
PKGS=(
  cmake ninja-build g++ pkg-config git
  libboost-dev nlohmann-json3-dev libre2-dev libcurl4-openssl-dev libssl-dev
  libturbojpeg0-dev libspng-dev libutf8proc-dev
  libx11-dev libxext-dev libxtst-dev libxrandr-dev libxfixes-dev libxi-dev libxres-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb openbox x11-utils x11-xserver-utils xdotool xclip xdg-utils libnotify-bin
  espeak-ng pulseaudio pulseaudio-utils alsa-utils ffmpeg imagemagick nginx
  chromium curl unzip python3 procps iproute2 psmisc util-linux
  libcairo2-dev libpango1.0-dev libxcomposite-dev libxdamage-dev libxrender-dev libxss-dev
  at-spi2-core libatspi2.0-dev dbus dbus-x11 python3-gi gir1.2-atspi-2.0 gir1.2-gtk-3.0 python3-pyatspi libatk-adaptor zenity
  xserver-xephyr tesseract-ocr tesseract-ocr-spa clang libclang-rt-14-dev
  xterm fonts-dejavu-core fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
command -v node >/dev/null || { DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q nodejs npm; }
