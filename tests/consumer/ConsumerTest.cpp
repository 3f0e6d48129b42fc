// An outside program: only the installed headers and libraries, found with find_package.
#include <accounti/accounti.h>
#include <ipc2/ipc2.h>
#include <kiv/trace.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ipc2 = zam::proglibs::ipc2;
namespace accounti = zam::iface::accounti;

namespace {

// Bytes as two-digit hexadecimal separated by blanks, so that a whole request can be compared with
// one readable literal. The longest piece, a blank and two digits, fills pair with its terminating
// null.
std::string Hex(const ipc2::ByteStream& stream) {
  std::string text;
  char pair[4];
  for (unsigned int i = 0; i < stream.Size(); ++i) {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", stream.Data()[i]);
    text += pair;
  }
  return text;
}

// The outside program's own recording connection.
struct Recorder : ipc2::ConnectionHandler {
  // Stands in for a transport: it keeps each request as text and answers from replyBytes. With
  // answer off it returns null, which the proxy takes as a lost connection.
  std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream> request, bool) override {
    sent.push_back(Hex(*request));
    if (!answer) return nullptr;
    auto reply = std::make_shared<ipc2::ByteStream>(static_cast<unsigned int>(replyBytes.size()));
    reply->Write(replyBytes.data(), static_cast<unsigned int>(replyBytes.size()));
    return reply;
  }
  // This 2 is the fifth byte of each request expected below, right after the four bytes of the
  // proxy's 5.
  unsigned char GetModuleId(std::string) override { return 2; }
  std::vector<std::string> sent;
  bool answer = true;
  std::vector<unsigned char> replyBytes;
};

// Collects the process's kiv reports for as long as it lives, then puts the earlier sink back. The
// sink holds a pointer to this object and may be called from several threads, hence the lock.
struct Capture {
  Capture() {
    previous = kiv::SetSink([this](const kiv::Report& report) {
      std::lock_guard<std::mutex> guard(lock);
      reports.push_back(report);
    });
  }
  ~Capture() { kiv::SetSink(previous); }
  std::mutex lock;
  std::vector<kiv::Report> reports;
  kiv::Sink previous;
};

// Checks the exact bytes a proxy sends and what it does when a reply is missing, with no server or
// socket involved.
TEST(Consumer, ProxyOverItsOwnRecordingConnection) {
  Capture capture;
  auto connection = std::make_shared<Recorder>();
  {
    accounti::ServerSessionProxy proxy(5, connection);
    // The single byte 1 is the whole reply, which checkAccountId reads as true.
    connection->replyBytes = {1};
    EXPECT_TRUE(proxy.checkAccountId("ab"));
    connection->answer = false;
    // With no reply to read, the proxy returns an empty string instead of throwing, and the loss
    // shows up only as the report checked below.
    EXPECT_EQ("", proxy.getAccountId());
  }
  ASSERT_EQ(3u, connection->sent.size());
  // In order: 5 as four bytes, lowest first; the module id 2; four bytes that differ from method
  // to method; then the argument, its length 2 in four bytes and the characters 61 62 for "ab".
  EXPECT_EQ("05 00 00 00 02 12 00 00 00 02 00 00 00 61 62", connection->sent[0]);
  EXPECT_EQ("05 00 00 00 02 11 00 00 00", connection->sent[1]);
  // The test makes only two calls; this third request comes from the proxy's destruction at the
  // end of the block. It got no reply either, yet a single report is expected, so that loss is not
  // reported.
  EXPECT_EQ("05 00 00 00 02 07 00 00 00 01 00 00 00", connection->sent[2]);
  ASSERT_EQ(1u, capture.reports.size());
  EXPECT_EQ(
      "The connection was lost unexpectedly during method call but 'ServerSession.getAccountId' has a return value or "
      "out params!",
      capture.reports[0].message);
  EXPECT_EQ("src\\ServerSessionProxy.cpp", capture.reports[0].path);
}

TEST(Consumer, ValuesAndTextForms) {
  accounti::SettingItem item;
  item.setKey("a");
  item.setValue("b");
  EXPECT_EQ("SettingItem; key=a; value=b", item.toString());
  auto stream = std::make_shared<ipc2::ByteStream>(accounti::SettingItemMarshaller::SizeOf(item));
  accounti::SettingItemMarshaller::Encode(stream, item, nullptr);
  // Each string is its length in four bytes, lowest first, then its characters; key comes before
  // value, and neither field name is sent.
  EXPECT_EQ("01 00 00 00 61 01 00 00 00 62", Hex(*stream));
  // Decode reads the stream just written from its beginning, with no rewind in between.
  EXPECT_EQ(item, accounti::SettingItemMarshaller::Decode(stream, nullptr));
  EXPECT_EQ("ACCOUNTINGBEHAVIOR_FIXED", accounti::ToString(accounti::ACCOUNTINGBEHAVIOR_FIXED));
  EXPECT_EQ(accounti::RESULT_READ_ERROR, accounti::FromString<accounti::Result>("RESULT_READ_ERROR"));
}

// The outside program's own server.
class Server : public accounti::IAccountService {
 public:
  // The returned pointer lets the test look into the server object directly, beside the calls it
  // makes through the service. Stop has to follow to undo the registration.
  static std::shared_ptr<Server> Start() {
    auto server = std::make_shared<Server>();
    RegisterServer(server);
    return server;
  }
  static void Stop() { UnregisterServer(); }

