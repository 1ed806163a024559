#!/usr/bin/env bash
# Every long option that a program's help prints (its main help and each command's) must appear
# in its manual page's source as an option of its own: "--from" counts only where no "-name"
# follows.
# usage: man_names_every_option.sh PROGRAM PAGE.scd [COMMAND...]
set -euo pipefail
program=$1
page=$2
shift 2
[ -s "$page" ] || { echo "no manual page source at $page" >&2; exit 1; }

help=$("$program" --help)
for command in "$@"; do
  help+=$'\n'$("$program" "$command" --help)
done
options=$(grep -oE -- '--[a-z0-9][a-z0-9-]*[a-z0-9]' <<<"$help" | sort -u)
[ -n "$options" ] || { echo "the help printed no options" >&2; exit 1; }

missing=()
for option in $options; do
  grep -qE -- "(^|[^a-z0-9-])${option}([^a-z0-9-]|\$)" "$page" || missing+=("$option")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "the help prints options that $(basename "$page") does not name: ${missing[*]}" >&2
  exit 1
fi
echo "$(basename "$page") names all $(wc -l <<<"$options") options of the help"
