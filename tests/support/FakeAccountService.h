/*
 * Plays the account service behind the registered server root. A client asks for a session by
 * name, adds its own callback object, through which it is notified before addClientSession
 * returns, and fetches the settings; a test looks at the same objects through Session, Clients and
 * the public fields. One mutex guards the map and the lists, and it is released before any client
 * is called. Register puts the object in place as the server and Unregister withdraws it.
 */
#ifndef ACCOUNTI_TESTS_FAKEACCOUNTSERVICE_H
#define ACCOUNTI_TESTS_FAKEACCOUNTSERVICE_H

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <accounti/IAccountService.h>
#include <accounti/IClientSession.h>

#include "FakeServerSession.h"
#include "FakeSettings.h"

namespace testing_support {

// A server root object for tests. It refers to the sessions and settings it hands out only
// weakly, so that they live exactly as long as some client holds them; the client sessions it
// is handed it keeps until they are removed, and greets each with all four notifications.
class FakeAccountService : public zam::iface::accounti::IAccountService {
 public:
  using IClientSession = zam::iface::accounti::IClientSession;

  static std::shared_ptr<FakeAccountService> Register() {
    auto service = std::make_shared<FakeAccountService>();
    RegisterServer(service);
    return service;
  }
  static void Unregister() { UnregisterServer(); }

  std::shared_ptr<zam::iface::accounti::IServerSession> registerClient(const std::string& name) override {
    std::lock_guard<std::mutex> guard(lock);
    // A new name gets an empty slot here, and locking that gives null just as an expired slot
    // does, so both cases create a session below.
    std::weak_ptr<FakeServerSession>& slot = sessions[name];
    std::shared_ptr<FakeServerSession> session = slot.lock();
    if (!session) {
      session = std::make_shared<FakeServerSession>();
      session->accountId = "id of " + name;
      // The slot does not own the session, so the returned pointer is what keeps it alive. When
      // the last holder lets go, the next call with this name starts with a fresh one.
      slot = session;
    }
    return session;
  }
  void addClientSession(std::shared_ptr<IClientSession> session) override {
    {
      // The guard ends with this block. A client that called back into the service from a
      // notification would otherwise block on the mutex, which is not recursive.
      std::lock_guard<std::mutex> guard(lock);
      clients.push_back(session);
    }
    // A null session is still recorded above, so a test can see that one arrived.
    if (!session) return;
    session->notifyFlag(true);
    session->notifyAccountingBehavior(static_cast<zam::iface::accounti::AccountingBehavior>(7));
    // The explicit length of 5 + 1 + 5 = 11 keeps the zero byte and what follows; without it the
    // text would end after "hello".
    session->notifyText(std::string("hello\0world", 11));
    zam::iface::accountsettings::SubmitterInfo submitter{"alice", "host", "app", 42};
    // The last value, 8589934592, needs more than 32 bits, so a narrowed field would show.
    zam::iface::accountsettings::AccountingStruct accounting{"acc-1", "doc", 1, 2, 1ll << 33};
    session->notifyAccountingData(submitter, accounting);
  }
  void removeClientSession(std::shared_ptr<IClientSession> session) override {
    std::lock_guard<std::mutex> guard(lock);
    // Compares by pointer identity: every entry for this object goes, and an unknown one changes
    // nothing.
    clients.erase(std::remove(clients.begin(), clients.end(), session), clients.end());
  }
  std::shared_ptr<zam::iface::accounti::ISettings> getSettingsServer(const std::string&) override {
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<FakeSettings> current = settings.lock();
    if (!current) {
      current = std::make_shared<FakeSettings>();
      settings = current;
    }
    return current;
  }

  std::shared_ptr<FakeServerSession> Session(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    // Null both for a name never registered, which gains an empty slot here, and for a session
    // that no one holds any more.
    return sessions[name].lock();
  }
  std::vector<std::shared_ptr<IClientSession>> Clients() {
    std::lock_guard<std::mutex> guard(lock);
    return clients;
  }
  void ForgetClients() {
    // Declared outside the block so that the sessions are released after the mutex is, and their
    // destructors do not run under it.
    std::vector<std::shared_ptr<IClientSession>> gone;
    {
      std::lock_guard<std::mutex> guard(lock);
      gone.swap(clients);
    }
  }

  std::mutex lock;
  std::map<std::string, std::weak_ptr<FakeServerSession>> sessions;
  std::weak_ptr<FakeSettings> settings;
  std::vector<std::shared_ptr<IClientSession>> clients;
};

}  // namespace testing_support

#endif  // ACCOUNTI_TESTS_FAKEACCOUNTSERVICE_H
