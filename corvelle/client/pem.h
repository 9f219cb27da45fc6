// PEM blocks (RFC 1421 framing): type, optional "Key: value" headers, Base64 body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::corvelle {

struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;  // in file order
  std::string bytes;                                        // the decoded body

  const std::string* Header(std::string_view key) const;
};

// Finds and decodes the first well-formed block in `data`. `rest` receives the data
// after the block's END line (that line's own line break included). Malformed
// blocks are passed over. No block: nullopt, with `rest` set to `data`.
std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest);

// The block as PEM text, headers included, 64 Base64 characters per line.
std::string EncodePem(const PemBlock& block);

}  // namespace kestrin::corvelle
