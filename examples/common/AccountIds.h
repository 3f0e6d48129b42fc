#ifndef ACCOUNTI_EXAMPLES_ACCOUNTIDS_H
#define ACCOUNTI_EXAMPLES_ACCOUNTIDS_H

#include <cstddef>
#include <string>

namespace accounti_examples {

inline constexpr std::size_t kMostAccountIdBytes = 128;

// The one rule for an account id, kept by the server wherever an id comes in (its --account
// option, setAccountId, an account-id file) and by the client before it sends one: 1 to 128
// bytes, each printable ASCII other than the blank. Such an id is one line of a file, one word
// of a log line, and reads back as it was written.
bool IsAccountId(const std::string& text);

// The rule in words, for messages: "1 to 128 printable characters, no blank".
extern const char kAccountIdRule[];

}  // namespace accounti_examples

#endif  // ACCOUNTI_EXAMPLES_ACCOUNTIDS_H
