#include "CallLog.h"

#include <algorithm>
#include <utility>

namespace accounti_server {

namespace {

constexpr std::size_t kWriteBytes = 64 * 1024;

}  // namespace

CallLog::CallLog(std::ostream& out, bool quiet, bool journal, std::size_t queueLimit)
    : out_(out), quiet_(quiet), journal_(journal), queueLimit_(std::max<std::size_t>(queueLimit, 1)) {
  if (!quiet_) writer_ = std::thread([this] { Write(); });
}

CallLog::~CallLog() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ending_ = true;
  }
  queued_.notify_one();
  writer_.join();
}

void CallLog::Hand(const char* priority, const std::string* what, const std::string& arguments, const char* joint,
                   const std::string& tail) {
  if (quiet_) return;
  // Copied here, at a bounded size, so that the call's texts may go as soon as it returns; the
  // escaping waits for the writer.
  Line line{priority,
            std::chrono::system_clock::now(),
            what != nullptr,
            what != nullptr ? *what : std::string(),
            accounti_examples::ExcerptOf(arguments, kMostTextBytes),
            joint,
            accounti_examples::ExcerptOf(tail, kMostTextBytes)};
  std::size_t bytes = line.Bytes();
  bool wake;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++handed_;
    if (heldLines_ >= queueLimit_ || heldBytes_ + bytes > kMostHeldBytes) {
      ++dropped_;
      ++droppedInAll_;
    } else {
      queue_.push_back(std::move(line));
      ++heldLines_;
      heldBytes_ += bytes;
    }
    // The writer is woken only from its sleep for want of lines (once), or when the queue
    // fills: a line that finds it gathering costs its caller no wake-up.
    wake = idle_ || Crowded();
    idle_ = false;
  }
  if (wake) queued_.notify_one();
}

bool CallLog::Crowded() const { return heldLines_ * 2 >= queueLimit_ || heldBytes_ * 2 >= kMostHeldBytes; }

bool CallLog::Flush(std::chrono::milliseconds most) {
  std::unique_lock<std::mutex> guard(lock_);
  std::uint64_t target = handed_;
  ++flushes_;
  queued_.notify_one();
  bool written = written_.wait_for(guard, most, [&] { return done_ >= target; });
  --flushes_;
  return written;
}

std::uint64_t CallLog::DroppedLines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return droppedInAll_;
}

void CallLog::AppendLine(std::string& text, const char* priority, std::chrono::system_clock::time_point time,
                         const std::string& line) const {
  if (journal_) text += priority;
  text += accounti_examples::UtcTime(time);
  text += ' ';
  text += line;
  text += '\n';
}

void CallLog::Write() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    if (queue_.empty() && dropped_ == 0) {
      if (ending_) return;
      idle_ = true;
      queued_.wait(guard, [this] { return !queue_.empty() || dropped_ > 0 || ending_; });
      idle_ = false;
      continue;
    }
    // Space frees only here, in the same hold of the lock that takes the queue and the count
    // of dropped lines: every line dropped since the last batch came after every line of this
    // one, so their report goes right after it.
    std::deque<Line> batch;
    batch.swap(queue_);
    std::uint64_t dropped = std::exchange(dropped_, 0);
    std::uint64_t handed = handed_;
    guard.unlock();

    std::string text;
    std::size_t bytes = 0;
    for (const Line& line : batch) {
      bytes += line.Bytes();
      std::string body = line.call ? line.what + "(" + accounti_examples::Shown(line.arguments, kMostTextBytes) + ")" +
                                         line.joint
                                   : std::string();
      AppendLine(text, line.priority, line.time, body + accounti_examples::Shown(line.tail, kMostTextBytes));
      // Written in pieces, so that a long batch of long lines is not held twice over.
      if (text.size() >= kWriteBytes) {
        out_ << text;
        text.clear();
      }
    }
    if (dropped > 0) {
      AppendLine(text, kWarning, std::chrono::system_clock::now(),
                 std::to_string(dropped) + (dropped == 1 ? " log line was" : " log lines were") +
                     " dropped: the log could not keep up");
    }
    out_ << text << std::flush;
    std::size_t lines = batch.size();
    batch.clear();

    guard.lock();
    heldLines_ -= lines;
    heldBytes_ -= bytes;
    done_ = handed;
    written_.notify_all();
    // Lines that follow soon after a write wait a moment more: under a stream of calls one
    // write then carries many lines, and no call pays for waking the writer.
    queued_.wait_for(guard, kGatherTime, [this] { return ending_ || flushes_ > 0 || Crowded(); });
  }
}

}  // namespace accounti_server
