/*
 * Turns call events and statistics into the lines a monitor reads, and parses the request line
 * that selects them. An event is first described, which looks up names and argument texts through
 * the module's describer, then matched against the filters, since these compare the described
 * names, and only then written as JSON or text. In JSON, peer and describer texts pass Utf8Only
 * before Ascii dumps them, which keeps each object on one line. The functions here keep no state
 * between calls. The end lines must keep the shape that CallMonitorClient::IsEnd recognizes.
 */
#include "CallEventText.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ipc2/CallDescriber.h"

namespace zam::proglibs::ipc2 {

namespace {

// Keys stay in the order they are written: the README and the monitor's readers know it.
using Json = nlohmann::ordered_json;

// The length of the UTF-8 character at text[i], or 0 when the byte there starts none.
std::size_t CharacterLength(const std::string& text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  // The first byte tells the length. 0x80 to 0xbf only continue a character, 0xc0 and 0xc1 could
  // only start overlong forms, and 0xf5 and up would pass U+10FFFF, so all of these give 0.
  const std::size_t length = c >= 0xf5 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  // The mask keeps the payload bits of the first byte; each later byte adds six. For 0xc3 0xa9 the
  // mask is 0x1f, which leaves 3, and (3 << 6) | 0x29 gives 0xe9, U+00E9.
  unsigned int point = c & (0x7fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) return 0;
    point = (point << 6) | (next & 0x3fu);
  }
  // Overlong forms, surrogates and points past U+10FFFF are no characters.
  const bool character = length == 2 || (length == 3 && point >= 0x800 && (point < 0xd800 || point > 0xdfff)) ||
                         (length == 4 && point >= 0x10000 && point <= 0x10ffff);
  return character ? length : 0;
}

// text with each byte that is not part of a UTF-8 character replaced by U+FFFD. The library's
// own replacement takes the bytes of a cut-off character as one; a monitor's line has always
// shown one U+FFFD for every byte that is not text.
std::string Utf8Only(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = CharacterLength(text, i);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      // Only one byte is skipped, so the search resumes at the very next one: 0xe2 0x82 followed
      // by A becomes two U+FFFD and the A.
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// document on one line of ASCII: every character past ASCII, every control byte and DEL a \u
// escape (\b, \f, \n, \r and \t as themselves). Its texts are UTF-8 already (Utf8Only), so
// the library's replacement never comes into play: it only keeps a fault of ours from throwing.
std::string Ascii(const Json& document) {
  return document.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

// What the filters and both forms read of an event. Fields that do not apply stay empty: a
// connection event has only its kind.
struct Described {
  std::string kind;
  std::string interfaceName;
  std::string method;
  std::vector<std::string> arguments;
  std::string result;
};

// UTC with six digits of microseconds: 1766520000123456 becomes 2025-12-23T20:00:00.123456Z. IsEnd
// relies on the leading digit, the closing Z and the absence of blanks and commas.
std::string TimeText(std::chrono::system_clock::time_point time) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(micros % 1000000));
  return text;
}

// A peer with no user of this machine (a client of another host refused before its handshake
// showed a certificate) reads as -1, as a TLS client does.
long long UidText(uid_t uid) { return uid == static_cast<uid_t>(-1) ? -1 : static_cast<long long>(uid); }

const char* OutcomeText(CallTap::Outcome outcome) {
  switch (outcome) {
    case CallTap::Outcome::Answered:
      return "ok";
    case CallTap::Outcome::Posted:
      return "posted";
    case CallTap::Outcome::Lost:
      return "lost";
    case CallTap::Outcome::RemoteError:
      return "remote error";
    case CallTap::Outcome::Refused:
      return "refused";
  }
  return "unknown";
}

const char* QuotaName(std::size_t quota) {
  // The names stand in the order of CallTap::Quota's values, since they are looked up by index;
  // the assertion below checks only their number, so a reordered enum would need the same change
  // here.
  static const char* const kNames[] = {"requestsInFlight", "queueBytes", "connectionsPerUser", "lanesPerUser",
                                       "greetings", "releasesNotHeld"};
  static_assert(sizeof kNames / sizeof kNames[0] == static_cast<std::size_t>(CallTap::Quota::kCount),
                "a name for each quota");
  return kNames[quota];
}

// Names of module and method, by the module's describer; ids when it has none.
void Name(const CallDescriber* describer, int module, int method, std::string& interfaceName,
          std::string& methodName) {
  // Both names are replaced together when the describer does not know the method, so module 3 and
  // method 7 read as "module 3" and "method 7" rather than as a mix.
  if (describer == nullptr || !describer->Name(method, interfaceName, methodName)) {
    interfaceName = "module " + std::to_string(module);
    methodName = "method " + std::to_string(method);
  }
}

Described Describe(const CallTap::Event& event, const CallTap& tap) {
  Described out;
  switch (event.kind) {
    case CallTap::Kind::Connected:
      out.kind = "connect";
      return out;
    case CallTap::Kind::Disconnected:
      out.kind = "disconnect";
      return out;
    case CallTap::Kind::Refused:
      out.kind = "refused";
      return out;
    case CallTap::Kind::Call:
      break;
  }
  out.kind = "call";
  // Without a header there is no module or method to look up; the call is still reported, and a
  // filter by interface or method drops it.
  if (!event.hasHeader) return out;
  std::shared_ptr<const CallDescriber> describer = CallDescriber::Of(tap.ModuleName(event.module));
  Name(describer.get(), event.module, event.method, out.interfaceName, out.method);
  // The runtime's own reserved calls read as what they are, whoever names them.
  if (out.method == "handshake" || out.method == "release") out.kind = out.method;
  if (describer) {
    const auto* args = reinterpret_cast<const unsigned char*>(event.arguments.data());
    const auto* reply = reinterpret_cast<const unsigned char*>(event.result.data());
    // The arguments travel with the request, so their size is bytesIn when the peer called and
    // bytesOut when this side did.
    if (event.argumentsCut) {
      out.arguments.push_back("(" + std::to_string(event.direction == CallTap::Direction::FromPeer ? event.bytesIn
                                                                                                   : event.bytesOut) +
                              " bytes, not kept)");
    } else {
      out.arguments = describer->Arguments(event.method, args, event.arguments.size());
    }
    if (event.resultCut) {
      out.result = "(reply not kept)";
    } else if (event.outcome == CallTap::Outcome::Answered) {
      out.result = describer->Result(event.method, reply, event.result.size());
    }
  }
  return out;
}

// Every filter given must hold. Connection events carry no names, so an interface filter leaves
// them out, while pid and uid filters can still select them.
bool Matches(const CallTap::Event& event, const Described& described, const CallEventText::Request& request) {
  if (request.pid && event.place.peer.pid != *request.pid) return false;
  if (request.uid && event.place.peer.uid != *request.uid) return false;
  if (!request.interfaceName.empty() && described.interfaceName != request.interfaceName) return false;
  if (!request.method.empty() && described.method != request.method &&
      described.interfaceName + "." + described.method != request.method) {
    return false;
  }
  return true;
}

}  // namespace

