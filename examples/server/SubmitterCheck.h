#ifndef ACCOUNTI_EXAMPLES_SUBMITTERCHECK_H
#define ACCOUNTI_EXAMPLES_SUBMITTERCHECK_H

#include <accountsettings/SubmitterInfo.h>

#include <map>
#include <string>

namespace accounti_server {

// SubmitterCheck: what the server does when the user an accounting record claims
// (SubmitterInfo::userName) is not the user the runtime says sent it (ipc2::Caller): nothing,
// a log line, or a refusal. A client can write any name into what it sends; only the caller's
// identity comes from the kernel.
enum class SubmitterCheck { Off, Log, Refuse };

// The option's words: "off", "log", "refuse".
const std::map<std::string, SubmitterCheck>& SubmitterCheckNames();

// The user who sent the request this thread serves: the name of its user id when the system
// knows one, and the id ("alice(1000)", "61001"); empty on a thread that serves no request.
// A client of another host (TLS) is no user of this machine: it is shown by its certificate
// ("tls:O=Site,CN=printhost1"), and the users it names cannot be verified here.
struct VerifiedUser {
  std::string name;  // the user's name, or the id when the system knows no name; empty: none
  std::string shown;
  bool remote = false;  // a TLS client: shown is its certificate subject, name is empty
};
VerifiedUser CallerUser();

// Applies check to a record claiming submitter's user: returns the log line to write ("" for
// none), or throws Refusal.
std::string CheckSubmitter(SubmitterCheck check, const zam::iface::accountsettings::SubmitterInfo& submitter,
                           const VerifiedUser& caller);

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_SUBMITTERCHECK_H
