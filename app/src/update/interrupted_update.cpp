#include "update/interrupted_update.h"

#include "core/bundle_paths.h"
#include "pavrin/shell/app_config.h"
#include "pavrin/ui/interface.h"

namespace pavrin {

shell::UpdateSite update_site_in(const std::filesystem::path& data_dir) {
  shell::UpdateSite site;
  // Compiled in: it parses, or the application does not start.
  if (auto config = shell::parse_app_config(ui::app_config_json())) {
    site.identifier = config->identifier;
  }
  site.lock_file = update_lock_in(data_dir);
  site.swap_journal = swap_journal_in(data_dir);
  return site;
}

shell::Recovery finish_interrupted_update(const std::optional<std::filesystem::path>& executable,
                                          const std::filesystem::path& data_dir) {
  const shell::UpdateSite site = update_site_in(data_dir);
  shell::Recovery named = shell::recover_journal(site);
  const auto bundle = executable ? bundle_of(*executable) : std::nullopt;
  if (!bundle) return named;
  shell::Recovery own = shell::recover_bundle(*bundle, site);
  own.done = own.done && named.done;
  own.ignored.insert(own.ignored.begin(), named.ignored.begin(), named.ignored.end());
  return own;
}

}  // namespace pavrin
