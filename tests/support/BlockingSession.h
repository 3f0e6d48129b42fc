#ifndef ACCOUNTI_TESTS_TRANSPORT_BLOCKINGSESSION_H
#define ACCOUNTI_TESTS_TRANSPORT_BLOCKINGSESSION_H

#include <string>

#include "FakeServerSession.h"

namespace transport_test {

class PeerState;

// A session whose getAccountName("block") blocks until the test releases it (or 20 s pass),
// so that a call can be caught in the middle.
class BlockingSession : public testing_support::FakeServerSession {
 public:
  explicit BlockingSession(PeerState& state) : state_(state) {}
  std::string getAccountName(const std::string& accountId) override;

 private:
  PeerState& state_;
};

}  // namespace transport_test

#endif  // ACCOUNTI_TESTS_TRANSPORT_BLOCKINGSESSION_H
