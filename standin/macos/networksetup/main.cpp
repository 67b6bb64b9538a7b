// Stand-in for /usr/sbin/networksetup on an Apple silicon MacBook Pro: the hardware ports,
// the network services with their addresses, and each service's web, secure web and SOCKS
// proxies, automatic proxy configuration, discovery and bypass domains, printed as macOS
// prints them and changed by the set forms. One function per option; the table at the end
// lists them.
//
// State and knobs in $PAVRIN_STANDIN_STATE/networksetup/ (all optional):
//   hardware-ports  the Mac's hardware ports, one a line: name, device and Ethernet address
//                   separated by tabs, in the order networksetup lists them
//   services.json   the network services (see network_db.h); rewritten by every write. Without
//                   it the Mac has "Wi-Fi" with an address and "Thunderbolt Bridge" without.
//   fail-calls      lines of leading arguments separated by tabs ("-setwebproxy\tWi-Fi"): a
//                   call that begins with one of them fails in the form "fail-form" names, and
//                   changes nothing
//   fail-form       how such a call fails, one of the forms macOS shows:
//                     admin (default)  "** Error: Command requires admin privileges." on
//                                      standard output, status 14
//                     error-status-0   the same text with status 0, as many options report
//                     root             "You need to be root to run this command." with
//                                      status 0, as the write options do on older systems
//   kill-caller     one line of leading arguments: the first call that begins with them is
//                   carried out, then the calling process is killed with SIGKILL and the knob
//                   removed (a crash at that exact point); or a count N alone: the Nth write
//                   from now on is carried out (or refused), then the caller is killed
//   hold-call       the same forms as "kill-caller": the call it names is held before it is
//                   carried out (a slow Mac), the knob removed and the file "held" written
//                   with the call's arguments; removing "held" lets the call go on
//   exit-status     print as usual, then exit with this status
//   reassert        a services document: another program that puts its settings back at once;
//                   after every write that is carried out, services.json becomes this document
// Records there: "runs" gets every call and "journal" every write received (failed ones
// too), one a line, the arguments joined by tabs.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "network_db.h"
#include "standin_state.h"

