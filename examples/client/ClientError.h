#ifndef ACCOUNTI_EXAMPLES_CLIENTERROR_H
#define ACCOUNTI_EXAMPLES_CLIENTERROR_H

#include <stdexcept>
#include <string>

#include "ClientExit.h"

namespace accounti_client {

// ClientError: ends a command with its exit code and a message for the user.
class ClientError : public std::runtime_error {
 public:
  ClientError(ClientExit code, const std::string& message) : std::runtime_error(message), code_(code) {}
  ClientExit Code() const { return code_; }

 private:
  ClientExit code_;
};

}  // namespace accounti_client

#endif  // ACCOUNTI_EXAMPLES_CLIENTERROR_H
