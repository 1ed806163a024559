#!/usr/bin/env bash
# The fish completion, loaded as fish loads it from a vendor_completions.d folder on
# XDG_DATA_DIRS: commands, options, the values of options, and every option that each command's
# help describes.
# usage: fish_completion.sh COMPLETION_FILE [TESSALINE_BINARY]
set -uo pipefail
completion=$1
cli=${2:-}
command -v fish >/dev/null || { echo "fish is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/share/fish/vendor_completions.d" "$work/mail/inbox" "$work/home"
cp "$completion" "$work/share/fish/vendor_completions.d/tessaline.fish"
touch "$work/mail/inbox.mbox"
# fish loads the completions of a command it finds on the PATH.
mkdir -p "$work/bin"
if [ -n "$cli" ]; then
  ln -s "$(realpath "$cli")" "$work/bin/tessaline"
else
  printf '#!/bin/sh\n' >"$work/bin/tessaline" && chmod +x "$work/bin/tessaline"
fi

# The completions fish offers for LINE, their descriptions left out, sorted, on one line; its
# own configuration only (an empty home), in private mode (no history written).
# shellcheck disable=SC2016  # $argv is for fish
complete_line() {
  (cd "$work/mail" && PATH="$work/bin:$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/home" XDG_DATA_DIRS="$work/share" \
    fish --private -c 'complete -C $argv[1]' "$1") | cut -f1 | sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
expect() {
  local got
  got=$(complete_line "$1")
  if [ "$got" != "$2" ]; then
    echo "\"$1\" completes to \"$got\", not \"$2\"" >&2
    failures=$((failures + 1))
  fi
}

expect "tessaline g" "get"
expect "tessaline get --mai" "--maildir"
expect "tessaline get --maildir in" "inbox/"
expect "tessaline get --mbox in" "inbox.mbox inbox/"
expect "tessaline get --pipelining o" "off on"
expect "tessaline send --mai" ""

if [ -n "$cli" ]; then
  for command in send get discover "oauth2 login" "account add"; do
    offered=" $(complete_line "tessaline $command --") "
    # shellcheck disable=SC2086
    for option in $("$cli" $command --help | grep -oE -- '^  --[a-z0-9][a-z0-9-]*' | sort -u); do
      if [[ $offered != *" $option "* ]]; then
        echo "\"tessaline $command --\" does not offer $option, which its help describes" >&2
        failures=$((failures + 1))
      fi
    done
  done
fi

[ $failures -eq 0 ] || exit 1
echo "the fish completion loads and completes as expected"
