#ifndef ACCOUNTI_EXAMPLES_CLIENTOUTPUT_H
#define ACCOUNTI_EXAMPLES_CLIENTOUTPUT_H

#include <mutex>
#include <ostream>
#include <string>

namespace accounti_client {

// ClientOutput: the client's two streams, results on out and messages on err, each line written
// whole and flushed at once (a watcher's lines must show while it runs, also through a pipe).
// Every line leaves here in Printable form (LogText.h): what a server, a store or another client
// put in a text can neither split a line nor reach a terminal as a control sequence.
// Threads: any number at once; notifications and reports arrive on the runtime's threads.
class ClientOutput {
 public:
  ClientOutput(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  // A text from outside as one result line, in Escaped form: the backslash doubled, so that a
  // typed "\n" and a line feed read apart.
  void Value(const std::string& text);
  // A result line whose outside texts are escaped already (a JSON document, an accounting
  // record).
  void Result(const std::string& line);
  // "accounti-client: " and the message.
  void Error(const std::string& message);
  // The line as it is, in Printable form.
  void ErrorLine(const std::string& line);

 private:
  std::mutex lock_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace accounti_client

#endif  // ACCOUNTI_EXAMPLES_CLIENTOUTPUT_H
