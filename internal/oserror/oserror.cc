#include "oserror/oserror.h"

#include <cstring>  // strerrordesc_np
#include <string_view>

namespace oserror {
namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// True when the text opens with a word of two or more capitals ("RFS
// specific error"); lower-casing its first letter would garble the name.
bool startsWithAcronym(std::string_view text) {
  std::string_view word = text.substr(0, text.find(' '));
  if (word.size() < 2) return false;
  for (char c : word) {
    if (c >= 'a' && c <= 'z') return false;
  }
  return isUpper(word[0]) && isUpper(word[1]);
}

}  // namespace

std::string Text(int errnum) {
  // strerrordesc_np gives the untranslated text from a static table, so it
  // depends on neither the locale nor a shared buffer, unlike strerror.
  // Number 0 reads "Success" there, which would make nonsense after
  // "connect: ", so it is treated like a number without a text.
  const char* desc = errnum == 0 ? nullptr : strerrordesc_np(errnum);
  if (desc == nullptr || *desc == '\0') {
    return "errno " + std::to_string(errnum);
  }
  std::string text(desc);
  if (isUpper(text[0]) && !startsWithAcronym(text)) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace oserror
