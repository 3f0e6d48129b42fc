#ifndef IPC2_SRC_CALLEVENTTEXT_H
#define IPC2_SRC_CALLEVENTTEXT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CallTap.h"

namespace zam::proglibs::ipc2 {

// CallEventText: the forms in which a monitor receives events and figures, one line each: a JSON
// object, or a line for people. Events are described here, on the monitor's thread, with the
// describer of the call's module (CallDescriber); a call of a module without one shows its ids.
//
// What a monitor asks for is one line of words: "monitor" or "stats", then "json" or "text",
// then filters key=value (interface, method, pid, uid), every one of which an event must match.
class CallEventText {
 public:
  enum class Form { Text, Json };
  struct Request {
    bool stats = false;
    Form form = Form::Text;
    std::string interfaceName;
    std::string method;  // "method" or "Interface.method"
    std::optional<std::int64_t> pid;
    std::optional<std::int64_t> uid;
  };
  // The request in line, or false with problem.
  static bool Parse(const std::string& line, Request& request, std::string& problem);

  // The line of event for request, with its newline; empty when the filters leave it out.
  static std::string Event(const CallTap::Event& event, const CallTap& tap, const Request& request);
  // The notice that count events were lost.
  static std::string Lost(std::uint64_t count, Form form);
  // The last line to a monitor of a server that stops serving (CallMonitorClient::IsEnd): the
  // time, then kEndText; or a JSON object of the time that ends in kEndJson.
  static std::string End(Form form);
  static constexpr char kEndText[] = " end: the server stopped";
  static constexpr char kEndJson[] = ",\"kind\":\"end\"}";
  // The figures, names described: one JSON line, or a table.
  static std::string Stats(const CallTap::Figures& figures, const CallTap& tap, Form form);
  // text as a JSON string, quotes included, in ASCII: see the README on the client's JSON.
  static std::string Quote(const std::string& text);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_CALLEVENTTEXT_H
