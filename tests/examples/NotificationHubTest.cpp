// The fan-out of changes to client sessions: every session hears every change in order, and a
// session that fails, is lost or is stuck costs the others nothing.
#include <accounti/ClientSessionProxy.h>
#include <gtest/gtest.h>
#include <ipc2/ConnectionHandler.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CallLog.h"
#include "Eventually.h"
#include "FakeClientSession.h"
#include "NotificationHub.h"

using accounti_server::CallLog;
using accounti_server::NotificationHub;
using examples_testing::Eventually;
using testing_support::FakeClientSession;
using namespace zam::iface::accounti;

namespace {

// A session whose calls block until Release; it counts the calls that have begun.
class StuckSession : public FakeClientSession {
 public:
  // Counts the call before blocking, so Begun() tells that a delivery has reached this session
  // although nothing is recorded yet.
  void notifyFlag(bool flag) override {
    std::unique_lock<std::mutex> guard(lock_);
    ++begun_;
    // Waiting gives lock_ back, which lets Begun() and Release() run meanwhile. open_ is never
    // reset, so after one Release every later call passes straight through.
    released_.wait(guard, [this] { return open_; });
    guard.unlock();
    // Records the call only after the release, so Notifications() stays empty while the session is
    // stuck.
    FakeClientSession::notifyFlag(flag);
  }
  void Release() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      open_ = true;
    }
    released_.notify_all();
  }
  int Begun() {
    std::lock_guard<std::mutex> guard(lock_);
    return begun_;
  }

 private:
  std::mutex lock_;
  std::condition_variable released_;
  bool open_ = false;
  int begun_ = 0;
};

class ThrowingSession : public FakeClientSession {
 public:
  void notifyFlag(bool) override { throw std::runtime_error("client broke"); }
};

// The hub's log lines, to be read once the hub is stopped and hands over no more.
struct LogLines {
  std::string Text() {
    // Waits until the log has written out its lines, because text is then read without a lock.
    EXPECT_TRUE(log->Flush(std::chrono::seconds(10)));
    return text.str();
  }

  // Declared before log, which is constructed with it. Members are destroyed in reverse order, so
  // this holder's reference to the log goes before the stream does.
  std::ostringstream text;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>(text, false);
};

// The change to publish where a test does not care what it says. FakeClientSession records it as
// "notifyFlag true", the text that Flags repeats.
void Flag(IClientSession& client) { client.notifyFlag(true); }

std::vector<std::string> Flags(int count) { return std::vector<std::string>(count, "notifyFlag true"); }

TEST(NotificationHub, EveryNotificationReachesEverySessionInOrder) {
  NotificationHub hub(std::make_shared<CallLog>(std::cerr, true));
  std::vector<std::shared_ptr<FakeClientSession>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_shared<FakeClientSession>());
    hub.Add(sessions.back());
  }
  for (int i = 0; i < 20; ++i) {
    // Captures i by value, because the call may run on another thread after the loop has moved on.
    hub.Publish([i](IClientSession& client) { client.notifyText(std::to_string(i)); });
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back("notifyText " + std::to_string(i));
  for (auto& session : sessions) {
    // Publish does not wait for the sessions, hence the polling. Using >= means that a surplus
    // notification shows up in the comparison below instead of as ten seconds of waiting.
    EXPECT_TRUE(Eventually([&] { return session->Notifications().size() >= 20; }));
    EXPECT_EQ(expected, session->Notifications());
  }
}

TEST(NotificationHub, ASessionAddedTwiceHearsEachChangeOnce) {
  NotificationHub hub(std::make_shared<CallLog>(std::cerr, true));
  auto session = std::make_shared<FakeClientSession>();
  hub.Add(session);
  hub.Add(session);
  // A null session is ignored without an exception, and the count of 1 below covers both this and
  // the repeated Add.
  hub.Add(nullptr);
  EXPECT_EQ(1u, hub.Count());
  hub.Publish(Flag);
  // Marks the end: notifications arrive in order, so a second copy of the flag would have to show
  // up next to this one.
  hub.Publish([](IClientSession& client) { client.notifyText("last"); });
  EXPECT_TRUE(Eventually([&] { return session->Notifications().size() >= 2; }));
  hub.Stop();  // lets a delivery under way end
  EXPECT_EQ((std::vector<std::string>{"notifyFlag true", "notifyText last"}), session->Notifications());
}

