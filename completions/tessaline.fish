# fish completion for tessaline(1): its commands, each command's options, and for an option's
# value the files, folders, commands or words it takes.

set -l commands send get discover oauth2 account
complete -c tessaline -f
complete -c tessaline -n "not __fish_seen_subcommand_from $commands" -a send -d 'Send one message by SMTP'
complete -c tessaline -n "not __fish_seen_subcommand_from $commands" -a get -d 'Download the POP3 mailbox'
complete -c tessaline -n "not __fish_seen_subcommand_from $commands" -a discover -d "Find the provider's servers"
complete -c tessaline -n "not __fish_seen_subcommand_from $commands" -a oauth2 -d 'Sign in with OAuth 2.0'
complete -c tessaline -n "not __fish_seen_subcommand_from $commands" -a account -d 'Add, list or check accounts'
complete -c tessaline -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version'
complete -c tessaline -l help -s h -d 'Print the options'

# The accounts in the file, for --account and account check.
function __tessaline_accounts
    tessaline account list 2>/dev/null | cut -s -f1
end
complete -c tessaline -n "__fish_seen_subcommand_from send get oauth2" -l account -x -a '(__tessaline_accounts)' -d 'Take what is left out from this account'

# The options send and get share: connections, security, log-ins.
for command in send get
    set -l when "__fish_seen_subcommand_from $command"
    complete -c tessaline -n $when -l route -x -d 'Connect to HOST2:PORT2 wherever HOST:PORT is meant'
    complete -c tessaline -n $when -l proxy -x -d 'Connect through a proxy: socks5h://, socks5:// or http://'
    complete -c tessaline -n $when -l no-proxy -d 'Connect directly, whatever ALL_PROXY says'
    complete -c tessaline -n $when -l timeout -x -d 'Give up on a connection or a reply after this long'
    complete -c tessaline -n $when -l trace -d 'Print the protocol conversation to standard error'
    complete -c tessaline -n $when -l trace-text -d 'With --trace, include the message text'
    complete -c tessaline -n $when -l tls -d 'TLS from the first byte'
    complete -c tessaline -n $when -l starttls -d 'STARTTLS (STLS), required'
    complete -c tessaline -n $when -l cafile -r -F -d 'Trust the authorities in FILE (PEM)'
    complete -c tessaline -n $when -l pin -x -d "The server's public key must be this one (sha256//BASE64)"
    complete -c tessaline -n $when -l client-cert -r -F -d 'Show the certificate in FILE (PEM) to a server that asks'
    complete -c tessaline -n $when -l client-key -r -F -d "The client certificate's key (PEM)"
    complete -c tessaline -n $when -l no-happy-eyeballs -d 'Try the addresses one after the other'
    complete -c tessaline -n $when -l insecure-skip-verify -d 'Accept any certificate for any name (insecure)'
    complete -c tessaline -n $when -l insecure-auth-without-tls -d 'Authenticate on a plain connection (insecure)'
    complete -c tessaline -n $when -l insecure-plain -d 'Let the password or token go in the clear (insecure)'
    complete -c tessaline -n $when -l trust-server -x -a '(__fish_print_hostnames)' -d "With --discover: HOST is your provider's server"
    complete -c tessaline -n $when -l password-file -r -F -d 'The password, from the first line of FILE'
    complete -c tessaline -n $when -l oauth2-token-command -x -a '(__fish_complete_command)' -d 'An OAuth 2.0 token, the first line CMD prints'
    complete -c tessaline -n $when -l oauth2 -d 'The sign-in kept by tessaline oauth2 login'
    complete -c tessaline -n $when -l issuer -x -d 'Choose the sign-in of this authorization server'
    complete -c tessaline -n $when -l client-id -x -d 'Choose the sign-in of this client id'
    complete -c tessaline -n $when -l discover -d "Find the provider's server first"
    complete -c tessaline -n $when -l raw -d 'Only a Subject line and the text (send); the messages as held (get)'
    complete -c tessaline -n $when -l from -x -d 'Your address'
end

