#include "engines/tapmill/core/image_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/text.h"
#include "engines/tapmill/core/store_errors.h"
#include "engines/tapmill/core/test_dir_test.h"
#include "engines/tapmill/vision/virtual_screen.h"

namespace tapmill::core {
namespace {

using testing::ListDir;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

common::Time Now() { return common::Time::FromUnixNano(1'700'000'000'123'456'789); }

// A screen of one 2000 × 2000-point display at scale 2.
class Retina : public input::Grabber, public vision::VirtualScreen {
 public:
  Retina() { AddDisplay({0, 0, 2000, 2000}, 2); }
  common::Result<vision::Image> Grab(const vision::Rectangle& r) override { return vision::VirtualScreen::Grab(r); }
  input::GrabSupport GrabSupport() override { return input::GrabSupport{true, "", {}, {}}; }
};

std::string Png(int w, int h) {
  vision::Image img = vision::Image::New(vision::ColorModel::kRGBA, {0, 0, w, h});
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(i * 13);
  return *vision::EncodePNG(img);
}

struct Fixture {
  TempDir t;
  DataDir dir{t.path(), nullptr, Now, {}};
  ImageStore store{&dir, false, Now};
  std::string Images() const { return t.Join("images"); }
};

TEST(ImageStore, CaptureAtScaleTwoAndTheLimit) {
  Fixture f;
  Retina screen;
  auto ok = f.store.Capture(screen, {10, 10, 512, 512});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->W, 1024);
  EXPECT_EQ(ok->H, 1024);
  EXPECT_FALSE(ok->PNG.empty());
  const std::string file = ReadAll(f.Images() + "/" + ok->ID + ".png");
  EXPECT_EQ(common::Base64Encode(file), ok->PNG);
  struct stat st;
  ASSERT_EQ(::stat((f.Images() + "/" + ok->ID + ".png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.Images().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto big = f.store.Capture(screen, {0, 0, 513, 512});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "the image is larger than 1048576 pixels");

  const int before = screen.Grabs();
  for (model::Rect r : {model::Rect{0, 0, 0, 10}, model::Rect{0, 0, 10, -1}}) {
    auto empty = f.store.Capture(screen, r);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().Message(), "vision: a search region is required");
  }
  EXPECT_EQ(screen.Grabs(), before) << "an empty rectangle grabs nothing";
  EXPECT_EQ(ListDir(f.Images()).size(), 1u);
}

TEST(ImageStore, UploadListFetchDelete) {
  Fixture f;
  const std::string png = Png(6, 4);
  auto up = f.store.SavePNG(png);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(up->W, 6);
  EXPECT_TRUE(up->PNG.empty());
  EXPECT_EQ(ReadAll(f.Images() + "/" + up->ID + ".png"), png) << "stored byte for byte";

  auto up2 = f.store.SavePNG(Png(1, 1));
  ASSERT_TRUE(up2.ok());
  EXPECT_NE(up2->ID, up->ID);

  EXPECT_EQ(f.store.SavePNG(Png(1024, 1025)).error().Message(), "the image is larger than 1048576 pixels");
  EXPECT_EQ(f.store.SavePNG("nope").error().Message(), "not a PNG image: png: invalid format: not a PNG file");

  // Files that never list: upper-case extension, a blank in the name, not PNG, over the limit.
  WriteAll(f.Images() + "/UPPER.PNG", png);
  WriteAll(f.Images() + "/with blank.png", png);
  WriteAll(f.Images() + "/junk.png", "junk");
  WriteAll(f.Images() + "/huge.png", Png(1100, 1000));
  WriteAll(f.Images() + "/.tmp-abc", png);
  std::vector<std::string> ids;
  for (const ImageMeta& m : f.store.List()) ids.push_back(m.ID);
  std::vector<std::string> want = {up->ID, up2->ID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  // Over the limit: cannot be searched, can still be fetched.
  EXPECT_EQ(f.store.Template("huge").error().Message(), "image huge is too large");
  auto huge = f.store.Fetch("huge");
  ASSERT_TRUE(huge.ok()) << huge.error().Message();
  EXPECT_EQ(huge->W, 1100);

  auto got = f.store.Fetch(up->ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->PNG, common::Base64Encode(png));

  auto missing = f.store.Fetch("gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "image gone: not found");
  EXPECT_TRUE(common::Is(missing.error(), ErrNotFound));
  EXPECT_TRUE(common::Is(f.store.Template("gone").error(), ErrNotFound));
  EXPECT_EQ(f.store.Fetch("a.b").error().Message(), "invalid id \"a.b\"");

  EXPECT_FALSE(f.store.Delete(up->ID));
  common::Error again = f.store.Delete(up->ID);
  ASSERT_TRUE(again);
  EXPECT_TRUE(common::IsNotExist(again)) << again.Message();
  EXPECT_EQ(f.store.Delete("x y").Message(), "invalid id \"x y\"");
}

TEST(ImageStore, ReadOnlyAndNoDataFolder) {
  Fixture f;
  ImageStore ro(&f.dir, true, Now);
  Retina screen;
  EXPECT_TRUE(common::Is(ro.SavePNG(Png(2, 2)).error(), ErrReadOnly));
  EXPECT_TRUE(common::Is(ro.Capture(screen, {0, 0, 2, 2}).error(), ErrReadOnly));
  EXPECT_TRUE(common::Is(ro.Delete("abc"), ErrReadOnly));
  EXPECT_TRUE(ListDir(f.t.path()).empty());

  // Without a data folder nothing touches the current directory.
  TempDir cwd;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  ImageStore none(nullptr, false, Now);
  EXPECT_EQ(none.SavePNG(Png(2, 2)).error().Message(), "no data folder");
  EXPECT_EQ(none.Capture(screen, {0, 0, 2, 2}).error().Message(), "no data folder");
  EXPECT_EQ(none.Delete("abc").Message(), "no data folder");
  EXPECT_TRUE(none.List().empty());
  EXPECT_TRUE(common::Is(none.Fetch("abc").error(), ErrNotFound));
  EXPECT_TRUE(common::Is(none.Template("abc").error(), ErrNotFound));
  EXPECT_TRUE(ListDir(cwd.path()).empty());
  ASSERT_EQ(::chdir(old), 0);
}

TEST(ImageStore, AFifoInATemplatesPlaceIsNotRead) {
  Fixture f;
  ASSERT_EQ(::mkdir(f.Images().c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((f.Images() + "/fifo.png").c_str(), 0600), 0);
  // A writer that never stops: only a regular file is a template, so nothing of it is read.
  testing::EndlessFifoWriter writer(f.Images() + "/fifo.png");
  auto got = f.store.Template("fifo");
  writer.Release();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "image fifo: not found");
}

}  // namespace
}  // namespace tapmill::core