  class Session : public accounti::IServerSession {
   public:
    void ping() override {}
    void setAccountingData(const zam::iface::accountsettings::SubmitterInfo&,
                           const zam::iface::accountsettings::AccountingStruct&) override {}
    accounti::DeleteResult deleteAccountLogFiles() override { return accounti::DELETERESULT_DELETE_ERROR; }
    void setAccountingBehavior(accounti::AccountingBehavior b) override { behavior = b; }
    accounti::AccountingBehavior getAccountingBehavior() override { return behavior; }
    void setVerificationLevel(bool) override {}
    bool getVerificationLevel() override { return true; }
    void setAccountId(const std::string& id) override { accountId = id; }
    std::string getAccountId() override { return accountId; }
    bool checkAccountId(const std::string& id) override { return id == accountId; }
    std::string getAccountName(const std::string& id) override { return "name of " + id; }
    accounti::Result getAccountidFile(const std::string&) override { return accounti::RESULT_READ_ERROR; }
    accounti::Result setAccountidFile(const std::string&) override { return accounti::RESULT_WRITE_ERROR; }
    std::string getAccountingLogDirectory() override { return "/logs"; }
    // Starts at a value the test never sets, so reading back FIXED proves that the setter reached
    // this object.
    accounti::AccountingBehavior behavior = accounti::ACCOUNTINGBEHAVIOR_UNKNOWN;
    std::string accountId;
  };

  class Settings : public accounti::ISettings {
   public:
    std::vector<accounti::SettingItem> getSetting(const accounti::SettingKeys& keys) override {
      std::vector<accounti::SettingItem> items;
      for (const auto& key : keys) {
        accounti::SettingItem item;
        item.setKey(key);
        // An unknown key yields an item with an empty value, and operator[] also adds that key to
        // the map. The answer therefore has one item per requested key, in the order asked.
        item.setValue(values[key]);
        items.push_back(item);
      }
      return items;
    }
    void setSetting(const std::vector<accounti::SettingItem>& items) override {
      for (const auto& item : items) values[item.getKey()] = item.getValue();
    }
    accounti::PossibleValues getPossibleValues(const std::string&) override { return accounti::PossibleValues(); }
    std::map<std::string, std::string> values;
  };

  std::shared_ptr<accounti::IServerSession> registerClient(const std::string&) override {
    auto made = std::make_shared<Session>();
    session = made;
    return made;
  }
  // Calls back into the client before returning, so the test can compare what the client has seen
  // right after its own call, without waiting.
  void addClientSession(std::shared_ptr<accounti::IClientSession> client) override {
    client->notifyText("welcome");
    client->notifyFlag(true);
  }
  void removeClientSession(std::shared_ptr<accounti::IClientSession>) override {}
  std::shared_ptr<accounti::ISettings> getSettingsServer(const std::string&) override { return settings; }

  // Weak, so that the server does not keep the session alive itself and the test can tell when the
  // last other owner has let go.
  std::weak_ptr<Session> session;
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
};

// Writes down each notification as a word, in order of arrival; the flag's value is part of the
// word, so a wrong flag would show.
class Client : public accounti::IClientSession {
 public:
  void notifyFlag(bool flag) override { seen.push_back(flag ? "flag" : "no flag"); }
  void notifyAccountingBehavior(accounti::AccountingBehavior) override { seen.push_back("behavior"); }
  void notifyText(const std::string& text) override { seen.push_back(text); }
  void notifyAccountingData(const zam::iface::accountsettings::SubmitterInfo&,
                            const zam::iface::accountsettings::AccountingStruct&) override {
    seen.push_back("data");
  }
  std::vector<std::string> seen;
};

// Runs calls, callbacks and object lifetime through a registered server. Capture comes first so
// that reports from registering and connecting are caught too.
TEST(Consumer, WholeSessionWithItsOwnServer) {
  Capture capture;
  auto server = Server::Start();
  {
    // The proxies live in this block only: leaving it releases them, which the expiry check after
    // it depends on.
    auto service = accounti::IAccountService::Connect();
    ASSERT_TRUE(service);
    auto session = service->registerClient("me");
    session->setAccountId("42");
    EXPECT_TRUE(session->checkAccountId("42"));
    EXPECT_EQ("name of 42", session->getAccountName("42"));
    session->setAccountingBehavior(accounti::ACCOUNTINGBEHAVIOR_FIXED);
    EXPECT_EQ(accounti::ACCOUNTINGBEHAVIOR_FIXED, session->getAccountingBehavior());
    EXPECT_EQ(accounti::DELETERESULT_DELETE_ERROR, session->deleteAccountLogFiles());
    auto client = std::make_shared<Client>();
    service->addClientSession(client);
    EXPECT_EQ((std::vector<std::string>{"welcome", "flag"}), client->seen);
    auto settings = service->getSettingsServer("");
    accounti::SettingItem item;
    item.setKey("k");
    item.setValue("v");
    // The item goes out and comes back by key, so the comparison below covers lists of values in
    // both directions.
    settings->setSetting({item});
    accounti::SettingKeys keys;
    keys.push_back("k");
    EXPECT_EQ(std::vector<accounti::SettingItem>{item}, settings->getSetting(keys));
    // Shows that the session is alive while its proxy is held; without this, the check after the
    // block would also pass for a session that had never been stored.
    EXPECT_FALSE(server->session.expired());
  }
  EXPECT_TRUE(server->session.expired()) << "the session object goes with the client's last proxy";
  Server::Stop();
  // Checked after Stop, so that a report made while unregistering fails the test as well.
  EXPECT_TRUE(capture.reports.empty());
}

}  // namespace
