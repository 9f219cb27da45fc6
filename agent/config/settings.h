// Settings that name a choice, parsed once into a typed value where the
// configuration is normalised (normalizeConfigCompat). Each concept has one table
// of its names; code that uses a setting switches on the value and never looks at
// its text again (the text as configured stays in Config for messages).
#pragma once

#include <string_view>

namespace kestrin::agent::config {

// How a data file travels to a server (transfer_mode, secondary_transfer_mode).
enum class TransferMethod {
  kCorvelle,
  kFTP,
  kSSH,
  kLocal,
  kUnsupported,  // any other text
};

// The text trimmed and lower-cased: one of the table's names, empty for kLocal
// (an endpoint without a method delivers into its path), anything else kUnsupported.
TransferMethod parseTransferMethod(std::string_view text);
// "corvelle", "ftp", "ssh" or "local", as log texts print it; "" for kUnsupported.
std::string_view transferMethodName(TransferMethod method);

// When data files also go to the secondary server (secondary_mode).
enum class SecondaryPolicy {
  kNever,
  kOnError,     // when the primary delivery failed
  kHAFallback,  // like kOnError; remote configuration also asks the secondary
  kAlways,
};

// The text trimmed and lower-cased: one of the table's names, anything else kNever.
SecondaryPolicy parseSecondaryPolicy(std::string_view text);
// "never", "on_error", "ha_fallback" or "always".
std::string_view secondaryPolicyName(SecondaryPolicy policy);

// server_ssl and secondary_server_ssl: TLS is on when the text is "1" after trimming
// (the normalisation has already turned "yes" into "1").
bool tlsSwitchOn(std::string_view text);

}  // namespace kestrin::agent::config
