"""The numcodecs codec, alone and in Zarr format 2 arrays (zarr-python 2, or zarr 3's format 2)."""

from __future__ import annotations

import pickle
import struct
import subprocess
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest
from zarr_support import DTYPES, label_volume

numcodecs = pytest.importorskip("numcodecs")
zarr = pytest.importorskip("zarr")

from cost_budget import measure  # noqa: E402

import pytarnelis  # noqa: E402
import pytarnelis.numcodecs  # noqa: E402
from pytarnelis.numcodecs import Tarnelis  # noqa: E402

ZARR_2 = zarr.__version__.startswith("2.")


def make_v2(path, data, chunks, order="C"):  # type: ignore[no-untyped-def]
    """A Zarr format 2 array with the codec as its compressor, in either zarr-python."""
    if ZARR_2:
        z = zarr.open(
            str(path), mode="w", shape=data.shape, chunks=chunks, dtype=data.dtype, compressor=Tarnelis(), order=order
        )
    else:
        z = zarr.create_array(
            store=path,
            shape=data.shape,
            chunks=chunks,
            dtype=data.dtype,
            compressors=Tarnelis(),
            filters=None,
            zarr_format=2,
            order=order,
        )
    z[...] = data
    return z


def reopen(path):  # type: ignore[no-untyped-def]
    return zarr.open(str(path), mode="r") if ZARR_2 else zarr.open_array(path, mode="r")


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    ("shape", "chunks"),
    [((5, 37, 41), (2, 16, 16)), ((50,), (16,)), ((1, 40), (1, 40)), ((6, 9), (6, 9))],
)
def test_format_2_round_trip(store_dir, order, dtype, shape, chunks):  # type: ignore[no-untyped-def]
    data = label_volume(shape, dtype)
    make_v2(store_dir, data, chunks, order)
    z = reopen(store_dir)
    np.testing.assert_array_equal(z[...], data)  # whole chunks: zarr 2 passes out=
    sl = tuple(slice(1, max(2, s - 2)) for s in shape)
    np.testing.assert_array_equal(z[sl], data[sl])  # partial chunks: decoded then copied


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("order", ["C", "F"])
def test_decode_fills_out_in_its_memory_order_and_returns_it(dtype, order):  # type: ignore[no-untyped-def]
    chunk = np.asarray(label_volume((4, 6, 10), dtype), order=order)
    codec = Tarnelis()
    out = np.zeros_like(chunk, order=order)
    assert codec.decode(codec.encode(chunk), out=out) is out
    np.testing.assert_array_equal(out, chunk)


def test_fortran_chunk_is_stored_in_its_memory_order():  # type: ignore[no-untyped-def]
    chunk = np.asfortranarray(label_volume((3, 4, 5), "uint8"))
    data = Tarnelis().encode(chunk)
    assert pytarnelis.info_buffer(data).shape == (20, 3)  # rule applied to the (5, 4, 3) transpose
    np.testing.assert_array_equal(Tarnelis().decode(data).reshape(-1), chunk.reshape(-1, order="F"))


@pytest.mark.parametrize(
    ("out", "message"),
    [
        (np.zeros((3, 5), np.uint8), "out has 15"),  # fewer pixels than stored
        (np.zeros((4, 6), np.uint16), "of 2"),  # wider items than stored
        (np.zeros((5, 5), np.uint8), "out has 25"),
    ],
)
def test_out_of_the_wrong_size_is_refused_before_decoding(out, message):  # type: ignore[no-untyped-def]
    data = Tarnelis().encode(np.ones((4, 6), np.uint8))
    with pytest.raises(pytarnelis.TarnelisError, match=message):
        Tarnelis().decode(data, out=out)
    assert not out.any()


def test_out_with_the_same_size_but_another_shape_is_filled_in_order():  # type: ignore[no-untyped-def]
    chunk = label_volume((4, 6), "<i8")
    out = np.empty(24, dtype="<i8")
    Tarnelis().decode(Tarnelis().encode(chunk), out=out)
    np.testing.assert_array_equal(out, chunk.reshape(-1))