TEST(NotificationHub, ARemovedSessionHearsNothingMore) {
  NotificationHub hub(std::make_shared<CallLog>(std::cerr, true));
  auto removed = std::make_shared<FakeClientSession>();
  auto kept = std::make_shared<FakeClientSession>();
  hub.Add(removed);
  hub.Add(kept);
  hub.Remove(removed);
  hub.Publish(Flag);
  // Once the kept session has heard the change, it has been handed out, and the look at the
  // removed session means something.
  EXPECT_TRUE(Eventually([&] { return kept->Notifications().size() == 1; }));
  EXPECT_TRUE(removed->Notifications().empty());
  EXPECT_EQ(1u, hub.Count());
}

TEST(NotificationHub, ASessionWhoseCallThrowsIsDroppedAndTheOthersGoOn) {
  LogLines log;
  NotificationHub hub(log.log);
  auto broken = std::make_shared<ThrowingSession>();
  auto healthy = std::make_shared<FakeClientSession>();
  hub.Add(broken);
  hub.Add(healthy);
  hub.Publish(Flag);
  // The call throws on a delivery thread after Publish has returned, so the drop has to be waited
  // for. The second Publish then shows that the healthy session still gets its changes.
  EXPECT_TRUE(Eventually([&] { return hub.Count() == 1; }));
  hub.Publish(Flag);
  EXPECT_TRUE(Eventually([&] { return healthy->Notifications().size() == 2; }));
  hub.Stop();
  EXPECT_NE(std::string::npos, log.Text().find("dropped a client session: its call failed: client broke"));
}

TEST(NotificationHub, ASessionWhoseConnectionIsLostIsDroppedBeforeItIsCalled) {
  LogLines log;
  NotificationHub hub(log.log);
  auto connection = std::make_shared<zam::proglibs::ipc2::ConnectionHandler>();
  // A real proxy is needed here, since the fake session has no connection that could be lost.
  auto lost = std::make_shared<ClientSessionProxy>(1, connection);
  auto healthy = std::make_shared<FakeClientSession>();
  hub.Add(lost);
  hub.Add(healthy);
  connection->Close();
  hub.Publish(Flag);
  // Looked at once, without Eventually: the lost session must be gone by the time Publish returns.
  EXPECT_EQ(1u, hub.Count()) << "found lost at once, on the publishing thread";
  EXPECT_TRUE(Eventually([&] { return healthy->Notifications().size() == 1; }));
  hub.Stop();
  EXPECT_NE(std::string::npos, log.Text().find("dropped a client session: its connection is lost"));
}

TEST(NotificationHub, AStuckSessionHoldsUpNeitherThePublisherNorTheOthers) {
  NotificationHub hub(std::make_shared<CallLog>(std::cerr, true));
  auto stuck = std::make_shared<StuckSession>();
  auto healthy = std::make_shared<FakeClientSession>();
  hub.Add(stuck);
  hub.Add(healthy);
  for (int i = 0; i < 5; ++i) hub.Publish(Flag);  // returns although stuck does not
  EXPECT_TRUE(Eventually([&] { return healthy->Notifications().size() == 5; }));
  EXPECT_TRUE(Eventually([&] { return stuck->Begun() == 1; }));
  EXPECT_TRUE(stuck->Notifications().empty()) << "still in its first call";
  stuck->Release();
  // One call was under way and four were waiting. A single Release lets all five through.
  EXPECT_TRUE(Eventually([&] { return stuck->Notifications().size() == 5; })) << "and it catches up afterwards";
}

