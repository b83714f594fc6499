#!/usr/bin/env bash
# Installs the Debian packages of a profile, when any is missing:
#   scripts/install-deps.sh run    building and running the Linux client and simulator
#                                  (with libpcap, for the simulator to replay captures,
#                                  Boost's HTTP parser and Chart.js for its web console)
#   scripts/install-deps.sh test   everything: also the tests, the sanitizer, fuzz and
#                                  Windows builds, Wine, Valgrind, ccache and the benchmarks
#                                  (with socat and HAProxy, the proxy's peers) and
#                                  tshark and tcpdump for the captures' tests
#                                  (the dissector, replay from a capture) and headless
#                                  Chromium for the web console's browser tests
#   scripts/install-deps.sh --list PROFILE   prints the profile's packages, installs nothing
set -euo pipefail

run_packages=(cmake ninja-build g++ pkgconf libedit-dev libpcap-dev libboost-dev libjs-chart.js)
test_packages=(
  "${run_packages[@]}"
  python3 libgtest-dev libgmock-dev googletest tmux valgrind libbenchmark-dev ccache
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix wine64
  dpkg-dev file lintian mandoc man-db
  socat haproxy
  tshark tcpdump
  chromium chromium-driver python3-selenium
)

usage() {
  echo "usage: $0 [--list] run|test" >&2
  exit 2
}

list=false
if [ "${1:-}" = --list ]; then
  list=true
  shift
fi
[ $# -eq 1 ] || usage
case "$1" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  *) usage ;;
esac

if $list; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