std::string CallEventText::Quote(const std::string& text) {
  return Ascii(Json(Utf8Only(text)));
}

// Fills request as it reads, without resetting it first, so the caller passes a fresh one and
// ignores it after a false return. The form may stand anywhere after the first word, and a
// repeated form or filter replaces the earlier one. Words split at blanks, so no value can contain
// one.
bool CallEventText::Parse(const std::string& line, Request& request, std::string& problem) {
  std::istringstream words(line);
  std::string word;
  if (!(words >> word) || (word != "monitor" && word != "stats")) {
    problem = "a request starts with monitor or stats";
    return false;
  }
  request.stats = word == "stats";
  while (words >> word) {
    if (word == "json" || word == "text") {
      request.form = word == "json" ? Form::Json : Form::Text;
      continue;
    }
    const std::size_t equals = word.find('=');
    const std::string key = word.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
    // A word without = and a filter with nothing after it are both refused here, so an empty value
    // never reaches the fields, where it would mean no filter.
    if (equals == std::string::npos || value.empty()) {
      problem = "a filter is key=value: " + word;
      return false;
    }
    if (key == "interface") {
      request.interfaceName = value;
    } else if (key == "method") {
      request.method = value;
    } else if (key == "pid" || key == "uid") {
      char* end = nullptr;
      const long long number = std::strtoll(value.c_str(), &end, 10);
      // strtoll stops at the first character it cannot use: end still at the start means no
      // digits, and end short of the terminator means trailing characters, as in 12x. Negative
      // numbers are refused, so the -1 printed for a peer without a user cannot be asked for.
      if (end == value.c_str() || *end != '\0' || number < 0) {
        problem = key + " is a number: " + value;
        return false;
      }
      (key == "pid" ? request.pid : request.uid) = number;
    } else {
      problem = "no such filter: " + key;
      return false;
    }
  }
  return true;
}

