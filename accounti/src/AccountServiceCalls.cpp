/*
 * Ties each method id of the account service to the functions that turn its request and reply
 * bytes into readable text. Most rows derive both functions from the method's signature; the
 * handshake's two are written by hand.
 */
#include <string>

#include "AccountServiceMethods.h"
#include "CallText.h"
#include "accounti/IAccountService.h"

namespace zam::iface::accounti {

using namespace account_service;

namespace {

// The handshake carries no arguments; its reply is the root reference and the server's version.
std::vector<std::string> HandshakeArguments(CallText::Stream&) { return {}; }

std::string HandshakeResult(CallText::Stream& reply) {
  std::vector<std::string> texts = CallText::Texts<std::shared_ptr<IAccountService>, std::string>(reply);
  // Texts stops at the first value it cannot read, so a single entry is the unreadable note and
  // texts[1] does not exist. An unreadable version still gives two entries, the note standing
  // after "version".
  if (texts.size() == 1) return texts.front();  // the root could not be read
  return texts[0] + ", version " + texts[1];
}

const CallText::Entry kEntries[] = {
    {kHandshake, &HandshakeArguments, &HandshakeResult},
    {kRegisterClient, &CallText::Arguments<&IAccountService::registerClient>,
     &CallText::Result<&IAccountService::registerClient>},
    {kAddClientSession, &CallText::Arguments<&IAccountService::addClientSession>,
     &CallText::Result<&IAccountService::addClientSession>},
    {kRemoveClientSession, &CallText::Arguments<&IAccountService::removeClientSession>,
     &CallText::Result<&IAccountService::removeClientSession>},
    {kGetSettingsServer, &CallText::Arguments<&IAccountService::getSettingsServer>,
     &CallText::Result<&IAccountService::getSettingsServer>},
};

}  // namespace

// Ids 1 and 2 have no row in kEntries and are passed separately as the reserved ids.
const CallText::Interface kAccountServiceCalls{"AccountService", kReleaseId, kAddReferenceId, kEntries,
                                               sizeof kEntries / sizeof kEntries[0]};

}  // namespace zam::iface::accounti
