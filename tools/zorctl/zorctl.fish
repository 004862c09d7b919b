# fish completion for zorctl: commands, options, and the interface and method names of the
# live process (asked through zorctl's hidden "__complete" helper, with the address given
# on the command line being completed). The names come from another process: a command
# substitution splits them into lines and fish offers each as it is; nothing evaluates
# them.

# Prints the interface names ("interfaces") or IF.METHOD names ("methods") of the process
# that the command line addresses.
function __zorctl_names
    set -l tokens (commandline -opc)
    set -l opts
    set -l i 2
    while test $i -le (count $tokens)
        switch $tokens[$i]
            case -a --address
                set -l next (math $i + 1)
                if test $next -le (count $tokens)
                    set opts $opts --address $tokens[$next]
                end
            case '--address=*'
                set opts $opts $tokens[$i]
        end
        set i (math $i + 1)
    end
    command $tokens[1] $opts --timeout 1000 __complete $argv[1] 2>/dev/null
end

# True when the command line's command (the first word that is no option) is one of argv
# and nothing follows it yet.
function __zorctl_first_argument_of
    set -l tokens (commandline -opc)
    set -l words
    set -l skip 0
    for t in $tokens[2..-1]
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $t
            case -a --address -t --timeout
                set skip 1
            case '-*'
            case '*'
                set words $words $t
        end
    end
    test (count $words) -eq 1; and contains -- $words[1] $argv
end

set -l zorctl_commands list introspect call send reload upgrade plugins monitor capture stats help

complete -c zorctl -f
complete -c zorctl -s a -l address -x -d 'the process to talk to (unix:PATH or tcp:IP:PORT)'
complete -c zorctl -s t -l timeout -x -d 'time limit (500ms, 5s, 2m; a bare number is ms)'
complete -c zorctl -l json -d 'output for scripts, as JSON'
complete -c zorctl -l xml -d 'introspect: the interface description XML'
complete -c zorctl -s h -l help -d 'the usage text'
complete -c zorctl -s V -l version -d 'the version'

complete -c zorctl -n "not __fish_seen_subcommand_from $zorctl_commands" -a list -d 'the interfaces'
complete -c zorctl -n "not __fish_seen_subcommand_from $zorctl_commands" -a introspect -d 'the methods of an interface'
complete -c zorctl -n "not __fish_seen_subcommand_from $zorctl_commands" -a call -d 'call IF.METHOD by name'
complete -c zorctl -n "not __fish_seen_subcommand_from $zorctl_commands" -a send -d 'send a command by ids'
complete -c zorctl -n "not __fish_seen_subcommand_from $zorctl_commands" -a reload -d 'load a plugin anew'
complete -c zorctl -n "not __fish_seen_subcommand_from $zorctl_commands" -a upgrade -d 'restart without dropping a connection'
complete -c zorctl -n "not __fish_seen_subcommand_from $zorctl_commands" -a plugins -d 'the plugins loaded in zorhost'
complete -c zorctl -n "not __fish_seen_subcommand_from $zorctl_commands" -a monitor -d 'every message the host receives and sends'
complete -c zorctl -n "not __fish_seen_subcommand_from $zorctl_commands" -a capture -d 'the messages as a pcapng file'
complete -c zorctl -n "not __fish_seen_subcommand_from $zorctl_commands" -a stats -d 'the host counters'
complete -c zorctl -n "not __fish_seen_subcommand_from $zorctl_commands" -a help -d 'what a command does, with examples'
complete -c zorctl -n '__zorctl_first_argument_of help' -a "$zorctl_commands"

complete -c zorctl -n '__zorctl_first_argument_of introspect reload' -a '(__zorctl_names interfaces)'
complete -c zorctl -n '__zorctl_first_argument_of call' -a '(__zorctl_names methods)'