std::string CallEventText::Event(const CallTap::Event& event, const CallTap& tap, const Request& request) {
  const Described described = Describe(event, tap);
  if (!Matches(event, described, request)) return "";
  const bool call = event.kind == CallTap::Kind::Call;
  const char* direction = event.direction == CallTap::Direction::FromPeer ? "in" : "out";
  if (request.form == Form::Json) {
    Json line;
    line["time"] = TimeText(event.time);
    // In an event more members follow kind, so IsEnd, which wants the first comma to open the
    // closing kind member, does not take it for the end line.
    line["kind"] = described.kind;
    if (call) line["direction"] = direction;
    // A client of another host has no user of this machine: it is known by its certificate.
    if (event.place.peer.Remote()) {
      line["uid"] = -1;
      line["pid"] = 0;
      line["subject"] = Utf8Only(event.place.peer.subject);
    } else {
      line["uid"] = UidText(event.place.peer.uid);
      line["pid"] = event.place.peer.pid;
    }
    line["connection"] = event.place.connection;
    line["lane"] = event.place.lane;
    if (call) {
      if (event.hasHeader) {
        line["object"] = event.objectId;
        line["interface"] = Utf8Only(described.interfaceName);
        line["method"] = Utf8Only(described.method);
      }
      // Starting from an array makes a call without arguments show [] instead of null. The
      // reference is last used before result is added: ordered_json keeps its members in a vector,
      // and a new key may move them.
      Json& arguments = line["arguments"] = Json::array();
      for (const std::string& argument : described.arguments) arguments.push_back(Utf8Only(argument));
      line["result"] = Utf8Only(described.result);
    }
    line["outcome"] = call ? OutcomeText(event.outcome) : event.kind == CallTap::Kind::Refused ? "refused" : "ok";
    line["error"] = Utf8Only(event.error);
    if (call) {
      line["bytesIn"] = event.bytesIn;
      line["bytesOut"] = event.bytesOut;
      line["durationUs"] = event.durationUs;
    }
    return Ascii(line) + "\n";
  }
  std::ostringstream out;
  out << TimeText(event.time) << ' ' << described.kind << ' ';
  if (call) out << direction << ' ';
  if (event.place.peer.Remote()) {
    out << "tls " << Quote(event.place.peer.subject);
  } else {
    out << "uid " << UidText(event.place.peer.uid) << " pid " << event.place.peer.pid;
  }
  out << " connection " << event.place.connection << " lane " << event.place.lane;
  if (call && event.hasHeader) {
    out << ' ' << described.interfaceName << '#' << event.objectId << '.' << described.method << '(';
    for (std::size_t i = 0; i < described.arguments.size(); ++i) out << (i == 0 ? "" : ", ") << described.arguments[i];
    out << ") -> " << OutcomeText(event.outcome);
    if (!described.result.empty()) out << ' ' << described.result;
  }
  if (!event.error.empty()) out << ": " << event.error;
  if (call) out << " [" << event.bytesIn << " B in, " << event.bytesOut << " B out, " << event.durationUs << " us]";
  out << '\n';
  return out.str();
}

