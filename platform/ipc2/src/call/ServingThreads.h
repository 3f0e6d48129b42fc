#ifndef IPC2_SRC_SERVINGTHREADS_H
#define IPC2_SRC_SERVINGTHREADS_H

namespace zam::proglibs::ipc2 {

// ServingThreads: the threads of this process that serve socket connections, counted so that
// their memory goes back to the system after a flood. Each connection has threads of its own; a
// thousand connections at once make a thousand threads, and what they freed stays in the heap's
// free pages unless the heap is trimmed. Once there were many, the heap is trimmed each time
// the threads alive fall to half of their most since the last trim, until few are left, by the
// thread that ends last, when everything of its connection is gone.
// Threads: any.
class ServingThreads {
 public:
  static void Started();
  // The very last thing a serving thread does.
  static void Ended();
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SERVINGTHREADS_H
