#ifndef ACCOUNTI_EXAMPLES_REFUSAL_H
#define ACCOUNTI_EXAMPLES_REFUSAL_H

#include <stdexcept>
#include <string>

namespace accounti_server {

// Refusal: a request the service will not carry out because of what it asks (an id that breaks
// the rule of account ids, a behaviour without a member, a negative count, an empty key, an
// answer past its bound); nothing was changed. The call log writes it as "refused"; thrown out
// of a method, it reaches the client as the runtime's RemoteError, so that a refusal never
// reads as success.
class Refusal : public std::invalid_argument {
 public:
  explicit Refusal(const std::string& why) : std::invalid_argument(why) {}
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_REFUSAL_H
