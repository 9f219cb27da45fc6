// Reading a key password from the terminal with echo switched off.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/format.h"
#include "corvelle/client/client.h"
#include "corvelle/client/ssl.h"

namespace kestrin::corvelle {
namespace {

void WriteStderr(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

class TerminalPasswordPrompt : public PasswordPrompt {
 public:
  Result<std::string> Ask(const std::string& prompt) override { return askPassword(prompt); }
};

}  // namespace

std::unique_ptr<PasswordPrompt> NewTerminalPasswordPrompt() { return std::make_unique<TerminalPasswordPrompt>(); }

Result<std::string> askPassword(const std::string& prompt) {
  if (!::isatty(STDIN_FILENO)) return Error("stdin is not a terminal, cannot read password interactively");
  // Echo goes off before the prompt appears, and without discarding input, so
  // that a password typed ahead of the prompt is neither shown nor lost.
  termios saved{};
  bool restore = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    // Canonical mode stays on: the terminal does the line editing.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  WriteStderr(prompt);
  std::string line;
  std::optional<Error> failure;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = ErrnoError(errno);
      break;
    }
    if (n == 0) {
      if (line.empty()) failure = Error("EOF");
      break;
    }
    if (c == '\n') break;
    if (c == '\r') continue;
    line.push_back(c);
  }
  if (restore) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  WriteStderr("\n");
  if (failure) return Errorf("reading password: %w", *failure);
  return line;
}

}  // namespace kestrin::corvelle
