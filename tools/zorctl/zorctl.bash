# bash completion for zorctl: commands, options, and the interface and method names of
# the live process (asked through zorctl's hidden "__complete" helper, with the address
# given on the command line being completed).

_zorctl_commands=(list introspect call send plugins reload upgrade monitor capture stats help)

# Prints the interface names ("interfaces") or IF.METHOD names ("methods") of the process
# that the words before the cursor address.
_zorctl_names() {
    local -a opts=()
    local i w
    for ((i = 1; i < ${#words[@]} && i < cword; i++)); do
        w=${words[i]}
        case $w in
            -a | --address) opts+=(--address "${words[i + 1]}") ;;
            --address=*) opts+=("$w") ;;
        esac
    done
    "${words[0]}" "${opts[@]}" --timeout 1000 __complete "$1" 2>/dev/null
}

# Adds to COMPREPLY the lines of stdin that begin with $cur. The names come from another
# process, so they are matched as plain strings and never expanded (compgen -W would
# expand them).
_zorctl_match() {
    local line
    while IFS= read -r line; do
        [[ $line == "$cur"* ]] && COMPREPLY+=("$line")
    done
}

# Sets words, cword, cur and prev from COMP_WORDS, joining again what bash split at ':'
# and '=' (so "unix:/run/x.sock" and "--address=tcp:IP:PORT" stay whole): a piece that
# follows the previous one without a blank in COMP_LINE continues its word.
_zorctl_words() {
    local line=$COMP_LINE i w n=-1
    words=()
    cword=0
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        w=${COMP_WORDS[i]}
        if ((n >= 0)) && [[ -n $line && $line != [[:space:]]* ]]; then
            words[n]+=$w
        else
            line=${line#"${line%%[![:space:]]*}"}
            words[++n]=$w
        fi
        line=${line:${#w}}
        ((i == COMP_CWORD)) && cword=$n
    done
    cur=${words[cword]}
    prev=
    ((cword > 0)) && prev=${words[cword - 1]}
}

_zorctl() {
    local cur prev words cword
    _zorctl_words
    COMPREPLY=()

    case $prev in
        -a | --address | -t | --timeout) return 0 ;;
    esac

    # The command and how many arguments follow it before the cursor.
    local i w command="" nargs=0 options_done=""
    for ((i = 1; i < cword; i++)); do
        w=${words[i]}
        if [[ -z $options_done ]]; then
            case $w in
                --) options_done=1; continue ;;
                -a | --address | -t | --timeout) ((i++)); continue ;;
                -*) continue ;;
            esac
        fi
        if [[ -z $command ]]; then
            command=$w
        else
            ((nargs++))
        fi
        # zorctl itself ends the options after call's IF.METHOD and send's METHOD.
        if [[ ($command == call && $nargs == 1) || ($command == send && $nargs == 2) ]]; then
            options_done=1
        fi
    done

    if [[ $cur == -* && -z $options_done ]]; then
        _zorctl_match < <(printf '%s\n' -a --address -t --timeout --json --xml -h --help \
            -V --version)
        return 0
    fi
    case $command in
        "")
            _zorctl_match < <(printf '%s\n' "${_zorctl_commands[@]}")
            ;;
        help)
            ((nargs == 0)) && _zorctl_match < <(printf '%s\n' "${_zorctl_commands[@]}")
            ;;
        introspect | reload)
            ((nargs == 0)) && _zorctl_match < <(_zorctl_names interfaces)
            ;;
        call)
            ((nargs == 0)) && _zorctl_match < <(_zorctl_names methods)
            ;;
    esac
    return 0
}

complete -F _zorctl zorctl
