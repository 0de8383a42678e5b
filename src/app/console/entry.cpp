/*
 * Starts the program: Main ignores broken pipes and raises the descriptor limit, then run strips
 * the program path, attaches a console for console commands, swaps in the log file, installs pause
 * as the logger's exit hook, applies the flags and dispatches the command under runGuarded. The
 * menu command calls run again with the chosen arguments, so runs can nest, and each run puts back
 * the log file it found. A crash anywhere in the body ends the process with status 2 after the
 * pause.
 */
#include "app/console/entry.h"

#include <exception>
#include <filesystem>

#include "app/console/cmd_activate.h"
#include "app/console/cmd_devices.h"
#include "app/console/cmd_run.h"
#include "app/console/command_line.h"
#include "app/console/console.h"
#include "app/common/folders.h"
#include "app/console/run_flags.h"
#include "app/drivers/cmd_setup.h"
#include "app/gui/cmd_gui.h"
#include "platform/descriptor_limit.h"
#include "platform/file.h"
#include "platform/process_info.h"
#include "screencapture/discovery_libusb0.h"

namespace app {
namespace {

// A log file over this size is emptied at start.
constexpr uint64_t kLogFileEmptiedAbove = 2 * 1024 * 1024;

// Returns the run's exit status.
int dispatch(const Invocation& inv, const std::vector<std::string>& args) {
  const std::string& c = inv.command;
  if (c == "version" || c == "--version") {
    platform::WriteStdout(std::string(kVersion) + "\n");
  } else if (c == "menu") {
    // Set before the menu so that the chosen command, run nested, also waits for Enter.
    pauseOnExit = true;
    std::vector<std::string> chosen = menu();
    if (!chosen.empty()) {
      // The nested run drops its first argument as the program path, so one is put first;
      // "corvane" stands in when the path cannot be found.
      std::vector<std::string> args{platform::ExecutablePath().value_or("corvane")};
      args.insert(args.end(), chosen.begin(), chosen.end());
      return run(args);
    }
  } else if (c == "live") {
    return cmdRun(true, obsOutput, inv.videoPath, inv.audioPath);
  } else if (c == "record") {
    return cmdRun(false, obsOutput, inv.videoPath, inv.audioPath);
  } else if (c == "obs") {
    // The OBS-only command never writes files and always streams.
    return cmdRun(false, true, "", "");
  } else if (c == "devices" || c == "diag") {
    // useLibusb1 picks the older back end's device listing; otherwise the libusb0 description is
    // logged.
    if (useLibusb1) {
      cmdDevices();
    } else {
      xlog::Printf("{}\n", screencapture::DescribeLibusb0());
    }
  } else if (c == "activate") {
    cmdActivate();
  } else if (c == "deactivate") {
    cmdDeactivate();
  } else if (c == "setup" || c == "remove-filter") {
    // A failed elevated copy's status becomes this process's, after the usual pause.
    int status = cmdSetup(c == "remove-filter", systemSetupSteps([] { pauseOnExit = true; }));
    // Only a failed setup ends the process here; on success dispatch returns 0.
    if (status != 0) {
      pause();
      platform::ExitNow(status);
    }
  } else if (c == "gui") {
    pauseOnExit = false;  // the windowed application never waits for Enter
    // Receives the full argument list with flags, not the remaining words.
    cmdGUI(args, {.startMinimized = startMinimized});
  } else {
    platform::WriteStdout(usageText());
  }
  return 0;
}

}  // namespace

std::shared_ptr<xlog::Writer> openLogFile(const std::string& path, uint64_t maxSize) {
  auto size = platform::FileSize(path);
  // A missing file has no size and is simply appended to; one of 3 MiB is emptied first.
  auto mode =
      size && *size > kLogFileEmptiedAbove ? platform::File::Mode::AppendTruncate : platform::File::Mode::Append;
  auto [file, err] = platform::File::Open(path, mode);
  // A file that cannot be opened leaves the run logging without a file rather than failing.
  if (err) return nullptr;
  return std::make_shared<xlog::FileWriter>(std::move(file), maxSize);
}

void runGuarded(const std::function<void()>& body) {
  std::string description;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
    description = "unknown failure";
  }
  xlog::Errorf("CRASH: {}", description);
  pause();
  platform::ExitNow(2);
}

int run(const std::vector<std::string>& args) {
  // Skips the program path; an empty list yields an empty rest, which resolves to "gui".
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::string exeDir = exeDirectory();
  if (shouldAttachConsole(rest)) {
    platform::AttachParentConsole();
    xlog::SetOutput(std::make_shared<xlog::FdWriter>(2));
  }

  // The file goes back to what it was when this run ends, so the logger never
  // writes to a closed file and an outer run keeps its own after a nested one.
  auto logFile = openLogFile((std::filesystem::path(dataDir()) / "log.txt").string());
  std::shared_ptr<xlog::Writer> outerFile;
  // SetFile hands back the writer it replaced, which the guard below restores.
  if (logFile) outerFile = xlog::SetFile(logFile);
  struct RestoreFile {
    bool active;
    std::shared_ptr<xlog::Writer> outer;
    ~RestoreFile() {
      if (active) xlog::SetFile(std::move(outer));
    }
  } restore{logFile != nullptr, outerFile};

  xlog::ExitHook = pause;
  if (ownsConsole()) pauseOnExit = true;

  int status = 0;
  runGuarded([&] {
    FlagWalk walk = walkFlags(rest);
    // Flags are applied before the first log line so that -v already affects it.
    for (Flag f : walk.flags) applyFlag(f);
    xlog::Infof("{} {}", kProductName, kVersion);
    status = dispatch(resolveCommand(walk.remaining, exeDir), rest);
  });
  // The normal way out also waits for Enter when pauseOnExit is set.
  pause();
  return status;
}

int Main(int argc, char** argv) {
  // Ignored before anything starts so that a player that exits early cannot end the process
  // through a write to its pipe.
  platform::IgnoreBrokenPipes();
  platform::RaiseDescriptorLimit();
  return run(std::vector<std::string>(argv, argv + argc));
}

}  // namespace app
