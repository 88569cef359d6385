#include "cli.h"

#include <string>

#include "addrtext/addrtext.h"
#include "options/options.h"

namespace client {
namespace {

int clientFailed(const Runtime& rt, const vornel::Error& err) {
  rt.writeStderr("client: " + err.Message() + "\n");
  return kExitClientFailed;
}

}  // namespace

int Run(std::span<const std::string> args, const Runtime& rt) {
  options::FlagSet flags;
  const options::TextFlag& target =
      flags.Text("target-ipv4", "127.0.0.1", "target server IPv4 address");
  const options::Uint16Flag& port = flags.Uint16("port", 9443, "target server port");
  const options::TextFlag& enc =
      flags.Text("enc", "", "transport encryption acknowledgement; pass none");
  const options::BoolFlag& demo =
      flags.Bool("demo-pipeline", false, "run local POSIX pipeline demo instead of TCP client");

  const std::string program = args.empty() ? std::string() : args.front();
  std::span<const std::string> rest = args.empty() ? args : args.subspan(1);

  options::ParseOutcome parsed = flags.Parse(rest);
  switch (parsed.status) {
    case options::ParseStatus::kOk:
      break;
    case options::ParseStatus::kHelp:
      rt.writeStderr(flags.Usage(program));
      return kExitOK;
    case options::ParseStatus::kError:
      // Usage and message in one write, so nothing can come between them.
      rt.writeStderr(flags.Usage(program) + parsed.message + "\n");
      return kExitUsage;
  }

  // The demo needs no network, so neither the target nor --enc matters.
  if (demo.value) {
    if (vornel::Error err = rt.runClientPipelineDemo()) return clientFailed(rt, err);
    return kExitOK;
  }

  if (!addrtext::ParseTarget(target.value)) {
    rt.writeStderr("invalid --target-ipv4: " + target.value + "\n");
    return kExitUsage;
  }

  // A missing --enc and a wrong one read the same to the user on purpose:
  // both mean plain TCP has not been acknowledged.
  if (!enc.given) {
    rt.writeStderr(std::string(vornel::kNoEncryptionMessage) + "\n");
    return kExitUsage;
  }
  vornel::EncryptionModeResult mode = vornel::ParseEncryptionMode(enc.value);
  if (mode.err) {
    rt.writeStderr(mode.err.Message() + "\n");
    return kExitUsage;
  }

  // The target goes on exactly as typed, IPv4-mapped IPv6 forms included.
  if (vornel::Error err = rt.runTCPClient(target.value, port.value, mode.mode)) {
    return clientFailed(rt, err);
  }
  return kExitOK;
}

}  // namespace client
