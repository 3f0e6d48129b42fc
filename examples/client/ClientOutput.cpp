#include "ClientOutput.h"

namespace accounti_client {

void ClientOutput::Result(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  out_ << line << std::endl;
}

void ClientOutput::Error(const std::string& message) { ErrorLine("accounti-client: " + message); }

void ClientOutput::ErrorLine(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  err_ << line << std::endl;
}

}  // namespace accounti_client
