#include "app/drivers/install_filter.h"
#include "platform/file.h"

// Hands every argument after the program name to installFilter, writes its output and exits with
// its status.
int main(int argc, char** argv) {
  auto run = app::installFilter(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  platform::WriteStdout(run.out);
  return run.status;
}
