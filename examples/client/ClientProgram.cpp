#include "ClientProgram.h"

#include <accounti/AccountServiceMethods.h>
#include <accounti/IAccountService.h>
#include <accounti/IServerSession.h>
#include <accounti/ISettings.h>
#include <accounti/PossibleValues.h>
#include <accounti/ServerSessionMethods.h>
#include <accounti/SettingItem.h>
#include <accounti/SettingKeys.h>
#include <accounti/SettingsMethods.h>
#include <accounti/ToString.h>
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AccountIds.h"
#include "AccountingBehaviors.h"
#include "ClientError.h"
#include "ClientOutput.h"
#include "JsonForms.h"
#include "LogText.h"
#include "MonitorStream.h"
#include "ReportCollector.h"
#include "RuntimeDirOption.h"
#include "ServiceConnection.h"
#include "WatchSession.h"

namespace accounti_client {

namespace accounti = zam::iface::accounti;
namespace account_service = accounti::account_service;
namespace server_session = accounti::server_session;
namespace settings = accounti::settings;
using zam::iface::accountsettings::AccountingStruct;
using zam::iface::accountsettings::SubmitterInfo;

namespace {

// A command's help names the module's method it calls, as the method constants name it:
// "Print the current account id (getAccountId)".
std::string HelpNaming(const char* help, const accounti::MethodInfo& method) {
  return std::string(help) + " (" + method.name + ")";
}

constexpr char kProgram[] = "accounti-client";

constexpr char kDescription[] =
    "A command-line client of accounti-server: one command per operation of the server's session and "
    "settings, results printed in the module's text forms (or, with --json, as one JSON document), and "
    "`watch` to follow the server's notifications. Control bytes and bytes outside ASCII in a result are "
    "printed as \\n, \\t, \\xNN, and a backslash as two.";
constexpr char kFooter[] =
    "Exit codes: 0 done; 1 the server answered no (a result other than NO_ERROR, an unknown account); "
    "2 bad arguments; 3 no server running; 4 the server refused; 5 unknown accounting behaviour name; "
    "6 connection lost; 7 the server could not serve the request, or did not answer; 8 this client could not "
    "connect (no thread, no descriptor, an unsafe runtime folder); 9 watch, monitor: the server stopped (a clean "
    "stop, where 6 is a crash or a lost connection).";

// USER wins whenever it is set, even to an empty text; the password entry of the effective user is
// asked after that. AddCommands calls this for each run, whatever the command, so it has to give
// some text rather than fail.
std::string UserName() {
  if (const char* user = std::getenv("USER")) return user;
  if (const passwd* entry = ::getpwuid(::geteuid())) return entry->pw_name;
  return "unknown";
}

std::string HostName() {
  // Zero-filled, and one byte is held back from gethostname: a name too long for the buffer may
  // come back cut and without a terminator, and the last byte then still ends the text.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

// Gives the list both for the help of "behavior set" and for the error on a wrong name, so the two
// agree. The separator goes before each name but the first.
std::string BehaviorNames() {
  std::string names;
  for (accounti::AccountingBehavior behavior : accounti_examples::AllAccountingBehaviors()) {
    names += (names.empty() ? "" : ", ") + accounti::ToString(behavior);
  }
  return names + ", or the part after ACCOUNTINGBEHAVIOR_, in any case";
}

accounti::AccountingBehavior BehaviorNamed(const std::string& name) {
  std::optional<accounti::AccountingBehavior> behavior = accounti_examples::AccountingBehaviorNamed(name);
  if (!behavior) {
    throw ClientError(kClientUnknownBehavior, "unknown accounting behaviour " +
                                                  accounti_examples::Shown(name, 160, true) +
                                                  "; valid names: " + BehaviorNames());
  }
  return *behavior;
}

// A value read from a file or standard input costs at most this much memory; a larger one could
// not travel in one message under the default frame limit anyway.
constexpr std::size_t kMostValueBytes = std::size_t{64} << 20;

// All of in, refused past kMostValueBytes; from names the source in the error.
std::string ReadWhole(std::istream& in, const std::string& from) {
  std::string text;
  char chunk[64 * 1024];
  // The last block is normally short: read then reports failure although bytes arrived, and gcount
  // keeps the loop going for them. An input of 100000 bytes comes as 65536 and then 34464; the
  // next read gets nothing and ends the loop. Testing read alone would drop the 34464.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    // Tested after each block, so an endless input stops at most one block past the limit, and a
    // value of exactly 64 MiB still passes.
    if (text.size() > kMostValueBytes) {
      throw ClientError(kClientUsage, "the value from " + from + " is larger than 64 MiB");
    }
  }
  // A normal end of input also leaves the stream in a failed state, so bad() is what tells a read
  // error from the end.
  if (in.bad()) throw ClientError(kClientUsage, "could not read the value from " + from);
  return text;
}

// The value a command line names: "-" is standard input (at most once per command), "@FILE"
// the file's bytes, "@@TEXT" the text "@TEXT" and "@-" the text "-"; any other text as it is.
std::string ValueNamed(const std::string& written, std::istream* in, bool& inputTaken) {
  if (written == "-") {
    if (in == nullptr) throw ClientError(kClientUsage, "no standard input to read a value from");
    // The first "-" drains the stream, so a second one would quietly store an empty value. The
    // caller keeps the flag across all the pairs of one command.
    if (inputTaken) throw ClientError(kClientUsage, "standard input (-) can give only one value");
    inputTaken = true;
    return ReadWhole(*in, "standard input");
  }
  if (written.empty() || written[0] != '@') return written;
  std::string rest = written.substr(1);
  // Decided before any file is opened, so a file whose own name is "-" or starts with "@" has to
  // be written with a path: "@./-" opens "./-", while "@-" is the text "-".
  if (rest == "-" || (!rest.empty() && rest[0] == '@')) return rest;
  if (rest.empty()) throw ClientError(kClientUsage, "@ needs a file name (write @@ for a value that starts with @)");
  std::ifstream file(rest, std::ios::binary);
  std::string shown = accounti_examples::Shown(rest, 160, true);
  if (!file) throw ClientError(kClientUsage, "cannot open " + shown + ": " + std::strerror(errno));
  return ReadWhole(file, shown);
}

// Lists each command with the commands under it and their arguments ("account-id set ID"), so
// that the top-level help shows every command there is.
class CommandTreeFormatter : public CLI::Formatter {
 public:
  CommandTreeFormatter() { column_width(34); }

