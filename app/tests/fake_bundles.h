#pragma once
// Application bundles made for tests: Contents/Info.plist in XML or binary form, and the
// executable it names in Contents/MacOS.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <plist/plist.h>

#include "pavrin/testing/temp_dir.h"

namespace pavrin::testing {

enum class PlistForm { xml, binary };

// A property list of string values, in the chosen form.
inline std::string info_plist(const std::vector<std::pair<std::string, std::string>>& strings,
                              PlistForm form) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : strings) {
    plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  }
  char* bytes = nullptr;
  uint32_t length = 0;
  if (form == PlistForm::xml) {
    plist_to_xml(dict, &bytes, &length);
  } else {
    plist_to_bin(dict, &bytes, &length);
  }
  std::string out(bytes, length);
  std::free(bytes);
  plist_free(dict);
  return out;
}

// An Info.plist naming `executable` whose "Deep" value is `levels` nested arrays, each holding
// `fan` references to the next (in the binary form one shared object: cheap to store, costly
// to read). Built by hand: libplist itself recurses once per level.
inline std::string nested_info_plist(const std::string& executable, std::size_t levels,
                                     PlistForm form, unsigned fan = 1) {
  if (form == PlistForm::xml) {
    std::string out =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        "<key>CFBundleExecutable</key><string>" +
        executable + "</string><key>Deep</key>";
    out.reserve(out.size() + levels * 15 + 64);
    for (std::size_t i = 0; i < levels; ++i) out += "<array>";
    for (std::size_t i = 0; i < levels; ++i) out += "</array>";
    return out + "</dict></plist>";
  }
  std::string out = "bplist00";
  std::vector<std::uint32_t> offsets;
  auto u32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  auto ascii = [&](const std::string& text) {  // shorter than 256 bytes
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    if (text.size() < 15) {
      out.push_back(static_cast<char>(0x50 | text.size()));
    } else {
      out.push_back(static_cast<char>(0x5F));
      out.push_back(static_cast<char>(0x10));
      out.push_back(static_cast<char>(text.size()));
    }
    out += text;
  };
  // 0: the top dictionary, keys 1 and 2, values 3 and 4; 4 onwards: the arrays.
  offsets.push_back(static_cast<std::uint32_t>(out.size()));
  out.push_back(static_cast<char>(0xD2));
  for (std::uint32_t ref : {1u, 2u, 3u, 4u}) u32(ref);
  ascii("CFBundleExecutable");
  ascii("Deep");
  ascii(executable);
  for (std::size_t i = 0; i < levels; ++i) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    const unsigned refs = i + 1 < levels ? fan : 0;
    out.push_back(static_cast<char>(0xA0 | refs));
    for (unsigned r = 0; r < refs; ++r) u32(static_cast<std::uint32_t>(4 + i + 1));
  }
  const auto table = static_cast<std::uint32_t>(out.size());
  for (std::uint32_t offset : offsets) u32(offset);
  out.append(6, '\0');
  out.push_back(4);                                         // offset size
  out.push_back(4);                                         // reference size
  u32(0), u32(static_cast<std::uint32_t>(offsets.size()));  // object count, 64-bit
  u32(0), u32(0);                                           // top object
  u32(0), u32(table);                                       // offset table
  return out;
}

// An executable file (a shell script) at `path`.
inline void write_program(const std::filesystem::path& path) {
  write_file(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), 0755);
}

// folder/NAME with an Info.plist naming `executable`, and that executable; its path.
inline std::filesystem::path make_bundle(const std::filesystem::path& folder, std::string_view name,
                                         const std::string& executable,
                                         PlistForm form = PlistForm::xml) {
  const auto bundle = folder / name;
  write_file(bundle / "Contents" / "Info.plist",
             info_plist({{"CFBundleExecutable", executable}, {"CFBundleName", "x"}}, form));
  const auto program = bundle / "Contents" / "MacOS" / executable;
  write_program(program);
  return program;
}

}  // namespace pavrin::testing
