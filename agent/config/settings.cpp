#include "agent/config/settings.h"

#include <string>

#include "common/strings.h"

namespace kestrin::agent::config {

namespace {

// One table per concept: each value with its name.
template <typename E>
struct Named {
  E value;
  std::string_view name;
};

constexpr Named<TransferMethod> kTransferMethods[] = {
    {TransferMethod::kCorvelle, "corvelle"},
    {TransferMethod::kFTP, "ftp"},
    {TransferMethod::kSSH, "ssh"},
    {TransferMethod::kLocal, "local"},
};

constexpr Named<SecondaryPolicy> kSecondaryPolicies[] = {
    {SecondaryPolicy::kNever, "never"},
    {SecondaryPolicy::kOnError, "on_error"},
    {SecondaryPolicy::kHAFallback, "ha_fallback"},
    {SecondaryPolicy::kAlways, "always"},
};

// The value named `text` (trimmed, lower-cased), or `otherwise`.
template <typename E, size_t N>
E parseNamed(const Named<E> (&table)[N], std::string_view text, E otherwise) {
  const std::string name = ToLower(TrimSpace(text));
  for (const Named<E>& entry : table) {
    if (entry.name == name) return entry.value;
  }
  return otherwise;
}

template <typename E, size_t N>
std::string_view nameOf(const Named<E> (&table)[N], E value, std::string_view otherwise) {
  for (const Named<E>& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return otherwise;
}

}  // namespace

TransferMethod parseTransferMethod(std::string_view text) {
  if (TrimSpace(text).empty()) return TransferMethod::kLocal;
  return parseNamed(kTransferMethods, text, TransferMethod::kUnsupported);
}

std::string_view transferMethodName(TransferMethod method) { return nameOf(kTransferMethods, method, ""); }

SecondaryPolicy parseSecondaryPolicy(std::string_view text) {
  return parseNamed(kSecondaryPolicies, text, SecondaryPolicy::kNever);
}

std::string_view secondaryPolicyName(SecondaryPolicy policy) { return nameOf(kSecondaryPolicies, policy, "never"); }

bool tlsSwitchOn(std::string_view text) { return TrimSpace(text) == "1"; }

}  // namespace kestrin::agent::config
