#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its demo.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libssl-dev openssl dpkg-dev libcurl4-openssl-dev libyaml-cpp-dev nlohmann-json3-dev libfmt-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client iproute2 util-linux procps
  clang clang-format libclang-rt-14-dev
  python3 python3-cryptography valgrind
  dpkg-dev lintian
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
