#include <iostream>

#include "ClientProgram.h"
#include "ShutdownSignal.h"

int main(int argc, char* argv[]) {
  static accounti_examples::ShutdownSignal stop;
  accounti_examples::WatchProcessSignals(stop);
  return accounti_client::RunClient(argc, argv, std::cout, std::cerr, &stop);
}
