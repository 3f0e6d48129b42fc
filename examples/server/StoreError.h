#ifndef ACCOUNTI_EXAMPLES_STOREERROR_H
#define ACCOUNTI_EXAMPLES_STOREERROR_H

#include <stdexcept>
#include <string>

namespace accounti_server {

// StoreError: the store could not do what was asked (SQLite failed, or the store is closed).
// Thrown out of the service's methods, it reaches the client as the runtime's RemoteError.
class StoreError : public std::runtime_error {
 public:
  explicit StoreError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_STOREERROR_H
