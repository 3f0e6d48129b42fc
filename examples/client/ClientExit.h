#ifndef ACCOUNTI_EXAMPLES_CLIENTEXIT_H
#define ACCOUNTI_EXAMPLES_CLIENTEXIT_H

namespace accounti_client {

// The exit codes of accounti-client, one per kind of outcome, so that scripts can tell them apart.
enum ClientExit : int {
  kClientOk = 0,
  kClientNegative = 1,  // the server answered no: a Result or DeleteResult other than NO_ERROR, an unknown account
  kClientUsage = 2,     // bad arguments; the usage is printed
  kClientNoServer = 3,  // no server running where the client looked
  kClientRefused = 4,   // a server was reached but refused the connection or the registration
  kClientUnknownBehavior = 5,  // an accounting behaviour name that does not exist
  kClientConnectionLost = 6,   // the connection was lost during a command
  kClientServerError = 7,      // the server could not serve a request, answered with a malformed reply, or did not answer
  kClientLocalFailure = 8,     // this client could not connect: no thread, no descriptor, an unsafe runtime folder
  kClientServerStopped = 9,    // watch, monitor: the server stopped serving (a clean stop, not a lost connection)
};

}  // namespace accounti_client

#endif  // ACCOUNTI_EXAMPLES_CLIENTEXIT_H
