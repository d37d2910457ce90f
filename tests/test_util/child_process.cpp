// Implements the child-process helper for end-to-end tests.
#include "test_util/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

extern char** environ;

namespace kestrel::testing {
namespace {

double TimeScale() {
  static const double scale = [] {
    const char* text = std::getenv("KESTREL_TEST_TIME_SCALE");
    double value = text != nullptr ? std::strtod(text, nullptr) : 1;
    return value > 1 ? value : 1;
  }();
  return scale;
}

// A wait that ended well only thanks to the stretch says so on standard
// error, so that a run shows which limits it needed and by how much.
void NoteStretch(const std::string& what, std::chrono::milliseconds limit,
                 std::chrono::steady_clock::time_point start) {
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (TimeScale() > 1 && took > limit) {
    std::fprintf(stderr, "KESTREL_TEST_TIME_SCALE: %s took %lld ms, beyond its limit of %lld ms\n",
                 what.c_str(), static_cast<long long>(took.count()),
                 static_cast<long long>(limit.count()));
  }
}

}  // namespace

// The limits that tests give their waits are set for a machine that runs the
// programs at its own speed (Wine included). Where everything runs several
// times slower, in a fully emulated machine (scripts/steps/windows-vm.sh),
// KESTREL_TEST_TIME_SCALE=N stretches every one of them N times; nothing
// else changes, and the programs under test never see it.
std::chrono::milliseconds Scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(limit.count()) * TimeScale()));
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env,
                                                  const std::vector<std::string>& unset) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : unset) drop = drop || u == name;
    for (const auto& n : env) drop = drop || n.substr(0, n.find('=')) == name;
    if (!drop) envs.push_back(entry);
  }
  for (const auto& n : env) envs.push_back(n);

  // Standard input is a pipe that stays open and empty while the child
  // runs: a program that waited for input would hang the test, whatever the
  // test itself was started with.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return nullptr;
  }
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  std::unique_ptr<ChildProcess> p(new ChildProcess());
  p->name_ = argv.empty() ? "" : argv[0] + (argv.size() > 1 ? " " + argv[1] : "");
  p->pid_ = fork();
  if (p->pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  p->inFd_ = in[1];
  p->errFd_ = err[0];
  auto reader = [raw = p.get()](int fd, bool isErr) {
    char buf[4096];
    for (;;) {
      if (isErr) {
        // Standard error may be paused or closed by the test: look at that
        // between reads, waiting for data only a short while at a time.
        bool paused;
        {
          std::lock_guard<std::mutex> lock(raw->mu_);
          if (raw->errCloseAsked_) break;
          paused = raw->errPaused_;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (paused || poll(&pfd, 1, 20) == 0) {
          if (paused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
      }
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(raw->mu_);
      (isErr ? raw->err_ : raw->out_).append(buf, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> lock(raw->mu_);
    if (isErr) raw->errClosed_ = true;
    close(fd);
  };
  p->outReader_ = std::thread(reader, out[0], false);
  p->errReader_ = std::thread(reader, err[0], true);
  return p;
}

ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (inFd_ >= 0) close(inFd_);
}

std::string ChildProcess::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool ChildProcess::WaitFor(const std::string& needle, std::chrono::milliseconds limit,
                           bool err) const {
  auto start = std::chrono::steady_clock::now();
  auto until = start + Scaled(limit);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if ((err ? err_ : out_).find(needle) != std::string::npos) {
        NoteStretch("waiting for \"" + needle + "\"", limit, start);
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool ChildProcess::WaitForStderr(const std::string& needle, std::chrono::milliseconds limit) const {
  return WaitFor(needle, limit, true);
}

bool ChildProcess::WaitForStdout(const std::string& needle, std::chrono::milliseconds limit) const {
  return WaitFor(needle, limit, false);
}

void ChildProcess::Signal(int sig) const {
  if (!status_ && pid_ > 0) kill(pid_, sig);
}

void ChildProcess::PauseStderr() {
  std::lock_guard<std::mutex> lock(mu_);
  errPaused_ = true;
}

void ChildProcess::ResumeStderr() {
  std::lock_guard<std::mutex> lock(mu_);
  errPaused_ = false;
}

void ChildProcess::CloseStderr() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    errCloseAsked_ = true;
  }
  // The reader closes it, between two reads.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (errClosed_) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::SetStderrPipeSize(int bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  return !errClosed_ && fcntl(errFd_, F_SETPIPE_SZ, bytes) >= bytes;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  ResumeStderr();
  auto start = std::chrono::steady_clock::now();
  auto until = start + Scaled(limit);
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      NoteStretch("waiting for the exit of " + name_, limit, start);
      // The pipes close once the process is gone; finish reading them.
      if (outReader_.joinable()) outReader_.join();
      if (errReader_.joinable()) errReader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> StripLogTimestamps(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(std::regex_replace(line, stamp, ""));
  return lines;
}

}  // namespace kestrel::testing
