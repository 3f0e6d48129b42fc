#ifndef IPC2_SRC_USERCONNECTIONS_H
#define IPC2_SRC_USERCONNECTIONS_H

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zam::proglibs::ipc2 {

// UserConnections: how many sockets each user has open to one server, against the user's
// quotas. A user is a key chosen by the door that admits it: the user id of a local peer, the
// certificate identity of a TLS peer (and its address while it has not shown a certificate).
// A user who opens sockets without end would otherwise take every descriptor and thread of the
// server from everyone else.
//
// Each socket holds one place of one kind, each kind with a bound of its own, so that no kind
// crowds out another:
//   Greeting    accepted, and its first frame not read yet (at most the connect timeout);
//               bounded by IPC2_CONNECTIONS_PER_USER, so that silent sockets cannot pile up
//   Connection  the first socket of a connection (a hello); IPC2_CONNECTIONS_PER_USER
//   Lane        a socket joined to an open connection; IPC2_LANES_PER_USER
// A socket takes its Greeting place at accept and trades it for a Connection or a Lane place
// once its first frame has said which it is. So the lanes of a user's busy clients never take
// the place of a first connection: a client may always connect while the user has fewer than
// IPC2_CONNECTIONS_PER_USER connections, however many lanes they have joined.
// Threads: any. Slots may outlive the listener: each keeps the table alive.
class UserConnections : public std::enable_shared_from_this<UserConnections> {
 public:
  enum class Place { Greeting, Connection, Lane };

  // One admitted socket; giving it up (destroying it) frees the user's place.
  class Slot {
   public:
    Slot(std::shared_ptr<UserConnections> table, std::string user, Place place)
        : table_(std::move(table)), user_(std::move(user)), place_(place) {}
    ~Slot() { table_->Release(user_, place_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    const std::shared_ptr<UserConnections> table_;
    const std::string user_;
    const Place place_;
  };

  UserConnections(unsigned int connections, unsigned int lanes) : connections_(connections), lanes_(lanes) {}

  // A slot for one more socket of user in place, or empty when user has the most it may have
  // there; then firstRefusal tells whether this is the first refusal there since the user was
  // last below the bound.
  std::unique_ptr<Slot> Admit(const std::string& user, Place place, bool& firstRefusal);
  unsigned int Limit(Place place) const { return place == Place::Lane ? lanes_ : connections_; }

 private:
  struct Count {
    unsigned int live = 0;
    bool refused = false;
  };
  struct User {
    Count places[3];
    bool Empty() const { return places[0].live + places[1].live + places[2].live == 0; }
  };

  void Release(const std::string& user, Place place);

  const unsigned int connections_;
  const unsigned int lanes_;
  std::mutex lock_;
  std::unordered_map<std::string, User> users_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_USERCONNECTIONS_H
