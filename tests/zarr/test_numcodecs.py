"""The numcodecs codec, alone and in Zarr format 2 arrays (zarr-python 2, or zarr 3's format 2)."""

from __future__ import annotations

import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from zarr_support import DTYPES, label_volume

numcodecs = pytest.importorskip("numcodecs")
zarr = pytest.importorskip("zarr")

import pytarnelis  # noqa: E402
from pytarnelis.numcodecs import Tarnelis  # noqa: E402

ZARR_2 = zarr.__version__.startswith("2.")


def make_v2(path, data, chunks, order="C"):  # type: ignore[no-untyped-def]
    """A Zarr format 2 array with the codec as its compressor, in either zarr-python."""
    if ZARR_2:
        z = zarr.open(str(path), mode="w", shape=data.shape, chunks=chunks, dtype=data.dtype,
                      compressor=Tarnelis(), order=order)
    else:
        z = zarr.create_array(store=path, shape=data.shape, chunks=chunks, dtype=data.dtype,
                              compressors=Tarnelis(), filters=None, zarr_format=2, order=order)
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
    np.testing.assert_array_equal(z[...], data)               # whole chunks: zarr 2 passes out=
    sl = tuple(slice(1, max(2, s - 2)) for s in shape)
    np.testing.assert_array_equal(z[sl], data[sl])            # partial chunks: decoded then copied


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
    assert pytarnelis.info_buffer(data).shape == (20, 3)          # rule applied to the (5, 4, 3) transpose
    np.testing.assert_array_equal(Tarnelis().decode(data).reshape(-1), chunk.reshape(-1, order="F"))


@pytest.mark.parametrize(
    ("out", "message"),
    [
        (np.zeros((3, 5), np.uint8), "out has 15"),         # fewer pixels than stored
        (np.zeros((4, 6), np.uint16), "of 2"),              # wider items than stored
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
        np.testing.assert_array_equal(z[...], np.load({str(store_dir.parent / 'expected.npy')!r}))
        print(type(numcodecs.get_codec({{"id": "tarnelis"}})).__module__)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-1] == "pytarnelis.numcodecs"


def test_decode_without_out_keeps_the_package_pixel_limit(monkeypatch):  # type: ignore[no-untyped-def]
    data = Tarnelis().encode(np.zeros((4, 6), np.uint16))
    monkeypatch.setattr(pytarnelis, "MAX_PIXELS", 23)
    with pytest.raises(pytarnelis.DecompressionBombError, match="4 x 6"):
        Tarnelis().decode(data)
    Tarnelis().decode(data, out=np.empty((4, 6), np.uint16))  # the caller's out is the bound


def test_docstring_examples_run():  # type: ignore[no-untyped-def]
    import doctest

    import pytarnelis.numcodecs

    failures, tried = doctest.testmod(pytarnelis.numcodecs, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert failures == 0 and tried > 0
