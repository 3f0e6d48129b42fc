#include <iostream>

#include "ClientProgram.h"
#include "ShutdownSignal.h"

int main(int argc, char* argv[]) {
  // Never destroyed: the signal thread may still touch it while the process exits.
  static accounti_examples::ShutdownSignal& stop = *new accounti_examples::ShutdownSignal;
  accounti_examples::WatchProcessSignals(stop);
  return accounti_client::RunClient(argc, argv, std::cout, std::cerr, &stop, &std::cin);
}
