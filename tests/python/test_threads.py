"""Several threads decode at once without disturbing each other (that other
threads run during a decode is tested for both modules in
tests/package/test_both_modules.py)."""

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import support

import _pytarnelis


def test_eight_threads_decode_different_masks_at_once(tmp_path):
    masks = [support.noise(700 + 37 * i, 900 - 41 * i, 2 + 31 * i, seed=100 + i) for i in range(8)]
    masks[3] = support.label_map(1200, 800, 40, seed=7)
    images = [_pytarnelis.encode(m) for m in masks]
    names = []
    for i, image in enumerate(images):
        (tmp_path / f"{i}.trnl").write_bytes(image)
        names.append(str(tmp_path / f"{i}.trnl"))
    start = threading.Barrier(len(masks))

    def work(i):
        start.wait()
        outputs = []
        for round_ in range(6):
            outputs.append(_pytarnelis.read(names[i]) if (i + round_) % 3 == 0 else _pytarnelis.decode(images[i]))
        return outputs

    with ThreadPoolExecutor(max_workers=len(masks)) as pool:
        all_outputs = list(pool.map(work, range(len(masks))))

    for mask, outputs in zip(masks, all_outputs):
        for output in outputs:
            assert output.shape == mask.shape
            np.testing.assert_array_equal(output, mask)


def test_threads_decoding_the_same_buffer_agree():
    mask = support.noise(500, 600, 12, seed=55)
    buffer = np.frombuffer(bytearray(_pytarnelis.encode(mask)), dtype=np.uint8)
    with ThreadPoolExecutor(max_workers=4) as pool:
        outputs = list(pool.map(lambda _: _pytarnelis.decode(buffer), range(16)))
    for output in outputs:
        np.testing.assert_array_equal(output, mask)
