#ifndef IPC2_SRC_SOCKETCHANNEL_H
#define IPC2_SRC_SOCKETCHANNEL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Frame.h"
#include "FrameReader.h"
#include "FrameWriter.h"
#include "ipc2/Caller.h"
#include "TransportSettings.h"

namespace zam::proglibs::ipc2 {

class SocketConnection;

// SocketChannel: the engine of one end of one socket of a connection (a lane, see
// SocketConnection), the same on both ends: calls out, requests in, and the threads that read
// and serve.
//
// Reading (leader/follower): at most one thread reads the socket at a time, the holder of the
// reader role. A thread that waits for a reply takes the role itself when it is free and reads
// until its own reply comes, so that a reply usually reaches its caller without a thread
// hand-off; frames for others are handed to them on the way. It passes the role on when its
// reply has come, to another waiting caller if there is one. Besides, one or two serving
// threads watch the socket in epoll, edge-triggered, so that the kernel wakes one of them for
// each arrival: it reads what is there if the role is free (else it notes that the holder must
// look again before it lets go) and serves the first request itself while the other goes on
// watching, so that neither side needs a thread hand-off for a plain call.
//
// Serving: a request that names a call chain (a call of this end that the peer is serving
// while it sends) goes to the thread that waits for that call, which serves it and then waits
// on. Every other request is served by the pool of serving threads, at most serveThreads of
// them, started as needed. Further requests read at once are queued, and one idle thread at a
// time is woken for them (with the first as its task); each thread that takes a request wakes
// the next while requests are left. Short requests are so served by threads already running,
// without a wake each, and every request that blocks still gets a thread of its own, up to the
// bound; requests wait when all are busy. The reply leaves on the thread that served, or, when
// another thread is sending, with that thread's batch (FrameWriter).
//
// Locks: lock_ guards the shared state and is never held across a read, a write, a serve or a
// report; no lock is held across a write (FrameWriter). A waiting caller and an idle serving
// thread each sleep on a lock of their own, so that the thread that wakes them does not make
// them queue for lock_ at once: a caller woken with its reply returns without lock_, an idle
// thread gets its request with the wake. Callers (shared, so that they outlive their return)
// are notified after lock_ is let go, so that callers arriving meanwhile do not queue behind
// the wake; an idle thread lives on its own stack and is notified before lock_ is let go, as it
// needs lock_ before it can go away. No thread waits for anything in a loop of its own; every
// wait is on the socket, epoll or a condition.
//
// Closing: on the peer's end of stream, a protocol fault (reported), a failed write or Close:
// every waiting call returns an empty reply, later calls fail at once, queued requests are
// dropped, and the connection end is told (ChannelClosed) once.
//
// Lifetime: owned by its connection end and by its threads; the socket is closed with the
// last owner. The channel refers to a client end weakly (its users own it) and holds a server
// end until it is closed.
class SocketChannel : public std::enable_shared_from_this<SocketChannel> {
 public:
  struct Options {
    unsigned int frameLimit = 0;
    int callTimeoutMs = 0;  // 0: none
    unsigned int serveThreads = 1;
    // Quotas on what the peer can make this end hold: bytes in each queue (frames waiting to be
    // sent to it, its requests waiting for a serving thread), its requests read and not yet
    // answered, the time one of its frames may take to arrive; 0: none.
    std::size_t queueLimit = 0;
    unsigned int requestLimit = 0;
    int frameTimeoutMs = 0;
    std::string peer;  // who is at the other end, for reports

    static Options Of(const TransportSettings& settings, std::string peer);
  };
  using Clock = std::chrono::steady_clock;

  // Takes over fd.
  SocketChannel(int fd, Options options);
  ~SocketChannel();
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  // Before Start, or from the greeting: the end that serves the peer's requests; keepAlive
  // for a server end.
  void Attach(std::weak_ptr<SocketConnection> connection, std::shared_ptr<SocketConnection> keepAlive);
  // Starts the first serving thread. greeting, when given, runs on it first, holding the reader
  // role; false from it closes the channel. False when no thread could be started (the channel
  // is then closed, with a report) or the channel is closed already.
  bool Start(std::function<bool()> greeting);

  // Sends a request; waits for its reply when waitForReply (else returns empty). Empty when
  // the connection is lost or the call times out; throws RemoteError when the peer answered
  // with a failure, std::length_error for a request beyond the frame limit.
  // timeoutMs, when not 0, bounds this call's wait as well as the call timeout does.
  std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request, bool waitForReply, int timeoutMs = 0);
  // Sends a request whose answer nobody waits for (the peer still answers it, and the answer is
  // dropped), without ever blocking the calling thread: what the socket does not take at once
  // is sent by a serving thread of this channel. Nothing happens on a closed channel or for a
  // request beyond the frame limit.
  void Post(std::shared_ptr<ByteStream> request);
  unsigned int FrameLimit() const { return options_.frameLimit; }
  void Close();
  // Closes and reports problem.
  void Fail(const std::string& problem);
  // Reports problem as Fail does, and leaves the channel open (to send a last frame).
  void Report(const std::string& problem) const;
  bool IsOpen() const { return open_.load(); }
  // Calls of this end that wait for their reply now.
  unsigned int Calling() const { return calling_.load(std::memory_order_relaxed); }

