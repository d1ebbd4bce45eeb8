// Downscale by area average and the two encoders of screen images.
#include "core/imagen.h"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Source column span [c0, c1) of every target column; the same for every row.
struct Spans {
  std::vector<int64_t> c0, c1;
};

// Any shrink: each target row first sums its source rows column by column (sequential reads),
// then each target pixel sums its span of that accumulator. The truncated mean is taken by a
// multiply with 1/n, which costs far less than a division per pixel (the tiny bias keeps exact
// multiples from rounding down).
void shrinkRows(const Image& src, Image& out, const Spans& sp, int64_t i0, int64_t i1) {
  const int64_t W = src.w, H = src.h, w = out.w, h = out.h;
  std::vector<uint32_t> acc(static_cast<size_t>(W * 3));
  std::vector<double> inv(1, 0.0);
  for (int64_t i = i0; i < i1; i++) {
    int64_t r0 = H * i / h, r1 = std::max(H * (i + 1) / h, r0 + 1);
    std::fill(acc.begin(), acc.end(), 0u);
    for (int64_t y = r0; y < r1; y++) {
      const uint8_t* p = src.px.data() + y * W * 4;
      uint32_t* a = acc.data();
      for (int64_t x = 0; x < W; x++, p += 4, a += 3) a[0] += p[0], a[1] += p[1], a[2] += p[2];
    }
    uint8_t* o = out.px.data() + i * w * 4;
    for (int64_t j = 0; j < w; j++, o += 4) {
      const int64_t c0 = sp.c0[static_cast<size_t>(j)], c1 = sp.c1[static_cast<size_t>(j)];
      uint64_t sr = 0, sg = 0, sb = 0;
      for (const uint32_t* a = acc.data() + c0 * 3; a < acc.data() + c1 * 3; a += 3) sr += a[0], sg += a[1], sb += a[2];
      size_t n = static_cast<size_t>((r1 - r0) * (c1 - c0));
      while (inv.size() <= n) inv.push_back(1.0 / static_cast<double>(inv.size()) * (1 + 1e-12));
      const double f = inv[n];
      o[0] = static_cast<uint8_t>(static_cast<double>(sr) * f);
      o[1] = static_cast<uint8_t>(static_cast<double>(sg) * f);
      o[2] = static_cast<uint8_t>(static_cast<double>(sb) * f);
      o[3] = 255;
    }
  }
}

// Shrinking by less than half in both directions (the usual screen case): every box is one or two
// pixels wide and high, read straight from the source with the second pixel weighed in or out by
// a factor (a branch per pixel would mispredict on the irregular 1-2-1-2 pattern), and the mean
// of 1, 2 or 4 pixels is a shift.
void shrinkNarrowRows(const Image& src, Image& out, const Spans& sp, int64_t i0, int64_t i1) {
  const int64_t W = src.w, H = src.h, w = out.w, h = out.h;
  const uint8_t* base = src.px.data();
  for (int64_t i = i0; i < i1; i++) {
    int64_t r0 = H * i / h, r1 = std::max(H * (i + 1) / h, r0 + 1);
    const uint8_t* p0 = base + r0 * W * 4;
    const uint8_t* p1 = base + std::min(r0 + 1, H - 1) * W * 4;
    const uint32_t rm = static_cast<uint32_t>(r1 - r0 - 1);
    uint8_t* o = out.px.data() + i * w * 4;
    for (int64_t j = 0; j < w; j++, o += 4) {
      const int64_t c0 = sp.c0[static_cast<size_t>(j)] * 4;
      const int64_t c1 = std::min(sp.c0[static_cast<size_t>(j)] + 1, W - 1) * 4;
      const uint32_t m = static_cast<uint32_t>(sp.c1[static_cast<size_t>(j)] - sp.c0[static_cast<size_t>(j)] - 1);
      const uint8_t *a = p0 + c0, *b = p0 + c1, *c = p1 + c0, *e = p1 + c1;
      const uint32_t sh = rm + m;
      for (int k = 0; k < 3; k++) o[k] = static_cast<uint8_t>((a[k] + m * b[k] + rm * (c[k] + m * e[k])) >> sh);
      o[3] = 255;
    }
  }
}

}  // namespace

Image resizeNearest(const Image& src, int width) {
  if (width <= 0 || width >= src.w || src.h <= 0) return src;
  const int64_t W = src.w, H = src.h, w = width;
  const int64_t h = std::max<int64_t>(1, w * H / W);
  Image out;
  out.w = static_cast<int>(w);
  out.h = static_cast<int>(h);
  out.px.resize(static_cast<size_t>(w * h * 4));
  Spans sp;
  sp.c0.resize(static_cast<size_t>(w));
  sp.c1.resize(static_cast<size_t>(w));
  for (int64_t j = 0; j < w; j++) {
    int64_t a = W * j / w, b = W * (j + 1) / w;
    sp.c0[static_cast<size_t>(j)] = a;
    sp.c1[static_cast<size_t>(j)] = std::max(b, a + 1);
  }
  const bool narrow = W < 2 * w && H < 2 * h;
  auto rows = [&](int64_t i0, int64_t i1) {
    narrow ? shrinkNarrowRows(src, out, sp, i0, i1) : shrinkRows(src, out, sp, i0, i1);
  };
  // A whole screen is shared out over a few threads by rows; small images stay on the caller's.
  int64_t parts = W * H >= (1 << 19) ? std::min<int64_t>(4, std::max(1u, std::thread::hardware_concurrency())) : 1;
  parts = std::min(parts, h);
  {
    std::vector<std::jthread> helpers;
    for (int64_t p = 1; p < parts; p++) helpers.emplace_back(rows, h * p / parts, h * (p + 1) / parts);
    rows(0, h / parts);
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
  Pixeles rgb;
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

CodificadorJPEG::~CodificadorJPEG() {
  if (buf_) tjFree(buf_);
  if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

Result<std::string> CodificadorJPEG::codificar(const Image& img, int quality) {
  if (img.w <= 0 || img.h <= 0 || img.px.size() < static_cast<size_t>(img.w) * img.h * 4)
    return fail("no se pudo codificar la imagen: imagen vacía");
  if (!tj_) tj_ = tjInitCompress();
  if (!tj_) return fail("no se pudo codificar la imagen");
  // The worst case of this size, so that the compressor never reallocates it.
  unsigned long need = tjBufSize(img.w, img.h, TJSAMP_420);
  if (need == static_cast<unsigned long>(-1)) return fail("no se pudo codificar la imagen");
  if (need > cap_) {
    if (buf_) tjFree(buf_);
    buf_ = tjAlloc(static_cast<int>(need));
    cap_ = buf_ ? need : 0;
    if (!buf_) return fail("no se pudo codificar la imagen");
  }
  unsigned long size = cap_;
  int q = std::clamp(quality, 10, 100);
  int rc = tjCompress2(static_cast<tjhandle>(tj_), img.px.data(), img.w, img.w * 4, img.h, TJPF_RGBA, &buf_, &size,
                       TJSAMP_420, q, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
  if (rc != 0) return fail("no se pudo codificar la imagen");
  return std::string(reinterpret_cast<char*>(buf_), size);
}
