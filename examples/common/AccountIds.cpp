/*
 * Accepts or turns away an account id by its length and bytes, and words the rule for messages.
 */
#include "AccountIds.h"

namespace accounti_examples {

const char kAccountIdRule[] = "1 to 128 printable characters, no blank";

bool IsAccountId(const std::string& text) {
  if (text.empty() || text.size() > kMostAccountIdBytes) return false;
  for (char c : text) {
    // Bytes from 0x80 fail either way: below the blank where char is signed, above '~' where it is
    // not.
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace accounti_examples
