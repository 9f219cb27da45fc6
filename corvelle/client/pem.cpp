#include "corvelle/client/pem.h"

#include "common/digest.h"
#include "common/strings.h"

namespace kestrin::corvelle {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Splits off one line; the line excludes its line break and trailing spaces/tabs/CR.
std::string_view TakeLine(std::string_view* data) {
  size_t nl = data->find('\n');
  std::string_view line = data->substr(0, nl);
  *data = nl == std::string_view::npos ? std::string_view() : data->substr(nl + 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

std::optional<PemBlock> DecodeAt(std::string_view after_begin, std::string_view* rest) {
  std::string_view data = after_begin;
  std::string_view type_line = TakeLine(&data);
  if (type_line.size() < kDashes.size() || !HasSuffix(type_line, kDashes)) return std::nullopt;
  PemBlock block;
  block.type = std::string(type_line.substr(0, type_line.size() - kDashes.size()));

  // Headers: "Key: value" lines before the body; a blank line may end them.
  for (;;) {
    std::string_view probe = data;
    std::string_view line = TakeLine(&probe);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) {
      if (line.empty() && !block.headers.empty()) data = probe;
      break;
    }
    block.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                               std::string(TrimSpace(line.substr(colon + 1))));
    data = probe;
  }

  std::string end_line = std::string(kEnd) + block.type + std::string(kDashes);
  std::string body;
  for (;;) {
    if (data.empty()) return std::nullopt;
    std::string_view line = TakeLine(&data);
    std::string_view trimmed = TrimSpace(line);
    if (trimmed == end_line) break;
    if (HasPrefix(trimmed, kEnd)) return std::nullopt;
    body.append(trimmed);
  }
  auto decoded = Base64Decode(body);
  if (!decoded.ok()) return std::nullopt;
  block.bytes = std::move(decoded.value());
  *rest = data;
  return block;
}

}  // namespace

const std::string* PemBlock::Header(std::string_view key) const {
  for (const auto& [k, v] : headers) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest) {
  std::string_view search = data;
  for (;;) {
    size_t at = search.find(kBegin);
    // A block starts at the beginning of the data or of a line.
    while (at != std::string_view::npos && at > 0 && search[at - 1] != '\n') at = search.find(kBegin, at + 1);
    if (at == std::string_view::npos) {
      *rest = data;
      return std::nullopt;
    }
    std::string_view after = search.substr(at + kBegin.size());
    std::string_view block_rest;
    if (auto block = DecodeAt(after, &block_rest)) {
      *rest = block_rest;
      return block;
    }
    search = after;
  }
}

std::string EncodePem(const PemBlock& block) {
  std::string out = std::string(kBegin) + block.type + std::string(kDashes) + "\n";
  for (const auto& [k, v] : block.headers) out += k + ": " + v + "\n";
  if (!block.headers.empty()) out += "\n";
  std::string b64 = Base64Encode(block.bytes);
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += std::string(kEnd) + block.type + std::string(kDashes) + "\n";
  return out;
}

}  // namespace kestrin::corvelle