set -l send "__fish_seen_subcommand_from send"
complete -c tessaline -n $send -l from-name -x -d 'Your name, shown in From'
complete -c tessaline -n $send -l to -x -d 'A recipient, in To'
complete -c tessaline -n $send -l cc -x -d 'A recipient, in Cc'
complete -c tessaline -n $send -l bcc -x -d 'A recipient named in no field'
complete -c tessaline -n $send -l in-reply-to -x -d 'The Message-ID of the message answered'
complete -c tessaline -n $send -l subject -x -d 'The subject line'
complete -c tessaline -n $send -l text -x -d 'The message text (default: standard input)'
complete -c tessaline -n $send -l attach -r -F -d 'Attach FILE'
complete -c tessaline -n $send -l smtp-server -x -a '(__fish_print_hostnames)' -d 'Send through this server'
complete -c tessaline -n $send -l smtp-user -x -d 'Authenticate as NAME'
complete -c tessaline -n $send -l smtp-login -x -a 'password scram auto' -d 'The log-in method'
complete -c tessaline -n $send -l no-chunking -d 'DATA even where the server offers BDAT'
complete -c tessaline -n $send -l helo-name -x -d 'Greet the server as NAME'
complete -c tessaline -n $send -l dsn-notify -x -a 'success failure delay never success,failure,delay' -d 'Ask for delivery status reports'
complete -c tessaline -n $send -l dsn-ret -x -a 'hdrs full' -d 'What a failure report returns'
complete -c tessaline -n $send -l smtputf8 -d 'Addresses in Unicode'

set -l get "__fish_seen_subcommand_from get"
complete -c tessaline -n $get -l address -x -d 'Your address'
complete -c tessaline -n $get -l pop3-server -x -a '(__fish_print_hostnames)' -d 'Get from this server'
complete -c tessaline -n $get -l delete -d 'Delete each message on the server once it is kept'
complete -c tessaline -n $get -l maildir -x -a '(__fish_complete_directories)' -d 'Deliver into the Maildir DIR'
complete -c tessaline -n $get -l mbox -r -F -d 'Append to the mbox FILE'
complete -c tessaline -n $get -l mda -x -a '(__fish_complete_command)' -d 'Hand each message to a delivery agent'
complete -c tessaline -n $get -l keep-days -x -d 'Leave stored messages on the server for N days'
complete -c tessaline -n $get -l max-size -x -d 'Leave messages larger than SIZE on the server'
complete -c tessaline -n $get -l new -d 'Only messages not seen before'
complete -c tessaline -n $get -l top -d 'Fetch with TOP n 500'
complete -c tessaline -n $get -l list -d 'One line per message'
complete -c tessaline -n $get -l show -x -d 'Print message N'
complete -c tessaline -n $get -l all -d 'Print every message'
complete -c tessaline -n $get -l json -d 'One JSON object a line per message'
complete -c tessaline -n $get -l save-attachments -x -a '(__fish_complete_directories)' -d 'Write the attachments into DIR'
complete -c tessaline -n $get -l pipelining -x -a 'auto off on' -d 'Pipeline the commands'
complete -c tessaline -n $get -l no-pipelining -d 'One command at a time'
complete -c tessaline -n $get -l pop3-login -x -a 'user plain scram auto oauth2' -d 'The log-in method'
complete -c tessaline -n $get -l pop3-user -x -d 'Log in as NAME'

set -l discover "__fish_seen_subcommand_from discover"
complete -c tessaline -n $discover -l cafile -r -F -d 'Trust the authorities in FILE (PEM)'
complete -c tessaline -n $discover -l timeout -x -d 'All look-ups together take about this long'
complete -c tessaline -n $discover -l trust-server -x -a '(__fish_print_hostnames)' -d "HOST is your provider's server"

