// The WebAssembly module in Node, against the Python package and the native
// C library on the same files (scripts/test-wasm.sh writes them):
//
//     TARNELIS_WASM_DIST=build/wasm/dist TARNELIS_CASES=build/wasm/cases node --test tests/wasm/
//
// TARNELIS_CASES is a folder of tests/c/write_cases.py, with consumer.txt,
// what the native consumer (tests/c/consumer.c) printed for it.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { test } from "node:test";
import { pathToFileURL } from "node:url";

const ROOT = resolve(import.meta.dirname, "../..");
const DIST = resolve(process.env.TARNELIS_WASM_DIST ?? join(ROOT, "build/wasm/dist"));
const CASES = resolve(process.env.TARNELIS_CASES ?? join(ROOT, "build/wasm/cases"));

const { load, Status, TarnelisError, DecompressionBombError, DEFAULT_MAX_PIXELS } = await import(
  pathToFileURL(join(DIST, "tarnelis.mjs"))
);
const { PALETTE, labelColour } = await import(pathToFileURL(join(DIST, "palette.mjs")));
const WASM = readFileSync(join(DIST, "tarnelis.wasm"));
const tarnelis = await load({ wasm: WASM });

const expected = JSON.parse(readFileSync(join(CASES, "expected.json"), "utf8"));
const read = (name) => new Uint8Array(readFileSync(join(CASES, name)));

// "bad NAME CODE MESSAGE" lines of the native consumer.
const nativeRefusals = new Map(
  readFileSync(join(CASES, "consumer.txt"), "utf8")
    .split("\n")
    .filter((line) => line.startsWith("bad "))
    .map((line) => {
      const [, name, code, ...message] = line.split(" ");
      return [name, { status: Number(code), message: message.join(" ") }];
    }),
);

function sameBytes(actual, wanted, what) {
  assert.equal(actual.length, wanted.length, `${what}: ${actual.length} bytes, not ${wanted.length}`);
  assert.ok(Buffer.from(actual).equals(Buffer.from(wanted)), `${what}: the bytes differ`);
}

// Throws unless `call` throws a TarnelisError with this status.
function refuses(call, status) {
  assert.throws(call, (error) => error instanceof TarnelisError && error.status === status, `status ${status}`);
}

for (const [name, { shape, symbols }] of Object.entries(expected.masks)) {
  test(`mask ${name} (${shape.join(" x ")}): the package's bytes both ways, and its pixels back`, () => {
    const pixels = read(`${name}.raw`);
    const mask = { height: shape[0], width: shape[1], data: pixels };
    const image = read(`${name}.trn`);
    const optimized = read(`${name}.opt.trn`);
    sameBytes(tarnelis.encode(mask), image, "default encoder");
    sameBytes(tarnelis.encode(mask, { optimize: true }), optimized, "optimizing encoder");
    for (const bytes of [image, optimized]) {
      const decoded = tarnelis.decode(bytes);
      assert.deepEqual([decoded.height, decoded.width], shape);
      sameBytes(decoded.data, pixels, "decoded pixels");
      const info = tarnelis.info(bytes);
      assert.deepEqual([info.height, info.width], shape);
      assert.deepEqual(Array.from(info.symbols), symbols);
    }
  });
}

test("every hostile file is refused with the native library's status and message, and the package's words", () => {
  assert.deepEqual([...nativeRefusals.keys()].sort(), Object.keys(expected.bad).sort());
  for (const [name, verdict] of Object.entries(expected.bad)) {
    const data = read(`${name}.bad`);
    const native = nativeRefusals.get(name);
    if (verdict.error === null) {
      assert.equal(native.status, Status.OK, name);
      const decoded = tarnelis.decode(data);
      assert.deepEqual([decoded.height, decoded.width], verdict.shape, name);
      assert.equal(createHash("sha256").update(decoded.data).digest("hex"), verdict.sha256, name);
      continue;
    }
    let thrown;
    try {
      tarnelis.decode(data);
    } catch (error) {
      thrown = error;
    }
    assert.ok(thrown instanceof TarnelisError, `${name} was not refused`);
    assert.equal(thrown.status, native.status, name);
    assert.equal(thrown.message, native.message, name);
    assert.equal(thrown instanceof DecompressionBombError, verdict.error === "DecompressionBombError", name);
    // The package's words, which may add figures; its pixel limit says them its own way.
    if (verdict.error !== "DecompressionBombError") {
      assert.ok(verdict.message.startsWith(thrown.message), `${name}: ${verdict.message} / ${thrown.message}`);
    }
    assert.equal(thrown.statusName, Object.keys(Status).find((key) => Status[key] === thrown.status), name);
  }
});

