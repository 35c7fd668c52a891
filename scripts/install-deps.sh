#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and run the library.
# Idempotent: packages already present are left alone. Uses sudo only when not root.
set -euo pipefail

# OpenBLAS is the OpenMP build: it then shares LibTorch's one OpenMP thread
# pool instead of starting a second pool that fights it for the cores (the
# pthread build made default-thread synthesis about ten times slower).
PACKAGES=(
  cmake g++ make pkg-config git
  libtorch-dev libopenblas0-openmp
  libgtest-dev googletest
  python3-torch python3-numpy python3-pytest
  clang libclang-rt-14-dev llvm
  espeak-ng sox
)

BLAS_DIR=/usr/lib/x86_64-linux-gnu/openblas-openmp
ALTERNATIVES=(libblas.so.3 liblapack.so.3 libopenblas.so.0)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Points the system's BLAS, LAPACK and OpenBLAS names at the OpenMP build.
select_openmp_blas() {
  for name in "${ALTERNATIVES[@]}"; do
    local link="$name-x86_64-linux-gnu"
    if [ "$(readlink -f "/usr/lib/x86_64-linux-gnu/$name")" != "$(readlink -f "$BLAS_DIR/$name")" ]; then
      $SUDO update-alternatives --quiet --set "$link" "$BLAS_DIR/$name"
    fi
  done
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
select_openmp_blas
