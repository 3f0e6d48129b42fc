#ifndef ACCOUNTI_EXAMPLES_CLIENTOUTPUT_H
#define ACCOUNTI_EXAMPLES_CLIENTOUTPUT_H

#include <mutex>
#include <ostream>
#include <string>

namespace accounti_client {

// ClientOutput: the client's two streams, results on out and messages on err, each line written
// whole and flushed at once (a watcher's lines must show while it runs, also through a pipe).
// Threads: any number at once; notifications and reports arrive on the runtime's threads.
class ClientOutput {
 public:
  ClientOutput(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  void Result(const std::string& line);
  // "accounti-client: " and the message.
  void Error(const std::string& message);
  // The line as it is.
  void ErrorLine(const std::string& line);

 private:
  std::mutex lock_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace accounti_client

#endif  // ACCOUNTI_EXAMPLES_CLIENTOUTPUT_H
