// zorctl's help for one command: what it does, the options that apply to it, examples.
#ifndef ZORCTL_HELP_H
#define ZORCTL_HELP_H

namespace zorctl {

// Prints "Usage: zorctl [OPTIONS] " synopsis, then the help text of command name. A
// command without a help text of its own gets its usage line and the pointer to the
// usage text.
void print_command_help(const char* name, const char* synopsis);

}  // namespace zorctl

#endif