_ONE_BYTE_CHUNK = (np.arange(24).reshape(4, 6) % 5).astype(np.uint8)


@pytest.mark.parametrize(
    ("codec", "out", "expected"),
    [
        (Tarnelis(), np.zeros((4, 6), np.uint8), _ONE_BYTE_CHUNK),
        (Tarnelis(), np.zeros((4, 6), bool), _ONE_BYTE_CHUNK != 0),
        (Tarnelis(), np.zeros((4, 6), np.int8), _ONE_BYTE_CHUNK),
        (Tarnelis(), np.zeros((6, 4), np.uint8, order="F"), _ONE_BYTE_CHUNK.T),  # its memory order
        (Tarnelis(), np.zeros((2, 12), np.uint8), _ONE_BYTE_CHUNK.reshape(2, 12)),  # same size, other shape
        (Tarnelis(), np.zeros(24, np.uint8), _ONE_BYTE_CHUNK.reshape(-1)),
        (Tarnelis(chunk_shape=(4, 6), dtype="uint8"), np.zeros(24, np.uint8), _ONE_BYTE_CHUNK.reshape(-1)),
        (Tarnelis(chunk_shape=(2, 2, 6)), np.zeros((2, 2, 6), np.uint8), _ONE_BYTE_CHUNK.reshape(2, 2, 6)),
    ],
)
def test_one_byte_chunks_fill_out_in_its_memory_order(codec, out, expected):  # type: ignore[no-untyped-def]
    assert codec.decode(Tarnelis().encode(_ONE_BYTE_CHUNK), out=out) is out
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize(
    ("codec", "out", "error", "message"),
    [
        (Tarnelis(chunk_shape=(6, 4)), np.zeros((6, 4), np.uint8), pytarnelis.TarnelisError, "expected 6 x 4"),
        (Tarnelis(dtype="uint16"), np.zeros((4, 6), np.uint8), pytarnelis.TarnelisError, "1-byte pixels"),
        (Tarnelis(), np.zeros((4, 6), "S1"), TypeError, None),
        (Tarnelis(), np.zeros(20, np.uint8), pytarnelis.TarnelisError, "out has 20"),
    ],
)
def test_one_byte_chunks_that_do_not_fit_are_refused_before_decoding(  # type: ignore[no-untyped-def]
    codec, out, error, message
):
    with pytest.raises(error, match=message):
        codec.decode(Tarnelis().encode(_ONE_BYTE_CHUNK), out=out)
    assert not out.view(np.uint8).any()


def test_read_only_out_is_refused():  # type: ignore[no-untyped-def]
    out = np.zeros((4, 6), np.uint8)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        Tarnelis().decode(Tarnelis().encode(_ONE_BYTE_CHUNK), out=out)


def test_non_contiguous_out_is_refused():  # type: ignore[no-untyped-def]
    data = Tarnelis().encode(np.ones((4, 6), np.uint8))
    with pytest.raises(ValueError, match="contiguous"):
        Tarnelis().decode(data, out=np.zeros((8, 6), np.uint8)[::2])


def test_decode_without_out_returns_the_stored_mask():  # type: ignore[no-untyped-def]
    chunk = label_volume((3, 8, 9), "<u4")
    decoded = Tarnelis().decode(Tarnelis().encode(chunk))
    assert decoded.dtype == np.dtype("<u4") and decoded.shape == (24, 9)
    np.testing.assert_array_equal(decoded.view(chunk.dtype).reshape(chunk.shape), chunk)


def test_unsupported_dtype_is_refused():  # type: ignore[no-untyped-def]
    with pytest.raises(TypeError, match="bool and integer"):
        Tarnelis().encode(np.zeros(4, np.float64))


def test_config_and_pickle():  # type: ignore[no-untyped-def]
    codec = Tarnelis()
    assert codec.get_config() == {"id": "tarnelis"}
    assert numcodecs.get_codec({"id": "tarnelis"}) == codec
    assert pickle.loads(pickle.dumps(codec)) == codec