  std::string make_subcommand(const CLI::App* command) const override {
    std::string out = Line(command->get_name(), *command);
    // With an empty filter CLI11 returns all the declared subcommands; the call without argument
    // would return just those parsed, and the help would list none. One level of nesting is
    // covered, which is as deep as AddCommands goes.
    for (const CLI::App* nested : command->get_subcommands({})) {
      out += Line(command->get_name() + " " + nested->get_name(), *nested);
    }
    return out;
  }

 private:
  std::string Line(std::string name, const CLI::App& command) const {
    // Positionals alone are added to the name, since the options have their place in the command's
    // own help. An argument that takes more than one item gets dots: "get" with its KEY list reads
    // "get KEY...".
    for (const CLI::Option* argument : command.get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      name += " " + argument->get_name() + (argument->get_items_expected_max() > 1 ? "..." : "");
    }
    std::stringstream out;
    CLI::detail::format_help(out, name, command.get_description(), column_width_);
    return out.str();
  }
};

// One run of the client: the connection, made when the first command needs it, and the
// objects obtained through it.
class ClientRun {
 public:
  ClientRun(ClientOutput& output, bool json, std::istream* in, ServiceConnection& connection, std::string clientName,
            std::string settingsName)
      : output_(output),
        json_(json),
        in_(in),
        connection_(connection),
        clientName_(std::move(clientName)),
        settingsName_(std::move(settingsName)) {}

