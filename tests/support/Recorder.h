#ifndef ACCOUNTI_TESTS_RECORDER_H
#define ACCOUNTI_TESTS_RECORDER_H

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>

#include "Hex.h"

namespace testing_support {

// Recorder: a connection end without a far end. It keeps the bytes of every sent request and
// answers each with the next scripted reply (hex text), or with an empty pointer, as a lost
// connection does, when the script is empty or says so.
struct Recorder : zam::proglibs::ipc2::ConnectionHandler {
  Recorder(unsigned char moduleId = 2, bool isServer = false) : moduleId_(moduleId), isServer_(isServer) {}

  std::shared_ptr<zam::proglibs::ipc2::ByteStream> Send(std::shared_ptr<zam::proglibs::ipc2::ByteStream> request,
                                                        bool) override {
    std::lock_guard<std::mutex> guard(lock_);
    sent.push_back(HexOf(*request));
    if (replies_.empty() || replies_.front().lost) {
      if (!replies_.empty()) replies_.pop_front();
      return nullptr;
    }
    std::string reply = replies_.front().hex;
    replies_.pop_front();
    return StreamOf(reply);
  }
  void Free(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream) override {
    std::lock_guard<std::mutex> guard(lock_);
    ++freed;
    if (!stream) ++freedEmpty;
  }
  unsigned char GetModuleId(std::string module) override {
    std::lock_guard<std::mutex> guard(lock_);
    askedModules.push_back(module);
    return moduleId_;
  }
  bool IsServer() const override { return isServer_; }

  void Reply(const std::string& hex) {
    std::lock_guard<std::mutex> guard(lock_);
    replies_.push_back({hex, false});
  }
  void LoseReply() {
    std::lock_guard<std::mutex> guard(lock_);
    replies_.push_back({"", true});
  }

  std::vector<std::string> sent;
  std::vector<std::string> askedModules;
  int freed = 0;
  int freedEmpty = 0;

 private:
  struct Scripted {
    std::string hex;
    bool lost;
  };
  std::mutex lock_;
  std::deque<Scripted> replies_;
  unsigned char moduleId_;
  bool isServer_;
};

}  // namespace testing_support

#endif  // ACCOUNTI_TESTS_RECORDER_H
