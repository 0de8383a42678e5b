// The mirror view painter's arithmetic, compiled to WebAssembly with SIMD
// (web/assets/painter.js loads it). It resamples a decoded frame's YCbCr
// planes to the shown size by tables that painter.js computes (an area
// filter: each shown pixel weighs every frame sample it covers) and converts
// the result to RGBA, stored turned and mirrored as the tables say.
//
// Fixed point: weights are Q14 (a shown pixel's weights sum to exactly
// 1 << 14), samples between the two passes Q7, conversion coefficients Q12.
// No sum overflows 32 bits: samples are at most 255 << 7 and weights are
// never negative.
//
// Threads: one painter per worker; nothing here is shared.
#include <stdint.h>
#include <wasm_simd128.h>

// Down the frame: for each shown row, its first source row and `taps` weights.
typedef struct {
  const int32_t *first;
  const int16_t *weight;
  int32_t taps;
} Column;

// Across the frame, in blocks: a 16-byte window of 8 Q7 samples gives each
// shown pixel of a block `lanes` of its taps at once (2 lanes: four shown
// pixels a window, their samples picked by a byte swizzle; 8 lanes: one
// shown pixel, the window as it lies). `steps` windows, each `lanes` samples
// on from the last, cover the taps.
typedef struct {
  int32_t lanes, blocks, steps;
  const int32_t *start;   // per block: the source sample of its first window
  const uint8_t *pick;    // per block (2 lanes only): the swizzle
  const int16_t *weight;  // per block and step: 8 weights
} Row;

// painter.js writes this struct word by word (its PLAN names the groups):
// keep the two in step.
typedef struct {
  int32_t pw, rowFrom, rowTo;          // the picture before its quarter turn: its width, the rows painted
  Column ly, cy;
  Row lx, cx;
  int32_t lumaFrom, lumaTo, chromaFrom, chromaTo;   // source columns the rows read
  const uint8_t *y, *u, *v;
  int32_t yStride, cStride, interleaved;           // interleaved: NV12's CbCr pairs
  int32_t *acc;                                    // one row of NV12's CbCr sums
  int16_t *lumaRow, *uRow, *vRow;                  // one filtered source row per plane
  int16_t *luma, *cb, *cr;                         // one shown row per plane
  uint32_t *line;                                  // one shown row of RGBA
  uint32_t *out;                                   // the painted rows' part of the picture, turned, mirrored
  int32_t base, dx, dy;                            // shown pixel (x, y) is stored at base + x * dx + (y - rowFrom) * dy
  int32_t y0, ky, rv, gu, gv, bu;                  // YCbCr to RGB, Q12
} Plan;

// One shown row down the frame: the weighted sum of the source rows it
// covers, over the samples [from, to) (and up to 15 past), as Q7.
static void downQ7(const uint8_t *src, int32_t stride, const Column *c, int32_t y, int32_t from, int32_t to,
                   int16_t *row) {
  const uint8_t *s = src + c->first[y] * stride;
  const int16_t *w = c->weight + y * c->taps;
  const v128_t half = wasm_i32x4_splat(64);
  for (int32_t i = from; i < to; i += 16) {
    v128_t a0 = half, a1 = half, a2 = half, a3 = half;
    for (int32_t t = 0; t < c->taps; t++) {
      const v128_t px = wasm_v128_load(s + t * stride + i), wt = wasm_i16x8_splat(w[t]);
      const v128_t lo = wasm_u16x8_extend_low_u8x16(px), hi = wasm_u16x8_extend_high_u8x16(px);
      a0 = wasm_i32x4_add(a0, wasm_i32x4_extmul_low_i16x8(lo, wt));
      a1 = wasm_i32x4_add(a1, wasm_i32x4_extmul_high_i16x8(lo, wt));
      a2 = wasm_i32x4_add(a2, wasm_i32x4_extmul_low_i16x8(hi, wt));
      a3 = wasm_i32x4_add(a3, wasm_i32x4_extmul_high_i16x8(hi, wt));
    }
    wasm_v128_store(row + i, wasm_i16x8_narrow_i32x4(wasm_i32x4_shr(a0, 7), wasm_i32x4_shr(a1, 7)));
    wasm_v128_store(row + i + 8, wasm_i16x8_narrow_i32x4(wasm_i32x4_shr(a2, 7), wasm_i32x4_shr(a3, 7)));
  }
}

// NV12's rows of CbCr pairs summed into acc[from, to), for splitQ7.
static void sumRows(const uint8_t *src, int32_t stride, const Column *c, int32_t y, int32_t from, int32_t to,
                    int32_t *acc) {
  const uint8_t *s = src + c->first[y] * stride;
  const int16_t *w = c->weight + y * c->taps;
  const int32_t w0 = w[0];
  for (int32_t i = from; i < to; i++) acc[i] = w0 * s[i];
  for (int32_t t = 1; t < c->taps; t++) {
    s += stride;
    const int32_t wt = w[t];
    if (wt == 0) continue;
    for (int32_t i = from; i < to; i++) acc[i] += wt * s[i];
  }
}

// NV12: the sums of CbCr pairs split into one row per plane.
static void splitQ7(const int32_t *acc, int32_t from, int32_t to, int16_t *cb, int16_t *cr) {
  for (int32_t i = from; i < to; i++) {
    cb[i] = (int16_t)((acc[2 * i] + 64) >> 7);
    cr[i] = (int16_t)((acc[2 * i + 1] + 64) >> 7);
  }
}

