#include "test_signer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <memory>
#include <stdexcept>

#include "pavrin/process.h"
#include "pavrin/testing/temp_dir.h"

namespace pavrin::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMinisign = "/usr/bin/minisign";

void run_minisign(const std::vector<std::string>& args) {
  auto r = run_captured(kMinisign, args);
  if (!r || !r->success()) {
    throw std::runtime_error("minisign failed: " + (r ? r->err : r.error().message()));
  }
}

}  // namespace

TestSigner::TestSigner(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
  const fs::path pub = dir_ / "test.pub";
  const fs::path key = dir_ / "test.key";
  fs::remove(pub);
  fs::remove(key);
  run_minisign({"-G", "-W", "-p", pub.string(), "-s", key.string()});
  public_key_ = slurp(pub);
}

std::string TestSigner::pubkey_setting() const {
  return base64(public_key_);
}

std::string TestSigner::sign(std::string_view data, std::string_view trusted_comment,
                             bool legacy) const {
  const fs::path file = dir_ / "payload";
  const fs::path sig = dir_ / "payload.minisig";
  write_file(file, data);
  fs::remove(sig);
  std::vector<std::string> args{
      "-S", "-W",         "-s", (dir_ / "test.key").string(), "-m", file.string(),
      "-x", sig.string(), "-t", std::string(trusted_comment)};
  if (legacy) args.insert(args.begin() + 1, "-l");
  run_minisign(args);
  return slurp(sig);
}

std::string base64(std::string_view bytes) {
  const std::size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // the terminating NUL
  return out;
}

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            &archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  std::string out(16 * 1024 * 1024, '\0');
  size_t used = 0;
  if (archive_write_open_memory(a.get(), out.data(), out.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error("archive_write_open_memory failed");
  }
  for (const ArchiveEntry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case ArchiveEntry::Kind::kFile:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Kind::kDir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.data.c_str());
        break;
      case ArchiveEntry::Kind::kHardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.data.c_str());
        break;
      case ArchiveEntry::Kind::kFifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
      throw std::runtime_error(std::string("archive_write_header: ") +
                               archive_error_string(a.get()));
    }
    if (e.kind == ArchiveEntry::Kind::kFile && !e.data.empty()) {
      archive_write_data(a.get(), e.data.data(), e.data.size());
    }
  }
  archive_write_close(a.get());
  out.resize(used);
  return out;
}

std::string info_plist(std::string_view version) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>pavrin</string>
	<key>CFBundleIdentifier</key>
	<string>net.pavrin.macos</string>
	<key>CFBundleShortVersionString</key>
	<string>)" +
         std::string(version) + R"(</string>
</dict>
</plist>
)";
}

std::vector<ArchiveEntry> bundle_entries(std::string_view version, std::string_view top) {
  const std::string t(top);
  return {
      {t, ArchiveEntry::Kind::kDir, "", 0755},
      {t + "/Contents", ArchiveEntry::Kind::kDir, "", 0755},
      {t + "/Contents/Info.plist", ArchiveEntry::Kind::kFile, info_plist(version), 0644},
      {t + "/Contents/MacOS", ArchiveEntry::Kind::kDir, "", 0755},
      {t + "/Contents/MacOS/pavrin", ArchiveEntry::Kind::kFile,
       "#!/bin/sh\necho " + std::string(version) + "\n", 0755},
      {t + "/Contents/version.txt", ArchiveEntry::Kind::kFile, std::string(version), 0644},
  };
}

}  // namespace pavrin::testing
