#include "engines/tapmill/vision/png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tapmill::vision {

const common::Error ErrTooLarge = common::Error::New("vision: the image is too large");

namespace {

// libpng reports errors by longjmp. Every function below that calls into libpng under setjmp
// holds only trivially destructible locals, so a jump never skips a destructor; buffers are owned
// by the callers.
struct IoState {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  std::string* out = nullptr;
  char msg[200] = {};
};

void OnError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<IoState*>(png_get_error_ptr(png));
  std::snprintf(st->msg, sizeof st->msg, "%s", msg);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void OnRead(png_structp png, png_bytep out, size_t n) {
  auto* st = static_cast<IoState*>(png_get_io_ptr(png));
  if (st->size - st->pos < n) png_error(png, "unexpected EOF");
  std::memcpy(out, st->data + st->pos, n);
  st->pos += n;
}

void OnWrite(png_structp png, png_bytep in, size_t n) {
  auto* st = static_cast<IoState*>(png_get_io_ptr(png));
  st->out->append(reinterpret_cast<const char*>(in), n);
}

void OnFlush(png_structp) {}

class ReadStruct {
 public:
  explicit ReadStruct(IoState* st) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, OnError, OnWarning);
    if (png_ == nullptr) return;
    info_ = png_create_info_struct(png_);
    png_set_read_fn(png_, st, OnRead);
    // Our own pixel limit applies; libpng's default per-side limit would refuse a legitimate
    // 2,000,000 × 1 header before we could report its size.
    png_set_user_limits(png_, 0x7fffffff, 0x7fffffff);
  }
  ~ReadStruct() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }
  ReadStruct(const ReadStruct&) = delete;
  ReadStruct& operator=(const ReadStruct&) = delete;
  bool ok() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

bool ReadInfo(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  return true;
}

struct Ihdr {
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  bool trns = false;
};

Ihdr GetIhdr(png_structp png, png_infop info) {
  Ihdr r;
  png_get_IHDR(png, info, &r.w, &r.h, &r.depth, &r.color, &r.interlace, nullptr, nullptr);
  r.trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  return r;
}

ColorModel ModelOf(const Ihdr& h) {
  const bool wide = h.depth == 16;
  switch (h.color) {
    case PNG_COLOR_TYPE_GRAY:
      if (h.trns) return wide ? ColorModel::kNRGBA64 : ColorModel::kNRGBA;
      return wide ? ColorModel::kGray16 : ColorModel::kGray;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return wide ? ColorModel::kNRGBA64 : ColorModel::kNRGBA;
    case PNG_COLOR_TYPE_RGB:
      if (h.trns) return wide ? ColorModel::kNRGBA64 : ColorModel::kNRGBA;
      return wide ? ColorModel::kRGBA64 : ColorModel::kRGBA;
    default:
      return ColorModel::kPaletted;
  }
}

// Asks libpng for rows in the byte layout of `model` (image.h).
bool SetTransforms(png_structp png, png_infop info, const Ihdr& h, size_t* rowbytes) {
  if (setjmp(png_jmpbuf(png))) return false;
  switch (h.color) {
    case PNG_COLOR_TYPE_GRAY:
      if (h.depth < 8) png_set_expand_gray_1_2_4_to_8(png);
      if (h.trns) {
        png_set_tRNS_to_alpha(png);
        png_set_gray_to_rgb(png);
      }
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      png_set_gray_to_rgb(png);
      break;
    case PNG_COLOR_TYPE_RGB:
      if (h.trns) {
        png_set_tRNS_to_alpha(png);
      } else {
        png_set_filler(png, h.depth == 16 ? 0xffff : 0xff, PNG_FILLER_AFTER);
      }
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      break;
    case PNG_COLOR_TYPE_PALETTE:
      png_set_palette_to_rgb(png);
      if (h.trns) {
        png_set_tRNS_to_alpha(png);
      } else {
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
      }
      break;
    default:
      png_error(png, "unsupported colour type");
  }
  if (h.interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *rowbytes = png_get_rowbytes(png, info);
  return true;
}

bool ReadRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

bool HasSignature(std::string_view data) {
  return data.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(data.data()), 0, 8) == 0;
}

common::Error PngError(const IoState& st) { return common::Newf("png: {}", st.msg[0] ? st.msg : "decoding failed"); }

}  // namespace

common::Result<PNGHeader> DecodePNGHeader(std::string_view data) {
  if (!HasSignature(data)) return common::Error::New("png: invalid format: not a PNG file");
  IoState st;
  st.data = reinterpret_cast<const uint8_t*>(data.data());
  st.size = data.size();
  ReadStruct rs(&st);
  if (!rs.ok()) return common::Error::New("png: out of memory");
  if (!ReadInfo(rs.png(), rs.info())) return PngError(st);
  const Ihdr h = GetIhdr(rs.png(), rs.info());
  return PNGHeader{static_cast<int>(h.w), static_cast<int>(h.h), ModelOf(h)};
}

