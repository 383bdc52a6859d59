// The program as ssh's askpass helper, and the environment that makes ssh
// use it. ssh starts SSH_ASKPASS with its prompt as the only argument and
// reads the answer from its standard output; the answer comes from the
// PasswordHandOver of the process that started ssh, over the socket named
// in ORBPUSH_ASKPASS_SOCKET (a path, not a secret).
#pragma once

#include "sftp/password_hand_over.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

inline constexpr const char* askpassSocketVariable = "ORBPUSH_ASKPASS_SOCKET";

// Called first thing in main(): when the program was started as askpass (the
// socket variable set and one argument, the prompt), it asks for the answer,
// prints it with a newline, and gives the exit status: 0 answered, 1 not.
// -1 when the program was not started as askpass.
int runAskpassIfAsked(int argc, char** argv);

// The answer to prompt from the hand-over at socketPath; nothing when it
// refuses. Raises std::system_error or std::runtime_error when it cannot be
// reached.
std::optional<std::string> askForPassword(const std::string& socketPath, const std::string& prompt);

// Changes to the environment the ssh child inherits.
struct EnvironmentChanges {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
};

// With a hand-over: ssh always uses askpassProgram (without a display too)
// and finds the socket. Without one: no askpass at all. In both cases the
// passwords the program may have been given stay out of ssh's environment.
EnvironmentChanges sshEnvironment(const PasswordHandOver* handOver, const std::string& askpassProgram);

// The path of the running program, for SSH_ASKPASS.
std::string ownProgramPath();
