#!/usr/bin/env bash
# Installs the Debian packages that building and testing vellmoor need, only those missing.
# Elsewhere it does nothing: install the packages that README.md names with the
# system's own tools.
set -euo pipefail

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "install_deps: not a Debian system, nothing installed (see README.md for the packages)" >&2
  exit 0
fi

packages=(
  cmake ninja-build g++ clang-19 libclang-rt-19-dev libc++-19-dev libc++abi-19-dev pkg-config
  libfmt-dev libre2-dev libsqlite3-dev libssl-dev sqlite3 openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  dovecot-imapd dnsmasq-base
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "installing: ${missing[*]}" >&2
# Installing Dovecot or dnsmasq must not start their system services: the tests
# run private instances. A policy-rc.d that refuses every start does that.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi
"${sudo[@]}" apt-get update -qq || true
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