test("the 28-byte bomb: its header reads, and it decodes under no limit only by asking", () => {
  const bomb = read("bomb.bad");
  assert.equal(bomb.length, 28);
  const info = tarnelis.info(bomb);
  assert.deepEqual([info.height, info.width], [1, 2 ** 31 - 1]);
  for (const maxPixels of [undefined, DEFAULT_MAX_PIXELS, 2 ** 31 - 2, 2n ** 31n - 2n]) {
    refuses(() => tarnelis.decode(bomb, { maxPixels }), Status.PIXEL_LIMIT);
  }
});

test("the pixel limit counts height x width exactly, and takes only integers or Infinity", () => {
  const image = read("label_map.trn"); // 240 x 320
  const pixels = 240 * 320;
  for (const [maxPixels, decodes] of [
    [pixels - 1, false],
    [BigInt(pixels - 1), false],
    [pixels, true],
    [BigInt(pixels), true],
    [2n ** 70n, true],
    [Infinity, true],
    [0, false],
  ]) {
    if (decodes) assert.equal(tarnelis.decode(image, { maxPixels }).data.length, pixels, String(maxPixels));
    else assert.throws(() => tarnelis.decode(image, { maxPixels }), DecompressionBombError, String(maxPixels));
  }
  assert.equal(tarnelis.decode(read("empty_5x0.trn"), { maxPixels: 0 }).height, 5);
  for (const maxPixels of [-1, 1.5, NaN, -Infinity, "100000", null, -1n, 2 ** 60]) {
    assert.throws(() => tarnelis.decode(image, { maxPixels }), RangeError, String(maxPixels));
  }
});

test("a caller's mistakes: JavaScript errors for the wrong types and sizes, the library's codes for the rest", () => {
  const data = new Uint8Array(6);
  for (const mask of [null, 7, { height: 2, width: 3 }, { height: 2, width: 3, data: [0, 0, 0, 0, 0, 0] }]) {
    assert.throws(() => tarnelis.encode(mask), TypeError);
  }
  for (const mask of [
    { height: 2, width: 4, data },
    { height: -2, width: -3, data },
    { height: 2.5, width: 3, data },
    { height: 2 ** 32, width: 0, data: new Uint8Array(0) },
  ]) {
    assert.throws(() => tarnelis.encode(mask), RangeError, JSON.stringify(mask));
  }
  // A width the format cannot hold, with no pixels to go with it.
  refuses(() => tarnelis.encode({ height: 0, width: 2 ** 31, data: new Uint8Array(0) }), Status.MASK_TOO_LARGE);
  for (const bytes of ["trnl", [116, 114, 110, 108], undefined]) {
    assert.throws(() => tarnelis.decode(bytes), TypeError);
    assert.throws(() => tarnelis.info(bytes), TypeError);
  }
  refuses(() => tarnelis.info(new Uint8Array(0)), Status.HEADER_MISSING);
});

test("bytes come in as any view of them, and the results are the caller's own", () => {
  const image = read("instance.trn");
  const padded = new Uint8Array(image.length + 16);
  padded.set(image, 8);
  const views = [image, image.buffer.slice(image.byteOffset, image.byteOffset + image.length),
    new DataView(padded.buffer, 8, image.length), Buffer.from(image), padded.subarray(8, 8 + image.length)];
  const wanted = read("instance.raw");
  for (const bytes of views) sameBytes(tarnelis.decode(bytes).data, wanted, bytes.constructor.name);
  const first = tarnelis.decode(image).data;
  tarnelis.decode(read("noise.trn")); // the next call reuses the module's memory
  sameBytes(first, wanted, "an earlier result");
  const mask = { height: 480, width: 640, data: new Int8Array(wanted.buffer, wanted.byteOffset, wanted.length) };
  sameBytes(tarnelis.encode(mask), image, "pixels as an Int8Array");
});

test("decoding into the caller's array: its first height x width bytes, and nothing written to one too short", () => {
  const image = read("label_map.trn");
  const wanted = read("label_map.raw");
  const out = new Uint8Array(wanted.length + 10).fill(0xee);
  const mask = tarnelis.decode(image, { out });
  assert.equal(mask.data.buffer, out.buffer);
  sameBytes(mask.data, wanted, "into out");
  assert.ok(out.subarray(wanted.length).every((byte) => byte === 0xee), "past the mask");
  const short = new Uint8Array(wanted.length - 1).fill(0xee);
  refuses(() => tarnelis.decode(image, { out: short }), Status.BUFFER_TOO_SMALL);
  assert.ok(short.every((byte) => byte === 0xee), "a short array is left as it was");
  for (const wrong of [[0, 0], new Int8Array(wanted.length), wanted.buffer]) {
    assert.throws(() => tarnelis.decode(image, { out: wrong }), TypeError);
  }
});