  // For the hellos, before Start or from the greeting.
  FrameReader& Reader() { return reader_; }
  // mayDefer: see FrameWriter; for frames whose loss is the connection's loss anyway.
  bool Write(const FrameHeader& header, const unsigned char* payload, std::size_t size, bool mayDefer = false);

 private:
  struct Waiter;
  struct Worker;
  enum class Step { Routed, Again, TimedOut, Ended };

  void Wait(Waiter& waiter, int timeoutMs);
  void ReadAsWaiter(Waiter& waiter, std::unique_lock<std::mutex>& lock, const Clock::time_point* deadline);
  void WorkerMain(const std::function<bool()>& greeting);
  // After epoll said the socket has news: reads it when the role is free, and serves the first
  // request read.
  void ReadAsWorker(std::unique_lock<std::mutex>& lock);
  // With the reader role and lock_ held: reads one frame (without lock_) and routes it. Ended:
  // the channel was shut down and the role is given up.
  Step ReadOne(std::unique_lock<std::mutex>& lock, FrameReader::Mode mode, const Clock::time_point* deadline,
               Frame* keep, bool* kept);
  // Routes what was read and what arrived unseen meanwhile, then gives the role up; false
  // when the channel ended.
  bool ReleaseRole(std::unique_lock<std::mutex>& lock, Frame* keep, bool* kept);
  void Serve(Frame& frame);
  void Shutdown(const std::string& problem);
  // What a write came to; false when it broke the channel, which it then closes.
  bool Wrote(FrameWriter::Result result);
  // Under lock_: gets a serving thread to run the owed Flush.
  void WakeForFlush();
  // Under lock_: wakes an idle serving thread to look for work and watch; false when none is idle.
  bool WakeIdleToLook();

  // Under lock_:
  // woken: a waiter to notify once lock_ is let go.
  std::string Route(Frame&& frame, Frame* keep, bool* kept, std::shared_ptr<Waiter>* woken);
  // Puts a request of the peer in queue, within the byte quota; else says why it cannot.
  std::string Enqueue(std::deque<Frame>& queue, Frame&& frame);
  Frame Dequeue(std::deque<Frame>& queue);
  // The waiter to notify, once lock_ is let go, that the role is free.
  std::shared_ptr<Waiter> PromoteSleeper();
  // Wakes or starts serving threads for the queued requests, and one to watch the socket if
  // none does.
  void EnsureWorkers();
  bool SpawnWorker(std::function<bool()> greeting);
  std::uint32_t NewCallId();

  const int fd_;
  const Options options_;
  int epollFd_ = -1;  // the socket and wakeFd_, both edge-triggered
  int wakeFd_ = -1;   // written when the channel closes, to wake the watchers
  std::string unwatchable_;  // why epoll could not be set up
  CallerIdentity peer_;      // from the socket's credentials, for what this channel serves
  FrameReader reader_;  // used only by the holder of the reader role
  FrameWriter writer_;
  std::atomic<bool> open_{true};
  std::atomic<unsigned int> calling_{0};
  std::weak_ptr<SocketConnection> connection_;  // set before Start, then only read

  std::mutex lock_;
  bool closed_ = false;
  bool started_ = false;
  bool reading_ = false;  // the reader role is held
  bool missed_ = false;   // the socket had news while the role was held
  unsigned int sleepingWaiters_ = 0;
  std::uint32_t nextCallId_ = 1;
  std::uint32_t nextPostId_ = 0;  // below kPostedCall's bit, wrapping
  bool flushOwed_ = false;  // a posted frame left the writer's role for a serving thread
  std::unordered_map<std::uint32_t, std::shared_ptr<Waiter>> waiters_;
  std::deque<Frame> work_;
  std::size_t queuedBytes_ = 0;  // payloads of requests read and not yet taken to be served
  std::atomic<unsigned int> inFlight_{0};  // requests read and not yet answered
  Clock::time_point frameDue_ = Clock::time_point::max();  // the reader's FrameDue, for the watchers
  bool dueNews_ = false;  // frameDue_ was set while watchers may sleep without a timeout
  std::vector<Worker*> idle_;
  unsigned int workers_ = 0;
  unsigned int watchers_ = 0;  // serving threads waiting in epoll
  unsigned int starting_ = 0;  // serving threads woken or started that have not looked for work yet
  unsigned int tasked_ = 0;    // idle threads woken with a request that have not taken lock_ since
  std::shared_ptr<SocketConnection> keepAlive_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SOCKETCHANNEL_H
