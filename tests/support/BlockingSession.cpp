/*
 * Blocks in the shared PeerState for one account id, then answers as FakeServerSession does for
 * any id.
 */
#include "BlockingSession.h"

#include <chrono>

#include "PeerState.h"

namespace transport_test {

using namespace std::chrono_literals;

std::string BlockingSession::getAccountName(const std::string& accountId) {
  if (accountId == "block") state_.Block(20s);
  return FakeServerSession::getAccountName(accountId);
}

}  // namespace transport_test
