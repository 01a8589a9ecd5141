"""The Zarr format 3 codec inside zarr-python 3 arrays."""

from __future__ import annotations

import asyncio
import json
import pickle
import struct
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from zarr_support import DTYPES, label_volume

zarr = pytest.importorskip("zarr")
if int(zarr.__version__.split(".")[0]) < 3:
    pytest.skip("zarr format 3 needs zarr-python 3", allow_module_level=True)

import pytarnelis  # noqa: E402
from pytarnelis import _chunks  # noqa: E402
from pytarnelis.zarr import TarnelisCodec  # noqa: E402

ZARR_VERSION = tuple(int(p) for p in zarr.__version__.split(".")[:2])


def make(store, data, **kwargs):  # type: ignore[no-untyped-def]
    kwargs.setdefault("serializer", TarnelisCodec())
    z = zarr.create_array(store=store, shape=data.shape, dtype=data.dtype, **kwargs)
    z[...] = data
    return z


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    ("shape", "chunks"),
    [
        ((5, 37, 41), (2, 16, 16)),  # edge chunks on every axis
        ((64, 64), (64, 64)),  # one chunk
        ((100,), (30,)),  # 1-D
        ((2, 3, 4, 5), (1, 2, 4, 3)),  # 4-D, edge chunks
    ],
)
def test_round_trip_over_dtypes_and_chunk_shapes(store_dir, dtype, shape, chunks):  # type: ignore[no-untyped-def]
    data = label_volume(shape, dtype)
    make(store_dir, data, chunks=chunks, compressors=None)
    reopened = zarr.open_array(store_dir, mode="r")
    np.testing.assert_array_equal(reopened[...], data)
    # partial reads and partial writes go through decode/modify/encode of edge chunks
    sl = tuple(slice(1, max(2, s - 1)) for s in shape)
    np.testing.assert_array_equal(reopened[sl], data[sl])


@pytest.mark.parametrize(
    "options",
    [
        {"compressors": None},
        {},  # zarr's default compressor after it
        {"compressors": [zarr.codecs.ZstdCodec(level=3)]},
        {"shards": (4, 32, 32), "compressors": None},
        {"shards": (4, 32, 32)},
    ],
    ids=["alone", "default-compressor", "zstd", "sharded", "sharded-zstd"],
)
def test_shards_and_compressors(store_dir, options):  # type: ignore[no-untyped-def]
    data = label_volume((8, 70, 90), "<u4", seed=3)
    z = make(store_dir, data, chunks=(2, 16, 32), **options)
    np.testing.assert_array_equal(zarr.open_array(store_dir, mode="r")[...], data)
    z[3, 10:50, 5:60] = 7  # partial write inside a shard
    data[3, 10:50, 5:60] = 7
    np.testing.assert_array_equal(zarr.open_array(store_dir, mode="r")[...], data)


def test_edge_chunks_are_padded_with_the_fill_value(store_dir):  # type: ignore[no-untyped-def]
    data = label_volume((10, 10), "int16")
    make(store_dir, data, chunks=(8, 8), fill_value=-5, compressors=None)
    stored = (store_dir / "c" / "1" / "1").read_bytes()
    assert _chunks.stored_layout(stored) == (2, (8, 8))  # full chunk shape
    decoded = _chunks.decode_chunk(stored, (8, 8), "int16")
    assert (decoded[2:, :] == -5).all() and (decoded[:, 2:] == -5).all()
    np.testing.assert_array_equal(zarr.open_array(store_dir)[...], data)


@pytest.mark.skipif(ZARR_VERSION < (3, 2), reason="rectilinear chunk grids arrived after 3.1")
def test_rectilinear_chunk_grid_hands_the_codec_varying_shapes(store_dir):  # type: ignore[no-untyped-def]
    data = label_volume((30, 20), "uint16")
    with zarr.config.set({"array.rectilinear_chunks": True}):
        make(store_dir, data, chunks=[[5, 10, 15], [4, 16]], compressors=None)
        np.testing.assert_array_equal(zarr.open_array(store_dir, mode="r")[...], data)


def test_fused_pipeline_uses_the_synchronous_methods(store_dir, monkeypatch):  # type: ignore[no-untyped-def]
    from zarr.core import codec_pipeline

    if not hasattr(codec_pipeline, "FusedCodecPipeline"):
        pytest.skip("this zarr has no fused pipeline")
    calls = []
    real = TarnelisCodec._decode_sync
    monkeypatch.setattr(TarnelisCodec, "_decode_sync", lambda self, *a: calls.append(1) or real(self, *a))
    data = label_volume((6, 40, 40), "uint8")
    with zarr.config.set({"codec_pipeline.path": "zarr.core.codec_pipeline.FusedCodecPipeline"}):
        make(store_dir, data, chunks=(2, 20, 20))
        np.testing.assert_array_equal(zarr.open_array(store_dir, mode="r")[...], data)
    assert calls


