#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and run the library.
# Idempotent: packages already present are left alone. Uses sudo only when not root.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config git
  libtorch-dev libopenblas0-pthread
  libgtest-dev googletest
  python3-torch python3-numpy python3-pytest
  clang libclang-rt-14-dev
  espeak-ng sox
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "[setup] installing: ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
