#compdef zorctl
# zsh completion for zorctl: commands, options, and the interface and method names of the
# live process (asked through zorctl's hidden "__complete" helper, with the address given
# on the command line being completed). The names come from another process: they are
# split into lines and handed to compadd, which quotes them; nothing evaluates them.

# The interface names ("interfaces") or IF.METHOD names ("methods") of the addressed
# process into reply, one element each. It reads the whole command line from
# _zorctl_words and _zorctl_current, which _zorctl saves before _arguments narrows words
# to the command's own.
_zorctl_names() {
    local -a opts
    local i
    for ((i = 2; i < _zorctl_current; i++)); do
        case ${_zorctl_words[i]} in
            -a | --address) opts+=(--address "${_zorctl_words[i + 1]}") ;;
            --address=*) opts+=("${_zorctl_words[i]}") ;;
        esac
    done
    local out
    out=$("${_zorctl_words[1]}" "${opts[@]}" --timeout 1000 __complete "$1" 2>/dev/null) ||
        return 1
    reply=("${(@f)out}")
}

_zorctl() {
    local -a reply
    local -a _zorctl_words=("${words[@]}")
    local _zorctl_current=$CURRENT
    local -a commands=(
        'help:the usage text, or what a command does, with examples'
        'list:the interfaces and, for stubs, whether their plugin is loaded'
        'plugins:the plugins loaded in zorhost, at start or by a stub'
        'monitor:every message the host receives and sends, one line each'
        'capture:the messages the host receives and sends, as a pcapng file'
        'stats:the host'"'"'s counters'
        'introspect:the methods of one interface or of every interface'
        'call:call IF.METHOD by name with a parameter text'
        'send:send a command by interface and method id'
        'reload:load a plugin anew without dropping a connection'
        'upgrade:restart zorhost without dropping a connection'
    )
    local curcontext=$curcontext state line
    local -A opt_args
    _arguments -C -S \
        '(-a --address)'{-a+,--address=}'[the process to talk to]:address (unix\:PATH or tcp\:IP\:PORT):' \
        '(-t --timeout)'{-t+,--timeout=}'[time limit (500ms, 5s, 2m; a bare number is ms)]:time:' \
        '--json[output for scripts, as JSON]' \
        '--xml[introspect: the interface description XML]' \
        '(- *)'{-h,--help}'[the usage text]' \
        '(- *)'{-V,--version}'[the version]' \
        '1:command:->command' \
        '*::argument:->argument' && return 0
    case $state in
        command)
            _describe -t commands 'zorctl command' commands
            ;;
        argument)
            # After _arguments' '*::', words holds the command and its arguments only.
            case ${words[1]} in
                help)
                    ((CURRENT == 2)) && _describe -t commands 'zorctl command' commands
                    ;;
                introspect | reload)
                    if ((CURRENT == 2)) && _zorctl_names interfaces; then
                        compadd -a reply
                    fi
                    ;;
                call)
                    if ((CURRENT == 2)) && _zorctl_names methods; then
                        compadd -a reply
                    fi
                    ;;
            esac
            ;;
    esac
}

_zorctl "$@"
