/*
 * Answers one client's calls by passing each to context_.log->Call as a label, the argument as
 * text and a function that does the work. Checks sit inside that function, so a Refusal is thrown
 * through Call and not before it. Where a change is announced, it goes to the store or the
 * accounting log first and to the hub after, so that a failed write is announced to nobody. The
 * session keeps nothing between calls but its name and its context, both const, and so has no lock
 * of its own.
 */
#include "AccountSession.h"

#include <accounti/ServerSessionMethods.h>
#include <accounti/ToString.h>

#include <algorithm>

#include "AccountIds.h"
#include "AccountingBehaviors.h"
#include "LogText.h"
#include "Refusal.h"
#include "SubmitterCheck.h"

namespace accounti_server {

namespace {

// Each of the five texts of a record in a log line: together well within a line's bound.
constexpr std::size_t kMostRecordTextBytes = 512;

}  // namespace

namespace methods = zam::iface::accounti::server_session;
using zam::iface::accounti::AccountingBehavior;
using zam::iface::accounti::DeleteResult;
using zam::iface::accounti::IClientSession;
using zam::iface::accounti::Result;
using zam::iface::accounti::ToString;
using zam::iface::accountsettings::AccountingStruct;
using zam::iface::accountsettings::SubmitterInfo;

AccountSession::AccountSession(std::string shownName, ServerContext context)
    : shownName_(std::move(shownName)), context_(std::move(context)) {}

std::string AccountSession::Name() const { return "ServerSession[" + shownName_ + "]"; }

std::string AccountSession::Label(const zam::iface::accounti::MethodInfo& method) const {
  return Name() + "." + method.name;
}

void AccountSession::ping() {
  context_.log->Call(Label(methods::kPing), "", [] {});
}

void AccountSession::setAccountingData(const SubmitterInfo& submitter, const AccountingStruct& accounting) {
  context_.log->Call(Label(methods::kSetAccountingData),
                     accounti_examples::AccountingRecordText(submitter, accounting, kMostRecordTextBytes), [&] {
    // Zero passes: pages=0 copies=1 bytes=0 is recorded, while pages=3 copies=1 bytes=-1 is
    // refused before the log or a client sees it.
    if (accounting.pages < 0 || accounting.copies < 0 || accounting.bytes < 0) {
      throw Refusal("pages, copies and bytes cannot be negative; nothing was recorded");
    }
    VerifiedUser caller = CallerUser();
    // A mismatch returned as text does not stop the record: it is appended all the same, with the
    // verified user beside the submitter's own claims, and the mismatch becomes an event of its
    // own once the record is written.
    std::string mismatch = CheckSubmitter(context_.submitterCheck, submitter, caller);
    // Throws when the record cannot be written whole, which skips both the event and the
    // notification below.
    context_.accountingLog->Append(submitter, accounting, caller.shown);
    if (!mismatch.empty()) context_.log->Event(Label(methods::kSetAccountingData) + ": " + mismatch);
    // The record is captured by value, so the function stays valid however long the hub keeps it;
    // the parameters are references that need not outlive this call.
    context_.hub->Publish(
        [submitter, accounting](IClientSession& client) { client.notifyAccountingData(submitter, accounting); });
  });
}

DeleteResult AccountSession::deleteAccountLogFiles() {
  return context_.log->Call(Label(methods::kDeleteAccountLogFiles), "", [&] { return context_.accountingLog->DeleteFiles(); });
}

void AccountSession::setAccountingBehavior(AccountingBehavior behavior) {
  context_.log->Call(Label(methods::kSetAccountingBehavior), ToString(behavior), [&] {
    // The enum may hold a number that no member has, so it is looked up in the list of known
    // behaviours; the message gives it as a number for the same reason.
    const auto& all = accounti_examples::AllAccountingBehaviors();
    if (std::find(all.begin(), all.end(), behavior) == all.end()) {
      throw Refusal("no accounting behaviour has the value " + std::to_string(behavior) + "; the current one is kept");
    }
    context_.store->SetBehavior(behavior);
    context_.hub->Publish([behavior](IClientSession& client) { client.notifyAccountingBehavior(behavior); });
  });
}

AccountingBehavior AccountSession::getAccountingBehavior() {
  return context_.log->Call(Label(methods::kGetAccountingBehavior), "", [&] { return context_.store->Behavior(); });
}

void AccountSession::setVerificationLevel(bool level) {
  context_.log->Call(Label(methods::kSetVerificationLevel), ToString(level), [&] {
    context_.store->SetVerificationLevel(level);
    context_.hub->Publish([level](IClientSession& client) { client.notifyFlag(level); });
  });
}

bool AccountSession::getVerificationLevel() {
  return context_.log->Call(Label(methods::kGetVerificationLevel), "", [&] { return context_.store->VerificationLevel(); });
}

void AccountSession::setAccountId(const std::string& accountId) {
  context_.log->Call(Label(methods::kSetAccountId), accountId, [&] {
    if (!accounti_examples::IsAccountId(accountId)) {
      throw Refusal(std::string("not an account id (") + accounti_examples::kAccountIdRule +
                    "); the current one is kept");
    }
    // Unlike the behaviour and the verification level, a new account id is not published: clients
    // learn it by calling getAccountId.
    context_.store->SetAccountId(accountId);
  });
}

std::string AccountSession::getAccountId() {
  return context_.log->Call(Label(methods::kGetAccountId), "", [&] { return context_.store->AccountId(); });
}

bool AccountSession::checkAccountId(const std::string& accountId) {
  // The form of the id is not checked here or in getAccountName: the text is only looked up, and
  // nothing is stored.
  return context_.log->Call(Label(methods::kCheckAccountId), accountId, [&] { return context_.store->HasAccount(accountId); });
}

std::string AccountSession::getAccountName(const std::string& accountId) {
  // An empty answer means an unknown account or one stored with an empty name; checkAccountId
  // tells the two apart.
  return context_.log->Call(Label(methods::kGetAccountName), accountId, [&] { return context_.store->AccountName(accountId); });
}

Result AccountSession::getAccountidFile(const std::string& name) {
  return context_.log->Call(Label(methods::kGetAccountidFile), name, [&] {
    AccountIdFiles::Loaded loaded = context_.accountIdFiles->Load(name);
    // Load has checked the form of the id, so it is not checked again. On a read or syntax error
    // the current id stays, and the client gets the result as a value, not as an exception.
    if (loaded.result == zam::iface::accounti::RESULT_NO_ERROR) context_.store->SetAccountId(loaded.accountId);
    return loaded.result;
  });
}

Result AccountSession::setAccountidFile(const std::string& name) {
  // The id is read before the file is written, with no lock across both: an id set in between is
  // not in the file. Save checks the id as well, so a stored text that is not an account id gives
  // RESULT_SYNTAX_ERROR and leaves the file alone.
  return context_.log->Call(Label(methods::kSetAccountidFile), name,
                            [&] { return context_.accountIdFiles->Save(name, context_.store->AccountId()); });
}

std::string AccountSession::getAccountingLogDirectory() {
  return context_.log->Call(Label(methods::kGetAccountingLogDirectory), "", [&] { return context_.accountingLog->Path(); });
}

}  // namespace accounti_server
