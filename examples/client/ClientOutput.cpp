/*
 * Puts each text into its printable form before taking the one lock both streams share, so lines
 * from several threads do not mix and the lock covers just the write and its flush.
 */
#include "ClientOutput.h"

#include "LogText.h"

namespace accounti_client {

void ClientOutput::Value(const std::string& text) { Result(accounti_examples::Escaped(text, false)); }

void ClientOutput::Result(const std::string& line) {
  std::string shown = accounti_examples::Printable(line);
  std::lock_guard<std::mutex> guard(lock_);
  out_ << shown << std::endl;
}

void ClientOutput::Error(const std::string& message) { ErrorLine("accounti-client: " + message); }

void ClientOutput::ErrorLine(const std::string& line) {
  std::string shown = accounti_examples::Printable(line);
  std::lock_guard<std::mutex> guard(lock_);
  err_ << shown << std::endl;
}

}  // namespace accounti_client
