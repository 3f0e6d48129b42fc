#ifndef ACCOUNTI_TESTS_EXAMPLES_BLOCKINGSTREAM_H
#define ACCOUNTI_TESTS_EXAMPLES_BLOCKINGSTREAM_H

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace examples_testing {

// BlockingStream: an output stream whose every write waits until Release, as one into a pipe
// whose reader has stopped reading; after Release it keeps what it is given. Entered tells
// that a write has begun (and is waiting). Any thread may call any member.
class BlockingStream : public std::ostream {
 public:
  BlockingStream() : std::ostream(&buffer_) {}

  void Release() {
    {
      std::lock_guard<std::mutex> guard(buffer_.lock);
      buffer_.released = true;
    }
    buffer_.changed.notify_all();
  }
  bool Entered() {
    std::lock_guard<std::mutex> guard(buffer_.lock);
    return buffer_.entered;
  }
  std::string Text() {
    std::lock_guard<std::mutex> guard(buffer_.lock);
    return buffer_.text;
  }

 private:
  // No put area: every byte reaches xsputn or overflow.
  struct Buffer : std::streambuf {
    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
      std::unique_lock<std::mutex> guard(lock);
      entered = true;
      changed.notify_all();
      changed.wait(guard, [this] { return released; });
      text.append(bytes, static_cast<std::size_t>(count));
      return count;
    }
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      char byte = traits_type::to_char_type(c);
      xsputn(&byte, 1);
      return c;
    }

    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::string text;
  };

  Buffer buffer_;
};

}  // namespace examples_testing

#endif  // ACCOUNTI_TESTS_EXAMPLES_BLOCKINGSTREAM_H
