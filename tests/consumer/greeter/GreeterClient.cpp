// The greeter's client: subscribes a listener, greets the names on its command line and prints
// the server's answer, what the listener was told, and the server's tally.
#include <greeter/IGreeter.h>
#include <greeter/Tally.h>
#include <greeter/IListener.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

class Listener : public demo::greeter::IListener {
 public:
  void told(const std::vector<std::string>& greetings) override {
    std::lock_guard<std::mutex> hold(lock_);
    told_.insert(told_.end(), greetings.begin(), greetings.end());
  }
  std::vector<std::string> Told() {
    std::lock_guard<std::mutex> hold(lock_);
    return told_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> told_;
};

void Print(const char* what, const std::vector<std::string>& texts) {
  std::cout << what;
  for (const std::string& text : texts) std::cout << " [" << text << "]";
  std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::shared_ptr<demo::greeter::IGreeter> greeter = demo::greeter::IGreeter::Connect();
  if (!greeter) {
    std::cerr << "greeter-client: no server\n";
    return 3;
  }
  auto listener = std::make_shared<Listener>();
  greeter->subscribe(listener);
  Print("greet:", greeter->greet(std::vector<std::string>(argv + 1, argv + argc), "hello"));
  Print("told:", listener->Told());
  demo::greeter::Tally tally = greeter->tally();
  std::cout << "tally: " << tally.names << " names, " << tally.characters << " characters, last [" << tally.last
            << "]\n";
  return 0;
}
