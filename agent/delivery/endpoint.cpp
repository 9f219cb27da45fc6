#include "agent/delivery/endpoint.h"

#include <chrono>

#include "agent/delivery/guarded_files.h"
#include "agent/process/companion_program.h"
#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"

namespace kestrin::agent {

namespace {

constexpr int64_t kDefaultTimeoutSec = 30;

std::string ftpScript(const std::string& file, const transferEndpoint& endpoint) {
  std::string script;
  script += "quote USER " + endpoint.user + "\n";
  script += "quote PASS " + endpoint.password + "\n";
  // Without it the client transfers in ASCII mode and the server stores the document
  // with altered line ends.
  script += "binary\n";
  script += "lcd \"" + paths::Dir(file) + "\"\n";
  script += "cd \"" + endpoint.path + "\"\n";
  script += "put \"" + paths::Base(file) + "\"\n";
  script += "quit\n";
  return script;
}

// The three-digit code of a server reply line ("226 Transfer complete."), or "".
std::string_view replyCode(std::string_view line) {
  if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) return {};
  for (size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return {};
  }
  // The program's own statistics line ("512 bytes sent in ...") is no reply.
  if (HasPrefix(line.substr(4), "bytes ")) return {};
  return line.substr(0, 3);
}

// The line the client prints when the put begins ("local: a.data remote: a.data").
bool putBegins(std::string_view line) { return HasPrefix(line, "local: ") && Contains(line, " remote: "); }

// The ftp program exits with status 0 even when it could not connect, log in or
// store the file, so its verbose transcript decides: the upload must have been
// accepted (150/125) and completed (226/250), and no command of the script may have
// been refused. Between the start of the put and the server's acceptance the client
// sets up the data connection on its own, and tnftp (the ftp of current systems)
// tries one way after another: a server that refuses EPSV and PASV ("550 Permission
// denied.") is then reached in active mode. Refusals there count only when no
// acceptance follows.
bool ftpTranscriptConfirmsUpload(const std::string& output) {
  enum class Phase { kScript, kDataConnection, kTransfer, kDone };
  Phase phase = Phase::kScript;
  for (const std::string& raw : Split(output, "\n")) {
    const std::string_view line = TrimSpace(raw);
    if (phase == Phase::kScript && putBegins(line)) {
      phase = Phase::kDataConnection;
      continue;
    }
    const std::string_view code = replyCode(line);
    if (code.empty()) continue;
    const bool refused = code[0] == '4' || code[0] == '5';
    const bool accepted = code == "150" || code == "125";
    switch (phase) {
      case Phase::kScript:
      case Phase::kDone:
        if (refused) return false;
        // A client that does not announce its put.
        if (phase == Phase::kScript && accepted) phase = Phase::kTransfer;
        break;
      case Phase::kDataConnection:
        if (accepted) phase = Phase::kTransfer;
        break;
      case Phase::kTransfer:
        if (refused) return false;
        if (code == "226" || code == "250") phase = Phase::kDone;
        break;
    }
  }
  return phase == Phase::kDone;
}

// Runs one transfer program and logs its outcome with the name of its method.
bool runTransferProgram(const DeliveryEnv& env, ProcessSpec spec, config::TransferMethod kind,
                        const std::string& file, int64_t cycle, const transferEndpoint& endpoint,
                        int64_t timeoutSec) {
  const std::string_view method = config::transferMethodName(kind);
  spec.capture = ProcessSpec::Capture::kCombined;
  spec.timeout = std::chrono::seconds(timeoutSec);
  // A process group of its own, so the deadline also ends helpers the program started
  // (ssh under scp, for example).
  spec.new_process_group = true;
  auto run = env.commands().Run(spec);
  if (!run.ok()) {
    env.logger.Printf("warning: cycle %d %s %s transfer failed: file=%s err=%v output=%s", cycle,
                      endpoint.label, method, file, run.error(), "");
    return false;
  }
  if (run->outcome == ProcessResult::Outcome::kTimedOut) {
    env.logger.Printf("warning: cycle %d %s %s transfer timed out after %ds: %s", cycle,
                      endpoint.label, method, timeoutSec, file);
    return false;
  }
  if (run->Success()) {
    if (kind == config::TransferMethod::kFTP && !ftpTranscriptConfirmsUpload(run->output)) {
      env.logger.Printf("warning: cycle %d %s %s transfer failed: file=%s err=%v output=%s", cycle,
                        endpoint.label, method, file, "upload not confirmed by the server",
                        TrimSpace(run->output));
      return false;
    }
    env.logger.Printf("cycle %d %s transfer ok (%s): %s", cycle, endpoint.label, method, file);
    return true;
  }
  env.logger.Printf("warning: cycle %d %s %s transfer failed: file=%s err=%v output=%s", cycle,
                    endpoint.label, method, file, run->Describe(), TrimSpace(run->output));
  return false;
}

}  // namespace

