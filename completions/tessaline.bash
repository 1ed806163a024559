# bash completion for tessaline(1): its commands, each command's options, and for an option's
# value the files, folders, commands or words it takes.
# shellcheck disable=SC2207  # compgen gives one word a line, none with blanks

_tessaline() {
    local cur prev words cword split
    _init_completion -s -n = || return

    local -A options=(
        [send]="--account --from --from-name --to --cc --bcc --in-reply-to --subject --text --attach --raw --discover --smtp-server
                --route --proxy --no-proxy --timeout --trace --trace-text --no-chunking --helo-name --dsn-notify
                --dsn-ret --smtputf8 --tls --starttls --cafile --pin --client-cert --client-key --no-happy-eyeballs
                --smtp-user --smtp-login --password-file --insecure-skip-verify --insecure-auth-without-tls
                --insecure-plain --trust-server --oauth2-token-command --oauth2 --issuer
                --client-id --help"
        [get]="--account --address --from --discover --pop3-server --pop3-user --delete --maildir --mbox --mda
               --keep-days --max-size --new --top --list --show --all --raw --json
               --save-attachments --password-file --pipelining --no-pipelining --route --proxy --no-proxy --timeout
               --trace --trace-text --tls --starttls --cafile --pin --client-cert --client-key --no-happy-eyeballs
               --insecure-skip-verify --pop3-login
               --oauth2-token-command --oauth2 --issuer --client-id --insecure-auth-without-tls
               --insecure-plain --trust-server --help"
        [discover]="--cafile --timeout --trust-server --help"
        [account]="--account --from-name --smtp-server --smtp-security --smtp-user --smtp-login --pop3-server
                   --pop3-security --pop3-user --pop3-login --password-command --issuer --client-id
                   --client-secret --cafile --maildir --mbox --mda --keep-days --delete --default
                   --no-discover --timeout --trust-server --password-file --route --help"
        [oauth2]="--account --address --from --issuer --client-id --client-secret --scope --flow --cafile --timeout
                  --help"
    )

    # The command is the first word after the program name.
    local command=${words[1]-}
    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "send get discover oauth2 account --help --version" -- "$cur"))
        return
    fi

    case $prev in
        --attach | --password-file | --mbox)
            _filedir
            return
            ;;
        --cafile | --client-cert | --client-key)
            _filedir '@(pem|crt|cer|key)'
            return
            ;;
        --pin)
            COMPREPLY=($(compgen -W "sha256//" -- "$cur"))
            compopt -o nospace 2>/dev/null
            return
            ;;
        --maildir | --save-attachments)
            _filedir -d
            return
            ;;
        --mda | --oauth2-token-command | --password-command)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -c -- "$cur"))
            return
            ;;
        --pipelining)
            COMPREPLY=($(compgen -W "auto off on" -- "$cur"))
            return
            ;;
        --pop3-login)
            COMPREPLY=($(compgen -W "user plain scram auto oauth2" -- "$cur"))
            return
            ;;
        --smtp-login)
            COMPREPLY=($(compgen -W "password scram auto oauth2" -- "$cur"))
            return
            ;;
        --smtp-security | --pop3-security)
            COMPREPLY=($(compgen -W "tls starttls none" -- "$cur"))
            return
            ;;
        --account)
            # The names of the accounts in the file; for account add, a new name.
            [[ $command == account ]] && return
            COMPREPLY=($(compgen -W "$("${words[0]}" account list 2>/dev/null | cut -s -f1)" -- "$cur"))
            return
            ;;
        --flow)
            COMPREPLY=($(compgen -W "browser device" -- "$cur"))
            return
            ;;
        --dsn-notify)
            COMPREPLY=($(compgen -W "success failure delay never success,failure,delay failure,delay" -- "$cur"))
            return
            ;;
        --dsn-ret)
            COMPREPLY=($(compgen -W "hdrs full" -- "$cur"))
            return
            ;;
        --from | --from-name | --to | --cc | --bcc | --in-reply-to | --subject | --text | --smtp-server | --pop3-server | --route | --proxy | \
            --timeout | --smtp-user | --issuer | --client-id | --address | --show | --keep-days | \
            --max-size | --scope | --trust-server | --client-secret | --helo-name | --pop3-user)
            return
            ;;
    esac
    # --option=value: the same, for the part after "=".
    $split && return

    if [[ $command == oauth2 && $cword -eq 2 ]]; then
        COMPREPLY=($(compgen -W "login logout --help" -- "$cur"))
        return
    fi
    if [[ $command == account && $cword -eq 2 ]]; then
        COMPREPLY=($(compgen -W "add list check --help" -- "$cur"))
        return
    fi
    if [[ $command == account && ${words[2]-} == check && $cword -eq 3 ]]; then
        COMPREPLY=($(compgen -W "$("${words[0]}" account list 2>/dev/null | cut -s -f1)" -- "$cur"))
        return
    fi
    if [[ ($command == discover || ($command == account && $cword -eq 3)) && $cur != -* ]]; then
        return
    fi
    [[ -n ${options[$command]-} ]] || return
    COMPREPLY=($(compgen -W "${options[$command]}" -- "$cur"))
}

complete -F _tessaline tessaline
