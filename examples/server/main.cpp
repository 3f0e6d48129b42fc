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
  // Once it has stopped, the server has unregistered, closed its store, freed its data
  // directory and written its log: nothing is left to do but end. The runtime's threads may
  // still serve clients that outlive the server (one that hands over a session and answers
  // nothing, one that answers with errors), and the exit's destructors would take the module
  // and its connections apart under them and wait for what they do, for as long as the peers
  // take. The process ends here instead, its streams flushed first, unless a log is stuck in a
  // write to stderr: that holds the stream's lock, which the flush would wait for.
  if (!logStalled) {
    std::cout.flush();
    std::cerr.flush();
  }
  std::_Exit(status);
}