def test_optimizing_codec_config_round_trips_and_its_chunks_read_without_it():  # type: ignore[no-untyped-def]
    codec = Tarnelis(optimize=True)
    assert codec.get_config() == {"id": "tarnelis", "optimize": True}
    assert numcodecs.get_codec({"id": "tarnelis", "optimize": True}) == codec != Tarnelis()
    assert pickle.loads(pickle.dumps(codec)) == codec
    chunk = label_volume((3, 64, 80), ">i8", seed=4)
    stored = codec.encode(chunk)
    assert len(stored) <= len(Tarnelis().encode(chunk))
    np.testing.assert_array_equal(Tarnelis().decode(stored, out=np.empty_like(chunk)), chunk)
    with pytest.raises(TypeError, match="bool"):
        Tarnelis(optimize=1)  # type: ignore[arg-type]


def test_fresh_interpreter_finds_the_codec_through_entry_points(store_dir):  # type: ignore[no-untyped-def]
    data = label_volume((4, 30, 20), "uint16")
    make_v2(store_dir, data, (2, 30, 20), order="F")
    np.save(store_dir.parent / "expected.npy", data)
    script = textwrap.dedent(
        f"""
        import numpy as np, numcodecs, zarr
        z = zarr.open({str(store_dir)!r}, mode="r")
        np.testing.assert_array_equal(z[...], np.load({str(store_dir.parent / "expected.npy")!r}))
        print(type(numcodecs.get_codec({{"id": "tarnelis"}})).__module__)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-1] == "pytarnelis.numcodecs"


# A 4 x 6 uint16 chunk is 48 bytes: (MAX_CHUNK_BYTES, MAX_PIXELS, the limit that refuses it).
CHUNK_LIMITS = [
    (47, 2**30, "pytarnelis.numcodecs.MAX_CHUNK_BYTES = 47 bytes"),
    (48, 2**30, None),
    (None, 47, "pytarnelis.MAX_PIXELS = 47 bytes"),
    (2**30, 23, "pytarnelis.MAX_PIXELS = 23 bytes"),
    (None, None, None),
]


@pytest.mark.parametrize(("chunk_limit", "max_pixels", "refusal"), CHUNK_LIMITS)
def test_decode_without_out_or_chunk_shape_keeps_both_limits_in_bytes(  # type: ignore[no-untyped-def]
    monkeypatch, chunk_limit, max_pixels, refusal
):
    data = Tarnelis().encode(np.zeros((4, 6), np.uint16))
    monkeypatch.setattr(pytarnelis.numcodecs, "MAX_CHUNK_BYTES", chunk_limit)
    monkeypatch.setattr(pytarnelis, "MAX_PIXELS", max_pixels)
    if refusal is None:
        assert Tarnelis().decode(data).shape == (4, 6)
    else:
        with pytest.raises(pytarnelis.DecompressionBombError, match=f"4 x 6 .* 48 bytes, more than {refusal}"):
            Tarnelis().decode(data)
    Tarnelis().decode(data, out=np.empty((4, 6), np.uint16))  # the caller's out is the bound
    Tarnelis(chunk_shape=(4, 6)).decode(data)  # and so is the array's chunk shape


def test_docstring_examples_run():  # type: ignore[no-untyped-def]
    import doctest

    import pytarnelis.numcodecs

    failures, tried = doctest.testmod(pytarnelis.numcodecs, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert failures == 0 and tried > 0


# A 45-byte chunk of a 4 x 4 uint16 array that claims 1 x 2**30 pixels: plane 0
# is a valid one-row image of zeros (one run of 2**30), plane 1 is absent.
_ROW_OF_ZEROS = (
    b"trnl\x01"  # signature, version
    + bytes([0, 31, 1])  # symbol width 0 (one symbol), count width 31, run-count width 1
    + struct.pack("<III", 1, 1, 2**30)  # one symbol, 1 row, 2**30 columns
    + (0 | 1 << 8 | 2**30 << 9).to_bytes(8, "little")  # table entry 0, one run, its length
)
_BOMB_CHUNK = struct.pack("<BQQ", 2, len(_ROW_OF_ZEROS), 0) + _ROW_OF_ZEROS


def test_a_configured_chunk_shape_refuses_other_chunks_before_allocating():  # type: ignore[no-untyped-def]
    assert len(_BOMB_CHUNK) == 45
    codec = Tarnelis(chunk_shape=(4, 4), dtype="uint16")
    tracemalloc.start()
    try:
        with pytest.raises(pytarnelis.TarnelisError, match="1 x 1073741824 mask, expected 4 x 4"):
            codec.decode(_BOMB_CHUNK)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1_000_000
    with pytest.raises(pytarnelis.TarnelisError, match="2-byte pixels, a uint8 chunk has 1"):
        Tarnelis(chunk_shape=(4, 4), dtype="uint8").decode(Tarnelis().encode(np.ones((4, 4), np.uint16)))
    with pytest.raises(ValueError, match="chunk_shape"):
        codec.encode(np.zeros((5, 4), np.uint16))


def test_without_a_chunk_shape_the_limit_counts_bytes(monkeypatch):  # type: ignore[no-untyped-def]
    # 2**30 pixels of 2 bytes are 2 GiB: past both default limits, in bytes.
    with pytest.raises(pytarnelis.DecompressionBombError, match="2147483648 bytes"):
        Tarnelis().decode(_BOMB_CHUNK)


def test_a_45_byte_chunk_claiming_a_gibibyte_is_refused_from_its_header_when_zarr_decodes_without_out(
    store_dir,
):  # type: ignore[no-untyped-def]
    # Regression: in an array made without chunk_shape, a 45-byte chunk claiming
    # 1 x 2**29 uint16 pixels (1 GiB, within pytarnelis.MAX_PIXELS) was decoded
    # before zarr found it did not fit the chunk: 4.6 CPU s, 1.5 GiB of peak
    # growth, then zarr's ValueError. zarr 3 decodes every format 2 chunk without
    # out, zarr 2 a chunk read in part.
    setup = f"""
        import struct
        from pathlib import Path
        import numpy as np, zarr
        from pytarnelis.numcodecs import Tarnelis

        store = {str(store_dir)!r}
        if zarr.__version__.startswith("2."):
            z = zarr.open(store, mode="w", shape=(4, 4), chunks=(4, 4), dtype="uint16", compressor=Tarnelis())
        else:
            z = zarr.create_array(store=store, shape=(4, 4), chunks=(4, 4), dtype="uint16", zarr_format=2,
                                  compressors=Tarnelis(), filters=None)
        z[...] = 1
        columns = 2**29
        row = (b"trnl\\x01" + bytes([0, 31, 1]) + struct.pack("<III", 1, 1, columns)
               + (0 | 1 << 8 | columns << 9).to_bytes(8, "little"))
        bomb = struct.pack("<BQQ", 2, len(row), 0) + row
        assert len(bomb) == 45
        Path(store, "0.0").write_bytes(bomb)
        array = zarr.open(store, mode="r") if zarr.__version__.startswith("2.") else zarr.open_array(store, mode="r")
        """
    cost = measure(setup, "array[0:2, 0:2]")
    assert cost.outcome.startswith("DecompressionBombError: chunk holds a 1 x 536870912 mask of 2-byte pixels")
    assert cost.peak_mib < 64 and cost.cpu < 1  # the header is all it reads


def test_chunk_shape_and_dtype_travel_in_the_array_metadata(store_dir):  # type: ignore[no-untyped-def]
    codec = Tarnelis(chunk_shape=(2, 16, 16), dtype="<u2")
    assert codec.get_config() == {"id": "tarnelis", "chunk_shape": [2, 16, 16], "dtype": "<u2"}
    assert numcodecs.get_codec(codec.get_config()) == codec
    assert pickle.loads(pickle.dumps(codec)) == codec
    data = label_volume((5, 37, 41), "<u2")
    if ZARR_2:
        z = zarr.open(
            str(store_dir), mode="w", shape=data.shape, chunks=(2, 16, 16), dtype=data.dtype, compressor=codec
        )
    else:
        z = zarr.create_array(
            store=store_dir,
            shape=data.shape,
            chunks=(2, 16, 16),
            dtype=data.dtype,
            compressors=codec,
            filters=None,
            zarr_format=2,
        )
    z[...] = data
    np.testing.assert_array_equal(reopen(store_dir)[...], data)
    # A chunk replaced by one claiming a billion pixels is refused on reading,
    # whether the reader passes out= (zarr 2) or not (zarr 3).
    chunk = next(p for p in store_dir.iterdir() if not p.name.startswith("."))
    chunk.write_bytes(_BOMB_CHUNK)
    with pytest.raises(pytarnelis.TarnelisError, match="expected"):
        reopen(store_dir)[...]


@pytest.mark.parametrize("symbols", [300, 20_000_000])
def test_a_header_alone_claiming_symbols_is_refused(symbols):  # type: ignore[no-untyped-def]
    header = b"trnl\x01\x00\x00\x00" + struct.pack("<III", symbols, 0, 4)  # 0 x 4 mask, no payload
    for out in (np.empty((0, 4), np.uint8), None):
        with pytest.raises(pytarnelis.TarnelisError, match="symbol table"):
            Tarnelis().decode(header, out=out)


@pytest.mark.parametrize("out", [None, np.empty((2, 3), np.uint16)], ids=["no out", "out"])
def test_a_label_table_whose_index_image_has_no_symbols_is_invalid_data(out):  # type: ignore[no-untyped-def]
    # Regression: raised ValueError "max() iterable argument is empty". The
    # index image's rows are well formed; its symbol table is empty.
    image = bytes.fromhex("74726e6c010002010000000002000000030000000700000000000000")
    chunk = struct.pack("<BBBIHQ", 0x4C, 2, 1, 1, 5, len(image)) + image  # one uint16 label, 5
    with pytest.raises(pytarnelis.TarnelisError, match="outside the symbol table"):
        Tarnelis().decode(chunk, out=out)


def test_a_bool_array_whose_codec_has_no_dtype_reads_other_bytes_as_value_not_zero(  # type: ignore[no-untyped-def]
    store_dir,
):
    # Regression: zarr 3 reading a format 2 bool array gave bool bytes [0, 7, 1, 255].
    if ZARR_2:
        z = zarr.open(str(store_dir), mode="w", shape=(1, 4), chunks=(1, 4), dtype=bool, compressor=Tarnelis())
    else:
        z = zarr.create_array(
            store=store_dir,
            shape=(1, 4),
            chunks=(1, 4),
            dtype=bool,
            zarr_format=2,
            compressors=Tarnelis(),
            filters=None,
        )
    z[...] = True
    (store_dir / "0.0").write_bytes(pytarnelis.encode(np.array([[0, 7, 1, 255]], np.uint8)))
    array = reopen(store_dir)
    assert array[...].view(np.uint8).tolist() == [[0, 1, 1, 1]]  # a whole chunk: zarr 2 passes out=
    assert array[0, 1:3].view(np.uint8).tolist() == [1, 1]  # part of one: decoded without out
    decoded = Tarnelis().decode(pytarnelis.encode(np.array([[0, 7, 1, 255]], np.uint8)))
    assert decoded.view(bool).view(np.uint8).tolist() == [[0, 1, 1, 1]]
    assert decoded.view(np.uint8).tolist() == [[0, 7, 1, 255]]  # a uint8 array keeps its values


def test_bool_chunks_are_stored_and_read_as_zero_and_one(store_dir):  # type: ignore[no-untyped-def]
    raw = np.array([[0, 2, 255, 1]], np.uint8)
    codec = Tarnelis()
    data = codec.encode(raw.view(bool))
    assert pytarnelis.info_buffer(data).labels == (0, 1)
    stored = pytarnelis.encode(raw)  # bytes other than 0 and 1, as another writer might store
    out = np.empty((1, 4), bool)
    codec.decode(stored, out=out)
    assert out.view(np.uint8).tolist() == [[0, 1, 1, 1]]
    decoded = Tarnelis(dtype=bool).decode(stored)
    assert decoded.dtype == bool and decoded.view(np.uint8).tolist() == [[0, 1, 1, 1]]
