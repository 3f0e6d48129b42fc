#ifndef ACCOUNTI_FUZZ_HARNESSFAKES_H
#define ACCOUNTI_FUZZ_HARNESSFAKES_H

#include <memory>
#include <string>

#include <accounti/accounti.h>

#include "FakeAccountService.h"
#include "FakeClientSession.h"
#include "FakeServerSession.h"
#include "FakeSettings.h"

namespace fuzz_support {

// HarnessFakes: one real implementation of each interface, primed so that every method has a
// non-trivial answer to encode (texts with a zero byte, members and values without a member,
// nested lists with empty ones). Test-only; the root is the registered server's, the others are
// made anew for each input.
struct HarnessFakes {
  static HarnessFakes Primed(std::shared_ptr<testing_support::FakeAccountService> root) {
    using namespace zam::iface::accounti;
    HarnessFakes fakes;
    fakes.root = std::move(root);
    fakes.callbacks = std::make_shared<testing_support::FakeClientSession>();

    fakes.session = std::make_shared<testing_support::FakeServerSession>();
    fakes.session->accountId = "abc";
    fakes.session->accountName = std::string("name\0with zero", 14);
    fakes.session->behavior = static_cast<AccountingBehavior>(7);
    fakes.session->level = true;
    fakes.session->deleteResult = DELETERESULT_DELETE_ERROR;
    fakes.session->fileResult = RESULT_WRITE_ERROR;
    fakes.session->logDirectory = "/var/log/acc";

    fakes.settings = std::make_shared<testing_support::FakeSettings>();
    fakes.settings->values["a"] = "x";
    fakes.settings->values[""] = "";
    SettingKeys subKeys;
    subKeys.push_back("k");
    subKeys.push_back("");
    SettingValues values;
    values.push_back("v");
    values.push_back("w");
    fakes.settings->possible.setSubKeys(subKeys);
    fakes.settings->possible.setValues({values, SettingValues()});
    return fakes;
  }

  std::shared_ptr<testing_support::FakeAccountService> root;
  std::shared_ptr<testing_support::FakeServerSession> session;
  std::shared_ptr<testing_support::FakeClientSession> callbacks;
  std::shared_ptr<testing_support::FakeSettings> settings;
};

}  // namespace fuzz_support

#endif  // ACCOUNTI_FUZZ_HARNESSFAKES_H
