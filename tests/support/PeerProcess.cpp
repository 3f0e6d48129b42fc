/*
 * Runs the helper program as a child process and talks to it in lines over two pipes. The
 * constructor builds the pipes, arguments and environment before it spawns; reads then go through
 * buffered_, which keeps what arrived past the last line returned. A status_ below zero means that
 * the child has not been reaped, and the signalling and reaping code depends on it.
 */
#include "PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace transport_test {

namespace {

// The time left for poll, cut off at 0 once the deadline has passed, because poll takes a negative
// timeout as no limit.
int Milliseconds(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the helper from inheriting the parent's ends: if it held the write end of
  // its own input, CloseInput would never show it an end of file. The copies that dup2 makes as
  // descriptors 0 and 1 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);

  std::vector<std::string> argv{TRANSPORT_PEER};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  // The pointers go into the strings of argv, so they are taken only once argv has stopped
  // growing.
  for (std::string& arg : argv) argp.push_back(arg.data());
  argp.push_back(nullptr);
  // The given entries replace this process's entries of the same names.
  std::vector<std::string> env(environment);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string current(*entry);
    // The name keeps its '=', so a given "AB=2" does not replace a current "A=1".
    std::string name = current.substr(0, current.find('=') + 1);
    bool replaced = false;
    for (const std::string& given : environment) replaced = replaced || given.compare(0, name.size(), name) == 0;
    if (!replaced) env.push_back(current);
  }
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int failure = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (failure != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start the helper: ") + std::strerror(failure));
  }
  // A process descriptor becomes readable when the process ends, which lets Wait use poll with a
  // timeout; waitpid has none.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

PeerProcess::~PeerProcess() {
  // An already reaped child is left alone, since its pid may by now belong to another process.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {pidFd_, input_, output_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string PeerProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already buffered are served before the pipe is read. A partial line stays in buffered_
    // after a timeout, and a later call completes it.
    std::size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    pollfd wait{output_, POLLIN, 0};
    int ready = ::poll(&wait, 1, Milliseconds(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout, a failure and the end of output all give the same empty string.
    if (ready <= 0) return std::string();
    char chunk[512];
    ssize_t got = ::read(output_, chunk, sizeof chunk);
    if (got <= 0) return std::string();
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

// Lines read on the way to the wanted one are dropped. The deadline is fixed at the start, so each
// ReadLine gets only the time that remains.
bool PeerProcess::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string next = ReadLine(std::chrono::milliseconds(Milliseconds(deadline)));
    if (next == line) return true;
    if (next.empty()) return false;
  }
  return false;
}

void PeerProcess::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  // A short write counts as a failure, as does writing after CloseInput, which leaves input_ at
  // -1.
  if (input_ < 0 || ::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to the helper");
  }
}

void PeerProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void PeerProcess::Kill(int signal) {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, signal);
}

int PeerProcess::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_ >= 0) return status_;
  pollfd wait{pidFd_, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&wait, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A helper that exits with 3 gives 3; one killed by signal 9 gives 128 + 9 = 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

}  // namespace transport_test
