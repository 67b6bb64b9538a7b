#pragma once
// Installing the privileged helper as a root launch daemon for this user: the helper and
// sing-box copied out of the application bundle, the property list, and the administrator
// script that macOS runs after asking for an administrator password; then the wait until the
// new helper answers "hello".

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "macos/helper_client.h"
#include "pavrin/result.h"
#include "pavrin/system_path.h"

namespace pavrin {

// Up to this many "hello"s, a pause (HelperTimings::install_retry_pause) after each miss.
inline constexpr int kInstallHelloAttempts = 30;

// The text in single quotes for /bin/sh, each single quote written as '\''.
[[nodiscard]] std::string shell_quote(std::string_view text);

// Everything the installation writes, derived from the user and group ids.
struct HelperInstallLayout {
  std::string label;           // "net.pavrin.macos.helper.{uid}"
  std::string install_folder;  // "/Library/PrivilegedHelperTools/net.pavrin.macos/{uid}"
  std::string installed_helper;
  std::string installed_sing_box;
  std::string plist_path;  // "/Library/LaunchDaemons/{label}.plist"
  std::string log_file;    // "/var/log/{label}.log"
};
[[nodiscard]] HelperInstallLayout helper_install_layout(uid_t uid);

// The launch daemon's property list: one line of XML, no final line feed.
[[nodiscard]] std::string launch_daemon_plist(const HelperInstallLayout& layout, uid_t uid,
                                              gid_t gid);

// The files that root copies, as the application read them (SHA-256 in lower-case hex).
struct HelperSources {
  std::string helper;
  std::string sing_box;
  std::string helper_sha256;
  std::string sing_box_sha256;
};

// The lines run as root, joined by line feeds. Root refuses links in the sources' place and
// copies whose digests differ from `sources`' before anything is made readable or loaded.
[[nodiscard]] std::string install_script(const HelperInstallLayout& layout,
                                         const HelperSources& sources, const std::string& plist);

// "do shell script "…" with administrator privileges", the script as a JSON string literal.
[[nodiscard]] std::string administrator_applescript(const std::string& script);

// The whole installation for this process's real user and group; `bundle_helper` is the
// helper program inside the application bundle. `system` resolves /usr/bin/osascript; the
// "hello"s go through `client`. Blocks for the prompt and the wait: a blocking-pool job.
[[nodiscard]] Status install_helper_service(const std::filesystem::path& bundle_helper,
                                            const SystemRoot& system,
                                            const HelperClientConfig& client);

}  // namespace pavrin
