#include "tray/core/service.h"

namespace kestrin::tray {

std::shared_ptr<ServiceManager> DefaultServiceManager(std::shared_ptr<desktop::ToolRunner> runner,
                                                      std::shared_ptr<desktop::Files> files) {
  return std::make_shared<SystemdService>(std::move(runner), std::move(files));
}

}  // namespace kestrin::tray
