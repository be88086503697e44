#include "helper/platform/png_codec.h"

#include <png.h>

#include <csetjmp>

namespace tapmill::helper::platform {

namespace {

// libpng reports errors by longjmp: the functions that call it under setjmp hold only trivially
// destructible locals, so a jump never skips a destructor.
void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}
void OnWrite(png_structp png, png_bytep in, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(in), n);
}
void OnFlush(png_structp) {}

bool WriteAll(png_structp png, png_infop info, std::string* out, const char* pixels,
              png_uint_32 width, png_uint_32 height, bool alpha) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, OnWrite, OnFlush);
  // Screen grabs are the helper's largest answers: the fastest zlib level with the adaptive
  // row filters keeps a full-display grab quick at a modest cost in size.
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, 8, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  // Without alpha the fourth byte of each pixel is a filler that libpng leaves out.
  if (!alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);
  const size_t stride = static_cast<size_t>(width) * 4;
  for (png_uint_32 y = 0; y < height; ++y) {
    png_write_row(png, reinterpret_cast<png_const_bytep>(pixels + stride * y));
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<std::string> EncodePNG(std::string_view pixels, int64_t width, int64_t height,
                                     bool alpha) {
  // PNG sizes are 31-bit; checking them first keeps width * height * 4 from overflowing.
  if (width < 1 || height < 1 || width > 0x7fffffff || height > 0x7fffffff) return std::nullopt;
  const unsigned __int128 want = static_cast<unsigned __int128>(width) *
                                 static_cast<unsigned __int128>(height) * 4;
  if (want != pixels.size()) return std::nullopt;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::string out;
  out.reserve(pixels.size() / 4);
  const bool ok = info != nullptr &&
                  WriteAll(png, info, &out, pixels.data(), static_cast<png_uint_32>(width),
                           static_cast<png_uint_32>(height), alpha);
  png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<PixelImage> DecodePNG(std::string_view data, int64_t max_pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    png_image_free(&image);
    return std::nullopt;
  }
  // The header's size is checked before any pixel memory is taken.
  const int64_t pixels = static_cast<int64_t>(image.width) * static_cast<int64_t>(image.height);
  if (pixels > max_pixels) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  PixelImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.assign(static_cast<size_t>(pixels) * 4, '\0');
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace tapmill::helper::platform
