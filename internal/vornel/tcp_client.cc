#include "vornel/tcp_client.h"

namespace vornel {

EncryptionModeResult ParseEncryptionMode(std::string_view s) {
  if (s == kEncryptionNone) return {EncryptionMode{std::string(kEncryptionNone)}, {}};
  return {EncryptionMode{}, Error::New(std::string(kNoEncryptionMessage))};
}

}  // namespace vornel