// The time is when the notice is written, not when events were dropped. The endpoint appends it
// after the event taken in the same step.
std::string CallEventText::Lost(std::uint64_t count, Form form) {
  const std::string time = TimeText(std::chrono::system_clock::now());
  if (form == Form::Json) {
    Json line;
    line["time"] = time;
    line["kind"] = "lost";
    line["count"] = count;
    return Ascii(line) + "\n";
  }
  return time + " lost " + std::to_string(count) + " events: this monitor read too slowly\n";
}

std::string CallEventText::End(Form form) {
  const std::string time = TimeText(std::chrono::system_clock::now());
  if (form == Form::Json) {
    // Only time and kind, in this order: the compact dump then ends in exactly kEndJson, which
    // IsEnd looks for. Another member, or spaces in the dump, would hide the end from monitors.
    Json line;
    line["time"] = time;
    line["kind"] = "end";
    return Ascii(line) + "\n";
  }
  return time + kEndText + "\n";
}

std::string CallEventText::Stats(const CallTap::Figures& figures, const CallTap& tap, Form form) {
  struct Row {
    std::string interfaceName;
    std::string method;
    const CallTap::MethodFigures* figures;
  };
  std::vector<Row> rows;
  for (const CallTap::MethodFigures& method : figures.methods) {
    Row row{"", "", &method};
    std::shared_ptr<const CallDescriber> describer =
        CallDescriber::Of(tap.ModuleName(static_cast<std::uint8_t>(method.module)));
    Name(describer.get(), method.module, method.method, row.interfaceName, row.method);
    rows.push_back(std::move(row));
  }
  if (form == Form::Json) {
    Json document;
    document["since"] = TimeText(figures.since);
    document["connections"]["now"] = figures.connectionsNow;
    document["connections"]["all"] = figures.connectionsInAll;
    // As with the arguments of an event, the reference must be done with before document gets its
    // next key. The loop needs a name in QuotaName for every entry of refusals.
    Json& refusals = document["refusals"] = Json::object();
    for (std::size_t q = 0; q < figures.refusals.size(); ++q) refusals[QuotaName(q)] = figures.refusals[q];
    document["monitors"] = figures.monitors;
    Json& methods = document["methods"] = Json::array();
    for (const Row& row : rows) {
      const CallTap::MethodFigures& m = *row.figures;
      Json method;
      method["interface"] = Utf8Only(row.interfaceName);
      method["method"] = Utf8Only(row.method);
      method["calls"] = m.calls;
      method["failures"] = m.failures;
      method["bytesIn"] = m.bytesIn;
      method["bytesOut"] = m.bytesOut;
      method["p50Us"] = m.Percentile(0.5);
      method["p99Us"] = m.Percentile(0.99);
      method["maxUs"] = m.maxUs;
      methods.push_back(std::move(method));
    }
    return Ascii(document) + "\n";
  }
  std::ostringstream out;
  out << "since " << TimeText(figures.since) << "\n";
  out << "connections: " << figures.connectionsNow << " now, " << figures.connectionsInAll << " in all\n";
  out << "quota refusals:";
  for (std::size_t q = 0; q < figures.refusals.size(); ++q) out << ' ' << QuotaName(q) << ' ' << figures.refusals[q];
  out << "\nmonitors: " << figures.monitors << "\n";
  char line[256];
  std::snprintf(line, sizeof line, "%-40s %10s %8s %12s %12s %9s %9s %9s\n", "method", "calls", "failures",
                "bytes in", "bytes out", "p50 us", "p99 us", "max us");
  out << line;
  for (const Row& row : rows) {
    const CallTap::MethodFigures& m = *row.figures;
    const std::string name = row.interfaceName + "." + row.method;
    // The column widths repeat those of the header line and must change together with them; %-40s
    // pads a short name but does not cut a long one, which pushes its row to the right.
    std::snprintf(line, sizeof line, "%-40s %10" PRIu64 " %8" PRIu64 " %12" PRIu64 " %12" PRIu64 " %9" PRIu64
                  " %9" PRIu64 " %9" PRIu64 "\n",
                  name.c_str(), m.calls, m.failures, m.bytesIn, m.bytesOut, m.Percentile(0.5), m.Percentile(0.99),
                  m.maxUs);
    out << line;
  }
  return out.str();
}

}  // namespace zam::proglibs::ipc2
