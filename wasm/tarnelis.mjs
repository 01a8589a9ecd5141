// tarnelis in the browser and in Node: the C library (tarnelis.h) compiled
// to WebAssembly, behind an ES module with no dependency beyond the platform.
//
//     import { load } from "./tarnelis.mjs";
//     const tarnelis = await load();              // tarnelis.wasm beside this file
//     const mask = tarnelis.decode(bytes);        // {height, width, data: Uint8Array}
//     const image = tarnelis.encode(mask, { optimize: true });
//
// scripts/build-wasm.sh builds tarnelis-core.mjs (emscripten's loader) and
// tarnelis.wasm beside a copy of this file in build/wasm/dist.
import createTarnelisCore from "./tarnelis-core.mjs";

/** The pixel limit of decode unless told otherwise, as in the Python package: 2**30. */
export const DEFAULT_MAX_PIXELS = 2 ** 30;

/** The codes of tarnelis.h's tarnelis_status, by name. */
export const Status = Object.freeze({
  OK: 0,
  HEADER_MISSING: 1,
  NOT_ALIGNED: 2,
  NOT_TARNELIS: 3,
  OTHER_VERSION: 4,
  PAYLOAD_NOT_WORDS: 5,
  TABLE_PAST_PAYLOAD: 6,
  WIDTH_ABOVE_64: 7,
  NO_RUN_COUNT_BITS: 8,
  NO_RUN_LENGTH_BITS: 9,
  RECORDS_PAST_PAYLOAD: 10,
  ROW0_PAST_PAYLOAD: 11,
  TRUNCATED: 12,
  SYMBOL_OUTSIDE_TABLE: 13,
  TOO_MANY_RUNS: 14,
  ROW0_TOO_LONG: 15,
  ROW0_TOO_SHORT: 16,
  CHANGED_RUN_PAST_WIDTH: 17,
  MASK_NOT_2D: 18,
  NEGATIVE_DIMENSIONS: 19,
  MASK_TOO_LARGE: 20,
  MASK_CHANGED: 21,
  PIXEL_LIMIT: 22,
  COSTLY_COMPARISON: 23,
  OUTPUT_SIZE: 30,
  NULL_ARGUMENT: 100,
  BAD_STRIDE: 101,
  BUFFER_TOO_SMALL: 102,
  SHAPE_MISMATCH: 103,
  OUT_OF_MEMORY: 104,
  INTERNAL: 105,
});

const STATUS_NAMES = new Map(Object.entries(Status).map(([name, code]) => [code, name]));

/**
 * What the library refused, with its status code (`status`, a number of
 * tarnelis.h, and `statusName`, its name in `Status`) and its message.
 */
export class TarnelisError extends Error {
  constructor(status, message) {
    super(message);
    this.name = "TarnelisError";
    this.status = status;
    this.statusName = STATUS_NAMES.get(status) ?? "UNKNOWN";
  }
}

/** A mask of more pixels than the decoder was allowed (status PIXEL_LIMIT). */
export class DecompressionBombError extends TarnelisError {
  constructor(status, message) {
    super(status, message);
    this.name = "DecompressionBombError";
  }
}

// uint64 arguments cross into WebAssembly as BigInt.
const NO_PIXEL_LIMIT = (1n << 64n) - 1n;
// tarnelis_info: height, width (uint32), three uint8 field widths, symbol_count (uint32), symbols[256].
const INFO_SIZE = 272;

function asBytes(value, what) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  throw new TypeError(`${what} must be a Uint8Array, an ArrayBuffer or another view of bytes`);
}

function pixelLimit(maxPixels) {
  if (maxPixels === undefined) return BigInt(DEFAULT_MAX_PIXELS);
  if (maxPixels === Infinity) return NO_PIXEL_LIMIT;
  if (typeof maxPixels === "bigint" && maxPixels >= 0n) return maxPixels > NO_PIXEL_LIMIT ? NO_PIXEL_LIMIT : maxPixels;
  if (Number.isSafeInteger(maxPixels) && maxPixels >= 0) return BigInt(maxPixels);
  throw new RangeError(`maxPixels must be a non-negative integer or Infinity, not ${String(maxPixels)}`);
}

