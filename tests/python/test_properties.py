"""Properties over generated inputs: any mask round-trips exactly, and any
byte string, valid or damaged, gets ValueError or a proper result from every
reader, with info_buffer and decode agreeing on the size and header checks."""

import numpy as np
import pytest
from hypothesis import given, note
from hypothesis import strategies as st
from support import HEADER_FIELDS, check_readers, header, with_field

import _pytarnelis

# --- masks -------------------------------------------------------------------


def _runs_mask(rng, height, width, values):
    """Row 0 made of runs, each later row the row above with a few runs
    changed: the structure the diff rows are made for."""
    mask = np.empty((height, width), dtype=np.uint8)
    if height == 0 or width == 0:
        return mask
    palette = rng.choice(256, size=values, replace=False).astype(np.uint8)
    row = palette[np.repeat(rng.integers(0, values, size=width), rng.integers(1, 12, size=width))[:width]]
    for r in range(height):
        for _ in range(rng.integers(0, 4) if r else 0):
            start = rng.integers(0, width)
            row[start : start + rng.integers(1, 20)] = palette[rng.integers(0, values)]
        mask[r] = row
    return mask


@st.composite
def pixel_grids(draw, max_side=200):
    """A 2-D uint8 grid of up to max_side x max_side pixels."""
    height = draw(st.integers(0, max_side))
    width = draw(st.integers(0, max_side))
    kind = draw(st.sampled_from(["drawn", "noise", "runs", "constant"]))
    values = draw(st.integers(1, 256))
    if kind == "drawn" and height * width <= 400:
        palette = draw(st.lists(st.integers(0, 255), min_size=1, max_size=8, unique=True))
        cells = draw(st.lists(st.sampled_from(palette), min_size=height * width, max_size=height * width))
        return np.array(cells, dtype=np.uint8).reshape(height, width)
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    if kind == "constant":
        return np.full((height, width), rng.integers(0, 256), dtype=np.uint8)
    if kind == "runs":
        return _runs_mask(rng, height, width, values)
    return rng.choice(256, size=values, replace=False).astype(np.uint8)[rng.integers(0, values, (height, width))]


@st.composite
def masks(draw, max_side=200):
    """A mask as a caller may hand it over: uint8, int8 or bool; C- or
    Fortran-ordered; possibly a stepped or transposed view of a larger array."""
    grid = draw(pixel_grids(max_side))
    dtype = draw(st.sampled_from(["uint8", "int8", "bool"]))
    if dtype == "bool":
        grid = (grid & 1).view(np.bool_)
    elif dtype == "int8":
        grid = grid.view(np.int8)
    layout = draw(st.sampled_from(["C", "F", "stepped", "transposed"]))
    if layout == "F":
        return np.asfortranarray(grid)
    if layout == "transposed":
        return np.ascontiguousarray(grid.T).T
    if layout == "stepped":
        row_step = draw(st.sampled_from([1, 2, 3, -1, -2]))
        col_step = draw(st.sampled_from([1, 2, 3, -1, -3]))
        height, width = grid.shape
        base = np.zeros((height * abs(row_step), width * abs(col_step)), dtype=grid.dtype)
        view = base[::row_step, ::col_step]
        view[...] = grid
        return view
    return grid


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    return tmp_path_factory.mktemp("properties")


@given(mask=masks())
def test_masks_round_trip_through_encode_and_decode(mask):
    expected = np.ascontiguousarray(mask).view(np.uint8)
    image = _pytarnelis.encode(mask)
    assert len(image) >= 20 and (len(image) - 20) % 8 == 0
    result = _pytarnelis.decode(image)
    assert result.dtype == np.uint8 and result.shape == mask.shape
    assert np.array_equal(result, expected)


