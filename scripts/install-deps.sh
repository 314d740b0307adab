#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: only what is missing is installed. Needs root (or sudo).
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ clang clang-format pkg-config zip libclang-rt-14-dev ccache lld
  # test and benchmark frameworks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # program and windows
  qt6-base-dev qt6-svg-dev libgl-dev xvfb xauth librsvg2-bin
  # real X input for the end-to-end tests of the program
  xdotool
  # Chinese glyphs for contact names and language files on screen
  fonts-wqy-microhei
  # storage and formats
  libsqlcipher-dev sqlcipher libpugixml-dev libmsgpack-cxx-dev libzip-dev zlib1g-dev libjpeg-dev
  # chat history pages
  libxslt1-dev
  # devices and sound
  libhidapi-dev libudev-dev libasound2-dev
  # voice
  libopus-dev libbcg729-dev libspeexdsp-dev libsrtp2-dev libnss3-dev
  # the echo benchmark compares our canceller with this one
  libwebrtc-audio-processing-dev
  # crypto, ids, tunnel
  libssl-dev nettle-dev uuid-dev openssl stunnel4
  # audio tools used by tests
  sox libxml2-utils xsltproc
  # a second vCard reader for the contact export test
  python3 python3-vobject khard
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