TEST(NotificationHub, ASessionThatFallsTooFarBehindIsDropped) {
  LogLines log;
  // Lives outside the block, because its blocked call goes on after the hub has been destroyed.
  auto stuck = std::make_shared<StuckSession>();
  {
    // The limit is two waiting notifications per session.
    NotificationHub hub(log.log, 2);
    auto healthy = std::make_shared<FakeClientSession>();
    hub.Add(stuck);
    hub.Add(healthy);
    hub.Publish(Flag);
    // The first flag must have left the queue for the blocked call, or it would take up one of the
    // two places. After that flags 2 and 3 wait, and flag 4 finds the queue full.
    ASSERT_TRUE(Eventually([&] { return stuck->Begun() == 1; }));
    // Two wait in the stuck one's queue, the third overflows it; the healthy one keeps up.
    for (std::size_t sent = 2; sent <= 4; ++sent) {
      // Lets the healthy session catch up before each further change, so that only the stuck one
      // can overflow.
      ASSERT_TRUE(Eventually([&] { return healthy->Notifications().size() == sent - 1; }));
      hub.Publish(Flag);
    }
    EXPECT_EQ(1u, hub.Count());
    EXPECT_TRUE(Eventually([&] { return healthy->Notifications().size() == 4; }));
  }  // the hub goes while the stuck call is still under way
  stuck->Release();
  EXPECT_TRUE(Eventually([&] { return stuck->Notifications().size() == 1; })) << "only the call under way ends";
  // An absence cannot be waited for, so a wrongly kept notification gets 20 ms to show itself
  // before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(1u, stuck->Notifications().size()) << "the queued ones were dropped with the session";
  EXPECT_NE(std::string::npos, log.Text().find("dropped a client session: it fell 2 notifications behind"));
}

TEST(NotificationHub, PublishAfterStopDeliversNothing) {
  NotificationHub hub(std::make_shared<CallLog>(std::cerr, true));
  auto session = std::make_shared<FakeClientSession>();
  hub.Add(session);
  hub.Stop();
  hub.Publish(Flag);
  // Adding to a stopped hub must neither throw nor keep the session: the count below is 0, which
  // also shows that Stop let go of the earlier one.
  hub.Add(std::make_shared<FakeClientSession>());
  EXPECT_EQ(0u, hub.Count());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(session->Notifications().empty());
}

TEST(NotificationHub, ASessionMayRemoveItselfFromInsideANotification) {
  NotificationHub hub(std::make_shared<CallLog>(std::cerr, true));
  struct SelfRemoving : FakeClientSession {
    NotificationHub* hub = nullptr;
    // Weak, because a shared pointer to itself would keep the session alive for good.
    std::weak_ptr<IClientSession> self;
    void notifyFlag(bool flag) override {
      // Recorded before the removal, so the notification is already there when the test sees the
      // count reach 0.
      FakeClientSession::notifyFlag(flag);
      // Runs inside the hub's own delivery. If Remove waited for the session's current call to
      // end, it would be waiting for itself.
      hub->Remove(self.lock());
    }
  };
  auto session = std::make_shared<SelfRemoving>();
  session->hub = &hub;
  session->self = session;
  hub.Add(session);
  hub.Publish(Flag);
  EXPECT_TRUE(Eventually([&] { return hub.Count() == 0; })) << "no deadlock on its own thread";
  EXPECT_EQ(Flags(1), session->Notifications());
}

TEST(NotificationHub, SessionsAreBoundedInAllAndPerConnection) {
  // At most 4 sessions in all and 2 over any one connection.
  NotificationHub hub(std::make_shared<CallLog>(std::cerr, true), NotificationHub::kDefaultQueueLimit, 4, 2);
  auto first = std::make_shared<zam::proglibs::ipc2::ConnectionHandler>();
  auto second = std::make_shared<zam::proglibs::ipc2::ConnectionHandler>();
  auto one = std::make_shared<ClientSessionProxy>(1, first);
  hub.Add(one);
  hub.Add(std::make_shared<ClientSessionProxy>(2, first));
  EXPECT_THROW(hub.Add(std::make_shared<ClientSessionProxy>(3, first)), std::length_error)
      << "a third session over the same connection";
  // Has the same number as the first session but another connection, and must count as a session
  // of its own.
  hub.Add(std::make_shared<ClientSessionProxy>(1, second));
  // Has no connection, so it counts only towards the limit for all sessions.
  hub.Add(std::make_shared<FakeClientSession>());
  EXPECT_EQ(4u, hub.Count());
  // Caught by hand instead of with EXPECT_THROW, so that the message can be checked too.
  try {
    hub.Add(std::make_shared<FakeClientSession>());
    ADD_FAILURE() << "a fifth session in all was taken";
  } catch (const std::length_error& refused) {
    EXPECT_STREQ("the server already has 4 client sessions, the most it takes", refused.what());
  }
  // Both limits are reached here, 4 of 4 in all and 2 of 2 over the first connection. The next Add
  // works only if the removal frees a place in each.
  hub.Remove(one);
  hub.Add(std::make_shared<ClientSessionProxy>(4, first));
  EXPECT_EQ(4u, hub.Count()) << "a removed session's place is free again";
}


