#!/usr/bin/env bash
# A private Postfix for the envelope tests, in DIR, on 127.0.0.1:PORT, taking mail for
# example.test and xn--bcher-kva.example (also written in Unicode) into Maildirs under DIR/mail
# (alice, bob, joerg for the Unicode local part, bob-idn), delivering nothing elsewhere, with
# DSN and with SMTPUTF8 as asked; it logs to DIR/maillog. A greeting without a fully qualified
# name is refused, as providers refuse it.
#   postfix.sh start DIR PORT yes|no     (the last: smtputf8_enable)
#   postfix.sh stop DIR                  (its master, by the pid in its queue, and its children)
set -euo pipefail
command=$1 dir=$2
master_pid() { tr -d ' ' < "$dir/spool/pid/master.pid" 2>/dev/null; }
if [ "$command" = stop ]; then
  pid=$(master_pid || true)
  [ -n "$pid" ] || exit 0
  kill "$pid" 2>/dev/null || exit 0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
  exit 0
fi
port=$3 smtputf8=$4
u_umlaut=$(printf '\xc3\xbc') o_umlaut=$(printf '\xc3\xb6')
mkdir -p "$dir/etc" "$dir/spool" "$dir/data" "$dir/mail"
chmod 755 "$dir" "$dir/mail"
chown postfix "$dir/data"
chown nobody:nogroup "$dir/mail"
cat > "$dir/etc/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $dir/spool
data_directory = $dir/data
meta_directory = /etc/postfix
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
shlib_directory = no
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = mail.example.test
mydomain = example.test
myorigin = example.test
mydestination =
local_recipient_maps =
alias_maps =
alias_database =
mynetworks = 127.0.0.0/8
relayhost =
default_transport = error:this test server delivers nowhere else
virtual_mailbox_domains = example.test, xn--bcher-kva.example, b${u_umlaut}cher.example
virtual_mailbox_base = $dir/mail
virtual_mailbox_maps = texthash:$dir/etc/mailboxes
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
smtputf8_enable = $smtputf8
smtpd_helo_required = yes
smtpd_helo_restrictions = reject_non_fqdn_helo_hostname
smtpd_recipient_restrictions = permit_mynetworks, reject
maillog_file = $dir/maillog
maillog_file_prefixes = $dir
biff = no
CONF
printf '%s\n' "alice@example.test alice/" "bob@example.test bob/" "j${o_umlaut}rg@example.test joerg/" \
  "bob@xn--bcher-kva.example bob-idn/" "bob@b${u_umlaut}cher.example bob-idn/" > "$dir/etc/mailboxes"
cat > "$dir/etc/master.cf" <<CONF
127.0.0.1:$port inet n - n - - smtpd
pickup    unix n - n 60 1 pickup
cleanup   unix n - n - 0 cleanup
qmgr      unix n - n 300 1 qmgr
rewrite   unix - - n - - trivial-rewrite
bounce    unix - - n - 0 bounce
defer     unix - - n - 0 bounce
trace     unix - - n - 0 bounce
verify    unix - - n - 1 verify
flush     unix n - n 1000? 0 flush
proxymap  unix - - n - - proxymap
error     unix - - n - - error
retry     unix - - n - - error
discard   unix - - n - - discard
virtual   unix - n n - - virtual
anvil     unix - - n - 1 anvil
scache    unix - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
showq     unix n - n - - showq
CONF
postfix -c "$dir/etc" start >/dev/null 2>&1 || { echo "postfix did not start:" >&2; cat "$dir/maillog" >&2 2>/dev/null; exit 1; }
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && exit 0
  sleep 0.05
done
echo "postfix does not listen on 127.0.0.1:$port" >&2
cat "$dir/maillog" >&2 2>/dev/null || true
"$0" stop "$dir"
exit 1
