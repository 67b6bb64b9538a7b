// "icons": the request's rules, and the answers of the real tool for files, bundles and bad
// input.
#include "render_icons.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <linux/prctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fake_bundles.h"
#include "g_ptr.h"
#include "icon_image.h"
#include "pavrin/strict_json.h"
#include "pavrin/testing/temp_dir.h"
#include "tool_run.h"

namespace pavrin::apps::testing {
namespace {

namespace fs = std::filesystem;
using pavrin::testing::TempDir;

constexpr std::string_view kPrefix = "data:image/png;base64,";

// The image in a data URL, decoded; checks the PNG header's own fields too.
struct Decoded {
  int width = 0;
  int height = 0;
  bool alpha = false;
  int color_type = -1;  // the PNG's IHDR colour type: 6 is RGBA
  GObjectPtr<GdkPixbuf> image;
};
Decoded decode(const std::string& url) {
  Decoded d;
  if (!url.starts_with(kPrefix)) return d;
  const std::string b64 = url.substr(kPrefix.size());
  gsize size = 0;
  const GMemoryPtr<guchar> png(g_base64_decode(b64.c_str(), &size));
  if (size > 25 && std::string_view(reinterpret_cast<const char*>(png.get()) + 1, 3) == "PNG") {
    d.color_type = png.get()[25];
  }
  const GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!gdk_pixbuf_loader_write(loader.get(), png.get(), size, nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    return d;
  }
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());
  d.width = gdk_pixbuf_get_width(image);
  d.height = gdk_pixbuf_get_height(image);
  d.alpha = gdk_pixbuf_get_has_alpha(image);
  d.image.reset(GDK_PIXBUF(g_object_ref(image)));
  return d;
}

// The red, green, blue and alpha of one pixel.
std::uint32_t pixel(GdkPixbuf* image, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                    x * gdk_pixbuf_get_n_channels(image);
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         p[3];
}

Json icons(const std::string& input) {
  const ToolRun run = run_tool({"icons"}, input);
  EXPECT_EQ(run.status, 0) << input;
  EXPECT_EQ(run.err, "") << input;
  EXPECT_FALSE(run.out.ends_with('\n'));
  auto doc = parse_strict_json(run.out);
  EXPECT_TRUE(doc) << run.out;
  return doc ? doc->value : Json();
}

TEST(IconRequestPaths, KeepsAbsolutePathsOfAStringArray) {
  struct Case {
    std::string input;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"", {}},
      {"not json", {}},
      {"{\"/a\": \"/b\"}", {}},
      {"\"/a\"", {}},
      {"[\"/Applications\", 5]", {}},
      {"[]", {}},
      {"[\"relative\", \"/abs\", \"\", \"/abs\"]", {"/abs", "/abs"}},
      {" [\"/x\"] ", {"/x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(icon_request_paths(c.input), c.paths) << c.input;

  // Only the first 256 elements are looked at, relative ones included.
  Json many = Json::array({"relative"});
  for (int i = 0; i < 299; ++i) many.push_back("/p" + std::to_string(i));
  const auto kept = icon_request_paths(many.dump());
  ASSERT_EQ(kept.size(), 255u);
  EXPECT_EQ(kept.back(), "/p254");
}

TEST(PngDataUrl, StandardBase64WithPadding) {
  EXPECT_EQ(png_data_url(""), "data:image/png;base64,");
  EXPECT_EQ(png_data_url("\xff\xfe"), "data:image/png;base64,//4=");
  EXPECT_EQ(png_data_url(std::string(100, 'a')).find('\n'), std::string::npos);
}

class IconsTool : public ::testing::Test {
 protected:
  // NAME.app whose Info.plist names `icon_file` (in Contents/Resources), written with
  // `contents`; the bundle's path.
  std::string bundle_with_icon(const std::string& name, const std::string& icon_file,
                               std::string_view contents) const {
    const fs::path bundle = dir_ / (name + ".app");
    pavrin::testing::write_file(
        bundle / "Contents" / "Info.plist",
        pavrin::testing::info_plist({{"CFBundleExecutable", "x"}, {"CFBundleIconFile", icon_file}},
                                    pavrin::testing::PlistForm::xml));
    pavrin::testing::write_file(bundle / "Contents" / "Resources" / icon_file, contents);
    return bundle.string();
  }

  TempDir dir_;
};

// The centre pixel of a path's icon in an answer; 0 without one.
std::uint32_t centre(const Json& answer, const std::string& path) {
  const Decoded d = decode(answer.value(path, ""));
  return d.image ? pixel(d.image.get(), 32, 32) : 0u;
}

TEST_F(IconsTool, BadInputAnswersAnEmptyObject) {
  for (const char* input :
       {"", "not json", "{}", "\"/bin/sh\"", "[\"/bin/sh\", 5]", "[]", "[\"relative/path\"]"}) {
    EXPECT_EQ(icons(input), Json::object()) << input;
  }
}

TEST_F(IconsTool, EveryValueIsA64PixelRgbaPng) {
  const fs::path program = dir_ / "tool";
  pavrin::testing::write_program(program);
  const fs::path text = dir_ / "notes.txt";
  pavrin::testing::write_file(text, "hello\n");
  fs::create_directories(dir_ / "folder");
  const std::vector<std::string> request{program.string(), text.string(),
                                         (dir_ / "folder").string(), "/bin/sh", program.string()};
  const Json answer = icons(Json(request).dump());
  EXPECT_EQ(answer.size(), 4u);  // the repeated path once
  for (const std::string& path : request) {
    ASSERT_TRUE(answer.contains(path)) << path;
    const Decoded d = decode(answer[path]);
    EXPECT_EQ(d.width, 64) << path;
    EXPECT_EQ(d.height, 64) << path;
    EXPECT_TRUE(d.alpha) << path;
    EXPECT_EQ(d.color_type, 6) << path;
  }
}

TEST_F(IconsTool, ABundleGivesItsOwnIcon) {
  // A 16 x 16 opaque red image as the bundle's icon file, named without its extension.
  const fs::path bundle = dir_ / "Red.app";
  pavrin::testing::write_file(
      bundle / "Contents" / "Info.plist",
      pavrin::testing::info_plist({{"CFBundleExecutable", "red"}, {"CFBundleIconFile", "AppIcon"}},
                                  pavrin::testing::PlistForm::binary));
  pavrin::testing::write_program(bundle / "Contents" / "MacOS" / "red");
  fs::create_directories(bundle / "Contents" / "Resources");
  const GObjectPtr<GdkPixbuf> red(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16));
  gdk_pixbuf_fill(red.get(), 0xff0000ff);
  ASSERT_TRUE(gdk_pixbuf_save(red.get(),
                              (bundle / "Contents" / "Resources" / "AppIcon.png").c_str(), "png",
                              nullptr, nullptr));
  // A bundle whose icon file is missing still gets an icon.
  const fs::path plain = dir_ / "Plain.app";
  pavrin::testing::write_file(plain / "Contents" / "Info.plist",
                              pavrin::testing::info_plist({{"CFBundleIconFile", "Missing"}},
                                                          pavrin::testing::PlistForm::xml));

  const Json answer = icons(Json::array({bundle.string(), plain.string()}).dump());
  const Decoded d = decode(answer.value(bundle.string(), ""));
  ASSERT_TRUE(d.image);
  EXPECT_EQ(d.width, 64);
  EXPECT_EQ(pixel(d.image.get(), 0, 0), 0xff0000ffu);
  EXPECT_EQ(pixel(d.image.get(), 63, 63), 0xff0000ffu);
  EXPECT_EQ(decode(answer.value(plain.string(), "")).width, 64);
}

// A bundle whose Info.plist nests too deep reads as one with an unreadable Info.plist: the
// generic icon, the tool alive and the other paths answered.
TEST_F(IconsTool, DeepInfoPlistsDoNotStopTheTool) {
  using pavrin::testing::PlistForm;
  const fs::path program = dir_ / "tool";
  pavrin::testing::write_program(program);
  std::vector<std::string> request{program.string()};
  for (PlistForm form : {PlistForm::xml, PlistForm::binary}) {
    const fs::path bundle = dir_ / (form == PlistForm::xml ? "DeepXml.app" : "DeepBinary.app");
    pavrin::testing::write_file(bundle / "Contents" / "Info.plist",
                                pavrin::testing::nested_info_plist("x", 200000, form));
    request.push_back(bundle.string());
  }
  request.push_back("/bin/sh");
  const Json answer = icons(Json(request).dump());
  EXPECT_EQ(answer.size(), request.size());
  for (const std::string& path : request) {
    EXPECT_EQ(decode(answer.value(path, "")).width, 64) << path;
  }
}

// One PNG chunk: length, type, data and CRC.
void append_png_chunk(std::string& out, std::string_view type, std::string_view data) {
  const auto be32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  out += body;
  be32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A PNG of width x height pixels, black, 1 bit per pixel: a few KiB per billion pixels.
std::string huge_png(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  const auto chunk = [&out](std::string_view type, const std::string& data) {
    append_png_chunk(out, type, data);
  };
  std::string ihdr;
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>(v >> shift));
  }
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // 1 bit grey, no interlace
  chunk("IHDR", ihdr);
  // Row after row of a filter byte and zeros, deflated as they come.
  const std::string row(1 + (width + 7) / 8, '\0');
  z_stream z{};
  deflateInit(&z, 9);
  std::string idat;
  std::array<unsigned char, 65536> buffer{};
  for (std::uint32_t y = 0; y <= height; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = y < height ? static_cast<uInt>(row.size()) : 0;
    const int flush = y < height ? Z_NO_FLUSH : Z_FINISH;
    do {
      z.next_out = buffer.data();
      z.avail_out = buffer.size();
      deflate(&z, flush);
      idat.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  chunk("IDAT", idat);
  chunk("IEND", "");
  return out;
}

// A bundle's icon file of huge dimensions is not decoded: the tool's memory stays near a run
// with a small one, and every path still gets its icon.
TEST_F(IconsTool, HugeIconFilesAreNotDecoded) {
  const fs::path program = dir_ / "tool";
  pavrin::testing::write_program(program);
  const std::string small = bundle_with_icon("Small", "AppIcon.png", huge_png(512, 512));
  const std::string at_bound = bundle_with_icon("AtBound", "AppIcon.png", huge_png(4096, 16));
  const std::string tall_at_bound =
      bundle_with_icon("TallAtBound", "AppIcon.png", huge_png(16, 4096));
  const std::string huge = bundle_with_icon("Huge", "AppIcon.png", huge_png(30000, 30000));
  const std::string wide = bundle_with_icon("Wide", "AppIcon.png", huge_png(4097, 1));
  const std::string tall = bundle_with_icon("Tall", "AppIcon.png", huge_png(1, 4097));

  const ToolRun control = run_tool({"icons"}, Json::array({program.string(), small}).dump());
  ASSERT_EQ(control.status, 0);
  const std::vector<std::string> request{
      program.string(), small, at_bound, tall_at_bound, huge, wide, tall};
  const ToolRun hostile = run_tool({"icons"}, Json(request).dump());
  ASSERT_EQ(hostile.status, 0);
  std::printf(
      "pavrin-apps peak RSS: %ld KiB with a 512 x 512 icon, %ld KiB with a 30000 x 30000 "
      "one among others\n",
      control.peak_rss_kib, hostile.peak_rss_kib);
  // Decoded whole, the large image alone takes 2.7 GB; under ThreadSanitizer the other icons'
  // decoding alone came within 44 KiB of a 64 MiB margin.
  EXPECT_LT(hostile.peak_rss_kib, control.peak_rss_kib + 512 * 1024);

  auto doc = parse_strict_json(hostile.out);
  ASSERT_TRUE(doc);
  const Json& answer = doc->value;
  EXPECT_EQ(answer.size(), request.size());
  for (const std::string& path : request) {
    EXPECT_EQ(decode(answer.value(path, "")).width, 64) << path;
  }
  // The bundle's own black image where it is within the bound; the theme's otherwise.
  for (const std::string& path : {small, at_bound, tall_at_bound}) {
    EXPECT_EQ(centre(answer, path), 0x000000ffu) << path;
  }
  for (const std::string& path : {huge, wide, tall}) {
    EXPECT_NE(centre(answer, path), 0x000000ffu) << path;
  }
}

// An icns file of the given chunks, each a type and its data.
std::string icns(const std::vector<std::pair<std::string, std::string>>& chunks) {
  std::string body;
  const auto be32 = [](std::string& out, std::size_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  for (const auto& [type, data] : chunks) {
    body += type;
    be32(body, data.size() + 8);
    body += data;
  }
  std::string out = "icns";
  be32(out, body.size() + 8);
  return out + body;
}

// The icns decoder decodes each PNG it holds whole before it tells the image's size: an icns
// holding a PNG of huge dimensions is looked into first and not decoded, so the tool's memory
// stays near a run with a small one.
TEST_F(IconsTool, IcnsFilesHoldingHugePngsAreNotDecoded) {
  const std::string small =
      bundle_with_icon("Small", "AppIcon.icns", icns({{"ic09", huge_png(512, 512)}}));
  const std::string two = bundle_with_icon(
      "Two", "AppIcon.icns", icns({{"ic07", huge_png(128, 128)}, {"ic09", huge_png(512, 512)}}));
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> chunks;
  } hostile_files[] = {
      {"8192 x 8192 in ic09", {{"ic09", huge_png(8192, 8192)}}},
      {"16384 x 16384 in ic08", {{"ic08", huge_png(16384, 16384)}}},
      {"a small one, then 16384 x 16384",
       {{"ic07", huge_png(128, 128)}, {"ic08", huge_png(16384, 16384)}}},
      {"4097 x 1 in ic09", {{"ic09", huge_png(4097, 1)}}},
  };
  std::vector<std::string> hostile;
  for (const auto& h : hostile_files) {
    hostile.push_back(bundle_with_icon("Hostile" + std::to_string(hostile.size()), "AppIcon.icns",
                                       icns(h.chunks)));
  }
  const ToolRun control = run_tool({"icons"}, Json::array({small, two}).dump());
  ASSERT_EQ(control.status, 0);
  const ToolRun run = run_tool({"icons"}, Json(hostile).dump());
  ASSERT_EQ(run.status, 0);
  std::printf(
      "pavrin-apps peak RSS: %ld KiB with icns files holding PNGs up to 512 x 512, %ld "
      "KiB with ones holding up to 16384 x 16384\n",
      control.peak_rss_kib, run.peak_rss_kib);
  // Decoded, the 16384 x 16384 PNG alone takes 1 GiB, the 8192 x 8192 one 256 MiB.
  EXPECT_LT(run.peak_rss_kib, control.peak_rss_kib + 64 * 1024);

  auto doc = parse_strict_json(control.out);
  ASSERT_TRUE(doc);
  for (const std::string& path : {small, two}) {
    EXPECT_EQ(centre(doc->value, path), 0x000000ffu) << path;
  }
  doc = parse_strict_json(run.out);
  ASSERT_TRUE(doc);
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile_files[i].what);
    EXPECT_EQ(decode(doc->value.value(hostile[i], "")).width, 64);
    EXPECT_NE(centre(doc->value, hostile[i]), 0x000000ffu);
  }
}

// A 16 x 16 opaque red PNG padded with private chunks (which decoders skip) to `size` bytes.
std::string red_png_of_size(std::size_t size) {
  const GObjectPtr<GdkPixbuf> red(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16));
  gdk_pixbuf_fill(red.get(), 0xff0000ff);
  gchar* raw = nullptr;
  gsize raw_size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(red.get(), &raw, &raw_size, "png", nullptr, nullptr));
  const GMemoryPtr<gchar> owned(raw);
  constexpr std::size_t kChunkExtra = 12;        // length, type, CRC
  std::string png(raw, raw_size - kChunkExtra);  // up to its IEND
  constexpr std::size_t kPiece = 1 << 20;        // well under the decoder's own bound on a chunk
  while (png.size() + kChunkExtra < size) {
    const std::size_t left = size - png.size() - kChunkExtra * 2;  // this chunk's and IEND's
    append_png_chunk(png, "prVt", std::string(std::min(left, kPiece), 'p'));
  }
  append_png_chunk(png, "IEND", "");
  EXPECT_EQ(png.size(), size);
  return png;
}

