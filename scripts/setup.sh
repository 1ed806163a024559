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
  # The command line's accounts file is TOML, read with toml++.
  libtomlplusplus-dev
  libcurl4-openssl-dev dnsmasq-base
  binutils
  clang-14 libclang-rt-14-dev
  qt6-base-dev xvfb xauth xdotool imagemagick fonts-dejavu-core
  libsecret-1-dev
  # Delivery into an mbox takes its dotlock with liblockfile; the leave-on-server tests move the
  # clock with faketime.
  liblockfile-dev faketime
  # A Unicode domain goes to a server without SMTPUTF8 in its A-labels, by libidn2; the
  # envelope tests send to a private Postfix (SMTPUTF8, DSN).
  libidn2-dev postfix
  # The keyring tests: a private session bus with GNOME Keyring on it, and secret-tool to look.
  dbus-daemon gnome-keyring libsecret-tools
  # The manual pages are written in scdoc; the shell completions are tested in bash (with
  # bash-completion), zsh and fish; the Debian packages are made by CPack (with dpkg-shlibdeps
  # and file) and checked with lintian.
  scdoc bash-completion zsh fish dpkg-dev file lintian
  # The desktop program's menu entry is checked with desktop-file-validate.
  desktop-file-utils
  # The proxy tests: microsocks for SOCKS5, tinyproxy for HTTP CONNECT; the black-holed address
  # of the dual-stack test is dropped by nftables.
  microsocks tinyproxy-bin nftables
)
# Running the benchmarks also needs the peers and the tools that measure and draw.
if [ "${1:-}" = "--bench" ]; then
  packages+=(curl hyperfine gnuplot-nox linux-perf valgrind mpop fetchmail getmail6 procmail time strace)
fi

# The OAuth 2.0 tests' authorization server, oidc-provider from npm, into scripts/oidc/node_modules
# exactly as package-lock.json has it; from npm's cache where it is there already.
install_oidc_provider() {
  local folder
  folder="$(cd "$(dirname "$0")" && pwd)/oidc"
  [ -f "$folder/node_modules/oidc-provider/package.json" ] && return 0
  echo "setup: installing oidc-provider into $folder/node_modules"
  # Without the registry (and nothing in npm's cache) the rest still builds and tests; the
  # sign-in tests then say the server is missing (and fail where CI is set).
  (cd "$folder" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null) ||
    echo "setup: warning: npm ci could not install oidc-provider; the OAuth 2.0 sign-in tests cannot run" >&2
}

# Node 18 or later and npm for that server: Debian's, where the machine has none of its own.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # Postfix asks which configuration to use; none is needed, only its tools.
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
install_oidc_provider
