#!/usr/bin/env bash
# The Debian packages: a Release shared build for the prefix /usr in build-package/ (or the
# folder given), cpack, lintian, and the packages unpacked into a throwaway root and run there:
# the CLI and the desktop start on the packaged libraries, a message goes out through the
# packaged CLI to local real servers and comes back through the README's example built against
# the packaged headers and library (CMake and pkg-config), the Python package imports and
# drives the packaged automation module. The packages end up in build-package/packages/.
#
#   scripts/package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=$(realpath -m "${1:-build-package}")
jobs=$(nproc)

echo "package: building in $build"
# Compiled as Debian compiles its packages: dpkg-buildflags' optimisation (-O2, not CMake's
# -O3 for Release), hardening (stack protector, _FORTIFY_SOURCE, RELRO) and file-prefix map.
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_C_FLAGS=$cflags" "-DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELEASE=-DNDEBUG" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" \
  "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags" \
  -DTESSALINE_WERROR=ON -DTESSALINE_TESTS=OFF -DTESSALINE_BENCH=OFF -DTESSALINE_PACKAGE_DOCS=ON \
  -DTESSALINE_PYTHON_DIR=lib/python3/dist-packages >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

work=$(mktemp -d /tmp/tessaline-package-XXXXXX)
# The servers' folder of their own: Dovecot's processes must reach it, and $work is private.
servers=$(mktemp -d /tmp/tessaline-package-servers-XXXXXX)
cleanup() {
  scripts/mail-servers.sh stop "$servers"
  rm -rf "$work" "$servers"
}
trap cleanup EXIT
fail() {
  echo "package: $*" >&2
  exit 1
}

# Every file the install writes belongs to a package: none is left in CMake's default component.
cmake --install "$build" --component Unspecified --prefix "$work/unspecified" >/dev/null
if [ -d "$work/unspecified" ] && [ -n "$(find "$work/unspecified" -type f -print -quit)" ]; then
  fail "installed files that no package holds (give their install() a COMPONENT):
$(cd "$work/unspecified" && find . -type f)"
fi

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >"$work/cpack" 2>&1) || fail "cpack failed: $(cat "$work/cpack")"
rm -rf "$build/packages/_CPack_Packages"
debs=("$build"/packages/*.deb)
echo "package: built $(cd "$build/packages" && echo *.deb)"

# lintian: an error fails the packages; warnings are shown.
status=0
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" >"$work/lintian" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian" | sed 's/^/package: lintian: /' || true
[ $status -eq 0 ] || fail "lintian found errors (above)"

# The packages' dependencies can all be met on this system (nothing is installed).
apt-get install --simulate -qq "${debs[@]}" >"$work/apt" 2>&1 ||
  fail "the packages' dependencies cannot be met: $(cat "$work/apt")"

# Unpacked into a throwaway root, nothing of them installed on the system.
root=$work/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
libdir=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
export LD_LIBRARY_PATH=$libdir
cli=$root/usr/bin/tessaline
version=$("$cli" --version) || fail "the packaged CLI does not start"
[ "$version" = "tessaline $(dpkg-deb -f "$build"/packages/tessaline_*.deb Version | sed 's/-[^-]*$//')" ] ||
  fail "the packaged CLI says \"$version\""
ldd "$cli" | grep -q "libtessaline.so.0 => $libdir/" || fail "the packaged CLI does not run on the packaged library"
if [ -x "$root/usr/bin/tessaline-desktop" ]; then
  mkdir -m 700 "$work/runtime"
  XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=offscreen "$root/usr/bin/tessaline-desktop" --help >/dev/null ||
    fail "the packaged desktop does not start"
fi
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot show $page"
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
[ -f "$root/usr/share/bash-completion/completions/tessaline" ] || fail "no bash completion in the package"

# The README's example, built against the packaged headers and library, both ways.
cmake -S examples -B "$work/examples" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/examples" -j "$jobs" >/dev/null
# shellcheck disable=SC2046  # pkg-config's flags are words of their own
c++ -Werror -Wall examples/get.cpp -o "$work/get-pc" $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs tessaline)
for program in "$work/examples/get_example" "$work/get-pc"; do
  ldd "$program" | grep -q "libtessaline.so.0 => $libdir/" || fail "$program does not run on the packaged library"
done

# A message through the packaged CLI to local real servers, back through both examples.
smtp_port=$(scripts/mail-servers.sh free-port)
pop3_port=$(scripts/mail-servers.sh free-port)
scripts/mail-servers.sh start "$servers" "$smtp_port" "$pop3_port" >/dev/null
"$cli" send --from alice@example.test --to alice@example.test --subject "Packaged" --text "from the package" \
  --timeout 10 --route "mail.example.test:25=127.0.0.1:$smtp_port" >/dev/null || fail "the packaged CLI could not send"
for program in "$work/examples/get_example" "$work/get-pc"; do
  got=$(TESSALINE_PASSWORD=secret "$program" alice@example.test "mail.example.test:110=127.0.0.1:$pop3_port") ||
    fail "$(basename "$program") could not get the mail"
  grep -q "Packaged" <<<"$got" || fail "$(basename "$program") did not get the message sent: $got"
done

# The Python package imports from the packaged dist-packages and drives the packaged module.
if [ -d "$root/usr/lib/python3/dist-packages/tessaline_automation" ]; then
  XDG_DATA_HOME=$work/data PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 - "$libdir" <<'PY' ||
import sys
import tessaline_automation as ta
from tessaline_automation import registry
root = sys.argv[1].rsplit("/usr/", 1)[0]
assert ta.__file__.startswith(root + "/"), f"imported {ta.__file__}, not the packaged one"
registry.register(sys.argv[1] + "/" + registry.MODULE_NAME)
ctl = ta.Dispatch("Tessaline.Qorvane")
ctl.LocalEmailAddress = "alice@example.test"
assert ctl.LocalEmailAddress == "alice@example.test"
PY
    fail "the packaged Python package does not drive the packaged module"
fi
echo "package: the packages pass lintian and work unpacked: $(cd "$build/packages" && echo *.deb)"
