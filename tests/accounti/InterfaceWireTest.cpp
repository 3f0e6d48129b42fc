// The bytes of the AccountService, ClientSession and Settings proxies and stubs, against a
// recording connection: what each request looks like, what each stub answers, and what each
// stub refuses.
#include <accounti/accounti.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "FakeAccountService.h"
#include "FakeClientSession.h"
#include "FakeSettings.h"
#include "Hex.h"
#include "Recorder.h"
#include "ReportCapture.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace zam::iface::accounti;
using testing_support::FakeAccountService;
using testing_support::FakeClientSession;
using testing_support::FakeSettings;
using testing_support::HexOf;
using testing_support::Recorder;
using testing_support::ReportCapture;
using testing_support::StreamOf;

namespace {

SettingKeys Keys(std::initializer_list<const char*> keys) {
  SettingKeys list;
  for (const char* key : keys) list.push_back(key);
  return list;
}

SettingItem Item(const std::string& key, const std::string& value) {
  SettingItem item;
  item.setKey(key);
  item.setValue(value);
  return item;
}

struct ProxyCase {
  const char* name;
  // Makes the proxy on the given client-side connection and calls it once.
  std::function<void(const std::shared_ptr<Recorder>&)> call;
  const char* reply;
  const char* request;
};

const ProxyCase kProxyCases[] = {
    {"notifyFlag true", [](const std::shared_ptr<Recorder>& c) { ClientSessionProxy(5, c).notifyFlag(true); }, "",
     "05 00 00 00 02 19 00 00 00 01"},
    {"notifyAccountingBehavior",
     [](const std::shared_ptr<Recorder>& c) {
       ClientSessionProxy(5, c).notifyAccountingBehavior(ACCOUNTINGBEHAVIOR_INTERACTIVE);
     },
     "", "05 00 00 00 02 1a 00 00 00 02 00 00 00"},
    {"notifyText ab", [](const std::shared_ptr<Recorder>& c) { ClientSessionProxy(5, c).notifyText("ab"); }, "",
     "05 00 00 00 02 1b 00 00 00 02 00 00 00 61 62"},
    {"notifyText empty", [](const std::shared_ptr<Recorder>& c) { ClientSessionProxy(5, c).notifyText(""); }, "",
     "05 00 00 00 02 1b 00 00 00 00 00 00 00"},
    {"notifyAccountingData",
     [](const std::shared_ptr<Recorder>& c) {
       ClientSessionProxy(5, c).notifyAccountingData({"", "", "", 0}, {"", "", 0, 0, 0});
     },
     "",
     "05 00 00 00 02 1c 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"getSetting a",
     [](const std::shared_ptr<Recorder>& c) {
       auto items = SettingsProxy(7, c).getSetting(Keys({"a"}));
       ASSERT_EQ(1u, items.size());
       EXPECT_EQ(Item("a", "x"), items[0]);
     },
     "01 00 00 00 01 00 00 00 61 01 00 00 00 78", "07 00 00 00 02 1f 00 00 00 01 00 00 00 01 00 00 00 61"},
    {"getSetting none",
     [](const std::shared_ptr<Recorder>& c) { EXPECT_TRUE(SettingsProxy(7, c).getSetting(Keys({})).empty()); },
     "00 00 00 00", "07 00 00 00 02 1f 00 00 00 00 00 00 00"},
    {"setSetting empty", [](const std::shared_ptr<Recorder>& c) { SettingsProxy(7, c).setSetting({}); }, "",
     "07 00 00 00 02 20 00 00 00 00 00 00 00"},
    {"getPossibleValues",
     [](const std::shared_ptr<Recorder>& c) { EXPECT_EQ(PossibleValues(), SettingsProxy(7, c).getPossibleValues("")); },
     "00 00 00 00 00 00 00 00", "07 00 00 00 02 21 00 00 00 00 00 00 00"},
    {"registerClient abc on object 5",
     [](const std::shared_ptr<Recorder>& c) {
       auto session = AccountServiceProxy(5, c).registerClient("abc");
       EXPECT_EQ(9, std::dynamic_pointer_cast<ServerSessionProxy>(session)->GetObjectId());
     },
     "09 00 00 00", "05 00 00 00 02 03 00 00 00 03 00 00 00 61 62 63"},
    {"registerClient empty",
     [](const std::shared_ptr<Recorder>& c) { AccountServiceProxy(5, c).registerClient(""); }, "09 00 00 00",
     "05 00 00 00 02 03 00 00 00 00 00 00 00"},
    {"getSettingsServer",
     [](const std::shared_ptr<Recorder>& c) {
       EXPECT_NE(nullptr, std::dynamic_pointer_cast<SettingsProxy>(AccountServiceProxy(5, c).getSettingsServer("s")));
     },
     "04 00 00 00", "05 00 00 00 02 06 00 00 00 01 00 00 00 73"},
};

TEST(InterfaceProxies, SendTheGoldenRequests) {
  ReportCapture reports;
  for (const ProxyCase& c : kProxyCases) {
    auto connection = std::make_shared<Recorder>(2);
    connection->Reply(c.reply);
    connection->Reply("");  // for the releases of the proxies the call made
    connection->Reply("");
    c.call(connection);
    ASSERT_LE(1u, connection->sent.size()) << c.name;
    EXPECT_EQ(c.request, connection->sent[0]) << c.name;
  }
  EXPECT_TRUE(reports.Reports().empty());
}

TEST(InterfaceProxies, ReleaseIdsOfEachInterface) {
  struct ReleaseCase {
    const char* name;
    std::function<void(const std::shared_ptr<Recorder>&)> make;
    const char* release;
  };
  const ReleaseCase kCases[] = {
      {"AccountService", [](const std::shared_ptr<Recorder>& c) { AccountServiceProxy(5, c); },
       "05 00 00 00 02 01 00 00 00 01 00 00 00"},
      {"ClientSession three hand-outs",
       [](const std::shared_ptr<Recorder>& c) {
         ClientSessionProxy proxy(5, c);
         proxy.IncreaseReferenceCount();
         proxy.IncreaseReferenceCount();
       },
       "05 00 00 00 02 17 00 00 00 03 00 00 00"},
      {"Settings", [](const std::shared_ptr<Recorder>& c) { SettingsProxy(7, c); },
       "07 00 00 00 02 1d 00 00 00 01 00 00 00"},
  };
  for (const ReleaseCase& c : kCases) {
    auto connection = std::make_shared<Recorder>(2);
    connection->Reply("");
    c.make(connection);
    ASSERT_EQ(1u, connection->sent.size()) << c.name;
    EXPECT_EQ(c.release, connection->sent[0]) << c.name;
  }
}

TEST(InterfaceProxies, AClientSessionArgumentIsExportedThroughAStub) {
  auto connection = std::make_shared<Recorder>(2);
  connection->Reply("");
  auto callbacks = std::make_shared<FakeClientSession>();
  AccountServiceProxy(5, connection).addClientSession(callbacks);
  ASSERT_LE(1u, connection->sent.size());
  EXPECT_EQ("05 00 00 00 02 04 00 00 00 01 00 00 00", connection->sent[0]);
  auto stub = std::dynamic_pointer_cast<ClientSessionStub>(connection->GetStub(1));
  ASSERT_TRUE(stub);
  EXPECT_EQ(callbacks, stub->GetImplementation());
  connection->Close();
}

// Serves one request (from the module id on) on a stub and returns the reply's bytes or "none".
std::string Serve(const std::shared_ptr<ipc2::IStub>& stub, const std::shared_ptr<Recorder>& connection,
                  const std::string& request) {
  auto reply = stub->Receive(StreamOf(request), connection);
  return reply ? HexOf(*reply) : "none";
}

TEST(InterfaceStubs, AnswerTheirMethodsAndRefuseEverythingElse) {
  ReportCapture reports;
  auto server = std::make_shared<Recorder>(2, true);
  auto client = std::make_shared<Recorder>(2, false);
  auto root = std::make_shared<FakeAccountService>();
  auto callbacks = std::make_shared<FakeClientSession>();
  auto settings = std::make_shared<FakeSettings>();
  settings->values["a"] = "x";
  auto rootStub = std::make_shared<AccountServiceStub>(root, 0, server);
  server->InstallRootStub(rootStub, root.get(), "AccountService");
  auto clientStub = std::make_shared<ClientSessionStub>(callbacks, 3, client);
  auto settingsStub = std::make_shared<SettingsStub>(settings, 4, server);

  struct StubCase {
    std::shared_ptr<ipc2::IStub> stub;
    std::shared_ptr<Recorder> connection;
    const char* request;
    const char* reply;
    const char* report;  // "" for none
    const char* function;
  };
  const StubCase kCases[] = {
      {rootStub, server, "00 00 00 00 00", "00 00 00 00 05 00 00 00 31 2e 30 2e 30", "", ""},
      {rootStub, server, "02 03 00 00 00 01 00 00 00 7a", "01 00 00 00", "", ""},
      {rootStub, server, "02 07 00 00 00", "none", "Unsupported method", "zam::iface::accounti::AccountServiceStub::Receive"},
      {rootStub, server, "02 02 00 00 00", "none", "ADD_REF should not occur!", "zam::iface::accounti::AccountServiceStub::Receive"},
      {clientStub, client, "02 19 00 00 00 02", "", "", ""},
      {clientStub, client, "02 1a 00 00 00 09 00 00 00", "", "", ""},
      {clientStub, client, "02 1d 00 00 00", "none", "Unsupported method", "zam::iface::accounti::ClientSessionStub::Receive"},
      {clientStub, client, "02 16 00 00 00", "none", "Unsupported method", "zam::iface::accounti::ClientSessionStub::Receive"},
      {clientStub, client, "02 18 00 00 00", "none", "ADD_REF should not occur!", "zam::iface::accounti::ClientSessionStub::Receive"},
      {settingsStub, server, "02 1f 00 00 00 01 00 00 00 01 00 00 00 61", "01 00 00 00 01 00 00 00 61 01 00 00 00 78", "", ""},
      {settingsStub, server, "02 20 00 00 00 00 00 00 00", "", "", ""},
      {settingsStub, server, "02 21 00 00 00 00 00 00 00", "00 00 00 00 00 00 00 00", "", ""},
      {settingsStub, server, "02 22 00 00 00", "none", "Unsupported method", "zam::iface::accounti::SettingsStub::Receive"},
      {settingsStub, server, "02 1c 00 00 00", "none", "Unsupported method", "zam::iface::accounti::SettingsStub::Receive"},
      {settingsStub, server, "02 1e 00 00 00", "none", "ADD_REF should not occur!", "zam::iface::accounti::SettingsStub::Receive"},
  };
  for (const StubCase& c : kCases) {
    reports.Clear();
    EXPECT_EQ(c.reply, Serve(c.stub, c.connection, c.request)) << c.request;
    auto fatals = reports.Fatals();
    if (std::string(c.report).empty()) {
      EXPECT_TRUE(fatals.empty()) << c.request;
    } else {
      ASSERT_EQ(1u, fatals.size()) << c.request;
      EXPECT_EQ(c.report, fatals[0].message) << c.request;
      EXPECT_EQ(c.function, fatals[0].function) << c.request;
    }
  }
  EXPECT_EQ((std::vector<std::string>{"notifyFlag true", "notifyAccountingBehavior 9"}), callbacks->Notifications())
      << "any non-zero bool byte is true; values outside the members pass unchanged";
  server->Close();
  client->Close();
}

TEST(InterfaceMarshallers, DecodeFailuresAreReportedAndGiveEmptyReferences) {
  ReportCapture reports;
  auto server = std::make_shared<Recorder>(2, true);
  auto settings = std::make_shared<FakeSettings>();
  auto encoded = std::make_shared<ipc2::ByteStream>(4);
  SettingsMarshaller::Encode(encoded, settings, server);
  EXPECT_EQ("01 00 00 00", HexOf(*encoded)) << "the first export gets the first id";

  EXPECT_EQ(nullptr, SettingsMarshaller::Decode(StreamOf("63 00 00 00"), server)) << "an id that names nothing";
  EXPECT_EQ(nullptr, ServerSessionMarshaller::Decode(StreamOf("01 00 00 00"), server)) << "a stub of another interface";
  EXPECT_EQ(settings, SettingsMarshaller::Decode(StreamOf("01 00 00 00"), server)) << "home again: the object itself";
  EXPECT_EQ((std::vector<std::string>{"Failed to decode Settings", "Failed to decode ServerSession"}), reports.FatalMessages());
  EXPECT_EQ("zam::iface::accounti::ServerSessionMarshaller::Decode", reports.Fatals()[1].function);
  EXPECT_EQ("src\\ServerSessionMarshaller.cpp", reports.Fatals()[1].path);

  auto client = std::make_shared<Recorder>(2, false);
  client->Reply("");
  auto proxy = ClientSessionMarshaller::Decode(StreamOf("05 00 00 00"), client);  // the client is home
  EXPECT_EQ(nullptr, proxy);
  auto settingsProxy = SettingsMarshaller::Decode(StreamOf("05 00 00 00"), client);
  ASSERT_TRUE(settingsProxy);
  EXPECT_EQ(settingsProxy, SettingsMarshaller::Decode(StreamOf("05 00 00 00"), client)) << "one proxy per id";
  EXPECT_EQ(nullptr, AccountServiceMarshaller::Decode(StreamOf("05 00 00 00"), client)) << "a proxy of another interface";
  EXPECT_EQ(4, SettingsMarshaller::SizeOf(nullptr));
  EXPECT_THROW(SettingsMarshaller::Encode(std::make_shared<ipc2::ByteStream>(4), nullptr, server), std::invalid_argument);
  EXPECT_THROW(SettingsMarshaller::Encode(std::make_shared<ipc2::ByteStream>(4), settings, client), std::invalid_argument)
      << "only a proxy can be sent from the far side";
  server->Close();
}

}  // namespace
