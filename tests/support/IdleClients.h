#ifndef ACCOUNTI_TESTS_SUPPORT_IDLECLIENTS_H
#define ACCOUNTI_TESTS_SUPPORT_IDLECLIENTS_H

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// Idle clients of one server, held by processes of their own (holders), at most a given number
// each, so that neither the process that counts them nor one holder runs out of descriptors.
// A holder reads "connect K" lines on its standard input and connects K more clients one after
// another, each with whatever makes it a real client (a session, one call made so that its
// lanes are open); it answers each line with "REACHED SECONDS REFUSED WHY": the clients it
// connected of K, the seconds they took, and 1 when the next one could not be connected (WHY
// says why). It ends when its input ends.
// Threads: one thread drives a holder, and one thread the holders of a count.

using IdleClock = std::chrono::steady_clock;

// The holder's side: serves the lines of its input until it ends, each client that connectOne
// makes kept in held; connectOne returns empty, with why, when it could not make one.
template <class Client, class ConnectOne>
void HoldIdleClients(std::vector<Client>& held, ConnectOne connectOne) {
  std::string command;
  char c = 0;
  while (::read(0, &c, 1) == 1) {
    if (c != '\n') {
      command += c;
      continue;
    }
    const char* prefix = "connect ";
    const int asked = command.rfind(prefix, 0) == 0 ? std::atoi(command.c_str() + std::strlen(prefix)) : 0;
    command.clear();
    std::string why;
    int reached = 0;
    const IdleClock::time_point start = IdleClock::now();
    IdleClock::time_point lastReached = start;
    for (; reached < asked; ++reached) {
      std::optional<Client> client = connectOne(why);
      if (!client) break;
      held.push_back(std::move(*client));
      lastReached = IdleClock::now();
    }
    std::ostringstream answer;
    answer << reached << ' ' << std::chrono::duration<double>(lastReached - start).count() << ' '
           << (reached < asked ? 1 : 0) << ' ' << why << '\n';
    const std::string text = answer.str();
    if (::write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
  }
}

// A holder as its starter sees it: its process, and ask, which writes a line to it and returns
// its answer, empty when none came within the starter's patience.
struct IdleHolder {
  pid_t pid = -1;
  std::function<std::optional<std::string>(const std::string& line)> ask;
};

// The idle clients connected to one server, across holders.
struct IdleConnecting {
  int reached = 0;
  double seconds = 0;   // the holders' time to connect them, added up
  bool refused = false;
  std::string why;
  std::vector<pid_t> holders;
  std::string failure;  // a holder that could not start or did not answer: the count is void
};

// Connects clients idle clients, at most perHolder in each holder that start makes (a ready
// holder, or none); a holder whose next client was refused ends the connecting.
inline IdleConnecting ConnectIdleClients(int clients, int perHolder,
                                         const std::function<std::optional<IdleHolder>()>& start) {
  IdleConnecting done;
  while (done.reached < clients && !done.refused) {
    std::optional<IdleHolder> holder = start();
    if (!holder) {
      done.failure = "a holder process did not start";
      return done;
    }
    done.holders.push_back(holder->pid);
    const int asked = std::min(perHolder, clients - done.reached);
    std::optional<std::string> answer = holder->ask("connect " + std::to_string(asked));
    if (!answer) {
      done.failure = "a holder process did not answer";
      return done;
    }
    std::istringstream fields(*answer);
    int reached = 0;
    double seconds = 0;
    int refused = 0;
    fields >> reached >> seconds >> refused;
    std::getline(fields >> std::ws, done.why);
    done.reached += reached;
    done.seconds += seconds;
    done.refused = refused != 0;
  }
  return done;
}

}  // namespace testing_support

#endif  // ACCOUNTI_TESTS_SUPPORT_IDLECLIENTS_H
