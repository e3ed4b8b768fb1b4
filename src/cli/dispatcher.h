// The command front end: the command table, the usage screen and the entry
// routine.
#ifndef QUILLORN_CLI_DISPATCHER_H
#define QUILLORN_CLI_DISPATCHER_H

/// Runs one command line; returns the exit status.
int run(int argc, char** argv);

/// Prints the usage screen and ends the run with `status`.
[[noreturn]] void usage(const char* argv0, int status);

#endif
