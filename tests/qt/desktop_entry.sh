#!/usr/bin/env bash
# The desktop program's menu entry and icon: the entry as desktop-file-validate reads it, naming
# the program and the icon under the names they are installed as; the icon a well-formed SVG.
#
#   desktop_entry.sh ENTRY ICON PROGRAM
set -euo pipefail
entry=$1 icon=$2 program=$3

if ! command -v desktop-file-validate >/dev/null; then
  echo "desktop-file-validate is missing (scripts/setup.sh installs desktop-file-utils)" >&2
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi
desktop-file-validate "$entry"

value() { sed -n "s/^$1=//p" "$entry"; }
fail() { echo "desktop_entry: $*" >&2; exit 1; }

[ "$(value Exec | cut -d' ' -f1)" = "$program" ] || fail "Exec names $(value Exec), not $program"
[ "$(value Icon)" = "$(basename "$icon" .svg)" ] || fail "Icon names $(value Icon), not the icon $(basename "$icon")"
for category in Network Email; do
  case ";$(value Categories)" in *";$category;"*) ;; *) fail "Categories lack $category" ;; esac
done
xmllint --noout "$icon"
[ "$(xmllint --xpath 'local-name(/*)' "$icon")" = svg ] || fail "$icon is no SVG"
echo "desktop_entry: $entry and $icon are as installed"
