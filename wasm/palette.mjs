// The label colours of the Python package's previews and palette PNGs
// (pytarnelis._palette.label_colours), for drawing masks in a page: the
// bit-interleaved palette of PASCAL VOC masks, label 0 black, neighbouring
// labels far apart in colour. Bits 0, 1 and 2 of a label set the top bit of
// red, green and blue, bits 3, 4 and 5 the next, and so on.

/** The colour of a label (0 .. 2**24 - 1; higher bits are left out) as [red, green, blue]. */
export function labelColour(label) {
  let value = label & 0xffffff;
  const colour = [0, 0, 0];
  for (let bit = 7; bit >= 0; --bit) {
    for (let channel = 0; channel < 3; ++channel) {
      colour[channel] |= (value & 1) << bit;
      value >>= 1;
    }
  }
  return colour;
}

/** The colours of labels 0 .. 255, three bytes each (red, green, blue). */
export const PALETTE = Uint8Array.from({ length: 256 * 3 }, (_, k) => labelColour(Math.floor(k / 3))[k % 3]);

/**
 * Paints a decoded mask {height, width, data} into an ImageData-like
 * {width, height, data: RGBA bytes} of the same size, one palette colour a
 * pixel, fully opaque.
 */
export function paintMask(mask, image) {
  const { data } = mask;
  const rgba = image.data;
  for (let k = 0, p = 0; k < data.length; ++k, p += 4) {
    const c = data[k] * 3;
    rgba[p] = PALETTE[c];
    rgba[p + 1] = PALETTE[c + 1];
    rgba[p + 2] = PALETTE[c + 2];
    rgba[p + 3] = 255;
  }
  return image;
}
