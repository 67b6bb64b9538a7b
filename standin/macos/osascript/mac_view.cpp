#include "mac_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace standin {
namespace {

bool fail(const std::string& what) {
  std::cerr << "mac view: " << what << ": " << std::strerror(errno) << "\n";
  return false;
}

bool make_dir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail("mkdir " + path);
  return ::chmod(path.c_str(), mode) == 0 || fail("chmod " + path);
}

bool bind_mount(const std::string& from, const std::string& to, bool recursive) {
  const unsigned long flags = MS_BIND | (recursive ? MS_REC : 0);
  return ::mount(from.c_str(), to.c_str(), nullptr, flags, nullptr) == 0 ||
         fail("bind " + from + " on " + to);
}

// Every entry of "/" in the view: symbolic links copied, folders bound with their mounts.
bool mirror_root(const std::string& view) {
  DIR* dir = ::opendir("/");
  if (dir == nullptr) return fail("opendir /");
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const std::string host = "/" + name;
    const std::string in_view = view + "/" + name;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
      if (n < 0) return fail("readlink " + host);
      target[n] = '\0';
      if (::symlink(target, in_view.c_str()) != 0) return fail("symlink " + in_view);
    } else if (S_ISDIR(st.st_mode)) {
      if (!make_dir(in_view, st.st_mode & 07777) || !bind_mount(host, in_view, true)) return false;
    }
  }
  return true;
}

// Where /var/run lands in the view: Debian has it as a link to /run.
std::string var_run_in(const std::string& view) {
  char target[4096];
  const ssize_t n = ::readlink("/var/run", target, sizeof target - 1);
  if (n <= 0) return view + "/var/run";
  target[n] = '\0';
  return target[0] == '/' ? view + target : view + "/var/" + target;
}

// The stand-ins over a program folder: a read-only overlay with the system root's folders on
// top. /bin and /sbin are links into /usr here, so their stand-ins join /usr's folders.
bool overlay_programs(const std::string& view, const std::string& folder,
                      const std::vector<std::string>& standin_folders) {
  std::string lower;
  for (const auto& f : standin_folders) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) lower += f + ":";
  }
  if (lower.empty()) return true;
  const std::string options = "lowerdir=" + lower + folder;
  const std::string target = view + folder;
  return ::mount("overlay", target.c_str(), "overlay", MS_RDONLY, options.c_str()) == 0 ||
         fail("overlay on " + target);
}

}  // namespace

bool prepare_mac_folder(const std::string& mac) {
  for (const char* sub : {"", "/Library", "/Library/PrivilegedHelperTools",
                          "/Library/LaunchDaemons", "/var", "/var/log", "/var/run", "/etc"}) {
    if (!make_dir(mac + sub, 0755)) return false;
  }
  if (!make_dir(mac + "/.view", 0700)) return false;
  std::ifstream in("/etc/group");
  std::stringstream groups;
  groups << in.rdbuf();
  std::string text = groups.str();
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  if (text.find("\nwheel:") == std::string::npos && text.rfind("wheel:", 0) != 0) {
    text += "wheel:x:0:root\n";
  }
  std::ofstream out(mac + "/etc/group", std::ios::trunc);
  out << text;
  return static_cast<bool>(out) || fail("write " + mac + "/etc/group");
}

bool enter_mac_view(const std::string& mac, const std::string& system_root) {
  if (system_root.find_first_of(":,") != std::string::npos) {
    errno = EINVAL;
    return fail("system root " + system_root);
  }
  if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail("make / private");
  }
  const std::string view = mac + "/.view";
  if (::mount("tmpfs", view.c_str(), "tmpfs", 0, "mode=755") != 0) return fail("tmpfs " + view);
  if (!mirror_root(view)) return false;
  if (!make_dir(view + "/Library", 0755) ||
      !make_dir(view + "/Library/PrivilegedHelperTools", 0755) ||
      !make_dir(view + "/Library/LaunchDaemons", 0755)) {
    return false;
  }
  if (!bind_mount(mac + "/Library/PrivilegedHelperTools", view + "/Library/PrivilegedHelperTools",
                  false) ||
      !bind_mount(mac + "/Library/LaunchDaemons", view + "/Library/LaunchDaemons", false) ||
      !bind_mount(mac + "/var/log", view + "/var/log", false) ||
      !bind_mount(mac + "/var/run", var_run_in(view), false) ||
      !bind_mount(mac + "/etc/group", view + "/etc/group", false)) {
    return false;
  }
  if (!overlay_programs(view, "/usr/bin", {system_root + "/bin", system_root + "/usr/bin"}) ||
      !overlay_programs(view, "/usr/sbin", {system_root + "/sbin", system_root + "/usr/sbin"})) {
    return false;
  }
  if (::chroot(view.c_str()) != 0) return fail("chroot " + view);
  if (::chdir("/") != 0) return fail("chdir /");
  return true;
}

}  // namespace standin
