#!/usr/bin/env bash
# The zsh completion, found by compinit in a folder on fpath as installed (vendor-completions),
# run in an interactive zsh on a pseudo-terminal (zpty): each command line is typed with a Tab,
# and a key bound to a widget of the test writes the line as completion left it.
# usage: zsh_completion.sh COMPLETION_FILE
set -uo pipefail
completion=$1
command -v zsh >/dev/null || { echo "zsh is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/vendor-completions" "$work/mail/inbox"
cp "$completion" "$work/vendor-completions/_tessaline"
touch "$work/mail/inbox.mbox"
: >"$work/lines"

cat >"$work/.zshrc" <<ZSHRC
PS1='> '
fpath=("$work/vendor-completions" \$fpath)
autoload -Uz compinit && compinit -u -d "$work/zcompdump"
zstyle ':completion:*' menu no
unsetopt beep
write-line() { print -r -- "\$BUFFER" >>"$work/lines"; BUFFER=""; }
zle -N write-line
bindkey '^X^P' write-line
cd "$work/mail"
print ready >"$work/ready"
ZSHRC

typed=(
  'tessaline g'
  'tessaline get --mai'
  'tessaline get --maildir i'
  'tessaline get --mbox inbox.'
  'tessaline send --att'
  'tessaline get --pipelining of'
  'tessaline oauth2 login --fl'
)
wanted=(
  'tessaline get '
  'tessaline get --maildir='
  'tessaline get --maildir inbox/'
  'tessaline get --mbox inbox.mbox '
  'tessaline send --attach='
  'tessaline get --pipelining off '
  'tessaline oauth2 login --flow='
)

# The driver: waits for each step by looking for its file or line, 10 s at most each.
WORK=$work zsh -f -s -- "${typed[@]}" <<'DRIVER'
zmodload zsh/zpty
wait_for() {  # CONDITION: true within 10 s
  local tries=0
  until eval "$1"; do
    (( ++tries > 100 )) && { print -u2 "zsh did not answer: $1"; return 1 }
    sleep 0.1
  done
}
zpty -b z "ZDOTDIR=$WORK HOME=$WORK zsh -i"
wait_for '[[ -f $WORK/ready ]]' || exit 1
local -i n=0
for line in "$@"; do
  zpty -w -n z "$line"$'\t\x18\x10'
  (( ++n ))
  wait_for '(( $(wc -l <$WORK/lines) >= n ))' || break
done
zpty -w z exit
zpty -d z
DRIVER

mapfile -t got <"$work/lines"
failures=0
for i in "${!typed[@]}"; do
  if [ "${got[i]-}" != "${wanted[i]}" ]; then
    echo "\"${typed[i]}\" completes to \"${got[i]-(nothing)}\", not \"${wanted[i]}\"" >&2
    failures=$((failures + 1))
  fi
done
[ $failures -eq 0 ] || exit 1
echo "the zsh completion loads and completes as expected"
