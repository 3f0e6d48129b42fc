// The greeter's server: registers its IGreeter, says "greeter-server: serving" and serves
// until SIGTERM or SIGINT.
#include <greeter/IGreeter.h>
#include <greeter/Tally.h>
#include <greeter/IListener.h>

#include <signal.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

class Greeter : public demo::greeter::IGreeter {
 public:
  static void Start(std::shared_ptr<Greeter> greeter) { RegisterServer(std::move(greeter)); }
  static void Stop() { UnregisterServer(); }

  void subscribe(std::shared_ptr<demo::greeter::IListener> listener) override {
    std::lock_guard<std::mutex> hold(lock_);
    listeners_.push_back(std::move(listener));
  }

  std::vector<std::string> greet(const std::vector<std::string>& names, const std::string& greeting) override {
    std::vector<std::string> greetings;
    for (const std::string& name : names) greetings.push_back(greeting + ", " + name);
    std::vector<std::shared_ptr<demo::greeter::IListener>> listeners;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (const std::string& text : greetings) {
        ++tally_.names;
        tally_.characters += static_cast<long long>(text.size());
        tally_.last = text;
      }
      listeners = listeners_;
    }
    // Told outside the lock: the call goes to the client's process and back.
    for (const auto& listener : listeners) listener->told(greetings);
    return greetings;
  }

  demo::greeter::Tally tally() override {
    std::lock_guard<std::mutex> hold(lock_);
    return tally_;
  }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<demo::greeter::IListener>> listeners_;
  demo::greeter::Tally tally_;
};

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  Greeter::Start(std::make_shared<Greeter>());
  std::cout << "greeter-server: serving" << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  Greeter::Stop();
  return 0;
}