def test_async_methods_run_off_the_event_loop():  # type: ignore[no-untyped-def]
    from zarr.core.array_spec import ArrayConfig, ArraySpec
    from zarr.core.buffer import default_buffer_prototype
    from zarr.core.dtype import parse_data_type

    spec_kwargs = {
        "shape": (4, 4),
        "dtype": parse_data_type("uint16", zarr_format=3),
        "fill_value": 0,
        "prototype": default_buffer_prototype(),
    }
    try:
        spec = ArraySpec(config=ArrayConfig.from_dict({}), **spec_kwargs)
    except TypeError:  # older signature
        spec = ArraySpec(order="C", **spec_kwargs)
    codec = TarnelisCodec()
    threads = []
    real = codec._encode_sync

    def spy(*args):  # type: ignore[no-untyped-def]
        threads.append(threading.current_thread())
        return real(*args)

    object.__setattr__(codec, "_encode_sync", spy)
    chunk = spec.prototype.nd_buffer.from_numpy_array(np.arange(16, dtype=np.uint16).reshape(4, 4))

    async def run():  # type: ignore[no-untyped-def]
        encoded = await codec._encode_single(chunk, spec)
        return await codec._decode_single(encoded, spec)

    decoded = asyncio.run(run())
    assert threads and threads[0] is not threading.main_thread()
    np.testing.assert_array_equal(decoded.as_numpy_array(), np.arange(16).reshape(4, 4))


def _spec(shape, dtype):  # type: ignore[no-untyped-def]
    from zarr.core.array_spec import ArrayConfig, ArraySpec
    from zarr.core.buffer import default_buffer_prototype
    from zarr.core.dtype import parse_data_type

    spec_kwargs = {
        "shape": shape,
        "dtype": parse_data_type(dtype, zarr_format=3),
        "fill_value": 0,
        "prototype": default_buffer_prototype(),
    }
    try:
        return ArraySpec(config=ArrayConfig.from_dict({}), **spec_kwargs)
    except TypeError:  # older signature
        return ArraySpec(order="C", **spec_kwargs)


def _noise(shape, dtype):  # type: ignore[no-untyped-def]
    return np.random.default_rng(5).integers(0, 200, size=shape).astype(dtype)


