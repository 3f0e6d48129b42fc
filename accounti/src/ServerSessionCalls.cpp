/*
 * Ties the id of each ServerSession method to two CallText functions, one for the call's arguments
 * and one for its result. Both are template instances picked by a pointer to the IServerSession
 * method, so the interface's own signature decides the types and no row spells them out. The table
 * is private to this unit and leaves it only through the CallText::Interface object at the end.
 */
#include "CallText.h"
#include "ServerSessionMethods.h"
#include "accounti/AccountingBehaviorMarshaller.h"
#include "accounti/DeleteResultMarshaller.h"
#include "accounti/IServerSession.h"
#include "accounti/ResultMarshaller.h"

namespace zam::iface::accounti {

using namespace server_session;

namespace {

// The three cells of a row must name the same method. All rows share one entry type, so a row that
// pairs kGetAccountId, id 17, with the functions of getAccountName would still compile.
const CallText::Entry kEntries[] = {
    {kPing, &CallText::Arguments<&IServerSession::ping>, &CallText::Result<&IServerSession::ping>},
    {kSetAccountingData, &CallText::Arguments<&IServerSession::setAccountingData>,
     &CallText::Result<&IServerSession::setAccountingData>},
    {kDeleteAccountLogFiles, &CallText::Arguments<&IServerSession::deleteAccountLogFiles>,
     &CallText::Result<&IServerSession::deleteAccountLogFiles>},
    {kSetAccountingBehavior, &CallText::Arguments<&IServerSession::setAccountingBehavior>,
     &CallText::Result<&IServerSession::setAccountingBehavior>},
    {kGetAccountingBehavior, &CallText::Arguments<&IServerSession::getAccountingBehavior>,
     &CallText::Result<&IServerSession::getAccountingBehavior>},
    {kSetVerificationLevel, &CallText::Arguments<&IServerSession::setVerificationLevel>,
     &CallText::Result<&IServerSession::setVerificationLevel>},
    {kGetVerificationLevel, &CallText::Arguments<&IServerSession::getVerificationLevel>,
     &CallText::Result<&IServerSession::getVerificationLevel>},
    {kSetAccountId, &CallText::Arguments<&IServerSession::setAccountId>,
     &CallText::Result<&IServerSession::setAccountId>},
    {kGetAccountId, &CallText::Arguments<&IServerSession::getAccountId>,
     &CallText::Result<&IServerSession::getAccountId>},
    {kCheckAccountId, &CallText::Arguments<&IServerSession::checkAccountId>,
     &CallText::Result<&IServerSession::checkAccountId>},
    {kGetAccountName, &CallText::Arguments<&IServerSession::getAccountName>,
     &CallText::Result<&IServerSession::getAccountName>},
    {kGetAccountidFile, &CallText::Arguments<&IServerSession::getAccountidFile>,
     &CallText::Result<&IServerSession::getAccountidFile>},
    {kSetAccountidFile, &CallText::Arguments<&IServerSession::setAccountidFile>,
     &CallText::Result<&IServerSession::setAccountidFile>},
    {kGetAccountingLogDirectory, &CallText::Arguments<&IServerSession::getAccountingLogDirectory>,
     &CallText::Result<&IServerSession::getAccountingLogDirectory>},
};

}  // namespace

// Release and add-reference have no row in the table, so their ids, 7 and 8, are passed beside it.
// The count comes from the array itself, 14 rows now, and follows when one is added.
const CallText::Interface kServerSessionCalls{"ServerSession", kReleaseId, kAddReferenceId, kEntries,
                                              sizeof kEntries / sizeof kEntries[0]};

}  // namespace zam::iface::accounti
