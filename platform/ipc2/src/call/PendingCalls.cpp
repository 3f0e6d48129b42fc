#include "PendingCalls.h"

#include <atomic>

namespace zam::proglibs::ipc2 {

namespace {

std::shared_ptr<PendingCalls::Waiter>& ThreadsWaiter() {
  // Initial-exec, as the block caches: one load on every call.
  __attribute__((tls_model("initial-exec"))) thread_local std::shared_ptr<PendingCalls::Waiter> kept;
  return kept;
}

}  // namespace

PendingCalls::ThreadWaiter::ThreadWaiter() {
  std::shared_ptr<Waiter>& kept = ThreadsWaiter();
  if (!kept) kept = std::make_shared<Waiter>();
  if (kept->inCall || kept.use_count() != 1) {
    own_ = std::make_shared<Waiter>();
    shared_ = &own_;
    return;
  }
  // The last other owner (the reader that answered it) let go with a release: what it did to
  // the waiter comes before the reuse. The race detector does not see fences: for it the
  // waiter's lock, under which that reader answered, orders the same.
#if defined(__SANITIZE_THREAD__)
  { std::lock_guard<std::mutex> answered(kept->lock); }
#else
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  Waiter& waiter = *kept;
  waiter.callId = 0;
  waiter.sleeping = false;
  waiter.done = false;
  waiter.recheck = false;
  waiter.failed = false;
  waiter.reported = false;
  waiter.reply.reset();
  waiter.error.clear();
  waiter.chained.clear();
  waiter.inCall = true;
  shared_ = &kept;
}

PendingCalls::ThreadWaiter::~ThreadWaiter() {
  if (!own_) (*shared_)->inCall = false;
}

void PendingCalls::Add(const std::shared_ptr<Waiter>& waiter) {
  waiter->callId = NewCallId();
  waiters_.push_back(waiter);
}

std::shared_ptr<PendingCalls::Waiter> PendingCalls::Answer(Frame&& reply, const Waiter* reader) {
  std::shared_ptr<Waiter>* entry = Find(reply.header.callId);
  if (entry == nullptr) return nullptr;
  std::shared_ptr<Waiter> waiter = std::move(*entry);
  Erase(entry);
  Rouse(*waiter);
  // Only its own caller looks at a waiter under its own lock alone: the reader's is its own.
  std::unique_lock<std::mutex> own(waiter->lock, std::defer_lock);
  if (waiter.get() != reader) own.lock();
  Give(*waiter, std::move(reply));
  return waiter;
}

void PendingCalls::AnswerOwn(Frame&& reply, Waiter& waiter) {
  // The list's reference goes; the caller's keeps the waiter.
  if (std::shared_ptr<Waiter>* entry = Find(waiter.callId)) Erase(entry);
  Rouse(waiter);
  Give(waiter, std::move(reply));
}

void PendingCalls::Give(Waiter& waiter, Frame&& reply) {
  const FrameHeader& header = reply.header;
  waiter.done = true;
  if (header.kind != FrameKind::Reply) {
    waiter.failed = true;
    waiter.reported = header.kind == FrameKind::Declined;
    waiter.error.assign(reinterpret_cast<const char*>(reply.payload->Data()), reply.payload->Size());
  } else {
    waiter.reply = std::move(reply.payload);
  }
}

std::shared_ptr<PendingCalls::Waiter> PendingCalls::PromoteOne() {
  for (std::shared_ptr<Waiter>& entry : waiters_) {
    Waiter& waiter = *entry;
    if (!waiter.sleeping) continue;
    waiter.sleeping = false;
    --sleeping_;
    std::lock_guard<std::mutex> own(waiter.lock);
    waiter.recheck = true;
    return entry;
  }
  return nullptr;
}

void PendingCalls::WakeAll() {
  for (std::shared_ptr<Waiter>& entry : waiters_) {
    Waiter& waiter = *entry;
    {
      std::lock_guard<std::mutex> own(waiter.lock);
      waiter.recheck = true;
    }
    waiter.wake.notify_one();
  }
}

std::uint32_t PendingCalls::NewCallId() {
  std::uint32_t id = 0;
  do {
    id = nextCallId_++;
    if (nextCallId_ == kPostedCall) nextCallId_ = 1;
  } while (id == 0 || Find(id) != nullptr);
  return id;
}

}  // namespace zam::proglibs::ipc2