common::Result<Image> DecodePNG(std::string_view data, int64_t max_pixels) {
  if (!HasSignature(data)) return common::Error::New("png: invalid format: not a PNG file");
  IoState st;
  st.data = reinterpret_cast<const uint8_t*>(data.data());
  st.size = data.size();
  ReadStruct rs(&st);
  if (!rs.ok()) return common::Error::New("png: out of memory");
  if (!ReadInfo(rs.png(), rs.info())) return PngError(st);
  const Ihdr h = GetIhdr(rs.png(), rs.info());

  // The size check comes before anything is allocated for the pixels.
  const int64_t pixels = static_cast<int64_t>(h.w) * static_cast<int64_t>(h.h);
  if (pixels > max_pixels) {
    return common::Error::Wrap(
        fmt::format("png: the image of {} × {} pixels is larger than {} pixels", h.w, h.h, max_pixels),
        {ErrTooLarge});
  }

  const ColorModel model = ModelOf(h);
  size_t rowbytes = 0;
  if (!SetTransforms(rs.png(), rs.info(), h, &rowbytes)) return PngError(st);
  const size_t want = static_cast<size_t>(h.w) * static_cast<size_t>(BytesPerPixel(model));
  if (rowbytes != want) return common::Newf("png: unexpected row size {} (want {})", rowbytes, want);

  Image img = Image::New(model, Rectangle{0, 0, static_cast<int>(h.w), static_cast<int>(h.h)});
  std::vector<png_bytep> rows(h.h);
  for (png_uint_32 y = 0; y < h.h; ++y) rows[y] = img.pix.data() + static_cast<size_t>(y) * rowbytes;
  if (!ReadRows(rs.png(), rows.data())) return PngError(st);
  return img;
}

namespace {

class WriteStruct {
 public:
  explicit WriteStruct(IoState* st) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, st, OnError, OnWarning);
    if (png_ == nullptr) return;
    info_ = png_create_info_struct(png_);
    png_set_write_fn(png_, st, OnWrite, OnFlush);
  }
  ~WriteStruct() {
    if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
  }
  WriteStruct(const WriteStruct&) = delete;
  WriteStruct& operator=(const WriteStruct&) = delete;
  bool ok() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

bool WriteAll(png_structp png, png_infop info, png_uint_32 w, png_uint_32 h, bool alpha, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, w, h, 8, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

common::Result<std::string> EncodePNG(const Image& img) {
  const int w = img.W(), h = img.H();
  if (w <= 0 || h <= 0) return common::Error::New("png: invalid image size: empty image");
  bool alpha = false;
  for (int y = img.bounds.min_y; y < img.bounds.max_y && !alpha; ++y) {
    for (int x = img.bounds.min_x; x < img.bounds.max_x; ++x) {
      if (img.At(x, y).a != 0xffff) {
        alpha = true;
        break;
      }
    }
  }
  const size_t channels = alpha ? 4 : 3;
  std::vector<uint8_t> buf(static_cast<size_t>(w) * static_cast<size_t>(h) * channels);
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  size_t k = 0;
  for (int y = 0; y < h; ++y) {
    rows[static_cast<size_t>(y)] = buf.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * channels;
    for (int x = 0; x < w; ++x) {
      const Color64 c = img.At(img.bounds.min_x + x, img.bounds.min_y + y);
      if (!alpha) {
        buf[k++] = static_cast<uint8_t>(c.r >> 8);
        buf[k++] = static_cast<uint8_t>(c.g >> 8);
        buf[k++] = static_cast<uint8_t>(c.b >> 8);
        continue;
      }
      // Straight alpha: undo the premultiplication.
      auto straight = [&](uint32_t v) -> uint8_t { return c.a == 0 ? 0 : static_cast<uint8_t>((v * 0xffff / c.a) >> 8); };
      buf[k++] = straight(c.r);
      buf[k++] = straight(c.g);
      buf[k++] = straight(c.b);
      buf[k++] = static_cast<uint8_t>(c.a >> 8);
    }
  }
  std::string out;
  IoState st;
  st.out = &out;
  WriteStruct ws(&st);
  if (!ws.ok()) return common::Error::New("png: out of memory");
  if (!WriteAll(ws.png(), ws.info(), static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), alpha, rows.data())) {
    return PngError(st);
  }
  return out;
}

}  // namespace tapmill::vision
