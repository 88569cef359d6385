#!/usr/bin/env bash
# Makes sure the Debian packages the build and the tests need are installed.
# As root, missing packages are installed; otherwise they are listed and the
# script fails. With --client-only, only what building the client itself
# needs (no test or benchmark libraries). Extra package names may be given
# as arguments.
set -euo pipefail

packages=(g++ cmake make pkgconf libutf8proc-dev)
if [ "${1:-}" = --client-only ]; then
  shift
else
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev)
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "installing Debian packages: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