  ClientOutput& Output() { return output_; }
  bool JsonWanted() const { return json_; }
  std::istream* Input() const { return in_; }
  ServiceConnection& Connection() {
    if (!connection_.Root()) connection_.Connect();
    return connection_;
  }
  accounti::IServerSession& Session() {
    if (!session_) session_ = Connection().Session(clientName_);
    return *session_;
  }
  accounti::ISettings& Settings() {
    if (!settings_) settings_ = Connection().Settings(settingsName_);
    return *settings_;
  }
  template <class Body>
  auto Call(const accounti::MethodInfo& what, Body&& body) {
    return Connection().Call(what, std::forward<Body>(body));
  }
  // For an operation without result: done once it returned.
  template <class Body>
  int Perform(const accounti::MethodInfo& what, Body&& body) {
    Connection().Call(what, std::forward<Body>(body));
    return kClientOk;
  }
  // Prints a result, as text or with --json as document; the exit code says whether the server
  // answered yes.
  int Answer(const std::string& text, const Json& document, bool yes) {
    if (json_) {
      output_.Result(JsonLine(document));
    } else {
      output_.Value(text);
    }
    return yes ? kClientOk : kClientNegative;
  }
  // A result that is one field: its text form, or {"name": value}.
  template <class Value>
  int AnswerField(const char* name, const Value& value, bool yes = true) {
    return Answer(accounti::ToString(value), Json{{name, JsonValue(value)}}, yes);
  }

 private:
  template <class Value>
  static Json JsonValue(const Value& value) {
    // An enum goes into the document as its name, the same text the plain form prints; put in
    // directly it would become a bare number. Texts and booleans keep their own JSON types.
    if constexpr (std::is_enum_v<Value>) {
      return accounti::ToString(value);
    } else {
      return value;
    }
  }

  ClientOutput& output_;
  const bool json_;
  std::istream* const in_;
  ServiceConnection& connection_;
  const std::string clientName_;
  const std::string settingsName_;
  // Both are empty until first asked for. RunClient declares the run after the connection, so the
  // run lets go of them before the connection is destroyed.
  std::shared_ptr<accounti::IServerSession> session_;
  std::shared_ptr<accounti::ISettings> settings_;
};

using Action = std::function<int(ClientRun&)>;

// A command: its place in the command line, and what it does once parsed.
struct Command {
  // Owned by the parser that created it, so a Command is usable just as long as the CLI::App given
  // to AddCommands.
  CLI::App* app;
  Action action;
};

// The values the command line fills in; they live as long as the parse and the run.
struct Arguments {
  // Bound to the positional of several commands, an account id for one and a file name or setting
  // key for another. They do not clash because one command line admits one top-level command and
  // at most one nested under it.
  std::string text;
  std::vector<std::string> texts;
  bool level = false;
  std::size_t count = 0;
  double timeoutSeconds = 0;
  SubmitterInfo submitter;
  AccountingStruct accounting;
  // Set by --account itself, so that record asks the server for the current id when the option was
  // absent, without having to read a meaning into an empty accountId.
  bool accountGiven = false;
  // monitor's filters; -1: any process or user.
  std::string interfaceName;
  std::string method;
  long long pid = -1;
  long long uid = -1;
};

// The server's registration name, under which its call monitor listens beside its socket.
constexpr char kServerName[] = "ACCOUNTI";

// A word of the monitor's request: names are one word each, so a blank would be a second filter.
std::string FilterWord(const char* key, const std::string& value) {
  // No filter, no word. Otherwise the word brings its own leading blank, so the caller can append
  // the results one after another.
  if (value.empty()) return "";
  if (value.find_first_of(" \t\r\n") != std::string::npos) {
    throw ClientError(kClientUsage, std::string("a --") + key + " has no blanks: " +
                                        accounti_examples::Shown(value, 160, true));
  }
  return std::string(" ") + key + "=" + value;
}

// monitor: the server's events, one line each as they come, until the count, the timeout, the
// signal or the server's end.
int Monitor(ClientRun& run, const Arguments& a, const accounti_examples::ShutdownSignal* stop) {
  std::string request = std::string("monitor ") + (run.JsonWanted() ? "json" : "text");
  request += FilterWord("interface", a.interfaceName) + FilterWord("method", a.method);
  if (a.pid >= 0) request += " pid=" + std::to_string(a.pid);
  if (a.uid >= 0) request += " uid=" + std::to_string(a.uid);
  MonitorStream stream(kServerName, request);
  run.Output().Error("watching the server's calls; interrupt to stop");

  using Clock = std::chrono::steady_clock;
  const bool timed = a.timeoutSeconds > 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.timeoutSeconds));
  std::size_t seen = 0;
  std::string line;
  for (;;) {
    if (stop != nullptr && stop->Requested()) break;
    if (timed && Clock::now() >= deadline) break;
    MonitorStream::Read read = stream.Next(line, std::chrono::milliseconds(100));
    if (read == MonitorStream::Read::Stopped) throw ClientError(kClientServerStopped, "the server stopped");
    if (read == MonitorStream::Read::Ended) {
      throw ClientError(kClientConnectionLost, "the server's call monitor ended");
    }
    if (read == MonitorStream::Read::Nothing) continue;
    run.Output().Result(line);
    // The notice of lost events is no event.
    const bool lostNotice = line.find("\"kind\":\"lost\"") != std::string::npos ||
                            (line.find(" lost ") != std::string::npos && line.find(" events: ") != std::string::npos);
    if (!lostNotice && a.count != 0 && ++seen >= a.count) break;
  }
  return kClientOk;
}

