#include "support/run_process.h"

#include <thread>

#include "platform/child_process.h"
#include "platform/process_info.h"

namespace testsupport {
namespace {

std::string Drain(const platform::File& f) {
  std::string data;
  platform::ReadToEnd(f, [&](std::string_view piece) { data.append(piece); });
  return data;
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  // A child that ends before it reads its input leaves the write a closed
  // pipe: that must fail the write, not end the test program.
  platform::IgnoreBrokenPipes();
  platform::ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.stdinMode = spec.stdoutMode = spec.stderrMode = platform::ChildSpec::Stream::Pipe;
  spec.env = env;
  auto [child, err] = platform::ChildProcess::Start(spec);
  ProcessResult r;
  if (err) {
    r.err = err.Message();
    return r;
  }
  std::thread errReader([&] { r.err = Drain(child->Stderr()); });
  std::thread writer([&] {
    (void)child->Stdin().WriteAll(input);  // a child that ends early leaves input unread
    child->Stdin().Close();
  });
  r.out = Drain(child->Stdout());
  writer.join();
  errReader.join();
  r.status = child->Wait();
  return r;
}

}  // namespace testsupport
