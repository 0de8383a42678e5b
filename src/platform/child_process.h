#pragma once
// Child processes started from an argument vector (never a shell string).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "util/error.h"

namespace platform {

struct ChildSpec {
  enum class Stream { Inherit, Null, Pipe };

  std::string program;            // a path, or a name looked up on PATH
  std::vector<std::string> args;  // the arguments after the program name
  Stream stdinMode = Stream::Inherit;
  Stream stdoutMode = Stream::Inherit;
  Stream stderrMode = Stream::Inherit;
  bool stderrToStdout = false;    // standard error joins standard output
  bool newProcessGroup = false;   // not reached by the terminal's Ctrl+C
  // Two more pipes: the child reads descriptor 3 and writes descriptor 4 (a
  // browser's remote-debugging pipe). Like every pipe end here they are
  // close-on-exec in the parent, so no other child ever holds them.
  bool controlPipes = false;
  std::vector<std::pair<std::string, std::string>> env;  // added to or replacing the inherited ones
};

// Wait, TryWait, Signal and Kill may be called from different threads at once:
// the child is collected only under the lock, so a signal never reaches a
// process that has taken over a collected child's id.
class ChildProcess {
 public:
  static util::Result<std::unique_ptr<ChildProcess>> Start(const ChildSpec& spec);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // The parent's ends of the pipes that the description asked for.
  File& Stdin() { return stdin_; }
  File& Stdout() { return stdout_; }
  File& Stderr() { return stderr_; }
  // The parent's ends of the control pipes: written to reach the child's
  // descriptor 3, read for what the child writes to descriptor 4.
  File& ControlIn() { return controlIn_; }
  File& ControlOut() { return controlOut_; }

  // Waits for the end: the exit status, or 128 + signal number when a signal ended it.
  int Wait();
  // The status when it has ended, without waiting.
  std::optional<int> TryWait();
  // Does nothing once the child has been collected.
  void Signal(int signal);
  void Kill();

 private:
  ChildProcess() = default;
  // Collects the child when it has ended (blocking: waits for it). Lock held.
  std::optional<int> CollectLocked(bool block);

  int pid_ = -1;
  std::mutex mu_;
  std::optional<int> status_;
  File stdin_, stdout_, stderr_;
  File controlIn_, controlOut_;
};

// Hands a child that nobody waits for to a thread of its own that collects
// it when it ends, so it never lingers as a zombie. The thread owns the child
// and lives until the child ends.
void ReapInBackground(std::unique_ptr<ChildProcess> child);

// The full path of a program found in an absolute folder of PATH, or empty
// (empty and relative entries, which stand for the current folder, are skipped).
std::string LookPath(const std::string& name);

}  // namespace platform
