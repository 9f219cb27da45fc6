// Fakes of the desktop seams for the tests of both desktop programs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "desktop/files.h"
#include "desktop/tools.h"

namespace kestrin::desktop::testing {

// Records every program run and every file opened in the editor; answers from a
// table by program path (exit status 0 and no output when absent) or from `handler`.
class FakeToolRunner : public ToolRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds time_limit{0};
  };

  ToolOutcome Run(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds time_limit = {}) override {
    calls.push_back(Call{program, args, time_limit});
    if (handler) return handler(calls.back());
    auto it = outcomes.find(program);
    return it == outcomes.end() ? ToolOutcome{0, ""} : it->second;
  }
  void OpenInTextEditor(const std::string& path) override { opened.push_back(path); }

  std::map<std::string, ToolOutcome> outcomes;
  std::function<ToolOutcome(const Call&)> handler;
  std::vector<Call> calls;
  std::vector<std::string> opened;
};

// Real processes, but the editor is only recorded.
class RecordingEditorRunner : public OsToolRunner {
 public:
  void OpenInTextEditor(const std::string& path) override { opened.push_back(path); }
  std::vector<std::string> opened;
};

// Real files, with chosen paths that cannot be read or created.
class FaultyFiles : public OsFiles {
 public:
  std::optional<std::string> Read(const std::string& path) override {
    if (unreadable.count(path) != 0) return std::nullopt;
    return OsFiles::Read(path);
  }
  bool CreatePrivate(const std::string& path, std::string_view data) override {
    if (uncreatable.count(path) != 0) return false;
    return OsFiles::CreatePrivate(path, data);
  }

  std::set<std::string> unreadable;
  std::set<std::string> uncreatable;
};

}  // namespace kestrin::desktop::testing
