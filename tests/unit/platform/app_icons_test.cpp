/*
 * Writes small icon themes into a temporary folder and checks which image icon_data_uri picks for
 * a name or path. The fixture points HOME and the XDG variables at that folder, so the lookup
 * reads the test's own themes. Each icon is a square of one colour, and decode turns the returned
 * data URI back into its size and centre colour, which tells the chosen file apart from its
 * rivals. Answers are cached across calls, so the fixture clears the cache before and after each
 * test.
 */
#include "platform/app_icons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>

#include "support/temp_dir.h"

namespace zuvra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Packed as RGBA with red in the top byte, the layout gdk_pixbuf_fill takes and decode rebuilds,
// so the two can be compared as plain numbers.
constexpr uint32_t kRed = 0xff0000ff, kGreen = 0x00ff00ff, kBlue = 0x0000ffff, kYellow = 0xffff00ff;

void png(const fs::path& file, int size, uint32_t rgba) {
  fs::create_directories(file.parent_path());
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(p, rgba);
  ASSERT_TRUE(gdk_pixbuf_save(p, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(p);
}

void svg(const fs::path& file, const std::string& colour) {
  write_text(file, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"><rect width=\"16\" "
                   "height=\"16\" fill=\"" + colour + "\"/></svg>\n");
}

// inherits is either empty or a whole line with its own line break, because it is joined directly
// to the sections that follow.
void theme(const fs::path& dir, const std::string& inherits, const std::string& sections) {
  write_text(dir / "index.theme", "[Icon Theme]\nName=" + dir.filename().string() + "\nComment=t\n" + inherits +
                                      sections);
}

struct Decoded {
  int width = 0, height = 0;
  uint32_t centre = 0;  // RGBA
};

// The image of a data URI, or nothing when it is not a PNG data URI.
std::optional<Decoded> decode(const std::optional<std::string>& uri) {
  const std::string prefix = "data:image/png;base64,";
  if (!uri || uri->rfind(prefix, 0) != 0) return std::nullopt;
  gsize length = 0;
  guchar* bytes = g_base64_decode(uri->c_str() + prefix.size(), &length);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  std::optional<Decoded> out;
  if (gdk_pixbuf_loader_write(loader, bytes, length, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
    Decoded d{gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p), 0};
    // Rows may be padded, so the row offset uses the rowstride and not width times channels. For a
    // 16 px image this reads row 8, column 8.
    const guchar* px = gdk_pixbuf_get_pixels(p) + (d.height / 2) * gdk_pixbuf_get_rowstride(p) +
                       (d.width / 2) * gdk_pixbuf_get_n_channels(p);
    // Bytes 255, 0, 0 with alpha 255 give 0xff0000ff, equal to kRed. An image without an alpha
    // channel counts as opaque.
    d.centre = (uint32_t(px[0]) << 24) | (uint32_t(px[1]) << 16) | (uint32_t(px[2]) << 8) |
               (gdk_pixbuf_get_has_alpha(p) ? px[3] : 0xff);
    out = d;
  }
  // The pixbuf belongs to the loader, so its size and colour were copied into out before this
  // release.
  g_object_unref(loader);
  g_free(bytes);
  return out;
}

// Themes: Child (the user's choice) inherits Parent; hicolor is the fallback of both.
class AppIcons : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", root_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "home-share").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    write_text(root_ / "config/gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name=Child\n");
    const fs::path icons = root_ / "share/icons";
    theme(icons / "Child", "Inherits=Parent\n", "Directories=32x32/apps\n[32x32/apps]\nSize=32\nType=Fixed\n");
    theme(icons / "Parent", "", "Directories=48x48/apps\n[48x48/apps]\nSize=48\nType=Fixed\n");
    theme(icons / "hicolor", "",
          "Directories=16x16/apps,scalable/apps\n[16x16/apps]\nSize=16\nType=Fixed\n"
          "[scalable/apps]\nSize=64\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    png(icons / "Child/32x32/apps/both.png", 32, kRed);
    png(icons / "Parent/48x48/apps/both.png", 48, kBlue);
    png(icons / "Parent/48x48/apps/parentonly.png", 48, kGreen);
    png(icons / "hicolor/16x16/apps/tiny.png", 16, kYellow);
    svg(icons / "hicolor/scalable/apps/vector.svg", "#0000ff");
    // The same name in two folders of one theme, told apart by colour: red for the fixed 16 px
    // image, green for the scalable one.
    png(icons / "hicolor/16x16/apps/dual.png", 16, kRed);
    svg(icons / "hicolor/scalable/apps/dual.svg", "#00ff00");
    png(root_ / "opt/app/logo.png", 128, kGreen);
    // Answers cached under another test's folders could otherwise be returned here.
    clear_icon_cache();
  }
  void TearDown() override { clear_icon_cache(); }
  TempDir root_;
};

TEST_F(AppIcons, FindsIconsThroughTheThemeChainAtTheAskedSize) {
  struct Case {
    std::string icon;
    uint32_t colour;
  };
  for (const Case& c : std::vector<Case>{
           {"both", kRed},                                // the chosen theme before the one it inherits
           {"parentonly", kGreen},                        // found in the inherited theme
           {"tiny", kYellow},                             // hicolor fallback, a fixed 16 px image scaled up
           {"vector", kBlue},                             // SVG rendered at the size
           {"dual", kGreen},                              // the scalable image over a small fixed one
           {"tiny.png", kYellow},                         // an old-style name with its extension
           {(root_ / "opt/app/logo.png").string(), kGreen}}) {  // an absolute path, read directly
    const auto image = decode(icon_data_uri(c.icon));
    ASSERT_TRUE(image) << c.icon;
    EXPECT_EQ(image->width, kAppIconSize) << c.icon;
    EXPECT_EQ(image->height, kAppIconSize) << c.icon;
    EXPECT_EQ(image->centre, c.colour) << c.icon;
  }
}

TEST_F(AppIcons, MissingIconsAndRelativePathsGiveNothing) {
  // Files that exist are among these cases: opt/app/logo.png is written by SetUp but is named by a
  // relative path, and settings.ini is there under its absolute path but holds no image.
  for (const std::string& icon : std::vector<std::string>{"missing", "", "opt/app/logo.png", "../share/icons/hicolor/16x16/apps/tiny.png",
                                 (root_ / "opt/app/none.png").string(), (root_ / "config/gtk-3.0/settings.ini").string()}) {
    EXPECT_EQ(icon_data_uri(icon), std::nullopt) << icon;
  }
}

TEST_F(AppIcons, KeepsAnswersUntilTheCacheIsCleared) {
  const auto first = icon_data_uri("parentonly");
  ASSERT_TRUE(first);
  // With the file gone, an equal answer can come only from the cache.
  fs::remove(root_ / "share/icons/Parent/48x48/apps/parentonly.png");
  EXPECT_EQ(icon_data_uri("parentonly"), first);
  EXPECT_NE(icon_data_uri("parentonly", 32), first);  // another size is another answer
  clear_icon_cache();
  EXPECT_EQ(icon_data_uri("parentonly"), std::nullopt);
}

}  // namespace
}  // namespace zuvra
