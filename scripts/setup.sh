#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the benchmarks use.
# Idempotent and quiet when everything is there already.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libasio-dev libssl-dev openssl googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pip python3-setuptools python3-venv dovecot-core dovecot-pop3d python3-aiosmtpd
  iproute2 util-linux procps
  libpoco-dev
  libgmime-3.0-dev libxml2-dev nlohmann-json3-dev
  libcurl4-openssl-dev dnsmasq-base
  binutils
  clang-14 libclang-rt-14-dev
  qt6-base-dev xvfb xauth xdotool imagemagick fonts-dejavu-core
)
# Running the benchmarks also needs the peers and the tools that measure and draw.
if [ "${1:-}" = "--bench" ]; then
  packages+=(postfix curl hyperfine gnuplot-nox linux-perf valgrind)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# Postfix asks which configuration to use; none is needed, only its tools.
echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