// The bound in bytes holds at the byte: an icon file of exactly kMaxIconFileBytes is the
// bundle's own icon, one of a byte more is not read and the theme's icon stands in.
TEST_F(IconsTool, IconFilesAreBoundedInBytes) {
  const std::string at_bound = bundle_with_icon(
      "AtBound", "AppIcon.png", red_png_of_size(static_cast<std::size_t>(kMaxIconFileBytes)));
  const std::string over = bundle_with_icon(
      "Over", "AppIcon.png", red_png_of_size(static_cast<std::size_t>(kMaxIconFileBytes) + 1));
  const Json answer = icons(Json::array({at_bound, over}).dump());
  EXPECT_EQ(centre(answer, at_bound), 0xff0000ffu);
  EXPECT_EQ(decode(answer.value(over, "")).width, 64);
  EXPECT_NE(centre(answer, over), 0xff0000ffu);
}

// A child process whose environment, as /proc/PID/environ reads it, is `bytes`: a file whose
// size says 0 and that reads as any number of bytes (past what an exec allows). The kernel's
// checkpoint interface moves where the environment lies; none where the kernel refuses.
class ProcessWithEnvironment {
 public:
  explicit ProcessWithEnvironment(std::string_view bytes) {
    std::ifstream stat_file("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<unsigned long> f(3, 0);  // f[n] is field n of proc(5), from the state (3) on
    for (std::string field; fields >> field;) f.push_back(std::strtoul(field.c_str(), nullptr, 10));
    if (f.size() <= 49) return;
    void* region =
        ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return;
    std::memcpy(region, bytes.data(), bytes.size());
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold_, O_CLOEXEC) != 0) return;
    prctl_mm_map map{};
    map.start_code = f[26];
    map.end_code = f[27];
    map.start_stack = f[28];
    map.start_data = f[45];
    map.end_data = f[46];
    map.start_brk = f[47];
    map.brk = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    map.arg_start = f[48];
    map.arg_end = f[49];
    map.env_start = reinterpret_cast<std::uintptr_t>(region);
    map.env_end = map.env_start + bytes.size();
    map.exe_fd = static_cast<std::uint32_t>(-1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(hold_[1]);  // the test's end: its close ends the wait below
      const char moved = ::prctl(PR_SET_MM, PR_SET_MM_MAP, &map, sizeof map, 0) == 0 ? 1 : 0;
      (void)!::write(ready[1], &moved, 1);
      char c = 0;
      (void)!::read(hold_[0], &c, 1);  // until the test is done with it
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold_[0]);
    hold_[0] = -1;
    char moved = 0;
    ok_ = pid_ > 0 && ::read(ready[0], &moved, 1) == 1 && moved == 1;
    ::close(ready[0]);
    ::munmap(region, bytes.size());
  }
  ~ProcessWithEnvironment() {
    if (hold_[1] >= 0) ::close(hold_[1]);
    if (hold_[0] >= 0) ::close(hold_[0]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ProcessWithEnvironment(const ProcessWithEnvironment&) = delete;
  ProcessWithEnvironment& operator=(const ProcessWithEnvironment&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] fs::path environ_file() const {
    return "/proc/" + std::to_string(pid_) + "/environ";
  }

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  bool ok_ = false;
};

// The bound in bytes counts what is read, not what the file's size says: an icon file
// whose size says 0 but that reads as 9 MiB of red PNG is not used.
TEST_F(IconsTool, IconFilesAreBoundedInBytesAsTheyAreRead) {
  const struct {
    const char* what;
    std::size_t bytes;
    bool used;
  } cases[] = {
      {"1 MiB", 1 << 20, true},
      {"9 MiB", 9 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessWithEnvironment process(red_png_of_size(c.bytes));
    if (!process.ok()) GTEST_SKIP() << "the kernel does not let a process move its environment";
    ASSERT_EQ(fs::file_size(process.environ_file()), 0u);
    const std::string bundle = bundle_with_icon(std::string("Proc") + c.what, "AppIcon", "");
    const fs::path icon = fs::path(bundle) / "Contents" / "Resources" / "AppIcon";
    fs::remove(icon);
    fs::create_symlink(process.environ_file(), icon);
    const Json answer = icons(Json::array({bundle}).dump());
    EXPECT_EQ(decode(answer.value(bundle, "")).width, 64);
    EXPECT_EQ(centre(answer, bundle) == 0xff0000ffu, c.used);
  }
}

// 1 GiB icon files (sparse: no disk is used) behind the header of each format the decoders
// know, several of which keep the whole file in memory before they look at it (icns, SVG, TIFF,
// TGA) or spend minutes on it (GIF): not read at all, so the tool's memory stays that of a run
// with the same headers in small files, and every path still gets an icon.
TEST_F(IconsTool, HugeIconFilesOfEveryFormatAreNotRead) {
  struct Header {
    const char* format;
    std::string bytes;
  };
  const Header headers[] = {
      {"icns", std::string("icns\x40\x00\x00\x00", 8)},
      {"png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\">"},
      {"jpeg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11)},
      {"gif", std::string("GIF89a\x10\x00\x10\x00", 10)},
      {"bmp", "BM"},
      {"ico", std::string("\x00\x00\x01\x00\x01\x00", 6)},
      {"ani",
       "RIFF\xF4\xFF\xFF\x3F"
       "ACON"},
      {"tiff", std::string("II*\x00", 4)},
      {"xpm", "/* XPM */\nstatic char *icon[] = {\n\"16 16 1 1\",\n"},
      {"xbm", "#define icon_width 16\n#define icon_height 16\n"},
      {"pnm", "P6\n16 16\n255\n"},
      {"tga",
       std::string("\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x10\x00\x10\x00\x18\x00", 18)},
      {"qtif", std::string("\x00\x00\x00\x10idsc", 8)},
  };
  constexpr std::uintmax_t kHuge = std::uintmax_t{1} << 30;
  std::vector<std::string> small;
  std::vector<std::string> huge;
  for (const Header& h : headers) {
    const std::string icon = std::string("AppIcon.") + h.format;
    small.push_back(bundle_with_icon(std::string("Small-") + h.format, icon,
                                     h.bytes + std::string(4096, '\0')));
    huge.push_back(bundle_with_icon(std::string("Huge-") + h.format, icon, h.bytes));
    fs::resize_file(fs::path(huge.back()) / "Contents" / "Resources" / icon, kHuge);
  }
  const ToolRun control = run_tool({"icons"}, Json(small).dump());
  ASSERT_EQ(control.status, 0);
  const ToolRun hostile = run_tool({"icons"}, Json(huge).dump());
  ASSERT_EQ(hostile.status, 0);
  std::printf(
      "pavrin-apps peak RSS: %ld KiB with %zu icon file headers in 4 KiB files, %ld KiB with "
      "them in 1 GiB files\n",
      control.peak_rss_kib, std::size(headers), hostile.peak_rss_kib);
  // Read whole, the icns file alone takes 1 GiB and the SVG one 2 GiB.
  EXPECT_LT(hostile.peak_rss_kib, control.peak_rss_kib + 64 * 1024);

  auto doc = parse_strict_json(hostile.out);
  ASSERT_TRUE(doc) << hostile.out;
  for (const std::string& path : huge) {
    EXPECT_EQ(decode(doc->value.value(path, "")).width, 64) << path;
  }
}

TEST_F(IconsTool, MissingPathsAreLeftOut) {
  const fs::path program = dir_ / "tool";
  pavrin::testing::write_program(program);
  const Json answer = icons(Json::array({(dir_ / "gone").string(), program.string()}).dump());
  EXPECT_EQ(answer.size(), 1u);
  EXPECT_TRUE(answer.contains(program.string()));
}

TEST_F(IconsTool, AtMostTheFirst256Paths) {
  std::vector<std::string> request;
  for (int i = 0; i < 300; ++i) {
    const fs::path p = dir_ / ("p" + std::to_string(i));
    pavrin::testing::write_file(p, "x");
    request.push_back(p.string());
  }
  const Json answer = icons(Json(request).dump());
  EXPECT_EQ(answer.size(), 256u);
  EXPECT_TRUE(answer.contains(request[255]));
  EXPECT_FALSE(answer.contains(request[256]));
}

TEST_F(IconsTool, WithoutDisplay) {
  pavrin::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  pavrin::testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  const fs::path program = dir_ / "tool";
  pavrin::testing::write_program(program);
  const Json answer = icons(Json::array({program.string()}).dump());
  EXPECT_EQ(decode(answer.value(program.string(), "")).width, 64);
}

TEST(ToolModes, OtherModesDoNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"Icons"}, {"CHOOSE"}, {""}, {"help"}}) {
    const ToolRun run = run_tool(args, "[\"/bin/sh\"]");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace pavrin::apps::testing