// stats: the server's figures, as it sends them.
int Stats(ClientRun& run) {
  MonitorStream stream(kServerName, std::string("stats ") + (run.JsonWanted() ? "json" : "text"));
  // The server sends its figures at once; a server that sends nothing for this long is stuck.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string line;
  bool any = false;
  while (std::chrono::steady_clock::now() < deadline) {
    MonitorStream::Read read = stream.Next(line, std::chrono::milliseconds(100));
    if (read == MonitorStream::Read::Ended || read == MonitorStream::Read::Stopped) {
      if (!any) throw ClientError(kClientServerError, "the server's call monitor sent no figures");
      return kClientOk;
    }
    if (read == MonitorStream::Read::Line) {
      run.Output().Result(line);
      any = true;
    }
  }
  throw ClientError(kClientServerError, "the server's call monitor did not finish its figures within 10 seconds");
}

// The validators have no description: the help shows what an option takes in its own words,
// not the parser's names for its checks (TEXT:ID, INT:NONNEGATIVE).
const CLI::Validator kNonNegative = CLI::NonNegativeNumber.description("");

// The server refuses these too; refused here, they never travel, and a script learns it from
// the usage exit code.
const CLI::Validator kKeyValue(
    [](std::string& text) -> std::string {
      std::string::size_type equals = text.find('=');
      if (equals == std::string::npos) return "expected KEY=VALUE, got " + accounti_examples::Shown(text, 160, true);
      if (equals == 0) return "a setting needs a key, got " + accounti_examples::Shown(text, 160, true);
      return "";
    },
    "");
const CLI::Validator kAccountId(
    [](std::string& text) -> std::string {
      if (accounti_examples::IsAccountId(text)) return "";
      return "not an account id (" + std::string(accounti_examples::kAccountIdRule) + "): " +
             accounti_examples::Shown(text, 160, true);
    },
    "");

// The words of a verification level, in any case. The option's own conversion would take any
// number too ("2", "-1"), and store a level that nobody wrote.
const CLI::Validator kLevelWord(
    [](std::string& text) -> std::string {
      std::string word = text;
      std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
      for (const char* known : {"on", "off", "true", "false", "yes", "no", "1", "0"}) {
        if (word == known) return "";
      }
      return "not a level (on/off, true/false, yes/no or 1/0): " + accounti_examples::Shown(text, 160, true);
    },
    "");

