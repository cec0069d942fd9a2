#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Usage: scripts/install-deps.sh [--test]   (--test adds the throwaway S3/SMTP services and bench tools)
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

build_pkgs=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates curl
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev libboost-system1.81-dev
  libmariadb-dev mariadb-server libhiredis-dev redis-server libcurl4-openssl-dev libssl-dev
  libfmt-dev libcli11-dev libjwt-dev libcrypt-dev liboath-dev libqrencode-dev
  libpng-dev libvips-dev libvips-tools libfreetype-dev fonts-dejavu-core zlib1g-dev
  libre2-dev libhowardhinnant-date-dev libpugixml-dev libkainjow-mustache-dev
  libgtest-dev googletest tzdata jq
)
test_pkgs=(radosgw ceph-mon ceph-osd ceph-common uuid-runtime openssl systemd
  zbar-tools nginx-light wrk unzip procps libarchive-tools redis-sentinel
  galera-4 rsync  # the three-node cluster the two-server suites also run on (scripts/galera.sh)
  p7zip-full openjdk-17-jdk-headless python3  # other zip readers the archive tests check against
  clang-19 libclang-rt-19-dev)  # the fuzz target: libFuzzer, and a clang that reads GCC 12's <expected>

want=("${build_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then
  want+=("${test_pkgs[@]}")
  # Some machines ship their own Node.js, whose npm conflicts with Debian's: use what is there.
  command -v node >/dev/null 2>&1 || want+=(nodejs)
  command -v npm >/dev/null 2>&1 || want+=(npm)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
