#include "ServerInstance.h"

#include <ipc2/Connector.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

#include "AccountIds.h"

namespace accounti_server {

namespace {

constexpr char kStoreFile[] = "accounti.db";
constexpr char kLockFile[] = "accounti.lock";
// The time a stop gives the log to write what it holds: a stream that takes longer (a stalled
// pipe) must not keep the server from stopping.
constexpr std::chrono::seconds kMostLogFlush{5};

FileDescriptor LockDataDirectory(const ConfinedDirectory& data) {
  FileDescriptor lock = data.OpenRegularFile(kLockFile, ConfinedDirectory::Access::Write);
  if (!lock.Valid())
    throw std::system_error(errno, std::generic_category(), "cannot open " + data.Path() + "/" + kLockFile);
  if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      throw std::runtime_error("another accounti-server uses the data directory " + data.Path());
    throw std::system_error(errno, std::generic_category(), "cannot lock " + data.Path() + "/" + kLockFile);
  }
  return lock;
}

}  // namespace

ServerInstance::ServerInstance(ServerContext context, std::shared_ptr<AccountServer> server, FileDescriptor lock)
    : context_(std::move(context)), server_(std::move(server)), dataLock_(std::move(lock)) {}

std::unique_ptr<ServerInstance> ServerInstance::Start(const ServerOptions& options, std::ostream& log) {
  for (const auto& account : options.accounts) {
    if (!accounti_examples::IsAccountId(account.first)) {
      throw std::invalid_argument("not an account id: \"" + account.first + "\" (" +
                                  accounti_examples::kAccountIdRule + ")");
    }
  }
  std::shared_ptr<ConfinedDirectory> data = ConfinedDirectory::Open(options.dataDirectory);
  FileDescriptor lock = LockDataDirectory(*data);

  ServerContext context;
  context.log = std::make_shared<CallLog>(log, options.quiet, options.journal, options.logQueueLimit);
  context.submitterCheck = options.submitterCheck;
  context.store = std::make_shared<AccountStore>(data->Path() + "/" + kStoreFile);
  for (const auto& account : options.accounts) context.store->PutAccount(account.first, account.second);
  context.accountingLog = std::make_shared<AccountingLog>(
      ConfinedDirectory::Open(options.logDirectory.empty() ? data->Path() + "/logs" : options.logDirectory));
  // Account-id files keep out of the log directory, wherever it is: a name chosen by a client
  // must not empty an accounting log. In the data directory itself they could keep out of
  // nothing.
  if (context.accountingLog->Id() == data->Id()) {
    throw std::invalid_argument("the accounting log directory cannot be the data directory " + data->Path());
  }
  context.accountIdFiles =
      std::make_shared<AccountIdFiles>(data, ConfinedDirectory::Avoided{context.accountingLog->Id()});
  context.hub = std::make_shared<NotificationHub>(context.log);

  auto server = std::make_shared<AccountServer>(context);
  std::unique_ptr<ServerInstance> instance(new ServerInstance(context, server, std::move(lock)));
  AccountServer::Register(server);
  // A server that nobody can reach must not look healthy to whoever started it.
  std::string problem = zam::proglibs::ipc2::Connector::RegistrationProblem("ACCOUNTI");
  if (!problem.empty()) throw std::runtime_error("the service is not registered: " + problem);
  // Where clients find it: the README's commands and a second server's user look here first.
  std::string socket = zam::proglibs::ipc2::Connector::SocketPathOf("ACCOUNTI");
  context.log->Event("accounti-server: serving; data directory " + data->Path() + ", accounting log directory " +
                     context.accountingLog->Path() + (socket.empty() ? "" : ", socket " + socket));
  instance->served_ = true;
  return instance;
}

ServerInstance::~ServerInstance() { Stop(); }

void ServerInstance::Stop() {
  std::call_once(stopped_, [this] {
    AccountServer::Unregister();
    context_.hub->Stop();
    context_.store->Close();
    dataLock_ = FileDescriptor();
    std::uint64_t dropped = context_.log->DroppedLines();
    std::string lost = dropped > 0 ? "; " + std::to_string(dropped) + " log lines were dropped in all" : "";
    // A server that never served has nothing to say it stopped: its start failed, and says so.
    if (served_) context_.log->Event("accounti-server: stopped" + lost);
    logWritten_.store(context_.log->Flush(kMostLogFlush));
  });
}

}  // namespace accounti_server
