#include "ModuleCallDescriber.h"

#include <exception>

#include "ModuleCalls.h"

namespace zam::iface::accounti {

namespace {

// The shape of a release message: the count of references given back.
struct Release {
  // Never called: the member pointer's type alone tells CallText::Arguments to decode one int.
  void release(int count) { static_cast<void>(count); }
};

// What a method id is: a row of a table, or one of an interface's reserved ids.
struct Found {
  // Null here means an unknown id. If it is set while entry is null, the id is a reserved one, and
  // release tells which of the two.
  const CallText::Interface* interface = nullptr;
  const CallText::Entry* entry = nullptr;
  bool release = false;
};

Found Find(int methodId) {
  Found found;
  for (const CallText::Interface* calls : kModuleCalls) {
    if (methodId == calls->releaseId || methodId == calls->addReferenceId) {
      found.interface = calls;
      found.release = methodId == calls->releaseId;
      return found;
    }
    for (std::size_t i = 0; i < calls->count; ++i) {
      if (calls->entries[i].method.id == methodId) {
        found.interface = calls;
        found.entry = &calls->entries[i];
        return found;
      }
    }
  }
  return found;
}

// A row's text of stream, or the Unreadable note of the whole stream should the row throw: rows
// read through CallText::Texts, which never throws for bad bytes, but a describer must not throw
// whatever a row does, and one row once read a reply without that guard.
template <class Text>
Text Guarded(Text (*row)(CallText::Stream&), CallText::Stream& stream) {
  try {
    return row(stream);
  } catch (const std::exception&) {
    return Text{CallText::Unreadable(*stream, 0)};
  }
}

}  // namespace

// The local static is made on the first call, once even if several threads arrive together, and is
// shared from then on.
std::shared_ptr<const ModuleCallDescriber> ModuleCallDescriber::Instance() {
  static const auto instance = std::make_shared<const ModuleCallDescriber>();
  return instance;
}

// On false both output strings keep their former contents.
bool ModuleCallDescriber::Name(int methodId, std::string& interfaceName, std::string& method) const {
  Found found = Find(methodId);
  if (found.interface == nullptr) return false;
  interfaceName = found.interface->typeName;
  method = found.entry != nullptr ? found.entry->method.name : found.release ? "release" : "addReference";
  return true;
}

std::vector<std::string> ModuleCallDescriber::Arguments(int methodId, const unsigned char* bytes,
                                                        std::size_t size) const {
  Found found = Find(methodId);
  CallText::Stream stream = CallText::StreamOf(bytes, size);
  if (found.entry != nullptr) return Guarded(found.entry->arguments, stream);
  // A release carries the count of references it gives back.
  if (found.release) return CallText::Arguments<&Release::release>(stream);
  return {};
}

std::string ModuleCallDescriber::Result(int methodId, const unsigned char* bytes, std::size_t size) const {
  Found found = Find(methodId);
  if (found.entry == nullptr) return "";
  CallText::Stream stream = CallText::StreamOf(bytes, size);
  return Guarded(found.entry->result, stream);
}

}  // namespace zam::iface::accounti
