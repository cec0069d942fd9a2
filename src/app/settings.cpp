// System settings operations.
#include <mutex>

#include "app/app.h"

namespace orvalis {

std::optional<AppError> App::UpdateEmailServer(const EmailSettings& in) {
  std::unique_lock lock(*ConfigStore.Mutex);
  ServerConfig& cfg = *ConfigStore.Config;
  EmailSettings next = in;
  // The settings form shows "********" in place of the stored password; sent back unchanged it
  // keeps the password.
  if (next.SMTPPassword && *next.SMTPPassword == "********") {
    next.SMTPPassword = cfg.EmailSettings.SMTPPassword;
  }
  cfg.EmailSettings = next;
  if (ConfigStore.UpdateConfig(cfg)) {
    return AppError{"Failed to update configuration", 500};
  }
  return std::nullopt;
}

}  // namespace orvalis
