"""Damaged images: truncated, with flipped bits or with header fields set to
extreme values. Every reader raises ValueError or returns a proper result;
nothing else, no crash, and no huge allocation for a short file."""

import resource
import tracemalloc

import numpy as np
import pytest
import support
from support import HEADER_FIELDS, check_readers, header, with_field

import _pytarnelis


def _images():
    by_name = {e.name: e for e in support.EXAMPLES}
    yield "worked 2x3", by_name["2x3 0 0 7 / 0 5 7"].mask
    yield "field across words", by_name["1x7 field across words"].mask
    yield "noise 20x30", support.noise(20, 30, 5, seed=31)
    yield "label map 40x50", support.label_map(40, 50, 8, seed=32)
    yield "all 256 values in a row", np.arange(256, dtype=np.uint8).reshape(1, 256)
    yield "constant 6x9", np.full((6, 9), 3, np.uint8)


IMAGES = [pytest.param(_pytarnelis.encode(mask), mask, id=name) for name, mask in _images()]
HAND_WRITTEN = support.EXAMPLES[-1]  # 64-bit counts: the encoder never writes those
assert not HAND_WRITTEN.encoder_made
ALL_IMAGES = [*IMAGES, pytest.param(HAND_WRITTEN.image, HAND_WRITTEN.mask, id="64-bit counts")]


@pytest.fixture
def case_file(tmp_path):
    return tmp_path / "case.trnl"


@pytest.mark.parametrize(("image", "mask"), ALL_IMAGES)
def test_every_whole_word_truncation(image, mask, case_file):
    for end in range(20, len(image), 8):
        kind, value = check_readers(image[:end], case_file)
        if kind == "ok":
            # Only the zero fill was cut: every field is still there.
            assert np.array_equal(value, mask), end


@pytest.mark.parametrize(("image", "mask"), ALL_IMAGES)
def test_every_header_bit_flip(image, mask, case_file):
    for bit in range(20 * 8):
        damaged = bytearray(image)
        damaged[bit // 8] ^= 1 << (bit % 8)
        check_readers(damaged, case_file)


@pytest.mark.parametrize(("image", "mask"), [*ALL_IMAGES[:2], ALL_IMAGES[-1]])
def test_every_bit_flip_of_small_images(image, mask, case_file):
    for bit in range(20 * 8, len(image) * 8):
        damaged = bytearray(image)
        damaged[bit // 8] ^= 1 << (bit % 8)
        check_readers(damaged, case_file)


def _field_values(field):
    if HEADER_FIELDS[field][1] == "B":
        return [0, 1, 2, 63, 64, 65, 255]
    return [0, 1, 2, 2**31 - 1, 2**31, 2**32 - 1]


FIELD_CASES = [
    pytest.param(field, value, id=f"{field}={value}")
    for field in [
        "symbol_bit_width",
        "count_bit_width",
        "line_count_bit_width",
        "unique_symbols_count",
        "mask_height",
        "mask_width",
    ]
    for value in _field_values(field)
]


@pytest.mark.parametrize(("field", "value"), FIELD_CASES)
@pytest.mark.parametrize(("image", "mask"), ALL_IMAGES)
def test_header_field_set_to_an_extreme(image, mask, field, value, case_file):
    check_readers(with_field(image, field, value), case_file)


def _allocation_peak_of(call):
    """Runs `call` and returns the peak of traced memory (NumPy traces the
    memory of its arrays) and the growth of the process's peak RSS, in bytes."""
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    tracemalloc.start()
    try:
        call()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - rss_before


HUGE_CLAIMS = [
    # (height, width, widths) of a 28-byte image: header and one payload word.
    pytest.param(65535, 65535, (0, 16, 1), id="65535x65535 constant"),
    pytest.param(100000, 100000, (0, 17, 1), id="100000x100000 constant"),
    pytest.param(65535, 65535, (8, 32, 32), id="65535x65535 wide fields"),
    pytest.param(2**32 - 1, 2**32 - 1, (0, 32, 1), id="largest claim"),
    pytest.param(65535, 65535, (0, 16, 0), id="run count width 0"),
]


@pytest.mark.parametrize(("height", "width", "widths"), HUGE_CLAIMS)
@pytest.mark.parametrize("function", ["decode", "read"])
def test_short_image_claiming_a_huge_mask_fails_before_allocating(height, width, widths, function, case_file):
    sw, cw, lcw = widths
    # Symbol table 5, then row 0: run count 1 and one run of the whole width,
    # as far as the widths allow; the remaining rows have no room at all.
    data = header(sw, cw, lcw, 1, height, width) + bytes([5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF])
    case_file.write_bytes(data)
    argument = data if function == "decode" else str(case_file)

    def call():
        with pytest.raises(ValueError):
            getattr(_pytarnelis, function)(argument)

    traced_peak, rss_growth = _allocation_peak_of(call)
    assert traced_peak < 16 << 20
    assert rss_growth < 256 << 20


@pytest.mark.parametrize(("height", "width"), [(20, 2**32 - 1), (20, 2**31 - 1), (2, 2**31 - 1), (3, 2**32 - 1)])
def test_width_that_row_zero_cannot_fill_is_refused_before_allocating(height, width):
    # Regression: a valid image whose mask_width alone was raised. Row 0's runs
    # cover only the true width, so the image is malformed; it must fail with
    # ValueError before a height x width array is allocated (MemoryError on
    # machines where that much memory cannot be reserved).
    image = _pytarnelis.encode(support.noise(height, 30, 5, seed=33))
    damaged = with_field(image, "mask_width", width)
    if support.aborts_this_process(damaged):
        pytest.skip("this sanitizer run aborts on a failed allocation (set allocator_may_return_null=1)")

    def call():
        with pytest.raises(ValueError):
            _pytarnelis.decode(damaged)

    traced_peak, _ = _allocation_peak_of(call)
    assert traced_peak < 16 << 20