def _blocks(shape, dtype):  # type: ignore[no-untyped-def]
    return (np.indices(shape).sum(axis=0) // 97 % 7).astype(dtype)


@pytest.mark.parametrize(
    ("shape", "dtype", "make_chunk", "inline"),
    [
        ((512, 512), "uint8", _blocks, True),  # a mask of the usual size: decoded in place
        ((1, 300, 300), "uint16", _blocks, True),  # label table, 180 KB out
        ((1100, 1000), "uint8", _blocks, False),  # more than 1 MiB out
        ((600, 600), "uint32", _blocks, False),  # 1.4 MB out from few stored bytes
        ((300, 300), "uint8", _noise, False),  # stored bytes past 64 KiB: many runs
    ],
)
def test_small_chunks_decode_on_the_event_loop_and_large_ones_on_a_thread(  # type: ignore[no-untyped-def]
    shape, dtype, make_chunk, inline
):
    spec = _spec(shape, dtype)
    codec = TarnelisCodec()
    threads = []
    real = codec._decode_sync

    def spy(*args):  # type: ignore[no-untyped-def]
        threads.append(threading.current_thread())
        return real(*args)

    object.__setattr__(codec, "_decode_sync", spy)
    data = make_chunk(shape, dtype)
    chunk = spec.prototype.nd_buffer.from_numpy_array(data)

    async def run():  # type: ignore[no-untyped-def]
        encoded = await codec._encode_single(chunk, spec)
        return await codec._decode_single(encoded, spec)

    decoded = asyncio.run(run())
    assert (threads == [threading.main_thread()]) is inline
    np.testing.assert_array_equal(decoded.as_numpy_array(), data)


def test_metadata_is_the_name_alone(store_dir):  # type: ignore[no-untyped-def]
    make(store_dir, np.zeros((4, 4), np.uint8), chunks=(4, 4), compressors=None)
    metadata = json.loads((store_dir / "zarr.json").read_text())
    assert metadata["codecs"] == [{"name": "tarnelis"}]
    assert TarnelisCodec.from_dict({"name": "tarnelis"}) == TarnelisCodec()
    assert TarnelisCodec.from_dict({"name": "tarnelis", "configuration": {}}) == TarnelisCodec()


def test_optimizing_codec_records_the_option_and_any_reader_reads_it(store_dir):  # type: ignore[no-untyped-def]
    data = label_volume((6, 90, 120), "<u4", seed=2)
    make(store_dir, data, chunks=(2, 90, 120), compressors=None, serializer=TarnelisCodec(optimize=True))
    metadata = json.loads((store_dir / "zarr.json").read_text())
    assert metadata["codecs"] == [{"name": "tarnelis", "configuration": {"optimize": True}}]
    np.testing.assert_array_equal(zarr.open_array(store_dir, mode="r")[...], data)
    stored = (store_dir / "c" / "0" / "0" / "0").read_bytes()
    plain = _chunks.encode_chunk(np.ascontiguousarray(data[:2]))
    assert len(stored) <= len(plain)
    np.testing.assert_array_equal(_chunks.decode_chunk(stored, (2, 90, 120), "<u4"), data[:2])
    assert TarnelisCodec.from_dict(metadata["codecs"][0]) == TarnelisCodec(optimize=True)
    assert pickle.loads(pickle.dumps(TarnelisCodec(optimize=True))).optimize


@pytest.mark.parametrize(
    "metadata",
    [
        {"name": "tarnelis", "configuration": {"level": 3}},
        {"name": "tarnelis", "configuration": {"optimize": "yes"}},
        {"name": "bytes"},
    ],
)
def test_foreign_metadata_is_refused(metadata):  # type: ignore[no-untyped-def]
    with pytest.raises(ValueError):
        TarnelisCodec.from_dict(metadata)


@pytest.mark.parametrize("dtype", ["float32", "float64", "complex64"])
def test_unsupported_dtype_is_refused_when_the_array_is_created(dtype):  # type: ignore[no-untyped-def]
    with pytest.raises(TypeError, match="bool and integer"):
        zarr.create_array(store={}, shape=(4,), chunks=(4,), dtype=dtype, serializer=TarnelisCodec())


def test_tampered_chunk_in_a_store_is_refused(store_dir):  # type: ignore[no-untyped-def]
    make(store_dir, np.ones((8, 8), np.uint8), chunks=(4, 4), compressors=None)
    big = pytarnelis.encode(np.broadcast_to(np.uint8(0), (30000, 30000)))  # 900 MB if decoded
    (store_dir / "c" / "0" / "0").write_bytes(big)
    with pytest.raises(pytarnelis.TarnelisError, match="expected 4 x 4"):
        zarr.open_array(store_dir, mode="r")[...]


def test_fresh_interpreter_finds_the_codec_through_entry_points(store_dir):  # type: ignore[no-untyped-def]
    data = label_volume((3, 20, 30), "int32")
    make(store_dir, data, chunks=(1, 20, 30))
    np.save(store_dir.parent / "expected.npy", data)
    script = textwrap.dedent(
        f"""
        import numpy as np, zarr
        z = zarr.open_array({str(store_dir)!r}, mode="r")
        np.testing.assert_array_equal(z[...], np.load({str(store_dir.parent / "expected.npy")!r}))
        print(type(z.metadata.codecs[0]).__module__)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-1] == "pytarnelis.zarr"


def test_codec_pickles():  # type: ignore[no-untyped-def]
    codec = TarnelisCodec()
    assert pickle.loads(pickle.dumps(codec)) == codec


def test_docstring_examples_run():  # type: ignore[no-untyped-def]
    import doctest

    import pytarnelis.zarr

    failures, tried = doctest.testmod(pytarnelis.zarr, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert failures == 0 and tried > 0


def test_a_bool_view_of_other_bytes_is_stored_as_value_not_zero(store_dir):  # type: ignore[no-untyped-def]
    # Regression: the chunk was stored with bytes 2 and 255 and then refused on every read.
    raw = np.array([[0, 2], [255, 1]], np.uint8)
    z = make(store_dir, raw.view(bool), chunks=(2, 2))
    assert zarr.open_array(store_dir, mode="r")[...].view(np.uint8).tolist() == [[0, 1], [1, 1]]
    assert z.dtype == bool


@pytest.mark.parametrize("symbols", [300, 20_000_000])
def test_a_chunk_of_a_header_alone_claiming_symbols_is_refused(store_dir, symbols):  # type: ignore[no-untyped-def]
    make(store_dir, np.ones((4, 4), np.uint8), chunks=(4, 4), compressors=None)
    # Regression: this read 300 bytes past the chunk, or crashed.
    (store_dir / "c" / "0" / "0").write_bytes(b"trnl\x01\x00\x00\x00" + struct.pack("<III", symbols, 0, 4))
    with pytest.raises(pytarnelis.TarnelisError, match=r"symbol table|expected 4 x 4"):
        zarr.open_array(store_dir, mode="r")[...]


def test_crc32c_after_tarnelis_catches_a_flipped_bit_the_format_cannot(store_dir):  # type: ignore[no-untyped-def]
    from zarr.codecs import Crc32cCodec

    mask = np.eye(8, dtype=np.uint8)
    for compressors, caught in ((None, False), (Crc32cCodec(), True)):
        store = store_dir / ("crc32c" if caught else "plain")
        make(store, mask, chunks=(8, 8), compressors=compressors)
        chunk = store / "c" / "0" / "0"
        data = bytearray(chunk.read_bytes())
        data[20] ^= 1  # symbol table entry 0: value 0 becomes 1, still valid tarnelis data
        chunk.write_bytes(bytes(data))
        if caught:
            with pytest.raises(ValueError, match="checksum"):
                zarr.open_array(store, mode="r")[...]
        else:
            assert not np.array_equal(zarr.open_array(store, mode="r")[...], mask)
