/*
 * Lists this user's processes by scanning /proc. Each all-digit entry is a pid; it is kept when
 * its directory's owner matches the effective uid, and it is named from its exe link or, failing
 * that, from comm. Also sends SIGKILL to a single pid or a whole group.
 */
#include "platform/processes.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>

namespace platform {
namespace {

bool AllDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

std::string ProcessName(const std::string& dir) {
  char buf[PATH_MAX];
  ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole link text is kept.
    return exe.substr(exe.rfind('/') + 1);
  }
  std::ifstream comm(dir + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::vector<ProcessEntry> ListOwnProcesses() {
  std::vector<ProcessEntry> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  uid_t me = geteuid();
  while (dirent* e = readdir(proc)) {
    if (!AllDigits(e->d_name)) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
    out.push_back({atoi(e->d_name), ProcessName(dir)});
  }
  closedir(proc);
  return out;
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

util::Error KillProcess(int pid) {
  if (::kill(pid, SIGKILL) != 0) return util::Errorf("kill {}: {}", pid, strerror(errno));
  return {};
}

void KillProcessGroup(int groupId) {
  // A negative pid makes kill address the whole process group. Ids of 0 or below are skipped
  // because kill(0) or kill(-1) would reach this process's own group or every process it may
  // signal.
  if (groupId > 0) ::kill(-groupId, SIGKILL);
}

}  // namespace platform