namespace {

using standin::NetworkService;
using standin::ProxyEntry;
using Args = std::vector<std::string>;

constexpr int kInvalidParameters = 4;
constexpr int kNeedsAdmin = 14;
constexpr char kHeading[] = "An asterisk (*) denotes that a network service is disabled.";

// --- State folder ---------------------------------------------------------------------------

std::optional<std::string> state_dir() {
  return standin::state_dir("networksetup");
}

std::optional<std::string> read_knob(const char* name) {
  return standin::read_knob("networksetup", name);
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string joined(const Args& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += '\t';
    line += args[i];
  }
  return line;
}

void record(const char* file, const Args& args) {
  standin::append_line("networksetup", file, joined(args));
}

// Whether a knob's lines hold one that `args` begins with.
bool knob_matches(const std::optional<std::string>& knob, const Args& args) {
  if (!knob) return false;
  for (const std::string& line : split(*knob, '\n')) {
    if (line.empty()) continue;
    const auto fields = split(line, '\t');
    if (fields.size() > args.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < fields.size() && match; ++i) match = fields[i] == args[i];
    if (match) return true;
  }
  return false;
}

// The services, loaded under a lock on the state folder and written back on commit.
class Database {
 public:
  Database(bool write) {
    if (const auto dir = state_dir()) {
      ::mkdir(dir->c_str(), 0755);
      path_ = *dir + "/services.json";
      lock_ = ::open((*dir + "/services.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (lock_ >= 0) ::flock(lock_, write ? LOCK_EX : LOCK_SH);
    }
    std::ifstream in(path_, std::ios::binary);
    if (path_.empty() || !in) {
      services_ = standin::default_services();
      return;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    if (!standin::services_from_json(text.str(), services_, error)) {
      std::cerr << "networksetup (stand-in): " << error << "\n";
      std::exit(1);
    }
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() {
    if (lock_ >= 0) ::close(lock_);
  }

  std::vector<NetworkService>& services() { return services_; }

  NetworkService* find(const std::string& name) {
    for (auto& s : services_) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }

  void commit() {
    if (path_.empty()) return;
    const std::string tmp = path_ + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << standin::services_to_json(services_);
    }
    std::rename(tmp.c_str(), path_.c_str());
  }

 private:
  std::string path_;
  int lock_ = -1;
  std::vector<NetworkService> services_;
};

// --- What networksetup prints ---------------------------------------------------------------

int invalid_parameters() {
  std::cout << "** Error: The parameters were not valid.\n";
  return kInvalidParameters;
}

int unknown_service(const std::string& name) {
  std::cout << name << " is not a recognized network service.\n";
  return invalid_parameters();
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::optional<bool> on_off(const std::string& text) {
  const std::string value = lower(text);
  if (value == "on") return true;
  if (value == "off") return false;
  return std::nullopt;
}

bool is_port(const std::string& text) {
  return !text.empty() && text.size() <= 5 &&
         text.find_first_not_of("0123456789") == std::string::npos && std::stoi(text) <= 65535;
}

// Runs `f` on the named service of a database opened for reading or writing.
int with_service(const std::string& name, bool write,
                 const std::function<int(NetworkService&)>& f) {
  Database db(write);
  NetworkService* service = db.find(name);
  if (service == nullptr) return unknown_service(name);
  const int status = f(*service);
  if (write && status == 0) db.commit();
  return status;
}

int list_all_hardware_ports(const Args&) {
  std::string ports;
  if (auto knob = read_knob("hardware-ports")) {
    ports = *knob;
  } else {
    ports =
        "Thunderbolt Bridge\tbridge0\t36:8f:42:7b:1c:00\n"
        "Wi-Fi\ten0\t3c:a6:f6:12:8e:4b\n"
        "Thunderbolt 1\ten1\t36:8f:42:7b:1c:04\n"
        "Thunderbolt 2\ten2\t36:8f:42:7b:1c:08\n";
  }
  std::cout << "\n";
  for (const std::string& line : split(ports, '\n')) {
    const auto fields = split(line, '\t');
    if (fields.front().empty()) continue;
    std::cout << "Hardware Port: " << fields[0]
              << "\nDevice: " << (fields.size() > 1 ? fields[1] : "")
              << "\nEthernet Address: " << (fields.size() > 2 ? fields[2] : "") << "\n\n";
  }
  std::cout << "VLAN Configurations\n===================\n";
  return 0;
}

int list_all_network_services(const Args&) {
  Database db(false);
  std::cout << kHeading << "\n";
  for (const NetworkService& s : db.services()) {
    std::cout << (s.disabled ? "*" : "") << s.name << "\n";
  }
  return 0;
}

int get_info(const Args& args) {
  return with_service(args[1], false, [](NetworkService& s) {
    const bool dhcp = s.configuration != "Manual";
    std::cout << (dhcp ? "DHCP" : "Manual") << " Configuration\n";
    if (!s.ip.empty()) {
      std::cout << "IP address: " << s.ip << "\nSubnet mask: " << s.subnet
                << "\nRouter: " << (s.router.empty() ? "(null)" : s.router) << "\n";
    }
    if (dhcp) std::cout << "Client ID: \n";
    std::cout << "IPv6: Automatic\nIPv6 IP address: none\nIPv6 Router: none\n";
    const std::string address = s.address.empty() ? "(null)" : s.address;
    if (s.hardware == "Wi-Fi") {
      std::cout << "Wi-Fi ID: " << address << "\n";
    } else {
      std::cout << "Ethernet Address: " << address << "\n";
    }
    return 0;
  });
}

int print_proxy(const ProxyEntry& e) {
  std::cout << "Enabled: " << (e.enabled ? "Yes" : "No") << "\nServer: " << e.server
            << "\nPort: " << e.port
            << "\nAuthenticated Proxy Enabled: " << (e.authenticated ? 1 : 0) << "\n";
  return 0;
}

std::function<int(const Args&)> get_proxy(ProxyEntry NetworkService::*entry) {
  return [entry](const Args& args) {
    return with_service(args[1], false,
                        [entry](NetworkService& s) { return print_proxy(s.*entry); });
  };
}

int get_auto_proxy_url(const Args& args) {
  return with_service(args[1], false, [](NetworkService& s) {
    std::cout << "URL: " << (s.autoproxy_url.empty() ? "(null)" : s.autoproxy_url)
              << "\nEnabled: " << (s.autoproxy_enabled ? "Yes" : "No") << "\n";
    return 0;
  });
}

int get_proxy_auto_discovery(const Args& args) {
  return with_service(args[1], false, [](NetworkService& s) {
    std::cout << "Auto Proxy Discovery: " << (s.discovery ? "On" : "Off") << "\n";
    return 0;
  });
}

int get_proxy_bypass_domains(const Args& args) {
  return with_service(args[1], false, [](NetworkService& s) {
    if (s.bypass.empty()) {
      std::cout << "There aren't any bypass domains set on " << s.name << ".\n";
    }
    for (const std::string& d : s.bypass) std::cout << d << "\n";
    return 0;
  });
}

// -set...proxy <service> <domain> <port> [<authenticated> <username> <password>]: sets the
// proxy and turns it on.
std::function<int(const Args&)> set_proxy(ProxyEntry NetworkService::*entry) {
  return [entry](const Args& args) {
    std::optional<bool> authenticated = false;
    if (args.size() > 4) authenticated = on_off(args[4]);
    if (!is_port(args[3]) || !authenticated || (*authenticated && args.size() != 7)) {
      return invalid_parameters();
    }
    return with_service(args[1], true, [&](NetworkService& s) {
      ProxyEntry& e = s.*entry;
      e.server = args[2];
      e.port = std::to_string(std::stoi(args[3]));
      e.enabled = true;
      e.authenticated = *authenticated;
      return 0;
    });
  };
}

// A "<service> on|off" form that sets one switch.
std::function<int(const Args&)> set_switch(const std::function<bool&(NetworkService&)>& field) {
  return [field](const Args& args) {
    const auto on = on_off(args[2]);
    if (!on) return invalid_parameters();
    return with_service(args[1], true, [&](NetworkService& s) {
      field(s) = *on;
      return 0;
    });
  };
}

int set_auto_proxy_url(const Args& args) {
  return with_service(args[1], true, [&](NetworkService& s) {
    s.autoproxy_url = args[2];
    s.autoproxy_enabled = true;
    return 0;
  });
}

// "Empty" alone clears the list.
int set_proxy_bypass_domains(const Args& args) {
  const bool clear = args.size() == 3 && lower(args[2]) == "empty";
  return with_service(args[1], true, [&](NetworkService& s) {
    if (clear) {
      s.bypass.clear();
    } else {
      s.bypass.assign(args.begin() + 2, args.end());
    }
    return 0;
  });
}

struct Option {
  const char* name;
  bool write;
  std::size_t min_args;  // with the option itself
  std::size_t max_args;
  std::function<int(const Args&)> run;
};

const std::vector<Option>& options() {
  static const std::vector<Option> table = {
      {"-listallhardwareports", false, 1, 1, list_all_hardware_ports},
      {"-listallnetworkservices", false, 1, 1, list_all_network_services},
      {"-getinfo", false, 2, 2, get_info},
      {"-getwebproxy", false, 2, 2, get_proxy(&NetworkService::web)},
      {"-getsecurewebproxy", false, 2, 2, get_proxy(&NetworkService::secure)},
      {"-getsocksfirewallproxy", false, 2, 2, get_proxy(&NetworkService::socks)},
      {"-getautoproxyurl", false, 2, 2, get_auto_proxy_url},
      {"-getproxyautodiscovery", false, 2, 2, get_proxy_auto_discovery},
      {"-getproxybypassdomains", false, 2, 2, get_proxy_bypass_domains},
      {"-setwebproxy", true, 4, 7, set_proxy(&NetworkService::web)},
      {"-setsecurewebproxy", true, 4, 7, set_proxy(&NetworkService::secure)},
      {"-setsocksfirewallproxy", true, 4, 7, set_proxy(&NetworkService::socks)},
      {"-setwebproxystate", true, 3, 3,
       set_switch([](NetworkService& s) -> bool& { return s.web.enabled; })},
      {"-setsecurewebproxystate", true, 3, 3,
       set_switch([](NetworkService& s) -> bool& { return s.secure.enabled; })},
      {"-setsocksfirewallproxystate", true, 3, 3,
       set_switch([](NetworkService& s) -> bool& { return s.socks.enabled; })},
      {"-setautoproxyurl", true, 3, 3, set_auto_proxy_url},
      {"-setautoproxystate", true, 3, 3,
       set_switch([](NetworkService& s) -> bool& { return s.autoproxy_enabled; })},
      {"-setproxyautodiscovery", true, 3, 3,
       set_switch([](NetworkService& s) -> bool& { return s.discovery; })},
      {"-setproxybypassdomains", true, 3, 4096, set_proxy_bypass_domains},
  };
  return table;
}

// A call refused in the form the "fail-form" knob names.
int refuse() {
  const auto knob = read_knob("fail-form");
  const std::string form = knob ? split(*knob, '\n').front() : std::string("admin");
  if (form == "root") {
    std::cout << "You need to be root to run this command.\n";
    return 0;
  }
  std::cout << "** Error: Command requires admin privileges.\n";
  return form == "error-status-0" ? 0 : kNeedsAdmin;
}

// Whether a knob of the "kill-caller" form is due at this call: a line of leading arguments
// that the call begins with, or a count of writes that counts down in the knob itself. Checked
// under a lock on the state folder, so that two calls never both take one count.
bool knob_due(const char* name, const Args& args, bool write) {
  const auto dir = state_dir();
  if (!dir) return false;
  const int lock = ::open((*dir + "/knobs.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  bool due = false;
  if (const auto knob = read_knob(name)) {
    const std::string first = split(*knob, '\n').front();
    const bool count = !first.empty() && first.size() < 9 &&
                       first.find_first_not_of("0123456789") == std::string::npos;
    if (!count) {
      due = knob_matches(knob, args);
    } else if (write) {
      const int left = std::stoi(first);
      due = left <= 1;
      if (!due) {
        std::ofstream(*dir + "/" + name, std::ios::binary | std::ios::trunc) << (left - 1) << "\n";
      }
    }
    if (due) std::remove((*dir + "/" + name).c_str());
  }
  if (lock >= 0) ::close(lock);
  return due;
}

// The "hold-call" knob: the call it names waits, before it is carried out, until the test
// removes the "held" file that says which call is held.
void hold_if_due(const Args& args, bool write) {
  if (!knob_due("hold-call", args, write)) return;
  const std::string held = *state_dir() + "/held";
  std::ofstream(held, std::ios::binary | std::ios::trunc) << joined(args) << "\n";
  struct stat st {};
  while (::stat(held.c_str(), &st) == 0) ::usleep(2000);
}

// The "reassert" knob's document replaces the services, under the same lock as a write.
void reassert() {
  const auto document = read_knob("reassert");
  if (!document) return;
  Database db(true);
  std::string error;
  if (!standin::services_from_json(*document, db.services(), error)) {
    std::cerr << "networksetup (stand-in): reassert: " << error << "\n";
    return;
  }
  db.commit();
}

int usage(const Args& args) {
  std::cerr << "networksetup (stand-in): unsupported arguments:";
  for (const auto& a : args) std::cerr << " " << a;
  std::cerr << "\n";
  return 1;
}

int run(const Args& args) {
  record("runs", args);
  if (args.empty()) return usage(args);
  const Option* option = nullptr;
  for (const Option& o : options()) {
    if (args[0] == o.name) option = &o;
  }
  if (option == nullptr || args.size() < option->min_args || args.size() > option->max_args) {
    return usage(args);
  }
  if (option->write) record("journal", args);
  hold_if_due(args, option->write);
  const bool refused = knob_matches(read_knob("fail-calls"), args);
  const int status = refused ? refuse() : option->run(args);
  std::cout.flush();
  if (knob_due("kill-caller", args, option->write)) ::kill(::getppid(), SIGKILL);
  if (refused || status != 0) return status;
  if (option->write) reassert();
  if (auto exit_status = read_knob("exit-status")) return std::atoi(exit_status->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const std::exception& e) {
    std::cerr << "networksetup (stand-in): " << e.what() << "\n";
    return 1;
  }
}
