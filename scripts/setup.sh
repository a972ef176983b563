#!/usr/bin/env bash
# Installs what the build needs from Debian's packages, when missing.
set -euo pipefail
pkgs=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsndfile1-dev libsoxr-dev libcli11-dev
      clang clang-format libclang-rt-14-dev python3
      libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base
      gstreamer1.0-plugins-good
      binutils pybind11-dev python3-dev python3-numpy python3-scipy python3-matplotlib python3-mpmath python3-pytest python3-distributed sptk
      nlohmann-json3-dev nettle-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  echo "setup: updating the package lists"
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  echo "setup: installing ${missing[*]}"
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: every package the build needs is installed"
fi
