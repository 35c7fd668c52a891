#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and run the library.
# Idempotent: packages already present are left alone. Uses sudo only when not root.
set -euo pipefail

# A fast BLAS: the OpenMP build of OpenBLAS shares LibTorch's one OpenMP
# thread pool. The script installs packages only and leaves the system's BLAS
# alternatives as they are: the library is fast on whichever OpenBLAS build
# they select (it keeps a pthread build at one thread), and warns when they
# select the reference BLAS.
PACKAGES=(
  cmake g++ make pkg-config git
  libtorch-dev libopenblas0-openmp libzip-dev libsleef-dev
  libgtest-dev googletest
  python3-torch python3-numpy python3-pytest python3-pytest-xdist
  clang libclang-rt-14-dev llvm
  espeak-ng sox
  libcpp-httplib-dev nlohmann-json3-dev nginx
  libavcodec-dev libavformat-dev libswresample-dev libavutil-dev ffmpeg
  chromium python3-matplotlib
)
# The browser test's packages come from npm: Debian's Node.js and npm, unless
# the machine has a Node.js with its own npm already (Debian's npm package
# would conflict with it).
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