transferEndpoint primaryEndpointFromConfig(const config::Config& cfg) {
  transferEndpoint e;
  e.label = "primary";
  e.method = cfg.PrimaryMethod;
  e.mode = cfg.TransferMode;
  e.host = cfg.ServerIP;
  e.port = cfg.ServerPort;
  e.path = cfg.ServerPath;
  e.user = cfg.ServerUser;
  e.password = cfg.ServerPwd;
  e.tls = cfg.ServerTLS;
  e.options = cfg.ServerOpts;
  e.timeoutSec = cfg.TransferTO;
  e.temporal = cfg.Temporal;
  return e;
}

std::vector<std::string> corvelleArgs(const std::string& options, bool tls, const std::string& password) {
  std::vector<std::string> args;
  if (!TrimSpace(password).empty()) {
    args.push_back("-x");
    args.push_back(password);
  }
  if (tls) args.push_back("-c");
  for (std::string& word : Fields(options)) args.push_back(std::move(word));
  return args;
}

Result<std::string> copyToServerPath(const std::string& file, const std::string& directory) {
  if (Status made = MakeDirs(directory, 0755); !made.ok()) {
    return Errorf("create server_path dir %q: %w", directory, made.error());
  }
  // server_path is trusted as configured, links included; below it none is followed.
  const std::string destination = paths::Join({directory, paths::Base(file)});
  if (Status copied = copyFileDurably(
          file, destination,
          {"create destination data file", "copy data file to", "sync destination data file"}, directory);
      !copied.ok()) {
    return copied.error();
  }
  return destination;
}

bool sendEndpointOnce(const DeliveryEnv& env, const std::string& file, int64_t cycle,
                      const transferEndpoint& endpoint) {
  const int64_t timeoutSec = endpoint.timeoutSec < 1 ? kDefaultTimeoutSec : endpoint.timeoutSec;
  const std::string port = std::to_string(endpoint.port);

  switch (endpoint.method) {
    case config::TransferMethod::kCorvelle: {
      ProcessSpec spec;
      spec.program = companionProgram("corvelle_client");
      spec.args = {"-v", "-a", endpoint.host, "-p", port};
      for (std::string& a : corvelleArgs(endpoint.options, endpoint.tls, endpoint.password)) {
        spec.args.push_back(std::move(a));
      }
      spec.args.push_back(file);
      return runTransferProgram(env, std::move(spec), endpoint.method, file, cycle, endpoint, timeoutSec);
    }
    case config::TransferMethod::kFTP: {
      ProcessSpec spec;
      spec.program = "ftp";
      // -v makes the program print the server's numbered replies, which are the only
      // reliable sign that the upload worked.
      spec.args = {"-n", "-v"};
      for (std::string& word : Fields(endpoint.options)) spec.args.push_back(std::move(word));
      spec.args.push_back(endpoint.host);
      spec.args.push_back(port);
      spec.stdin_data = ftpScript(file, endpoint);
      return runTransferProgram(env, std::move(spec), endpoint.method, file, cycle, endpoint, timeoutSec);
    }
    case config::TransferMethod::kSSH: {
      const std::string user = TrimSpace(endpoint.user).empty() ? std::string("kestrin") : endpoint.user;
      ProcessSpec spec;
      spec.program = "scp";
      spec.args = {"-P", port, file, Sprintf("%s@%s:%s", user, endpoint.host, endpoint.path)};
      return runTransferProgram(env, std::move(spec), endpoint.method, file, cycle, endpoint, timeoutSec);
    }
    case config::TransferMethod::kLocal: {
      auto destination = copyToServerPath(file, endpoint.path);
      if (!destination.ok()) {
        env.logger.Printf("warning: cycle %d %s local transfer failed: file=%s err=%v", cycle, endpoint.label, file,
                          destination.error());
        return false;
      }
      env.logger.Printf("cycle %d %s transfer ok (local): %s", cycle, endpoint.label, *destination);
      return true;
    }
    case config::TransferMethod::kUnsupported:
      break;
  }
  env.logger.Printf("warning: cycle %d %s transfer_mode=%q unsupported in this phase, file kept at %s",
                    cycle, endpoint.label, endpoint.mode, file);
  return false;
}

}  // namespace kestrin::agent
