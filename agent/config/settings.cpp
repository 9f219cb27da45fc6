#include "agent/config/settings.h"

#include <string>

#include "common/strings.h"

namespace kestrin::agent::config {

namespace {

struct TransferMethodName {
  TransferMethod method;
  std::string_view name;
};
constexpr TransferMethodName kTransferMethods[] = {
    {TransferMethod::kCorvelle, "corvelle"},
    {TransferMethod::kFTP, "ftp"},
    {TransferMethod::kSSH, "ssh"},
    {TransferMethod::kLocal, "local"},
};

struct SecondaryPolicyName {
  SecondaryPolicy policy;
  std::string_view name;
};
constexpr SecondaryPolicyName kSecondaryPolicies[] = {
    {SecondaryPolicy::kNever, "never"},
    {SecondaryPolicy::kOnError, "on_error"},
    {SecondaryPolicy::kHAFallback, "ha_fallback"},
    {SecondaryPolicy::kAlways, "always"},
};

}  // namespace

TransferMethod parseTransferMethod(std::string_view text) {
  const std::string name = ToLower(TrimSpace(text));
  if (name.empty()) return TransferMethod::kLocal;
  for (const TransferMethodName& entry : kTransferMethods) {
    if (entry.name == name) return entry.method;
  }
  return TransferMethod::kUnsupported;
}

std::string_view transferMethodName(TransferMethod method) {
  for (const TransferMethodName& entry : kTransferMethods) {
    if (entry.method == method) return entry.name;
  }
  return "";
}

SecondaryPolicy parseSecondaryPolicy(std::string_view text) {
  const std::string name = ToLower(TrimSpace(text));
  for (const SecondaryPolicyName& entry : kSecondaryPolicies) {
    if (entry.name == name) return entry.policy;
  }
  return SecondaryPolicy::kNever;
}

std::string_view secondaryPolicyName(SecondaryPolicy policy) {
  for (const SecondaryPolicyName& entry : kSecondaryPolicies) {
    if (entry.policy == policy) return entry.name;
  }
  return "never";
}

bool tlsSwitchOn(std::string_view text) { return TrimSpace(text) == "1"; }

}  // namespace kestrin::agent::config