int Watch(ClientRun& run, const Arguments& arguments, const accounti_examples::ShutdownSignal* stop) {
  ServiceConnection& connection = run.Connection();
  auto watcher = std::make_shared<WatchSession>(run.Output(), run.JsonWanted());
  connection.Call(account_service::kAddClientSession, [&] { connection.Root()->addClientSession(watcher); });
  run.Output().Error("watching for notifications; interrupt to stop");

  using Clock = std::chrono::steady_clock;
  const bool timed = arguments.timeoutSeconds > 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(arguments.timeoutSeconds));
  const std::size_t wanted = arguments.count == 0 ? static_cast<std::size_t>(-1) : arguments.count;
  bool lost = false;
  // Woken by each notification; the short slice keeps an eye on the signal and the connection.
  for (;;) {
    if (stop != nullptr && stop->Requested()) break;
    if (timed && Clock::now() >= deadline) break;
    if (!connection.Connected()) {
      lost = true;
      break;
    }
    if (watcher->WaitFor(wanted, std::chrono::milliseconds(100)) >= wanted) break;
  }
  if (!lost) {
    connection.Call(account_service::kRemoveClientSession, [&] { connection.Root()->removeClientSession(watcher); });
  }
  watcher->Detach();
  if (lost && connection.ServerUnregistered()) throw ClientError(kClientServerStopped, "the server stopped");
  if (lost) throw ClientError(kClientConnectionLost, "the connection to the server was lost while watching");
  return kClientOk;
}

