// The help texts of zorctl's commands, one row a command, kept apart from the command
// table so that a command's help can grow without making the table unreadable.
#include "help.h"

#include <cstdio>
#include <cstring>

namespace zorctl {

namespace {

// One row of the table below. Both members point at string literals, which last as long as the
// program, so nothing is copied or freed.
struct command_help {
    // The search key, compared byte for byte with the name print_command_help is given: a command
    // renamed elsewhere but not here loses its help text and gets the fallback line.
    const char* name;
    // Printed exactly as it stands, line breaks and indentation included. It must end with a
    // newline, because the closing line that follows starts with one to make an empty line between
    // them. It holds no usage line, since that is printed from the synopsis.
    const char* text;  // what the command does, its options, its examples
};

// The array takes its size from the rows, so a new command needs just a new row, with no count or
// end marker to keep up. Order matters only for a repeated name, where the first row wins. The
// lines of a text are adjacent literals that the compiler joins; a comma lost between name and
// text would join those as well, giving a row that still compiles but that no command name finds.
// Limits and defaults quoted in the texts, such as 5s or exit 2, are plain words, tied to no
// constant, and have to be changed by hand.
const command_help helps[] = {
    {"help",
     "Prints the usage text, or with COMMAND what that command does, the options that\n"
     "apply to it and examples. 'zorctl COMMAND --help' prints the same.\n"
     "\n"
     "Examples:\n"
     "  zorctl help\n"
     "  zorctl help call\n"
     "  zorctl send --help\n"},
    {"list",
     "Lists the interfaces of the process: slot (IFID), name, the number of methods a\n"
     "caller can call (METHODS; the interface counts one id more, id 0, which names no\n"
     "method), and for stubs whether their plugin is loaded yet and which plugin it is.\n"
     "\n"
     "Options:\n"
     "  --json  {\"source\", \"interfaces\": [{\"ifid\", \"name\", \"mcount\" (method ids,\n"
     "          id 0 included), \"callable\", \"stub\", \"loaded\", \"plugin\"}]}\n"
     "\n"
     "Examples:\n"
     "  zorctl list\n"
     "  zorctl --json list\n"
     "  zorctl -a tcp:127.0.0.1:7400 list\n"},
    {"introspect",
     "Shows the methods of interface IF, or of every interface: id, name and the\n"
     "description (the parameter text a method reads and the one it answers).\n"
     "\n"
     "Options:\n"
     "  --json  the interfaces as list gives them, each with \"methods\": [{\"id\",\n"
     "          \"name\", \"desc\"}]\n"
     "  --xml   the interface description the process sends (meta \"msgs\"), indented\n"
     "\n"
     "Examples:\n"
     "  zorctl introspect echo\n"
     "  zorctl introspect --xml calc\n"
     "  zorctl --json introspect\n"},
    {"plugins",
     "Lists the plugins loaded in the host: name, version, whether a plugin list loaded\n"
     "it at start or a stub on its interface's first call, the interfaces it serves, its\n"
     "module file and description. A stub's plugin shows up once it is loaded. Asks the\n"
     "host's own interface \"zorhost\", so it works with zorhost, not with any peer.\n"
     "\n"
     "Options:\n"
     "  --json  {\"plugins\": [{\"name\", \"version\", \"loaded_by\" (\"start\" or \"stub\"),\n"
     "          \"interfaces\", \"path\", \"desc\"}], \"count\", \"left_off\"}\n"
     "\n"
     "Examples:\n"
     "  zorctl plugins\n"
     "  zorctl --json plugins\n"},
    {"call",
     "Calls METHOD of interface IF by name with TEXT as its parameter text, through the\n"
     "process's meta \"exec\", and prints the answer's text. The options end at IF.METHOD:\n"
     "what follows is the TEXT, also when it begins with '-' (a '--' right after\n"
     "IF.METHOD still ends the options, as it did before). An error reply prints its\n"
     "result code and, when a name is not found, which one: the interface or the method.\n"
     "TEXT '-' reads the text from standard input and '@FILE' from FILE, each without\n"
     "one final newline; '@@...' is the text '@...' itself. A file that cannot be read,\n"
     "holds a NUL byte or is longer than a text may be is a usage error (exit 2).\n"
     "meta.exit answers nothing when it works: the host stops and closes the connection,\n"
     "and zorctl prints \"stopped: ADDRESS ...\" and exits 0 (1 when the host refuses).\n"
     "\n"
     "Options (before IF.METHOD):\n"
     "  --json   {\"ok\", \"hret\", \"code\", \"message\", \"ifid\", \"method\", \"text\",\n"
     "           \"pairs\"}, and \"detail\" when it says what was not found\n"
     "  -t TIME  how long to wait for the answer (500ms, 5s, 2m; default 5s)\n"
     "\n"
     "Examples:\n"
     "  zorctl call echo.echo hello\n"
     "  zorctl call calc.add 'a=2,b=3;'\n"
     "  zorctl call echo.echo -n              (the text is \"-n\")\n"
     "  zorctl call calc.add @sum.txt         (the text is in the file sum.txt)\n"
     "  printf 'a=2,b=3;' | zorctl call calc.add -\n"
     "  zorctl -t 500ms --json call calc.mul 'a=6,b=7;'\n"},
    {"send",
     "Sends a command by interface id and method id (0-65535), with TEXT as its text\n"
     "when given, and prints the reply's result code and text as they come: nothing is\n"
     "resolved by name. The options end at METHOD: what follows is the TEXT, also when\n"
     "it begins with '-'; '-' and '@FILE' read the TEXT as for call. When the reply\n"
     "says an id is not there, zorctl asks the meta interface which one is missing.\n"
     "\n"
     "Options (before METHOD):\n"
     "  --json   as for call\n"
     "  -t TIME  how long to wait for the reply (500ms, 5s, 2m; default 5s)\n"
     "\n"
     "Examples:\n"
     "  zorctl send 1 1                       (meta inum: the number of interfaces)\n"
     "  zorctl send 2 1 hello\n"
     "  zorctl send 2 1 --verbose             (the text is \"--verbose\")\n"},
    {"reload",
     "Has zorhost load plugin NAME (or the plugin that serves interface NAME) anew from\n"
     "its file, without dropping a connection, and prints the version it now serves. A\n"
     "new file that fails to load leaves the old version serving; the error says why. A\n"
     "stub's plugin goes back to not loaded and loads the new file on its next call. For\n"
     "the host's own user and root, on a local socket.\n"
     "\n"
     "Examples:\n"
     "  zorctl reload echo\n"
     "  zorctl reload calc\n"},
    {"upgrade",
     "Has zorhost start its binary anew and hand the new process every listener and\n"
     "connection, and prints the new process id. A successor that cannot start leaves\n"
     "the old one serving, and the error says why. The answer comes once the new\n"
     "process is ready or not, which takes up to 10 s: without -t, zorctl waits up to\n"
     "30 s for it. For the host's own user and root, on a local socket.\n"
     "\n"
     "Examples:\n"
     "  zorctl upgrade\n"},
    {"monitor",
     "Prints every message the host receives and sends, one line each, until Ctrl-C or\n"
     "--count messages. For the host's own user and root, on a local socket.\n"
     "\n"
     "Options:\n"
     "  --json             one JSON object a line\n"
     "  --interface IF     only messages of interface IF (name or id)\n"
     "  --method M         only messages of method M (name or id)\n"
     "  --conn ID          only messages of connection ID\n"
     "  --dir in|out       only what the host receives, or what it sends\n"
     "  --peer ADDRESS     only messages of one IP peer: [tcp:|tls:]IP[:PORT], an IPv6\n"
     "                     address in brackets before a port (tcp:[::1]:5000)\n"
     "  --count N          stop after N messages\n"
     "\n"
     "Examples:\n"
     "  zorctl monitor\n"
     "  zorctl monitor --interface echo --count 10\n"
     "  zorctl monitor --json --peer tcp:[::1]:5000\n"},
    {"capture",
     "Writes the messages the host receives and sends to FILE as pcapng, for Wireshark\n"
     "or tshark; FILE '-' is standard output (never a terminal). The filters and --count\n"
     "are those of monitor. For the host's own user and root, on a local socket.\n"
     "\n"
     "Examples:\n"
     "  zorctl capture host.pcapng --count 100\n"
     "  zorctl capture - --interface calc | tshark -r -\n"},
    {"stats",
     "Prints the host's counters: uptime, connections, messages in and out, calls and\n"
     "errors per interface and method, and the latency of the host's handling.\n"
     "\n"
     "Options:\n"
     "  --json  the counters as one JSON document\n"
     "\n"
     "Examples:\n"
     "  zorctl stats\n"
     "  zorctl --json stats\n"},
};

}  // namespace

// Prints to standard output in three steps: the usage line, the text of the matching row, and a
// pointer to the general options. For name "stats" and synopsis "stats" the first line is "Usage:
// zorctl [OPTIONS] stats", then come an empty line, the row's text, another empty line and the
// closing line. Neither argument may be null, as both are read as C strings.
void print_command_help(const char* name, const char* synopsis) {
    // Comes before the search, so a name without a row still gets its usage line. The synopsis is
    // an argument and not the format, so a percent sign in it would print as itself.
    std::printf("Usage: zorctl [OPTIONS] %s\n\n", synopsis);
    for (const command_help& h : helps) {
        // Compares the characters, not the pointers, and the whole name with its case: "mon" or
        // "Monitor" does not find "monitor".
        if (std::strcmp(h.name, name) != 0) continue;
        // fputs adds no newline of its own and reads no format, so a text may contain percent
        // signs without doubling them.
        std::fputs(h.text, stdout);
        std::printf("\nThe options of every command: 'zorctl --help'.\n");
        // Leaves the function and not just the loop, otherwise the fallback line would follow the
        // help already printed.
        return;
    }
    // Reached only when no row has the name. The caller is not told, since the function returns
    // nothing; the reader sees the usage line and this pointer.
    std::printf("See 'zorctl --help' for the options.\n");
}

}  // namespace zorctl
