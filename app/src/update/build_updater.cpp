#include "update/build_updater.h"

#include "update/http_transport.h"
#include "update/update_url.h"

namespace pavrin {

Result<shell::Updater> build_updater(const UpdaterSource& source,
                                     const std::optional<std::string>& url) {
  auto builder = shell::UpdaterBuilder::from_settings(source.settings, source.version);
  if (!builder) return unexpected(builder.error());
  if (url) {
    auto endpoint = parse_update_url(*url);
    if (!endpoint) return unexpected(endpoint.error());
    if (auto set = builder->endpoints({*endpoint}); !set) return unexpected(set.error());
  }
  auto transport = make_update_transport(source.ca_file);
  if (!transport) return unexpected(transport.error());
  builder->transport(std::move(*transport));
  if (source.bundle) builder->bundle(*source.bundle);
  builder->site(source.site);
  shell::UpdaterLimits limits;
  limits.bundle_lock_wait = source.bundle_lock_wait;
  builder->limits(limits);
  return builder->build();
}

}  // namespace pavrin