// A connection whose calls block until it is closed, as a client that stopped answering.
class SilentConnection : public zam::proglibs::ipc2::ConnectionHandler {
 public:
  // Stands for a call that waits for its answer. The answer never comes, and null is returned once
  // the connection is closed.
  std::shared_ptr<zam::proglibs::ipc2::ByteStream> Send(std::shared_ptr<zam::proglibs::ipc2::ByteStream>,
                                                        bool) override {
    std::unique_lock<std::mutex> guard(lock_);
    ++calls_;
    waken_.wait(guard, [this] { return closed_; });
    return nullptr;
  }
  void SendAndForget(std::shared_ptr<zam::proglibs::ipc2::ByteStream>) override {}
  void Close() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Set under the lock, so that a Send about to wait cannot miss it between its check and
      // falling asleep.
      closed_ = true;
    }
    waken_.notify_all();
    ConnectionHandler::Close();
  }
  int Calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }

 private:
  std::mutex lock_;
  std::condition_variable waken_;
  bool closed_ = false;
  int calls_ = 0;
};

TEST(NotificationHub, ASessionIsLetGoAtOnceWhenItsConnectionEnds) {
  NotificationHub hub(std::make_shared<CallLog>(std::cerr, true));
  auto connection = std::make_shared<zam::proglibs::ipc2::ConnectionHandler>();
  std::weak_ptr<IClientSession> watched;
  {
    auto session = std::make_shared<ClientSessionProxy>(1, connection);
    watched = session;
    hub.Add(session);
  }
  // The local pointer went out of scope with the block, so the hub is what still holds the
  // session.
  EXPECT_FALSE(watched.expired()) << "held while its connection lives";
  connection->Close();
  EXPECT_TRUE(Eventually([&] { return watched.expired(); })) << "nothing published, and still let go";
  EXPECT_EQ(0u, hub.Count());
}

TEST(NotificationHub, ADroppedSessionStillInACallKeepsItsPlaceUntilTheCallEnds) {
  // Room for one waiting notification, the usual limit for all sessions, and one session per
  // connection.
  NotificationHub hub(std::make_shared<CallLog>(std::cerr, true), 1, NotificationHub::kMostSessions, 1);
  auto silent = std::make_shared<SilentConnection>();
  hub.Add(std::make_shared<ClientSessionProxy>(1, silent));
  hub.Publish(Flag);
  ASSERT_TRUE(Eventually([&] { return silent->Calls() == 1; }));
  hub.Publish(Flag);  // waits in the queue
  hub.Publish(Flag);  // past the queue: dropped, its thread still in the first call
  // The count leaves the dropped session out at once, although its place is still taken, as the
  // refused Add below shows.
  EXPECT_EQ(0u, hub.Count());
  EXPECT_THROW(hub.Add(std::make_shared<ClientSessionProxy>(2, silent)), std::length_error)
      << "its thread still counts for its connection";
  // Wakes the blocked Send, which lets the dropped session's thread come to its end.
  silent->Close();
  EXPECT_TRUE(Eventually([&] {  // its call returns, its thread ends, and its place is free
    try {
      // Tried anew on each look with a fresh proxy: a length_error means that the place is still
      // taken, and the first Add that is accepted ends the waiting.
      hub.Add(std::make_shared<ClientSessionProxy>(3, silent));
      return true;
    } catch (const std::length_error&) {
      return false;
    }
  }));
}

TEST(NotificationHub, StopEndsCallsToClientsThatNeverAnswer) {
  auto silent = std::make_shared<SilentConnection>();
  NotificationHub hub(std::make_shared<CallLog>(std::cerr, true));
  hub.Add(std::make_shared<ClientSessionProxy>(1, silent));
  hub.Publish(Flag);
  ASSERT_TRUE(Eventually([&] { return silent->Calls() == 1; }));
  auto start = std::chrono::steady_clock::now();
  hub.Stop();
  // Stop may use up the whole grace before it gives the call up. The five seconds on top leave
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, NotificationHub::kStopGrace + std::chrono::seconds(5));
  // The test never closes this connection itself, so Stop must have done it.
  EXPECT_FALSE(silent->IsConnected()) << "the silent client's connection was closed after the grace";
}

}  // namespace