set -l oauth2 "__fish_seen_subcommand_from oauth2"
complete -c tessaline -n "$oauth2; and not __fish_seen_subcommand_from login logout" -a login -d 'Sign in and keep the refresh token'
complete -c tessaline -n "$oauth2; and not __fish_seen_subcommand_from login logout" -a logout -d 'Forget the sign-in'
complete -c tessaline -n $oauth2 -l address -x -d 'The mail account'
complete -c tessaline -n $oauth2 -l from -x -d 'The mail account'
complete -c tessaline -n $oauth2 -l issuer -x -d 'The authorization server'
complete -c tessaline -n $oauth2 -l client-id -x -d "The app's client id"
complete -c tessaline -n $oauth2 -l client-secret -x -d 'The secret the provider gave the app'
complete -c tessaline -n $oauth2 -l scope -x -d "The provider's mail scope"
complete -c tessaline -n $oauth2 -l flow -x -a 'browser device' -d 'How to sign in'
complete -c tessaline -n $oauth2 -l cafile -r -F -d 'Trust the authorities in FILE (PEM)'
complete -c tessaline -n $oauth2 -l timeout -x -d 'How long the sign-in may take'

set -l account "__fish_seen_subcommand_from account"
set -l add "$account; and __fish_seen_subcommand_from add"
complete -c tessaline -n "$account; and not __fish_seen_subcommand_from add list check" -a add -d 'Add an account for ADDRESS'
complete -c tessaline -n "$account; and not __fish_seen_subcommand_from add list check" -a list -d 'List the accounts'
complete -c tessaline -n "$account; and not __fish_seen_subcommand_from add list check" -a check -d "Check an account's servers"
complete -c tessaline -n "$account; and __fish_seen_subcommand_from check" -a '(__tessaline_accounts)' -d 'Account'
complete -c tessaline -n "$account; and __fish_seen_subcommand_from check" -l password-file -r -F -d 'The password, from the first line of FILE'
complete -c tessaline -n "$account; and __fish_seen_subcommand_from check" -l route -x -d 'Connect to HOST2:PORT2 wherever HOST:PORT is meant'
complete -c tessaline -n "$account; and __fish_seen_subcommand_from add check" -l timeout -x -d 'How long it may take'
complete -c tessaline -n $add -l account -x -d "The new account's name"
complete -c tessaline -n $add -l from-name -x -d 'Your name, shown in From'
complete -c tessaline -n $add -l smtp-server -x -a '(__fish_print_hostnames)' -d 'The SMTP server'
complete -c tessaline -n $add -l pop3-server -x -a '(__fish_print_hostnames)' -d 'The POP3 server'
complete -c tessaline -n $add -l smtp-security -x -a 'tls starttls none' -d 'The SMTP security'
complete -c tessaline -n $add -l pop3-security -x -a 'tls starttls none' -d 'The POP3 security'
complete -c tessaline -n $add -l smtp-user -x -d 'The SMTP log-in name'
complete -c tessaline -n $add -l pop3-user -x -d 'The POP3 log-in name'
complete -c tessaline -n $add -l smtp-login -x -a 'password scram auto oauth2' -d 'The SMTP log-in method'
complete -c tessaline -n $add -l pop3-login -x -a 'user plain scram auto oauth2' -d 'The POP3 log-in method'
complete -c tessaline -n $add -l password-command -x -a '(__fish_complete_command)' -d 'The password, the first line CMD prints'
complete -c tessaline -n $add -l issuer -x -d 'The OAuth 2.0 authorization server'
complete -c tessaline -n $add -l client-id -x -d "The app's client id"
complete -c tessaline -n $add -l client-secret -x -d 'The secret the provider gave the app'
complete -c tessaline -n $add -l cafile -r -F -d 'Trust the authorities in FILE (PEM)'
complete -c tessaline -n $add -l maildir -x -a '(__fish_complete_directories)' -d 'Keep the mail in the Maildir DIR'
complete -c tessaline -n $add -l mbox -r -F -d 'Keep the mail in the mbox FILE'
complete -c tessaline -n $add -l mda -x -a '(__fish_complete_command)' -d 'Hand the mail to a delivery agent'
complete -c tessaline -n $add -l keep-days -x -d 'Leave the mail on the server for N days'
complete -c tessaline -n $add -l delete -d 'Delete the mail on the server once it is kept'
complete -c tessaline -n $add -l default -d 'Make it the default account'
complete -c tessaline -n $add -l no-discover -d 'Look nothing up'
complete -c tessaline -n $add -l trust-server -x -a '(__fish_print_hostnames)' -d "HOST is your provider's server"
