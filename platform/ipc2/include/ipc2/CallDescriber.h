#ifndef IPC2_CALLDESCRIBER_H
#define IPC2_CALLDESCRIBER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ipc2/Api.h"

namespace zam::proglibs::ipc2 {

// CallDescriber: how the calls of one module read for a person watching a server's traffic (the
// call monitor): the interface and method of each method id, and the text of a request's
// arguments and of a reply's result. The runtime moves only bytes; the module that owns the
// method ids says what they mean.
//
// Threads: called on the monitors' threads, any number at once; an implementation keeps no state
// that changes. A serving thread asks only Name, and only for a request that names no object of
// its connection (to tell a release that must be refused from a call).
// Bad bytes: what is described comes from a peer. A describer never throws for it and never
// reads outside the bytes it is given; it says in the text what it could not read.
class IPC2_API CallDescriber {
 public:
  virtual ~CallDescriber();

  // The interface and method of methodId; false for an id the module does not know.
  virtual bool Name(int methodId, std::string& interfaceName, std::string& method) const = 0;
  // One text per argument of a request of methodId: bytes are what follows the method id.
  virtual std::vector<std::string> Arguments(int methodId, const unsigned char* bytes, std::size_t size) const = 0;
  // The text of a reply of methodId: bytes are the whole reply. Empty for a method without result.
  virtual std::string Result(int methodId, const unsigned char* bytes, std::size_t size) const = 0;

  // Makes describer the one of module (a name of a registration's module list) in this
  // process, replacing an earlier one; an empty describer withdraws it.
  static void Register(const std::string& module, std::shared_ptr<const CallDescriber> describer);
  // The describer of module, or empty.
  static std::shared_ptr<const CallDescriber> Of(const std::string& module);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_CALLDESCRIBER_H
