#include "ServerProgram.h"

#include <CLI/CLI.hpp>
#include <ipc2/Connector.h>
#include <exception>
#include <string>
#include <vector>

#include "HeldReports.h"
#include "RuntimeDirOption.h"
#include "ServerInstance.h"
#include "ServerOptions.h"
#include "ServiceManager.h"

namespace accounti_server {

int RunServer(int argc, const char* const argv[], std::ostream& out, std::ostream& err,
              const accounti_examples::ShutdownSignal& stop) {
  // The stall flag goes no further: callers of this form get the exit code alone.
  bool logStalled = false;
  return RunServerProcess(argc, argv, out, err, stop, logStalled);
}

int RunServerProcess(int argc, const char* const argv[], std::ostream& out, std::ostream& err,
                     const accounti_examples::ShutdownSignal& stop, bool& logStalled) {
  ServerOptions options;
  options.dataDirectory = DefaultDataDirectory();
  std::vector<std::string> accounts;

  CLI::App app(
      "An accounting service over the accounti interfaces. It keeps the account id, the known accounts, the "
      "accounting behaviour, the verification level and the settings in a SQLite store that survives restarts, "
      "writes accounting records to a log directory and sends every change to the client sessions that watch. "
      "One line per call goes to stderr. SIGINT or SIGTERM stops it cleanly.",
      "accounti-server");
  app.add_option("--data-dir", options.dataDirectory,
                 "Directory of the store (accounti.db) and of the account-id files; created when missing")
      ->type_name("DIR")
      ->capture_default_str();
  app.add_option("--log-dir", options.logDirectory,
                 "Accounting log directory, not the data directory itself; created when missing. delete-logs "
                 "removes only the files named accounting-YYYY-MM-DD.log in it [default: DATA-DIR/logs]")
      ->type_name("DIR");
  app.add_option("--account", accounts, "Add or rename a known account, kept in the store (repeatable)")
      ->type_name("ID=NAME");
  app.add_flag("-q,--quiet", options.quiet, "Write no log line per call");
  app.add_option("--submitter-check", options.submitterCheck,
                 "When an accounting record claims a user other than the one whose process sent it: off (record "
                 "it), log (record it, with a log line; the default) or refuse (record nothing; the client gets an "
                 "error). Each record carries the sender's user as verified_user either way")
      // The help names the words alone: the transformer's own description is its table.
      ->transform(CLI::CheckedTransformer(SubmitterCheckNames(), CLI::ignore_case).description(""))
      ->type_name("off|log|refuse");
  std::string runtimeDir;
  accounti_examples::AddRuntimeDirOption(app, runtimeDir, "The runtime folder to make the server's socket in");
  app.set_version_flag("--version", "accounti-server 1.0.0");

  try {
    app.parse(argc, argv);
    for (const std::string& account : accounts) {
      std::string::size_type equals = account.find('=');
      if (equals == std::string::npos) throw CLI::ValidationError("--account", "expected ID=NAME, got " + account);
      options.accounts.emplace_back(account.substr(0, equals), account.substr(equals + 1));
    }
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error, out, err);
    return code == 0 ? kServerStopped : kServerUsage;
  }

  accounti_examples::UseRuntimeDir(runtimeDir);
  std::unique_ptr<ServerInstance> instance;
  // Read once, here: where the log goes, and so whether its lines carry the journal's priorities.
  options.journal = ServiceManager::StderrIsJournal();
  // Socket activation: the service manager's socket is the one to listen on.
  std::string handed = ServiceManager::TakeListeningSocket("ACCOUNTI");
  if (!handed.empty()) {
    err << (options.journal ? "<3>" : "") << "accounti-server: cannot start: " << handed << std::endl;
    return kServerStartFailed;
  }
  HeldReports startReports;
  try {
    instance = ServerInstance::Start(options, err);
  } catch (const std::exception& error) {
    // The runtime's report of a refused registration says what this line says.
    startReports.Release(error.what());
    err << (options.journal ? "<3>" : "") << "accounti-server: cannot start: " << error.what() << std::endl;
    return kServerStartFailed;
  }
  startReports.Release();
  // The watchdog is kept while the server can still take clients.
  ServiceManager manager([] { return zam::proglibs::ipc2::Connector::RegistrationProblem("ACCOUNTI").empty(); });
  manager.Ready("serving; data directory " + options.dataDirectory);
  stop.Wait();
  manager.Stopping("stopping");
  instance->Stop();
  if (!instance->LogWritten()) {
    // Its log's writer is stuck in a write to a stream that takes nothing, and destroying the
    // log would wait for it without end: the instance is left behind, as the process ends.
    static_cast<void>(instance.release());
    logStalled = true;
  }
  return kServerStopped;
}

}  // namespace accounti_server
