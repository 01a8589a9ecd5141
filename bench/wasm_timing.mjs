// Decode timings of the WebAssembly module, the same code in Node and in a
// page (bench/wasm.py runs both): for each image, calls are timed in
// batches of at least `batchSeconds`, and the median batch gives the time
// of one call, input copied in and mask copied out as users get it: into a
// new array, or with `reuse` into one array kept from call to call.
export function timeDecodes(tarnelis, images, { batchSeconds = 0.05, batches = 7, reuse = false } = {}) {
  const now = () => performance.now() / 1000;
  const results = [];
  for (const { name, bytes } of images) {
    const info = tarnelis.info(bytes);
    const out = reuse ? new Uint8Array(info.height * info.width) : undefined;
    const decode = () => tarnelis.decode(bytes, { maxPixels: Infinity, out });
    decode();
    let calls = 1;
    for (;;) {
      const start = now();
      for (let k = 0; k < calls; ++k) decode();
      if (now() - start >= batchSeconds) break;
      calls *= 2;
    }
    const times = [];
    for (let b = 0; b < batches; ++b) {
      const start = now();
      for (let k = 0; k < calls; ++k) decode();
      times.push((now() - start) / calls);
    }
    times.sort((x, y) => x - y);
    results.push({ name, seconds: times[batches >> 1] });
  }
  return results;
}
