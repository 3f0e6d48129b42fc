#include <csignal>
#include <iostream>

#include "ServerProgram.h"
#include "ShutdownSignal.h"

int main(int argc, char* argv[]) {
  // A client that dies mid-write must cost the server a connection, not its life.
  std::signal(SIGPIPE, SIG_IGN);
  // Never destroyed: the signal thread may still touch it while the process exits.
  static accounti_examples::ShutdownSignal& stop = *new accounti_examples::ShutdownSignal;
  accounti_examples::WatchProcessSignals(stop);
  return accounti_server::RunServer(argc, argv, std::cout, std::cerr, stop);
}
