#include "corvelle/client/logger.h"

#include <cstdlib>

namespace kestrin::corvelle {

void Logger::WriteLine(std::ostream& stream, std::string_view tag, const std::string& message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 1);
  line.append(tag).append(message).push_back('\n');
  stream << line;
  stream.flush();
}

void Logger::Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::exit(status);
}

}  // namespace kestrin::corvelle