std::vector<Command> AddCommands(CLI::App& app, Arguments& a, const accounti_examples::ShutdownSignal* stop) {
  std::vector<Command> commands;
  auto add = [&](CLI::App* parent, const char* name, const std::string& help, Action action) {
    CLI::App* command = parent->add_subcommand(name, help);
    commands.push_back({command, std::move(action)});
    return command;
  };

  add(&app, "ping", HelpNaming("Call the server and return", server_session::kPing),
      [](ClientRun& run) { return run.Perform(server_session::kPing, [&] { run.Session().ping(); }); });

  CLI::App* accountId =
      add(&app, "account-id", HelpNaming("Print the current account id", server_session::kGetAccountId),
          [](ClientRun& run) {
            return run.AnswerField(
                "accountId", run.Call(server_session::kGetAccountId, [&] { return run.Session().getAccountId(); }));
          });
  accountId->require_subcommand(0, 1);
  add(accountId, "set", HelpNaming("Set the current account id", server_session::kSetAccountId),
      [&a](ClientRun& run) {
        return run.Perform(server_session::kSetAccountId, [&] { run.Session().setAccountId(a.text); });
      })
      ->add_option("ID", a.text, std::string("The account id: ") + accounti_examples::kAccountIdRule)
      ->required()
      ->check(kAccountId);
  // load and save differ only in the method they call: both name a file and print its Result.
  auto fileCommand = [&](const char* name, const char* help, const accounti::MethodInfo& what,
                         accounti::Result (accounti::IServerSession::*method)(const std::string&)) {
    add(accountId, name, HelpNaming(help, what),
        [&a, what, method](ClientRun& run) {
          accounti::Result result = run.Call(what, [&] { return (run.Session().*method)(a.text); });
          return run.AnswerField("result", result, result == accounti::RESULT_NO_ERROR);
        })
        ->add_option("NAME", a.text, "A file name relative to the data directory")
        ->required();
  };
  fileCommand("load", "Read the account id from the file NAME of the server's data directory",
              server_session::kGetAccountidFile, &accounti::IServerSession::getAccountidFile);
  fileCommand("save", "Write the account id to the file NAME of the server's data directory",
              server_session::kSetAccountidFile, &accounti::IServerSession::setAccountidFile);

  add(&app, "check-account",
      HelpNaming("Print 1 and exit 0 when ID is a known account, else print 0 and exit 1",
                 server_session::kCheckAccountId),
      [&a](ClientRun& run) {
        bool known = run.Call(server_session::kCheckAccountId, [&] { return run.Session().checkAccountId(a.text); });
        return run.Answer(accounti::ToString(known), Json{{"accountId", a.text}, {"known", known}}, known);
      })
      ->add_option("ID", a.text, "The account id")
      ->required();
  add(&app, "account-name",
      HelpNaming("Print the name of the account ID, empty when unknown", server_session::kGetAccountName),
      [&a](ClientRun& run) {
        std::string name =
            run.Call(server_session::kGetAccountName, [&] { return run.Session().getAccountName(a.text); });
        return run.Answer(name, Json{{"accountId", a.text}, {"name", name}}, true);
      })
      ->add_option("ID", a.text, "The account id")
      ->required();

  CLI::App* behavior = add(
      &app, "behavior", HelpNaming("Print the accounting behaviour", server_session::kGetAccountingBehavior),
      [](ClientRun& run) {
        return run.AnswerField("accountingBehavior", run.Call(server_session::kGetAccountingBehavior,
                                                              [&] { return run.Session().getAccountingBehavior(); }));
      });
  behavior->require_subcommand(0, 1);
  add(behavior, "set", HelpNaming("Set the accounting behaviour", server_session::kSetAccountingBehavior),
      [&a](ClientRun& run) {
        accounti::AccountingBehavior chosen = BehaviorNamed(a.text);
        return run.Perform(server_session::kSetAccountingBehavior,
                           [&] { run.Session().setAccountingBehavior(chosen); });
      })
      ->add_option("NAME", a.text, "One of " + BehaviorNames())
      ->required();

  CLI::App* verification = add(
      &app, "verification", HelpNaming("Print the verification level, 1 or 0", server_session::kGetVerificationLevel),
      [](ClientRun& run) {
        return run.AnswerField("verificationLevel", run.Call(server_session::kGetVerificationLevel,
                                                             [&] { return run.Session().getVerificationLevel(); }));
      });
  verification->require_subcommand(0, 1);
  add(verification, "set", HelpNaming("Set the verification level", server_session::kSetVerificationLevel),
      [&a](ClientRun& run) {
        return run.Perform(server_session::kSetVerificationLevel, [&] { run.Session().setVerificationLevel(a.level); });
      })
      ->add_option("LEVEL", a.level, "on/off, true/false, yes/no or 1/0")
      ->required()
      ->check(kLevelWord);

  add(&app, "log-dir",
      HelpNaming("Print the server's accounting log directory", server_session::kGetAccountingLogDirectory),
      [](ClientRun& run) {
        return run.AnswerField("accountingLogDirectory", run.Call(server_session::kGetAccountingLogDirectory, [&] {
          return run.Session().getAccountingLogDirectory();
        }));
      });
  add(&app, "delete-logs",
      HelpNaming("Delete the accounting log files; print the result", server_session::kDeleteAccountLogFiles),
      [](ClientRun& run) {
        accounti::DeleteResult result =
            run.Call(server_session::kDeleteAccountLogFiles, [&] { return run.Session().deleteAccountLogFiles(); });
        return run.AnswerField("result", result, result == accounti::DELETERESULT_NO_ERROR);
      });

  a.submitter = SubmitterInfo{UserName(), HostName(), "accounti-client", static_cast<int>(::getpid())};
  a.accounting.copies = 1;
  CLI::App* record = add(
      &app, "record", HelpNaming("Send one accounting record to the server's log", server_session::kSetAccountingData),
      [&a](ClientRun& run) {
        if (!a.accountGiven) {
          a.accounting.accountId =
              run.Call(server_session::kGetAccountId, [&] { return run.Session().getAccountId(); });
        }
        return run.Perform(server_session::kSetAccountingData,
                           [&] { run.Session().setAccountingData(a.submitter, a.accounting); });
      });
  record->add_option("--user", a.submitter.userName, "Who submitted the work")->capture_default_str();
  record->add_option("--host", a.submitter.hostName, "Where it was submitted")->capture_default_str();
  record->add_option("--application", a.submitter.application, "With what")->capture_default_str();
  record->add_option("--pid", a.submitter.processId, "Its process id [default: this client's]");
  record
      ->add_option_function<std::string>(
          "--account",
          [&a](const std::string& id) {
            a.accounting.accountId = id;
            a.accountGiven = true;
          },
          "The account charged [default: the current account id]")
      ->type_name("ID");
  record->add_option("--document", a.accounting.documentName, "The document's name");
  record->add_option("--pages", a.accounting.pages, "Pages")->capture_default_str()->check(kNonNegative);
  record->add_option("--copies", a.accounting.copies, "Copies")->capture_default_str()->check(kNonNegative);
  record->add_option("--bytes", a.accounting.bytes, "Bytes")->capture_default_str()->check(kNonNegative);

  add(&app, "get",
      HelpNaming("Print the settings of the keys that have one, in the order asked", settings::kGetSetting),
      [&a](ClientRun& run) {
        accounti::SettingKeys keys(a.texts.begin(), a.texts.end());
        std::vector<accounti::SettingItem> items =
            run.Call(settings::kGetSetting, [&] { return run.Settings().getSetting(keys); });
        return run.Answer(accounti::ToString(items), Json{{"settings", JsonOf(items)}}, true);
      })
      ->add_option("KEY", a.texts, "Setting keys")
      ->required();
  add(&app, "set", HelpNaming("Store settings, all in one transaction", settings::kSetSetting),
      [&a](ClientRun& run) {
        // Values are read before connecting: a file that cannot be read sends nothing.
        std::vector<accounti::SettingItem> items;
        bool inputTaken = false;
        for (const std::string& pair : a.texts) {
          std::string::size_type equals = pair.find('=');
          accounti::SettingItem item;
          item.setKey(pair.substr(0, equals));
          item.setValue(ValueNamed(pair.substr(equals + 1), run.Input(), inputTaken));
          items.push_back(item);
        }
        return run.Perform(settings::kSetSetting, [&] { run.Settings().setSetting(items); });
      })
      ->add_option("PAIR", a.texts,
                   "KEY=VALUE; the value is everything after the first =. KEY=@FILE takes the value from the file, "
                   "KEY=- from standard input (once per command); KEY=@@TEXT stores @TEXT and KEY=@- stores -")
      ->required()
      ->check(kKeyValue);
  add(&app, "possible-values", HelpNaming("Print the possible values of a setting", settings::kGetPossibleValues),
      [&a](ClientRun& run) {
        accounti::PossibleValues values =
            run.Call(settings::kGetPossibleValues, [&] { return run.Settings().getPossibleValues(a.text); });
        Json document{{"key", a.text}};
        document.update(JsonOf(values));
        return run.Answer(accounti::ToString(values), document, true);
      })
      ->add_option("KEY", a.text, "A setting key")
      ->required();

  CLI::App* watch = add(&app, "watch", "Print each notification of the server as it comes, until interrupted",
                        [&a, stop](ClientRun& run) { return Watch(run, a, stop); });
  watch->add_option("--count", a.count, "Stop after this many notifications (0: no limit)");
  watch->add_option("--timeout", a.timeoutSeconds, "Stop after this many seconds")->check(kNonNegative);

  CLI::App* monitor =
      add(&app, "monitor",
          "Print each call the server serves or makes as it happens, decoded (its own user and root only), until "
          "interrupted",
          [&a, stop](ClientRun& run) { return Monitor(run, a, stop); });
  monitor->add_option("--interface", a.interfaceName, "Only calls of this interface (AccountService, ServerSession, "
                                                      "ClientSession, Settings)");
  monitor->add_option("--method", a.method, "Only calls of this method (name, or Interface.name)");
  monitor->add_option("--pid", a.pid, "Only calls of clients of this process id")->check(kNonNegative);
  monitor->add_option("--uid", a.uid, "Only calls of clients of this user id")->check(kNonNegative);
  monitor->add_option("--count", a.count, "Stop after this many events (0: no limit)");
  monitor->add_option("--timeout", a.timeoutSeconds, "Stop after this many seconds")->check(kNonNegative);
  add(&app, "stats",
      "Print the server's figures since it started: per method calls, failures, bytes and latency (p50, p99, "
      "max); connections; quota refusals",
      [](ClientRun& run) { return Stats(run); });
  return commands;
}

