#include "macos/helper_install.h"

#include <unistd.h>

#include <system_error>
#include <thread>

#include "macos/file_digest.h"
#include "pavrin/os_error.h"
#include "pavrin/process.h"
#include "pavrin/utf8.h"

namespace pavrin {
namespace {

std::string install_error(std::string_view text) {
  return "service_install:" + std::string(text);
}

std::string error_text(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category()
             ? os_error_text(ec.value())
             : ec.message();
}

// Fills each "{}" of `form` with the next of `values`.
std::string fill(std::string_view form, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form.compare(i, 2, "{}") == 0 && value != values.end()) {
      out.append(*value++);
      ++i;
    } else {
      out.push_back(form[i]);
    }
  }
  return out;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

HelperInstallLayout helper_install_layout(uid_t uid) {
  HelperInstallLayout layout;
  const std::string id = std::to_string(uid);
  layout.label = "net.pavrin.macos.helper." + id;
  layout.install_folder = "/Library/PrivilegedHelperTools/net.pavrin.macos/" + id;
  layout.installed_helper = layout.install_folder + "/pavrin-helper";
  layout.installed_sing_box = layout.install_folder + "/sing-box";
  layout.plist_path = "/Library/LaunchDaemons/" + layout.label + ".plist";
  layout.log_file = "/var/log/" + layout.label + ".log";
  return layout;
}

std::string launch_daemon_plist(const HelperInstallLayout& layout, uid_t uid, gid_t gid) {
  const std::string u = std::to_string(uid);
  const std::string g = std::to_string(gid);
  return fill(R"(<?xml version="1.0" encoding="UTF-8"?>)"
              R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" )"
              R"("http://www.apple.com/DTDs/PropertyList-1.0.dtd">)"
              R"(<plist version="1.0"><dict>)"
              R"(<key>Label</key><string>{}</string>)"
              R"(<key>ProgramArguments</key><array><string>{}</string><string>daemon</string>)"
              R"(<string>{}</string><string>{}</string></array>)"
              R"(<key>RunAtLoad</key><true/>)"
              R"(<key>KeepAlive</key><true/>)"
              R"(<key>StandardOutPath</key><string>{}</string>)"
              R"(<key>StandardErrorPath</key><string>{}</string>)"
              R"(</dict></plist>)",
              {layout.label, layout.installed_helper, u, g, layout.log_file, layout.log_file});
}

std::string install_script(const HelperInstallLayout& layout, const HelperSources& sources,
                           const std::string& plist) {
  const std::string folder = shell_quote(layout.install_folder);
  const std::string helper = shell_quote(layout.installed_helper);
  const std::string sing_box = shell_quote(layout.installed_sing_box);
  const std::string plist_path = shell_quote(layout.plist_path);
  // Whatever a refusal leaves would be loaded again at the next boot: it goes.
  const std::string undo = fill("/bin/rm -f {} {} {}", {helper, sing_box, plist_path});
  const std::string lines[] = {
      "set -eu",
      fill("/bin/launchctl bootout system/{} 2>/dev/null || true", {layout.label}),
      fill("/usr/bin/install -d -o root -g wheel -m 755 {}", {folder}),
      // The copies stay out of the user's reach until they are known to be the checked files.
      fill("/bin/chmod 700 {}", {folder}),
      fill("if [ -L {} ] || [ -L {} ]; then {}; echo {} >&2; exit 1; fi",
           {shell_quote(sources.helper), shell_quote(sources.sing_box), undo,
            shell_quote("pavrin-helper or sing-box is a symbolic link")}),
      fill("/usr/bin/install -o root -g wheel -m 755 {} {}", {shell_quote(sources.helper), helper}),
      fill("/usr/bin/install -o root -g wheel -m 755 {} {}",
           {shell_quote(sources.sing_box), sing_box}),
      fill("if [ \"$(/usr/bin/shasum -a 256 < {})\" != {} ] || "
           "[ \"$(/usr/bin/shasum -a 256 < {})\" != {} ]; then {}; echo {} >&2; exit 1; fi",
           {helper, shell_quote(sources.helper_sha256 + "  -"), sing_box,
            shell_quote(sources.sing_box_sha256 + "  -"), undo,
            shell_quote("pavrin-helper or sing-box is not the file the application checked")}),
      fill("/bin/chmod 755 {}", {folder}),
      fill("/usr/bin/printf '%s' {} > {}", {shell_quote(plist), plist_path}),
      fill("/usr/sbin/chown root:wheel {}", {plist_path}),
      fill("/bin/chmod 644 {}", {plist_path}),
      fill("/bin/launchctl bootstrap system {}", {plist_path}),
  };
  std::string script;
  for (const auto& line : lines) {
    if (!script.empty()) script.push_back('\n');
    script += line;
  }
  return script;
}

std::string administrator_applescript(const std::string& script) {
  const std::string literal = Json(script).dump(-1, ' ', false, Json::error_handler_t::replace);
  return "do shell script " + literal + " with administrator privileges";
}

Status install_helper_service(const std::filesystem::path& bundle_helper, const SystemRoot& system,
                              const HelperClientConfig& client) {
  std::error_code ec;
  const std::filesystem::path source = std::filesystem::canonical(bundle_helper, ec);
  if (ec) return unexpected(install_error(error_text(ec)));
  // Both files are taken as they are, never through a link, and root later installs only
  // these very bytes.
  const std::filesystem::path sing_box = source.parent_path() / "sing-box";
  auto sing_box_sha256 = regular_file_sha256(sing_box);
  if (!sing_box_sha256) return unexpected(install_error("sing-box missing"));
  auto helper_sha256 = regular_file_sha256(source);
  if (!helper_sha256) return unexpected(install_error(os_error_text(helper_sha256.error())));

  const uid_t uid = ::getuid();
  const HelperInstallLayout layout = helper_install_layout(uid);
  const HelperSources sources{utf8_lossy(source.string()), utf8_lossy(sing_box.string()),
                              *helper_sha256, *sing_box_sha256};
  const std::string script =
      install_script(layout, sources, launch_daemon_plist(layout, uid, ::getgid()));

  auto ran = run_captured(system.system_path("/usr/bin/osascript"),
                          {"-e", administrator_applescript(script)});
  if (!ran) return unexpected(install_error(error_text(ran.error())));
  if (!ran->success()) {
    std::string err = utf8_lossy(ran->err);
    if (err.find("-128") != std::string::npos) return unexpected("service_install_cancelled");
    return unexpected(install_error(err));
  }

  for (int attempt = 0; attempt < kInstallHelloAttempts; ++attempt) {
    auto version = service_hello(client);
    if (version && *version == kExpectedHelperVersion) return {};
    // sleep_for resumes after a signal for the rest of the pause.
    std::this_thread::sleep_for(client.timings.install_retry_pause);
  }
  return unexpected(install_error("not responding"));
}

}  // namespace pavrin
