#ifndef CLIENT_CLI_H_
#define CLIENT_CLI_H_

// The client's command line and start-up, kept apart from main() so that
// tests can run it in-process with the side effects replaced.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "vornel/vornel.h"

namespace client {

// Exit statuses of the process.
inline constexpr int kExitOK = 0;
inline constexpr int kExitClientFailed = 1;
inline constexpr int kExitUsage = 2;

// Everything Run does to the world outside the process's memory.
struct Runtime {
  // Writes one complete message to standard error (one write per call, so a
  // message never interleaves with other output).
  std::function<void(std::string_view)> writeStderr;
  std::function<vornel::Error()> runClientPipelineDemo;
  std::function<vornel::Error(const std::string& targetIPv4, std::uint16_t port,
                              const vornel::EncryptionMode& enc)>
      runTCPClient;
};

// Runs the client for the argument vector args (args[0] is the program name
// exactly as received; an empty span is treated as an empty name) and returns
// the exit status. Writes nothing to standard output itself.
int Run(std::span<const std::string> args, const Runtime& rt);

}  // namespace client

#endif  // CLIENT_CLI_H_
