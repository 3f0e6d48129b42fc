/*
 * Finds the user behind a call and compares it with the one a record claims. CallerUser yields a
 * name to compare and a form to show; CheckSubmitter returns an empty string when there is nothing
 * to report, else a line for the log, or throws it as a Refusal when the mode says so.
 */
#include "SubmitterCheck.h"

#include <ipc2/Caller.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "LogText.h"
#include "Refusal.h"

namespace accounti_server {

namespace {

// Bounds what a message repeats of a name whose length the client chooses.
constexpr std::size_t kMostShownBytes = 256;

}  // namespace

const std::map<std::string, SubmitterCheck>& SubmitterCheckNames() {
  static const std::map<std::string, SubmitterCheck> names{
      {"off", SubmitterCheck::Off}, {"log", SubmitterCheck::Log}, {"refuse", SubmitterCheck::Refuse}};
  return names;
}

VerifiedUser CallerUser() {
  std::optional<zam::proglibs::ipc2::CallerIdentity> caller = zam::proglibs::ipc2::Caller::Current();
  if (!caller) return VerifiedUser{};
  // Its uid is nobody's: never look it up as a local user.
  if (caller->Remote()) return VerifiedUser{"", "tls:" + caller->subject, true};
  std::string id = std::to_string(caller->uid);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A uid without an entry gives 0 with a null result, so both are tested. User web with uid 1000
  // is shown as web(1000); without an entry, 1000 serves as both name and shown form.
  if (::getpwuid_r(caller->uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    std::string name = found->pw_name;
    return VerifiedUser{name, name + "(" + id + ")"};
  }
  return VerifiedUser{id, id};
}

std::string CheckSubmitter(SubmitterCheck check, const zam::iface::accountsettings::SubmitterInfo& submitter,
                           const VerifiedUser& caller) {
  if (check == SubmitterCheck::Off) return "";
  const std::string claimed = accounti_examples::Shown(submitter.userName, kMostShownBytes, true);
  // A host that proved its certificate may still claim any of its users: what cannot be
  // verified is logged, or refused, as a mismatch is.
  if (caller.remote) {
    std::string unverified = "the record claims the user " + claimed + ", and the caller is " +
                             accounti_examples::Shown(caller.shown, kMostShownBytes) +
                             ", a TLS client whose users this server cannot verify";
    if (check == SubmitterCheck::Refuse) throw Refusal(unverified + "; nothing was recorded");
    return unverified;
  }
  // An empty name leaves nothing to compare with, so the record passes. The comparison is exact
  // and uses the raw claimed name, not the shortened one made for messages.
  if (caller.name.empty() || submitter.userName == caller.name) return "";
  std::string mismatch = "the record claims the user " + claimed + ", and the caller is " + caller.shown;
  if (check == SubmitterCheck::Refuse) throw Refusal(mismatch + "; nothing was recorded");
  return mismatch;
}

}  // namespace accounti_server
