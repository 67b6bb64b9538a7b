#include "update/installation.h"

namespace pavrin {

InstallOutcome run_installation(shell::Updater& updater, InstallObserver& observer) {
  using Kind = InstallOutcome::Kind;
  auto release = updater.check();
  if (!release) return {Kind::check_failed, release.error()};
  if (!release->has_value()) return {Kind::no_update, {}};
  const shell::Release& r = **release;
  observer.downloading(r.version_text);
  std::uint64_t got = 0;
  auto archive = updater.download(r, [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    got += chunk;
    observer.progress(got, total);
  });
  if (!archive) return {Kind::failed, archive.error()};
  if (auto installed = updater.install(r, *archive); !installed) {
    return {Kind::failed, installed.error()};
  }
  return {Kind::installed, {}};
}

Json update_progress_payload(std::uint64_t got, std::optional<std::uint64_t> total) {
  return Json{{"got", got}, {"total", total ? Json(*total) : Json(nullptr)}};
}

}  // namespace pavrin