function dimension(value, what) {
  if (!Number.isInteger(value) || value < 0 || value > 0xffffffff) {
    throw new RangeError(`${what} must be an integer from 0 to 2**32 - 1, not ${String(value)}`);
  }
  return value;
}

/** The codec, once its WebAssembly module is running. */
class Tarnelis {
  #core;

  constructor(core) {
    this.#core = core;
    /** The library's version, "major.minor.patch". */
    this.version = this.#string(core._tarnelis_version_string());
    /** The one version of the format it reads and writes. */
    this.formatVersion = core._tarnelis_format_version();
  }

  /**
   * The header and symbol table of an encoded image, without decoding it:
   * {height, width, symbolBitWidth, countBitWidth, lineCountBitWidth, symbols}.
   */
  info(bytes) {
    const input = asBytes(bytes, "bytes");
    const core = this.#core;
    // free(0) does nothing: whatever was allocated before a failure is released.
    let data = 0;
    let info = 0;
    try {
      data = this.#copyIn(input);
      info = this.#malloc(INFO_SIZE);
      this.#check(core._tarnelis_read_info(data, input.length, info));
      const view = new DataView(core.HEAPU8.buffer, info, INFO_SIZE);
      const symbolCount = view.getUint32(12, true);
      return {
        height: view.getUint32(0, true),
        width: view.getUint32(4, true),
        symbolBitWidth: view.getUint8(8),
        countBitWidth: view.getUint8(9),
        lineCountBitWidth: view.getUint8(10),
        symbols: core.HEAPU8.slice(info + 16, info + 16 + Math.min(symbolCount, 256)),
      };
    } finally {
      core._free(info);
      core._free(data);
    }
  }

  /**
   * Decodes an encoded image into {height, width, data}, data holding the
   * rows one after the other (height * width bytes). A mask of more than
   * maxPixels pixels (default DEFAULT_MAX_PIXELS; Infinity for no limit) is
   * refused from its header with DecompressionBombError. With `out`, a
   * Uint8Array of at least height * width bytes, data is its first
   * height * width bytes instead of a new array: the memory of a new array
   * costs more than decoding into it (TarnelisError BUFFER_TOO_SMALL for a
   * shorter one, which is left unwritten).
   */
  decode(bytes, { maxPixels, out } = {}) {
    const input = asBytes(bytes, "bytes");
    const limit = pixelLimit(maxPixels);
    if (out !== undefined && !(out instanceof Uint8Array)) throw new TypeError("out must be a Uint8Array");
    const core = this.#core;
    let data = 0;
    let results = 0;
    try {
      data = this.#copyIn(input);
      results = this.#malloc(12); // pixels pointer, height, width
      this.#check(core._tarnelis_decode_alloc(data, input.length, limit, results, results + 4, results + 8));
      const view = new DataView(core.HEAPU8.buffer, results, 12);
      const pixels = view.getUint32(0, true);
      const height = view.getUint32(4, true);
      const width = view.getUint32(8, true);
      const count = height * width;
      if (out !== undefined && out.length < count) {
        core._tarnelis_free(pixels);
        this.#check(Status.BUFFER_TOO_SMALL);
      }
      // A new array filled by set() costs less than slice() of the module's memory.
      const mask = out === undefined ? new Uint8Array(count) : out.subarray(0, count);
      mask.set(core.HEAPU8.subarray(pixels, pixels + count));
      core._tarnelis_free(pixels);
      return { height, width, data: mask };
    } finally {
      core._free(results);
      core._free(data);
    }
  }

