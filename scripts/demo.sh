#!/usr/bin/env bash
# The main job: send a message from alice@example.test to herself through the control, fetch it
# back and print it, against real servers started here on loopback and stopped again, also when
# something fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "demo: building"
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target tessaline_cli >/dev/null
cli=build-demo/tools/tessaline

work=$(mktemp -d /tmp/tessaline-demo-XXXXXX)
cleanup() {
  scripts/mail-servers.sh stop "$work"
  rm -rf "$work"
}
trap cleanup EXIT

smtp_port=$(scripts/mail-servers.sh free-port)
pop3_port=$(scripts/mail-servers.sh free-port)
echo "demo: starting aiosmtpd on 127.0.0.1:$smtp_port and Dovecot POP3 on 127.0.0.1:$pop3_port"
scripts/mail-servers.sh start "$work" "$smtp_port" "$pop3_port"

routes=(--route "mail.example.test:25=127.0.0.1:$smtp_port" --route "mail.example.test:110=127.0.0.1:$pop3_port")
# The CLI sends an internet message (Date, From with the name, To, Subject, Message-ID, MIME),
# the text in UTF-8; get shows it decoded.
text="Hi Alice,

this message went out by SMTP and came back by POP3: Grüße!
.a line that starts with a dot comes back as it was sent"
echo "demo: sending"
"$cli" send --from alice@example.test --from-name "Alice Example" --to alice@example.test \
  --subject "Hello from Tessaline" --text "$text" --timeout 10 "${routes[@]}"
echo "demo: fetching"
(umask 077; printf 'secret\n' > "$work/password")
"$cli" get --address alice@example.test --password-file "$work/password" --delete --all --timeout 10 "${routes[@]}"
echo "demo: done"
