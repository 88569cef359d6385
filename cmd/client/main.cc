#include <string>
#include <vector>

#include "cli.h"
#include "startup.h"
#include "vornel/vornel.h"

int main(int argc, char** argv) {
  client::ExitOnAllocationFailure();
  const client::Runtime rt{
      .writeStderr = [](std::string_view text) { (void)vornel::Print(2, text); },
      .runClientPipelineDemo = [] { return vornel::RunClientPipelineDemo(); },
      .runTCPClient =
          [](const std::string& target, std::uint16_t port, const vornel::EncryptionMode& enc) {
            return vornel::RunTCPClient(target, port, enc);
          },
  };
  // Before anything can open a file: a closed standard stream must not hand
  // its descriptor number to, say, the server connection.
  if (vornel::Error err = client::OpenClosedStandardStreams()) {
    rt.writeStderr("client: " + err.Message() + "\n");
    return client::kExitClientFailed;
  }

  // argc may be 0 when the process was started without even a program name.
  std::vector<std::string> args(argv, argv + (argc > 0 ? argc : 0));
  // Every message has already been written with write(2); nothing is left in
  // a buffer for exit to flush.
  return client::Run(args, rt);
}
