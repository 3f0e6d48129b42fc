#ifndef ACCOUNTI_EXAMPLES_SERVERINSTANCE_H
#define ACCOUNTI_EXAMPLES_SERVERINSTANCE_H

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>

#include "AccountServer.h"
#include "FileDescriptor.h"
#include "ServerContext.h"
#include "ServerOptions.h"

namespace accounti_server {

// ServerInstance: one running service: its data directory (locked against a second server),
// store, accounting log and notification hub, and its AccountServer registered with the
// module. Stop, or the destructor, unregisters it, ends the deliveries to client sessions,
// closes the store and frees the data directory, then gives the log a few seconds to write
// what it holds (with the count of lines it dropped, if any, in its "stopped" line, which only
// a server that served writes); connections made before then live on and their calls fail.
// Threads: Stop may be called from any thread, more than once.
class ServerInstance {
 public:
  // Throws std::exception with a message naming what could not be opened or created.
  static std::unique_ptr<ServerInstance> Start(const ServerOptions& options, std::ostream& log);
  ~ServerInstance();
  ServerInstance(const ServerInstance&) = delete;
  ServerInstance& operator=(const ServerInstance&) = delete;

  void Stop();
  // After Stop: the log wrote every line within its bound. False when its stream took nothing
  // for that long (a pipe nobody reads): its writer may then be stuck in a write for good.
  bool LogWritten() const { return logWritten_.load(); }

  const std::shared_ptr<AccountServer>& Server() const { return server_; }
  const ServerContext& Context() const { return context_; }

 private:
  ServerInstance(ServerContext context, std::shared_ptr<AccountServer> server, FileDescriptor lock);

  ServerContext context_;
  std::shared_ptr<AccountServer> server_;
  FileDescriptor dataLock_;
  bool served_ = false;  // set by Start once it serves, before any other thread has the instance
  std::once_flag stopped_;
  std::atomic<bool> logWritten_{false};
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_SERVERINSTANCE_H