static void across2(const Row *r, const int16_t *src, int16_t *out) {
  for (int32_t b = 0; b < r->blocks; b++) {
    const int16_t *s = src + r->start[b];
    const v128_t pick = wasm_v128_load(r->pick + 16 * b);
    const int16_t *w = r->weight + 8 * r->steps * b;
    v128_t sum = wasm_i32x4_splat(1 << 13);
    for (int32_t k = 0; k < r->steps; k++) {
      const v128_t window = wasm_v128_load(s + 2 * k);
      sum = wasm_i32x4_add(sum, wasm_i32x4_dot_i16x8(wasm_i8x16_swizzle(window, pick), wasm_v128_load(w + 8 * k)));
    }
    sum = wasm_i32x4_shr(sum, 14);
    wasm_v128_store64_lane(out + 4 * b, wasm_i16x8_narrow_i32x4(sum, sum), 0);
  }
}

static void across8(const Row *r, const int16_t *src, int16_t *out) {
  for (int32_t b = 0; b < r->blocks; b++) {
    const int16_t *s = src + r->start[b];
    const int16_t *w = r->weight + 8 * r->steps * b;
    v128_t sum = wasm_i32x4_splat(0);
    for (int32_t k = 0; k < r->steps; k++) {
      sum = wasm_i32x4_add(sum, wasm_i32x4_dot_i16x8(wasm_v128_load(s + 8 * k), wasm_v128_load(w + 8 * k)));
    }
    sum = wasm_i32x4_add(sum, wasm_i32x4_shuffle(sum, sum, 2, 3, 0, 1));
    sum = wasm_i32x4_add(sum, wasm_i32x4_shuffle(sum, sum, 1, 0, 3, 2));
    out[b] = (int16_t)((wasm_i32x4_extract_lane(sum, 0) + (1 << 13)) >> 14);
  }
}

static void across(const Row *r, const int16_t *src, int16_t *out) {
  if (r->lanes == 2) across2(r, src, out);
  else across8(r, src, out);
}

// A Q19 channel value rounded and held to 0..255.
static inline v128_t channel(v128_t v) {
  v = wasm_i32x4_shr(wasm_i32x4_add(v, wasm_i32x4_splat(1 << 18)), 19);
  return wasm_i32x4_min(wasm_i32x4_max(v, wasm_i32x4_splat(0)), wasm_i32x4_splat(255));
}

// One shown row to RGBA, four pixels at a time (up to 3 past pw).
static void convert(const Plan *p, uint32_t *to) {
  const v128_t y0 = wasm_i32x4_splat(p->y0 << 7), c0 = wasm_i32x4_splat(128 << 7);
  const v128_t ky = wasm_i32x4_splat(p->ky), rv = wasm_i32x4_splat(p->rv), gu = wasm_i32x4_splat(p->gu);
  const v128_t gv = wasm_i32x4_splat(p->gv), bu = wasm_i32x4_splat(p->bu);
  const v128_t alpha = wasm_i32x4_splat((int32_t)0xff000000);
  for (int32_t x = 0; x < p->pw; x += 4) {
    const v128_t l = wasm_i32x4_mul(wasm_i32x4_sub(wasm_i32x4_load16x4(p->luma + x), y0), ky);
    const v128_t u = wasm_i32x4_sub(wasm_i32x4_load16x4(p->cb + x), c0);
    const v128_t v = wasm_i32x4_sub(wasm_i32x4_load16x4(p->cr + x), c0);
    const v128_t r = channel(wasm_i32x4_add(l, wasm_i32x4_mul(rv, v)));
    const v128_t g = channel(wasm_i32x4_sub(l, wasm_i32x4_add(wasm_i32x4_mul(gu, u), wasm_i32x4_mul(gv, v))));
    const v128_t b = channel(wasm_i32x4_add(l, wasm_i32x4_mul(bu, u)));
    const v128_t gb = wasm_v128_or(wasm_i32x4_shl(g, 8), wasm_i32x4_shl(b, 16));
    wasm_v128_store(to + x, wasm_v128_or(wasm_v128_or(alpha, r), gb));
  }
}

__attribute__((export_name("paint"))) void paint(const Plan *p) {
  for (int32_t y = p->rowFrom; y < p->rowTo; y++) {
    downQ7(p->y, p->yStride, &p->ly, y, p->lumaFrom, p->lumaTo, p->lumaRow);
    if (p->interleaved) {
      sumRows(p->u, p->cStride, &p->cy, y, p->chromaFrom * 2, p->chromaTo * 2, p->acc);
      splitQ7(p->acc, p->chromaFrom, p->chromaTo, p->uRow, p->vRow);
    } else {
      downQ7(p->u, p->cStride, &p->cy, y, p->chromaFrom, p->chromaTo, p->uRow);
      downQ7(p->v, p->cStride, &p->cy, y, p->chromaFrom, p->chromaTo, p->vRow);
    }
    across(&p->lx, p->lumaRow, p->luma);
    across(&p->cx, p->uRow, p->cb);
    across(&p->cx, p->vRow, p->cr);
    uint32_t *at = p->out + p->base + (y - p->rowFrom) * p->dy;
    // Straight into the picture only where the pixels written past the row's
    // end land on a row still to come.
    if (p->dx == 1 && p->dy > 0) {
      convert(p, at);
    } else {
      convert(p, p->line);
      for (int32_t x = 0; x < p->pw; x++) at[x * p->dx] = p->line[x];
    }
  }
}