// The deepest command given, none before one was parsed: a nested one ("account-id set") comes
// after its parent.
const Command* Deepest(const std::vector<Command>& commands) {
  // Searched from the back. For "account-id set ID" both commands count as parsed, and "set" is
  // met first because it was added later; a forward search would run the parent's action and print
  // the id instead. The pointer refers into the vector, which must not change while it is used.
  auto deepest = std::find_if(commands.rbegin(), commands.rend(), [](const Command& c) { return c.app->parsed(); });
  return deepest == commands.rend() ? nullptr : &*deepest;
}

// The command the user was at: "accounti-client account-id set" when that was parsed.
std::string CommandPath(const std::vector<Command>& commands) {
  const Command* deepest = Deepest(commands);
  std::string path;
  // Climbs from the command to the root and puts each name in front: "set" first, then
  // "account-id" before it. The root is the app without a parent; it is left out because kProgram
  // stands for it.
  for (const CLI::App* app = deepest ? deepest->app : nullptr; app != nullptr && app->get_parent() != nullptr;
       app = app->get_parent()) {
    path = " " + app->get_name() + path;
  }
  return kProgram + path;
}

// What was wrong with the command line, in one sentence.
std::string UsageProblem(CLI::App& app, const CLI::ParseError& error) {
  // Without arguments get_subcommands gives the commands that were parsed, so an empty list means
  // that no command was recognised, not that none is declared.
  if (app.get_subcommands().empty()) {
    // A misspelt command leaves CLI11 saying only that a command is missing; name the word.
    std::vector<std::string> unused = app.remaining();
    if (!unused.empty()) return "unknown command " + accounti_examples::Shown(unused.front(), 160, true);
    return "no command given";
  }
  return error.what();
}

}  // namespace

