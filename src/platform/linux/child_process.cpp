/*
 * Starts children with posix_spawnp and tracks each one until it is collected. Start makes the
 * requested pipes close-on-exec, wires the child's ends onto descriptors 0 to 4 through spawn file
 * actions, builds argv and a merged environment, spawns, and keeps the parent's ends. A mutex
 * guards the collected status. Wait blocks outside the lock without collecting, then collects
 * under it, and Signal checks the status under the same lock before calling kill.
 */
#include "platform/child_process.h"
#include "platform/process_info.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// Owns both ends of a pipe until Take hands one out; the destructor closes whatever remains, so
// every early return in Start releases the pipes.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Moves an end above the standard and control descriptors, so that
  // placing the ends on 3 and 4 can neither overwrite one with the other nor
  // leave one close-on-exec (a dup2 onto itself keeps that flag).
  bool Raise(int i) {
    // F_DUPFD_CLOEXEC picks the lowest free descriptor at or above 10 and marks it close-on-exec.
    int fd = fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
    if (fd < 0) return false;
    ::close(fds[i]);
    fds[i] = fd;
    return true;
  }
  int Take(int i) {
    int fd = fds[i];
    fds[i] = -1;
    return fd;
  }
};

// Maps a wait status to the documented result: exit code 3 gives 3, death by signal 9 gives 137,
// and anything else gives -1.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

util::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildSpec& spec) {
  using Stream = ChildSpec::Stream;
  Pipe in, out, err;
  if ((spec.stdinMode == Stream::Pipe && pipe2(in.fds, O_CLOEXEC) != 0) ||
      (spec.stdoutMode == Stream::Pipe && pipe2(out.fds, O_CLOEXEC) != 0) ||
      (spec.stderrMode == Stream::Pipe && !spec.stderrToStdout && pipe2(err.fds, O_CLOEXEC) != 0)) {
    return {nullptr, util::Errorf("pipe: {}", strerror(errno))};
  }
  Pipe ctlIn, ctlOut;  // the child reads ctlIn (descriptor 3) and writes ctlOut (4)
  if (spec.controlPipes && (pipe2(ctlIn.fds, O_CLOEXEC) != 0 || pipe2(ctlOut.fds, O_CLOEXEC) != 0 ||
                            !ctlIn.Raise(0) || !ctlOut.Raise(1))) {
    return {nullptr, util::Errorf("pipe: {}", strerror(errno))};
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // childEnd picks the child's side: read end 0 for stdin, write end 1 for the outputs. Inherit
  // adds no action.
  auto wire = [&](Stream mode, Pipe& p, int childEnd, int target) {
    if (mode == Stream::Pipe) posix_spawn_file_actions_adddup2(&actions, p.fds[childEnd], target);
    if (mode == Stream::Null)
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  };
  wire(spec.stdinMode, in, 0, 0);
  wire(spec.stdoutMode, out, 1, 1);
  // Placed after stdout's action, so descriptor 2 copies whatever descriptor 1 has become in the
  // child.
  if (spec.stderrToStdout) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    wire(spec.stderrMode, err, 1, 2);
  }
  if (spec.controlPipes) {
    posix_spawn_file_actions_adddup2(&actions, ctlIn.fds[0], 3);
    posix_spawn_file_actions_adddup2(&actions, ctlOut.fds[1], 4);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // In the child, SIGPIPE and SIGINT go back to default handling and the signal mask is emptied,
  // whatever the parent ignored or blocked.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  if (spec.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argStrings;
  argStrings.push_back(spec.program);
  argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The inherited environment goes into a map, so spec.env entries replace same-named ones; the
  // child receives its variables sorted by name.
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : spec.env) envMap[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : envMap) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return {nullptr, util::Errorf("start {}: {}", spec.program, strerror(rc))};

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  // Only the parent's ends move into the object; the Pipe destructors close the child's ends when
  // Start returns.
  if (spec.stdinMode == Stream::Pipe) child->stdin_ = File(in.Take(1));
  if (spec.stdoutMode == Stream::Pipe) child->stdout_ = File(out.Take(0));
  if (spec.stderrMode == Stream::Pipe && !spec.stderrToStdout) child->stderr_ = File(err.Take(0));
  if (spec.controlPipes) {
    child->controlIn_ = File(ctlIn.Take(1));
    child->controlOut_ = File(ctlOut.Take(0));
  }
  return {std::move(child), {}};
}

ChildProcess::~ChildProcess() {
  // A child still running is left to run; an ended one is collected.
  TryWait();
}

std::optional<int> ChildProcess::CollectLocked(bool block) {
  // A collected status is returned as it is, since waiting again could collect an unrelated
  // process that reuses the id.
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = DecodeStatus(st);
  } else if (r < 0) {
    // When waitpid fails (for example with ECHILD), -1 is stored as the status so later calls stop
    // asking.
    status_ = -1;  // not ours to collect any more
  }
  return status_;
}

int ChildProcess::Wait() {
  {
    std::lock_guard lock(mu_);
    if (status_) return *status_;  // collected: its id may already name another process
  }
  // Waits for the end without collecting, outside the lock, so that Signal
  // stays usable meanwhile; the id is still ours until it is collected.
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its id stays reserved until CollectLocked reaps it.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  return *CollectLocked(true);
}

std::optional<int> ChildProcess::TryWait() {
  std::lock_guard lock(mu_);
  return CollectLocked(false);
}

void ChildProcess::Signal(int signal) {
  std::lock_guard lock(mu_);
  if (!status_) ::kill(pid_, signal);
}

void ChildProcess::Kill() { Signal(SIGKILL); }

void ReapInBackground(std::unique_ptr<ChildProcess> child) {
  std::thread([c = std::move(child)] { (void)c->Wait(); /* the status has no reader */ }).detach();
}

std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  // Colon-separated entries are tried in order; a trailing colon yields one more, empty entry, and
  // the loop ends once start passes the size.
  std::string path = Getenv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would run whatever lies in the current folder.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st;
    // Only an executable regular file counts, so a directory of the same name is passed over.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

}  // namespace platform
