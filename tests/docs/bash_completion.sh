#!/usr/bin/env bash
# The bash completion as bash-completion loads it (from a completions folder on XDG_DATA_DIRS, as
# installed), run on command lines as bash splits them: commands, options, the values of options,
# and every option that each command's help prints.
# usage: bash_completion.sh COMPLETION_FILE [TESSALINE_BINARY]
set -uo pipefail
completion=$1
cli=${2:-}
framework=/usr/share/bash-completion/bash_completion
if [ ! -r "$framework" ]; then
  echo "bash-completion is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/share/bash-completion/completions" "$work/mail/inbox"
cp "$completion" "$work/share/bash-completion/completions/tessaline"
touch "$work/mail/inbox.mbox" "$work/mail/notes.txt"
export XDG_DATA_DIRS="$work/share" BASH_COMPLETION_USER_DIR="$work/none"

# shellcheck disable=SC1090
. "$framework"
__load_completion tessaline
if ! complete -p tessaline 2>/dev/null | grep -q -- '-F _tessaline'; then
  echo "bash-completion did not load a completion for tessaline from $work/share" >&2
  exit 1
fi

# The words bash hands the function for LINE (the cursor at its end): split at blanks, and "="
# a word of its own, as COMP_WORDBREAKS has it.
complete_line() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -r -a COMP_WORDS <<<"${line//=/ = }"
  [[ $line == *" " || $line == *"=" ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tessaline tessaline "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
expect() {
  local line=$1 wanted=$2 got
  got=$(cd "$work/mail" && complete_line "$line")
  if [ "$got" != "$wanted" ]; then
    echo "\"$line\" completes to \"$got\", not \"$wanted\"" >&2
    failures=$((failures + 1))
  fi
}

expect "tessaline g" "get"
expect "tessaline " "--help --version account discover get oauth2 send"
expect "tessaline get --mai" "--maildir"
expect "tessaline send --att" "--attach"
expect "tessaline get --pipelining o" "off on"
expect "tessaline get --pop3-login " "auto oauth2 plain scram user"
expect "tessaline oauth2 login --flow " "browser device"
expect "tessaline oauth2 " "--help login logout"
expect "tessaline account " "--help add check list"
expect "tessaline account add --smtp-security " "none starttls tls"
# Folders where a folder is wanted, files where a file is; nothing for an address.
expect "tessaline get --maildir in" "inbox"
expect "tessaline get --maildir=in" "inbox"
expect "tessaline get --mbox in" "inbox inbox.mbox"
expect "tessaline send --attach no" "notes.txt"
expect "tessaline get --address " ""
expect "tessaline discover " ""
# An option of one command is not offered for another.
expect "tessaline send --mai" ""

# Every option that a command's help describes (a line of its own, "  --option ...") is offered
# after "--".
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
echo "the bash completion loads and completes as expected"
