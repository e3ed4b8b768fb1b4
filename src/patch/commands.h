// The procedures of the seven commands. Each receives the argument vector
// and runs its operations in a fixed order, printing one completion message.
#ifndef QUILLORN_PATCH_COMMANDS_H
#define QUILLORN_PATCH_COMMANDS_H

void command_rt(char** argv);
void command_rb(char** argv);
void command_pt(char** argv);
void command_pb(char** argv);
void command_ct(char** argv);
void command_cb(char** argv);
void command_e(char** argv);

#endif
