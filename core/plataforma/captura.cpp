// Downscale by area average and the two encoders of screen images.
#include <spng.h>
#include <turbojpeg.h>

#include <cstdlib>

#include "core/win32.h"

Image resizeNearest(const Image& src, int width) {
  if (width <= 0 || width >= src.w || src.h <= 0) return src;
  const int64_t W = src.w, H = src.h, w = width;
  const int64_t h = std::max<int64_t>(1, w * H / W);
  Image out;
  out.w = static_cast<int>(w);
  out.h = static_cast<int>(h);
  out.px.resize(static_cast<size_t>(w * h * 4));
  // Column spans are the same for every row.
  std::vector<std::pair<int64_t, int64_t>> cols(static_cast<size_t>(w));
  for (int64_t j = 0; j < w; j++) {
    int64_t a = W * j / w, b = W * (j + 1) / w;
    cols[static_cast<size_t>(j)] = {a, std::max(b, a + 1)};
  }
  for (int64_t i = 0; i < h; i++) {
    int64_t r0 = H * i / h, r1 = std::max(H * (i + 1) / h, r0 + 1);
    for (int64_t j = 0; j < w; j++) {
      auto [c0, c1] = cols[static_cast<size_t>(j)];
      uint64_t sr = 0, sg = 0, sb = 0;
      for (int64_t y = r0; y < r1; y++) {
        const uint8_t* p = src.px.data() + (y * W + c0) * 4;
        for (int64_t x = c0; x < c1; x++, p += 4) sr += p[0], sg += p[1], sb += p[2];
      }
      uint64_t n = static_cast<uint64_t>((r1 - r0) * (c1 - c0));
      uint8_t* o = out.px.data() + (i * w + j) * 4;
      o[0] = static_cast<uint8_t>(sr / n), o[1] = static_cast<uint8_t>(sg / n), o[2] = static_cast<uint8_t>(sb / n);
      o[3] = 255;
    }
  }
  return out;
}

Result<std::string> encodeJPEG(const Image& img, int quality) {
  if (img.w <= 0 || img.h <= 0 || img.px.size() < static_cast<size_t>(img.w) * img.h * 4)
    return fail("no se pudo codificar la imagen: imagen vacía");
  tjhandle tj = tjInitCompress();
  if (!tj) return fail("no se pudo codificar la imagen");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int q = std::clamp(quality, 10, 100);
  int rc = tjCompress2(tj, img.px.data(), img.w, img.w * 4, img.h, TJPF_RGBA, &buf, &size, TJSAMP_420, q,
                       TJFLAG_FASTDCT);
  std::string out;
  if (rc == 0 && buf) out.assign(reinterpret_cast<char*>(buf), size);
  if (buf) tjFree(buf);
  tjDestroy(tj);
  if (rc != 0) return fail("no se pudo codificar la imagen");
  return out;
}

Result<std::string> encodePNG(const Image& img) {
  size_t n = static_cast<size_t>(img.w) * std::max(img.h, 0);
  if (img.w <= 0 || img.h <= 0 || img.px.size() < n * 4) return fail("no se pudo codificar la imagen: imagen vacía");
  // Screens are opaque: written as RGB, a quarter smaller.
  bool opaque = true;
  for (size_t i = 0; i < n && opaque; i++) opaque = img.px[i * 4 + 3] == 255;
  std::vector<uint8_t> rgb;
  if (opaque) {
    rgb.resize(n * 3);
    for (size_t i = 0; i < n; i++) rgb[i * 3] = img.px[i * 4], rgb[i * 3 + 1] = img.px[i * 4 + 1], rgb[i * 3 + 2] = img.px[i * 4 + 2];
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx) return fail("no se pudo codificar la imagen");
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
  spng_ihdr ih{};
  ih.width = static_cast<uint32_t>(img.w);
  ih.height = static_cast<uint32_t>(img.h);
  ih.bit_depth = 8;
  ih.color_type = opaque ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int rc = spng_set_ihdr(ctx, &ih);
  if (rc == 0) {
    const void* data = opaque ? static_cast<const void*>(rgb.data()) : static_cast<const void*>(img.px.data());
    rc = spng_encode_image(ctx, data, opaque ? rgb.size() : n * 4, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  }
  std::string out;
  if (rc == 0) {
    size_t len = 0;
    int err = 0;
    void* buf = spng_get_png_buffer(ctx, &len, &err);
    if (buf && !err) out.assign(static_cast<char*>(buf), len);
    else rc = err ? err : -1;
    std::free(buf);
  }
  spng_ctx_free(ctx);
  if (rc != 0) return fail("no se pudo codificar la imagen");
  return out;
}
