// A scripted connection for tests and fuzzers: reads follow a script of data
// chunks, time-outs, errors and the end of the stream; writes are recorded and can
// be made to time out or fail.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "common/format.h"
#include "corvelle/client/connection.h"

namespace kestrin::corvelle::testing {

struct ScriptState {
  struct Step {
    IoResult::Code code = IoResult::Code::kOk;
    std::string data;    // reads: bytes to hand out; writes: unused
    size_t accept = 0;   // writes: bytes accepted before the time-out or error
  };
  std::deque<Step> reads;
  std::deque<Step> writes;  // empty: every write succeeds whole
  std::string written;
  int read_attempts = 0;
  int write_attempts = 0;
  int deadline_sets = 0;
  bool closed = false;
  // A read asks at most this many bytes of a data step (0: as many as asked).
  size_t max_read = 0;
};

class ScriptedConnection : public Connection {
 public:
  explicit ScriptedConnection(std::shared_ptr<ScriptState> state) : state_(std::move(state)) {}

  void SetReadDeadline(Deadline) override { ++state_->deadline_sets; }
  void SetWriteDeadline(Deadline) override { ++state_->deadline_sets; }

  IoResult Read(char* buffer, size_t size) override {
    ++state_->read_attempts;
    if (state_->closed) return IoResult::Failed(Error("use of closed connection"));
    if (state_->reads.empty()) return IoResult::EndOfStream();
    auto& step = state_->reads.front();
    if (step.code != IoResult::Code::kOk) {
      IoResult r{0, step.code, std::nullopt};
      if (step.code == IoResult::Code::kError) r.error = Error(step.data);
      state_->reads.pop_front();
      return r;
    }
    size_t n = std::min(size, step.data.size());
    if (state_->max_read > 0) n = std::min(n, state_->max_read);
    step.data.copy(buffer, n);
    step.data.erase(0, n);
    if (step.data.empty()) state_->reads.pop_front();
    return IoResult::Ok(n);
  }

  IoResult Write(const char* data, size_t size) override {
    ++state_->write_attempts;
    if (state_->closed) return IoResult::Failed(Error("use of closed connection"));
    if (!state_->writes.empty()) {
      auto step = state_->writes.front();
      state_->writes.pop_front();
      size_t n = std::min(step.accept, size);
      state_->written.append(data, n);
      IoResult r{n, step.code, std::nullopt};
      if (step.code == IoResult::Code::kError) r.error = Error("broken pipe");
      return r;
    }
    state_->written.append(data, size);
    return IoResult::Ok(size);
  }

  Status Close() override {
    state_->closed = true;
    return OkStatus();
  }

 private:
  std::shared_ptr<ScriptState> state_;
};

// Hands out one scripted connection per dial and records the dial targets.
class ScriptedDialer : public Dialer {
 public:
  explicit ScriptedDialer(std::shared_ptr<ScriptState> state) : state_(std::move(state)) {}
  Result<std::unique_ptr<Connection>> Dial(const std::string& host, int64_t port, const std::string&,
                                           std::chrono::milliseconds) override {
    dialed = JoinHostPort(host, port);
    if (fail) return Errorf("dial tcp %s: connect: connection refused", dialed);
    return std::unique_ptr<Connection>(new ScriptedConnection(state_));
  }
  std::string dialed;
  bool fail = false;

 private:
  std::shared_ptr<ScriptState> state_;
};

inline ScriptState::Step Data(std::string bytes) { return {IoResult::Code::kOk, std::move(bytes), 0}; }
inline ScriptState::Step Stall() { return {IoResult::Code::kTimeout, "", 0}; }
inline ScriptState::Step Eof() { return {IoResult::Code::kEndOfStream, "", 0}; }
inline ScriptState::Step Fault(std::string text) { return {IoResult::Code::kError, std::move(text), 0}; }
inline ScriptState::Step WriteStall(size_t accept) { return {IoResult::Code::kTimeout, "", accept}; }
inline ScriptState::Step WriteFault(size_t accept) { return {IoResult::Code::kError, "", accept}; }

}  // namespace kestrin::corvelle::testing
