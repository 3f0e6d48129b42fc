#include <csignal>
#include <iostream>

#include "ServerProgram.h"
#include "ShutdownSignal.h"

int main(int argc, char* argv[]) {
  // A client that dies mid-write must cost the server a connection, not its life.
  std::signal(SIGPIPE, SIG_IGN);
  static accounti_examples::ShutdownSignal stop;
  accounti_examples::WatchProcessSignals(stop);
  return accounti_server::RunServer(argc, argv, std::cout, std::cerr, stop);
}
