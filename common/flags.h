// The one command-line option parser, with the conventions all our programs share:
// one or two leading dashes; a value after "=" or as the next argument; switches take
// no value but accept "=true"/"=false" (also 1/0, t/f, TRUE/FALSE ...); parsing stops
// at the first non-option argument or after a lone "--"; "-h"/"-help"/"--help" is a
// help request unless defined. Integers take base prefixes (0x, 0o, 0b, leading 0 octal).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"

namespace kestrin {

class FlagSet {
 public:
  enum class ParseOutcome { kOk, kHelp, kError };

  // `program` is used in the usage line; output is where errors and usage are written.
  FlagSet(std::string program, std::ostream* output);

  // Register options. The pointer receives the default now and the parsed value later.
  void Bool(bool* target, const std::string& name, bool def, const std::string& usage);
  void String(std::string* target, const std::string& name, const std::string& def,
              const std::string& usage);
  void Int(int64_t* target, const std::string& name, int64_t def, const std::string& usage);
  void Int(int* target, const std::string& name, int def, const std::string& usage);
  // Durations in the form "300ms", "1.5h", "2h45m", "-1s" (units ns, us/µs, ms, s, m, h);
  // a bare "0" is zero.
  void Duration(std::chrono::nanoseconds* target, const std::string& name,
                std::chrono::nanoseconds def, const std::string& usage);

  // On kError the message ("flag provided but not defined: -x", "invalid value \"abc\"
  // for flag -p: parse error", "flag needs an argument: -a") is written, followed by the
  // usage; on kHelp the usage alone is written (unless a custom usage is set).
  ParseOutcome Parse(const std::vector<std::string>& args);

  // Arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the option was given on the command line.
  bool IsSet(const std::string& name) const;
  // The last error line (without the usage), empty when none.
  const std::string& ErrorText() const { return error_; }

  // Writes one entry per option in alphabetical order:
  //   "  -name type\n    \tusage (default v)\n"  (type omitted for switches; the
  // default shown only when it is not the zero value; strings quoted with %q).
  void PrintDefaults() const;
  // Replaces the usage text printed on errors and help requests.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  std::ostream& output() const { return *out_; }

  // Duration text parser used by Duration options (Go time.ParseDuration syntax).
  static Result<std::chrono::nanoseconds> ParseDuration(const std::string& text);
  // "1h2m3.5s" style rendering (Go time.Duration.String).
  static std::string FormatDuration(std::chrono::nanoseconds d);

 private:
  struct Flag {
    std::string name, usage, def_text, type_name;
    bool is_bool = false;
    bool quote_default = false;  // string defaults are shown quoted
    std::string zero_text;       // the default is shown only when it differs from this
    std::function<Status(const std::string&)> set;
  };
  void Add(Flag f);
  void PrintUsage() const;
  void Fail(const std::string& message);

  std::string program_;
  std::ostream* out_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> rest_;
  std::string error_;
  std::function<void()> usage_;
};

}  // namespace kestrin