@given(mask=masks(max_side=60))
def test_masks_round_trip_through_write_and_read(mask, scratch):
    name = str(scratch / "mask.trnl")
    _pytarnelis.write(name, mask)
    assert (scratch / "mask.trnl").read_bytes() == _pytarnelis.encode(np.ascontiguousarray(mask))
    assert np.array_equal(_pytarnelis.read(name), np.ascontiguousarray(mask).view(np.uint8))


# --- damaged and arbitrary bytes --------------------------------------------

# Headers whose dimensions stay below 2^16: a short payload with a huge claimed
# width is covered separately (test_malformed), and keeping the arrays these
# inputs may allocate small keeps the search fast.
small_dimension = st.one_of(st.integers(0, 300), st.sampled_from([0, 1, 2, 255, 256, 65535]))
width_field = st.one_of(st.integers(0, 70), st.just(255))
count_field = st.one_of(st.integers(0, 300), st.sampled_from([2**31 - 1, 2**32 - 1]))


@st.composite
def headed_data(draw):
    """A signature and version 1 (mostly), arbitrary fields and an arbitrary
    payload of whole words (mostly)."""
    data = header(
        draw(width_field),
        draw(width_field),
        draw(width_field),
        draw(count_field),
        draw(small_dimension),
        draw(small_dimension),
        version=draw(st.sampled_from([1, 1, 1, 0, 2])),
    )
    words = draw(st.integers(0, 40))
    payload = draw(st.binary(min_size=8 * words, max_size=8 * words))
    return data + payload + draw(st.sampled_from([b"", b"", b"", b"\0", b"\1\2\3"]))


any_bytes = st.one_of(st.binary(max_size=120), headed_data())


@given(data=any_bytes)
def test_arbitrary_bytes_give_value_error_or_a_result(data, scratch):
    # check_readers also asserts that info_buffer and decode agree on which
    # inputs pass the size and header checks, with the same messages.
    check_readers(data, scratch / "case.trnl")


@given(data=any_bytes)
def test_info_buffer_agrees_with_decode_on_the_checks(data):
    try:
        info = _pytarnelis.info_buffer(data)
    except ValueError as error:
        with pytest.raises(ValueError) as caught:
            _pytarnelis.decode(data)
        assert str(caught.value) == str(error)
        return
    try:
        result = _pytarnelis.decode(data)
    except ValueError:
        return  # the payload is malformed; the header itself passed
    assert info["shape"] == result.shape


small_images = masks(max_side=40).map(_pytarnelis.encode)


@given(image=small_images, data=st.data())
def test_images_with_flipped_bits(image, data, scratch):
    damaged = bytearray(image)
    for bit in data.draw(st.lists(st.integers(0, 8 * len(image) - 1), min_size=1, max_size=4)):
        damaged[bit // 8] ^= 1 << (bit % 8)
    note(f"damaged: {bytes(damaged).hex()}")
    check_readers(damaged, scratch / "case.trnl")


@given(mask=masks(max_side=40), data=st.data())
def test_images_truncated_to_whole_words(mask, data, scratch):
    image = _pytarnelis.encode(mask)
    end = 20 + 8 * data.draw(st.integers(0, max(0, (len(image) - 20) // 8 - 1)), label="words kept")
    kind, result = check_readers(image[:end], scratch / "case.trnl")
    if kind == "ok":
        assert np.array_equal(result, np.ascontiguousarray(mask).view(np.uint8))


def _field_value(field):
    if HEADER_FIELDS[field][1] == "B":
        return st.integers(0, 255)
    if field in ("mask_height", "mask_width"):
        return small_dimension
    return st.one_of(st.integers(0, 300), st.integers(0, 2**32 - 1))


@given(image=small_images, data=st.data())
def test_images_with_changed_header_fields(image, data, scratch):
    damaged = image
    for field in data.draw(st.lists(st.sampled_from(sorted(HEADER_FIELDS)), min_size=1, max_size=3, unique=True)):
        damaged = with_field(damaged, field, data.draw(_field_value(field), label=field))
    check_readers(damaged, scratch / "case.trnl")
