#include <csignal>
#include <cstdlib>
#include <iostream>

#include "ServerProgram.h"
#include "ShutdownSignal.h"

int main(int argc, char* argv[]) {
  // A client that dies mid-write must cost the server a connection, not its life.
  std::signal(SIGPIPE, SIG_IGN);
  // Never destroyed: the signal thread may still touch it while the process exits.
  static accounti_examples::ShutdownSignal& stop = *new accounti_examples::ShutdownSignal;
  accounti_examples::WatchProcessSignals(stop);
  bool logStalled = false;
  int status = accounti_server::RunServerProcess(argc, argv, std::cout, std::cerr, stop, logStalled);
  // A log stuck in a write to stderr holds its lock, which the exit's flush of the standard
  // streams would wait for: such a process ends at once.
  if (logStalled) std::_Exit(status);
  return status;
}
