// The mask viewer of guide/browser.html: a .trn file chosen with the file
// picker or dropped on the page is decoded by the WebAssembly module, in the
// page, and drawn in the package's label palette. Nothing leaves the browser.
import { load, TarnelisError } from "./tarnelis.mjs";
import { paintMask } from "./palette.mjs";

const viewer = document.getElementById("trn-viewer");
const picker = document.getElementById("trn-file");
const dropZone = document.getElementById("trn-drop");
const status = document.getElementById("trn-status");
const canvas = document.getElementById("trn-canvas");
const codec = load();
let opened = 0;

function labelsOf(data) {
  const counts = new Float64Array(256);
  for (let k = 0; k < data.length; ++k) ++counts[data[k]];
  const labels = [];
  for (let v = 0; v < 256; ++v) if (counts[v] > 0) labels.push(v);
  return labels;
}

function done(state, text) {
  status.textContent = text;
  viewer.dataset.state = state;
  viewer.dataset.opened = String(++opened);
}

async function show(file) {
  viewer.dataset.state = "loading";
  status.textContent = `Opening ${file.name}…`;
  try {
    const tarnelis = await codec;
    const bytes = new Uint8Array(await file.arrayBuffer());
    const mask = tarnelis.decode(bytes);
    canvas.width = mask.width;
    canvas.height = mask.height;
    // Small masks are enlarged, pixel for pixel, up to 512 pixels wide; the page's width is the limit.
    canvas.style.width = `${Math.max(mask.width, Math.min(512, mask.width * 64))}px`;
    if (mask.width > 0 && mask.height > 0) {
      const context = canvas.getContext("2d");
      context.putImageData(paintMask(mask, context.createImageData(mask.width, mask.height)), 0, 0);
    }
    const labels = labelsOf(mask.data);
    const listed = labels.length > 12 ? `${labels.slice(0, 12).join(", ")}, …` : labels.join(", ");
    done("shown", `${file.name}: ${mask.height} × ${mask.width} pixels, ${labels.length} labels (${listed}), ${bytes.length} bytes`);
  } catch (error) {
    canvas.width = canvas.height = 0;
    const reason = error instanceof TarnelisError ? `${error.message} (${error.statusName}, status ${error.status})` : String(error);
    done("error", `${file.name}: ${reason}`);
  }
}

picker.addEventListener("change", () => {
  if (picker.files.length > 0) show(picker.files[0]);
});
for (const target of [dropZone, canvas]) {
  target.addEventListener("dragover", (event) => {
    event.preventDefault();
    dropZone.classList.add("trn-over");
  });
  target.addEventListener("dragleave", () => dropZone.classList.remove("trn-over"));
  target.addEventListener("drop", (event) => {
    event.preventDefault();
    dropZone.classList.remove("trn-over");
    if (event.dataTransfer.files.length > 0) {
      picker.value = ""; // the picker no longer names the file shown
      show(event.dataTransfer.files[0]);
    }
  });
}
codec.then(
  (tarnelis) => {
    status.textContent = `Ready: tarnelis ${tarnelis.version} in WebAssembly. Choose or drop a .trn file.`;
    viewer.dataset.state = "ready";
  },
  (error) => done("error", `The WebAssembly module did not load: ${error}`),
);