  /**
   * Encodes a mask {height, width, data} (data: height * width bytes, row
   * after row) into a new Uint8Array. The default encoder writes the same
   * bytes as every other tarnelis encoder of this format version;
   * {optimize: true} writes an image never larger and often smaller, in
   * more time.
   */
  encode(mask, { optimize = false } = {}) {
    if (mask === null || typeof mask !== "object") throw new TypeError("mask must be {height, width, data}");
    const height = dimension(mask.height, "height");
    const width = dimension(mask.width, "width");
    const pixels = asBytes(mask.data, "data");
    if (pixels.length !== height * width) {
      throw new RangeError(`data holds ${pixels.length} bytes, not height * width = ${height * width}`);
    }
    const core = this.#core;
    let data = 0;
    let out = 0;
    try {
      data = this.#copyIn(pixels);
      out = this.#malloc(8); // image pointer, size
      this.#check(core._tarnelis_encode_alloc(data, height, width, width, optimize ? 1 : 0, out, out + 4));
      const view = new DataView(core.HEAPU8.buffer, out, 8);
      const image = view.getUint32(0, true);
      const size = view.getUint32(4, true);
      const bytes = core.HEAPU8.slice(image, image + size);
      core._tarnelis_free(image);
      return bytes;
    } finally {
      core._free(out);
      core._free(data);
    }
  }

  /** The library's message for a status code. */
  message(status) {
    return this.#string(this.#core._tarnelis_error_message(status));
  }

  #check(status) {
    if (status === Status.OK) return;
    const message = this.message(status);
    throw status === Status.PIXEL_LIMIT ? new DecompressionBombError(status, message) : new TarnelisError(status, message);
  }

  // Pointers come back as signed 32-bit numbers; memory may exceed 2 GiB.
  #malloc(size) {
    const pointer = this.#core._malloc(Math.max(size, 1)) >>> 0;
    if (pointer === 0) throw new TarnelisError(Status.OUT_OF_MEMORY, this.message(Status.OUT_OF_MEMORY));
    return pointer;
  }

  #copyIn(bytes) {
    const pointer = this.#malloc(bytes.length);
    this.#core.HEAPU8.set(bytes, pointer);
    return pointer;
  }

  #string(pointer) {
    const heap = this.#core.HEAPU8;
    let end = pointer >>> 0;
    while (heap[end] !== 0) ++end;
    return new TextDecoder().decode(heap.subarray(pointer >>> 0, end));
  }
}

async function compiledModule(wasm) {
  if (wasm instanceof WebAssembly.Module) return wasm;
  if (wasm instanceof ArrayBuffer || ArrayBuffer.isView(wasm)) return WebAssembly.compile(asBytes(wasm, "wasm"));
  const url = wasm === undefined ? new URL("./tarnelis.wasm", import.meta.url) : wasm;
  const address = url instanceof URL ? url : new URL(String(url), globalThis.location?.href ?? import.meta.url);
  if (address.protocol === "file:") {
    // Node, whose fetch takes no file: URLs; browsers never come here.
    const { readFile } = await import("node:fs/promises");
    return WebAssembly.compile(await readFile(address));
  }
  const response = await fetch(address);
  if (!response.ok) throw new Error(`cannot load ${address}: HTTP ${response.status}`);
  return WebAssembly.compile(await response.arrayBuffer());
}

let defaultLoad;

/**
 * Starts the codec and resolves to it. `wasm` is where tarnelis.wasm is:
 * a URL (string or URL, relative to the page; file: URLs in Node), its
 * bytes (ArrayBuffer or a view), or a compiled WebAssembly.Module; by
 * default tarnelis.wasm beside this module, loaded once for every caller.
 */
export function load({ wasm } = {}) {
  if (wasm === undefined && defaultLoad !== undefined) return defaultLoad;
  const started = compiledModule(wasm).then(
    (module) =>
      new Promise((resolve, reject) => {
        createTarnelisCore({
          instantiateWasm(imports, receive) {
            WebAssembly.instantiate(module, imports)
              .then((instance) => receive(instance, module))
              .catch(reject);
            return {};
          },
        }).then((core) => resolve(new Tarnelis(core)), reject);
      }),
  );
  if (wasm === undefined) {
    defaultLoad = started;
    started.catch(() => {
      defaultLoad = undefined;
    });
  }
  return started;
}
