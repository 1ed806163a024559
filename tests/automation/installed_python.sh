#!/usr/bin/env bash
# The Python package as a user gets it: the automation component installed into a temporary
# prefix, the package pip-installed from there into a virtual environment, offline and with the
# system's setuptools, then the Python tests run by that environment's interpreter, which finds
# the package there and nowhere else.
#
#   installed_python.sh BUILD_DIR [TEST ...]
#
# TESSALINE_TEST_PRELOAD is preloaded into the tests' interpreter only (the sanitizer's run time),
# not into cmake and pip.
set -euo pipefail
build=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d /tmp/tessaline-python-XXXXXX)
trap 'rm -rf "$root"' EXIT

"${CMAKE_COMMAND:-cmake}" --install "$build" --prefix "$root/prefix" --component automation >/dev/null
package="$root/prefix/share/tessaline/python"
before=$(cd "$package" && find . | sort)
/usr/bin/python3 -m venv --system-site-packages --without-pip "$root/venv"
"$root/venv/bin/python" -m pip install --quiet --no-cache-dir --no-build-isolation --no-index "$package"
after=$(cd "$package" && find . | sort)
if [ "$before" != "$after" ]; then
  echo "pip install changed the installed folder $package (it may be read-only):"
  diff <(echo "$before") <(echo "$after") || true
  exit 1
fi

TESSALINE_INSTALLED_MODULE=$(find "$root/prefix" -name libtessaline-automation.so)
export TESSALINE_INSTALLED_MODULE
cd "$here"
LD_PRELOAD="${TESSALINE_TEST_PRELOAD:-}" "$root/venv/bin/python" -m unittest -v "${@:-test_dispatch}"