int RunClient(int argc, const char* const argv[], std::ostream& out, std::ostream& err,
              const accounti_examples::ShutdownSignal* stop, std::istream* in) {
  ClientOutput output(out, err);
  CLI::App app(kDescription, kProgram);
  app.formatter(std::make_shared<CommandTreeFormatter>());
  app.footer(kFooter);
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", std::string(kProgram) + " " + ACCOUNTI_CLIENT_VERSION,
                       "Print the client's name and version and exit");

  Arguments arguments;
  std::string clientName = kProgram;
  std::string settingsName = "default";
  bool verbose = false;
  bool json = false;
  app.add_option("--name", clientName, "The name the client registers under")->capture_default_str();
  app.add_option("--settings", settingsName, "The name the client asks the settings for")->capture_default_str();
  app.add_flag("--json", json,
               "Print each result as one JSON document on one line (watch: one per notification); errors stay "
               "one line on stderr");
  app.add_flag("-v,--verbose", verbose, "Also show the module's own reports, with their ids and sources");
  std::string runtimeDir;
  accounti_examples::AddRuntimeDirOption(app, runtimeDir, "The runtime folder to look for the server's socket in");
  std::vector<Command> commands = AddCommands(app, arguments, stop);
  // An argument's name says what it is (ID, LEVEL, PAIR): the parser's type (TEXT, BOOLEAN)
  // would only repeat it in its own terms.
  for (const Command& command : commands) {
    for (CLI::Option* argument : command.app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      argument->type_name("");
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version: what they print goes to out.
    if (error.get_exit_code() == 0) return app.exit(error, out, err) == 0 ? kClientOk : kClientUsage;
    output.Error(UsageProblem(app, error) + "; see '" + CommandPath(commands) + " --help'");
    return kClientUsage;
  }

  const Command* chosen = Deepest(commands);
  if (chosen == nullptr) return kClientUsage;  // require_subcommand makes this unreachable

  accounti_examples::UseRuntimeDir(runtimeDir);
  ReportCollector reports(output, verbose);
  try {
    ServiceConnection connection(reports);
    ClientRun run(output, json, in, connection, clientName, settingsName);
    return chosen->action(run);
  } catch (const ClientError& error) {
    output.Error(error.what());
    return error.Code();
  } catch (const std::exception& error) {
    output.Error(std::string("unexpected failure: ") + error.what());
    return kClientServerError;
  }
}

}  // namespace accounti_client