test("masks larger than the module's first memory: 4000 x 4000 both ways, then small ones again", () => {
  const [height, width] = [4000, 4000];
  const data = new Uint8Array(height * width);
  for (let r = 0; r < height; ++r) data.fill((r >> 4) % 7, r * width + (r % 97), r * width + width - (r % 89));
  for (const optimize of [false, true]) {
    const image = tarnelis.encode({ height, width, data }, { optimize });
    const back = tarnelis.decode(image);
    assert.deepEqual([back.height, back.width], [height, width]);
    sameBytes(back.data, data, `4000 x 4000, optimize=${optimize}`);
  }
  sameBytes(tarnelis.decode(read("label_map.trn")).data, read("label_map.raw"), "after growing");
});

test("round trips of masks made here: every shape from 0 to 9 a side, runs and noise", () => {
  let seed = 7;
  const random = () => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 16) & 0xff;
  for (let height = 0; height < 10; ++height) {
    for (let width = 0; width < 10; ++width) {
      for (const values of [1, 3, 256]) {
        const data = Uint8Array.from({ length: height * width }, () => random() % values);
        const image = tarnelis.encode({ height, width, data });
        const optimized = tarnelis.encode({ height, width, data }, { optimize: true });
        assert.ok(optimized.length <= image.length);
        for (const bytes of [image, optimized]) {
          const back = tarnelis.decode(bytes);
          assert.deepEqual([back.height, back.width], [height, width]);
          sameBytes(back.data, data, `${height} x ${width}, ${values} values`);
        }
      }
    }
  }
});

test("Status names and codes are tarnelis.h's", () => {
  const header = readFileSync(join(ROOT, "codec/include/tarnelis.h"), "utf8");
  const codes = Object.fromEntries(
    [...header.matchAll(/^\s*TARNELIS_(OK|ERROR_(\w+)) = (\d+),?/gm)].map((m) => [m[2] ?? m[1], Number(m[3])]),
  );
  assert.deepEqual(codes, { ...Status });
  assert.equal(tarnelis.message(Status.NOT_ALIGNED), "Data is not aligned.");
  assert.equal(tarnelis.formatVersion, Number(/TARNELIS_FORMAT_VERSION (\d+)/.exec(header)[1]));
  const init = readFileSync(join(ROOT, "src/pytarnelis/__init__.py"), "utf8");
  assert.equal(tarnelis.version, /^__version__[^=]*= *"([^"]+)"/m.exec(init)[1]);
});

test("the module loads from its bytes, a compiled module, a file: URL and by default, and says when it cannot", async () => {
  const image = read("instance.trn");
  const wanted = read("instance.raw");
  const sources = [WASM.buffer.slice(WASM.byteOffset, WASM.byteOffset + WASM.length),
    await WebAssembly.compile(WASM), pathToFileURL(join(DIST, "tarnelis.wasm")), undefined];
  for (const wasm of sources) {
    const codec = await load({ wasm });
    sameBytes(codec.decode(image).data, wanted, String(wasm));
  }
  assert.equal(await load(), await load(), "the default module is loaded once");
  await assert.rejects(load({ wasm: pathToFileURL(join(CASES, "no-such.wasm")) }), { code: "ENOENT" });
  await assert.rejects(load({ wasm: new Uint8Array([0, 97, 115, 109, 9, 9, 9, 9]) }), WebAssembly.CompileError);
  await assert.rejects(load({ wasm: await WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])) }));
});

test("the palette is the package's, colour for colour, and so are the colours of labels above 255", () => {
  assert.deepEqual(Array.from(PALETTE), expected.palette);
  for (const [label, colour] of expected.colours) assert.deepEqual(labelColour(label), colour, String(label));
});

test("a mask larger than the module's memory can be is refused with OUT_OF_MEMORY, and the module goes on", () => {
  // The 28-byte bomb with two rows, the second copying the first: 2 x (2**31 - 1) pixels, near 4 GiB.
  const bomb = read("bomb.bad");
  new DataView(bomb.buffer, bomb.byteOffset).setUint32(12, 2, true);
  assert.deepEqual([tarnelis.info(bomb).height, tarnelis.info(bomb).width], [2, 2 ** 31 - 1]);
  refuses(() => tarnelis.decode(bomb), Status.PIXEL_LIMIT);
  refuses(() => tarnelis.decode(bomb, { maxPixels: Infinity }), Status.OUT_OF_MEMORY);
  sameBytes(tarnelis.decode(read("instance.trn")).data, read("instance.raw"), "afterwards");
});
