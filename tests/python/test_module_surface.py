"""The module as Python sees it: docstrings, registration order, parameter
names, argument conversion, the Header class and the type stub."""

import ast
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import support

import _pytarnelis

FUNCTIONS = [
    ("write", "write(filename: str, mask: Buffer) -> None", "Write mask to file"),
    ("encode", "encode(mask: Buffer) -> bytes", "Encodes mask into bytes object"),
    ("read", "read(filename: str) -> numpy.ndarray[numpy.uint8]", "Read mask from file"),
    ("decode", "decode(buffer: Buffer) -> numpy.ndarray[numpy.uint8]", "Decodes mask from buffer"),
    ("info", "info(filename: str) -> dict", "Read mask header from file"),
    ("info_buffer", "info_buffer(buffer: Buffer) -> dict", "Read mask header from buffer"),
]
FUNCTION_NAMES = [name for name, _, _ in FUNCTIONS]

HEADER_PROPERTIES = [
    "symbol_bit_width",
    "count_bit_width",
    "unique_symbols_count",
    "line_count_bit_width",
    "mask_height",
    "mask_width",
]

IMAGE = support.EXAMPLES[0].image
MASK = support.EXAMPLES[0].mask


def test_module_docstring():
    assert _pytarnelis.__doc__ == "Tarnelis module"


def test_public_names_in_registration_order():
    public = [name for name in vars(_pytarnelis) if not name.startswith("__")]
    assert public == [*FUNCTION_NAMES, "Header"]


@pytest.mark.parametrize(("name", "signature", "docstring"), FUNCTIONS, ids=FUNCTION_NAMES)
def test_function_doc_is_signature_blank_line_docstring(name, signature, docstring):
    assert getattr(_pytarnelis, name).__doc__.splitlines() == [signature, "", docstring]


@pytest.fixture
def image_file(write_file):
    return write_file(IMAGE)


@pytest.mark.parametrize(
    ("name", "kwargs"),
    [
        ("info", lambda f: {"filename": f}),
        ("read", lambda f: {"filename": f}),
        ("info_buffer", lambda f: {"buffer": IMAGE}),
        ("decode", lambda f: {"buffer": IMAGE}),
        ("encode", lambda f: {"mask": MASK}),
        ("write", lambda f: {"filename": f, "mask": MASK}),
    ],
    ids=["info", "read", "info_buffer", "decode", "encode", "write"],
)
def test_keyword_calls_with_registered_names(name, kwargs, image_file):
    result = getattr(_pytarnelis, name)(**kwargs(image_file))
    if name == "write":
        assert result is None
        assert Path(image_file).read_bytes() == IMAGE
    elif name in ("read", "decode"):
        np.testing.assert_array_equal(result, MASK)
    elif name == "encode":
        assert result == IMAGE
    else:
        assert result == _pytarnelis.info_buffer(IMAGE)


@pytest.mark.parametrize(
    ("name", "args", "kwargs"),
    [
        ("info", (), {"file": "x"}),
        ("info", (), {"buffer": IMAGE}),
        ("read", (), {"path": "x"}),
        ("info_buffer", (), {"data": IMAGE}),
        ("info_buffer", (), {"filename": "x"}),
        ("decode", (), {"mask": IMAGE}),
        ("encode", (), {"buffer": MASK}),
        ("write", ("x",), {"buffer": MASK}),
        ("write", (), {"file": "x", "mask": MASK}),
        ("encode", (MASK,), {"mask": MASK}),
    ],
)
def test_other_keywords_are_refused(name, args, kwargs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        getattr(_pytarnelis, name)(*args, **kwargs)
    assert not (tmp_path / "x").exists()


@pytest.mark.parametrize(
    ("name", "args"),
    [
        ("encode", (1,)),
        ("encode", ("abc",)),
        ("encode", (None,)),
        ("decode", (1.5,)),
        ("decode", ([1, 2, 3],)),
        ("info_buffer", ("x",)),
        ("info", (1,)),
        ("info", (None,)),
        ("read", (3,)),
        ("write", (1, MASK)),
        ("write", ("unused-name", 1)),
        ("encode", ()),
        ("info", ("a", "b")),
    ],
)
def test_unconvertible_arguments_raise_type_error(name, args, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        getattr(_pytarnelis, name)(*args)
    assert list(tmp_path.iterdir()) == []


def test_header_properties_in_registration_order():
    properties = [name for name, value in vars(_pytarnelis.Header).items() if isinstance(value, property)]
    assert properties == HEADER_PROPERTIES


@pytest.mark.parametrize("name", HEADER_PROPERTIES)
def test_header_properties_are_read_only(name):
    prop = vars(_pytarnelis.Header)[name]
    assert prop.fget is not None
    assert prop.fset is None
    assert prop.fdel is None


def test_header_has_no_constructor():
    with pytest.raises(TypeError):
        _pytarnelis.Header()


# --- the stub ----------------------------------------------------------------

# stubtest (scripts/test.sh) checks that the stub and the module declare the
# same functions, class and properties. pybind11 functions show it no
# signature, so their parameters, types and docstrings are compared here with
# the signature line that pybind11 writes at the head of each docstring.

SOURCE_STUB = Path(__file__).resolve().parents[2] / "bindings" / "_pytarnelis.pyi"
STUBTEST_ALLOWLIST = Path(__file__).resolve().parents[1] / "typing" / "stubtest-allowlist.txt"

# How the stub spells a type -> how the binding library spells it in __doc__.
STUB_TO_DOC_TYPES = {
    "Buffer": "Buffer",
    "str": "str",
    "bytes": "bytes",
    "None": "None",
    "dict": "dict",
    "NDArray[numpy.uint8]": "numpy.ndarray[numpy.uint8]",
}


def doc_annotation(node):
    spelled = ast.unparse(node)
    assert spelled in STUB_TO_DOC_TYPES, f"stub uses a type the docstrings cannot show: {spelled}"
    return STUB_TO_DOC_TYPES[spelled]


def describe(function):
    """(parameter names, their annotations, return annotation) of a def node."""
    params = function.args.args
    return (
        [p.arg for p in params],
        [ast.unparse(p.annotation) for p in params],
        ast.unparse(function.returns),
    )


def check_stub(text):
    """Asserts that the stub text says of each function what the module's docstrings say."""
    tree = ast.parse(text)
    assert ast.get_docstring(tree) == _pytarnelis.__doc__

    for function in (node for node in tree.body if isinstance(node, ast.FunctionDef)):
        assert not (function.args.vararg or function.args.kwarg or function.args.kwonlyargs), function.name
        stub_view = (
            [p.arg for p in function.args.args],
            [doc_annotation(p.annotation) for p in function.args.args],
            doc_annotation(function.returns),
        )
        signature_line, _, docstring = getattr(_pytarnelis, function.name).__doc__.splitlines()[:3]
        doc_def = ast.parse(f"def {signature_line}: ...").body[0]
        assert doc_def.name == function.name
        assert stub_view == describe(doc_def), function.name
        assert ast.get_docstring(function) == docstring, function.name

    for node in (node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Header"):
        for member in node.body:
            if isinstance(member, ast.FunctionDef):
                assert ast.unparse(member.returns) == "int", member.name


def test_stub_matches_module():
    check_stub(SOURCE_STUB.read_text())


def test_the_stub_is_installed_beside_the_module_as_written():
    assert Path(_pytarnelis.__file__).with_name("_pytarnelis.pyi").read_text() == SOURCE_STUB.read_text()


# Small edits of the stub that the check above must notice.
STUB_DRIFTS = [
    ("def write(filename: str, mask: Buffer)", "def write(path: str, mask: Buffer)"),
    ("def decode(buffer: Buffer)", "def decode(buffer: bytes)"),
    ("def encode(mask: Buffer) -> bytes", "def encode(mask: Buffer) -> bytearray"),
    ("def info(filename: str) -> dict", "def info(filename: str) -> dict[str, int]"),
    ("def read(filename: str) -> NDArray[numpy.uint8]", "def read(filename: str) -> NDArray[numpy.int8]"),
    ("    def mask_width(self) -> int: ...", "    def mask_width(self) -> bool: ..."),
    ('"""Read mask header from buffer"""', '"""Reads a header"""'),
]


@pytest.mark.parametrize(("old", "new"), STUB_DRIFTS, ids=[new for _, new in STUB_DRIFTS])
def test_stub_check_notices_drift(old, new):
    text = SOURCE_STUB.read_text()
    assert old in text
    with pytest.raises(AssertionError):
        check_stub(text.replace(old, new))


def test_stubtest_with_its_allowlist_notices_names_that_drift(tmp_path):
    """Names are stubtest's to check: a function the stub lost and a renamed
    property must not pass it, whatever its allowlist lets through."""
    pytest.importorskip("mypy.stubtest")
    lines = SOURCE_STUB.read_text().splitlines(keepends=True)
    tree = ast.parse("".join(lines))
    lost = next(node for node in tree.body if isinstance(node, ast.FunctionDef))
    header = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Header")
    renamed = next(node for node in header.body if isinstance(node, ast.FunctionDef))
    lines[renamed.lineno - 1] = lines[renamed.lineno - 1].replace(f"def {renamed.name}(", "def renamed(")
    del lines[lost.lineno - 1 : lost.end_lineno]
    (tmp_path / "_pytarnelis.pyi").write_text("".join(lines))
    command = [sys.executable, "-m", "mypy.stubtest", "--allowlist", str(STUBTEST_ALLOWLIST), "_pytarnelis"]
    result = subprocess.run(
        command, capture_output=True, text=True, cwd=tmp_path, env={**os.environ, "MYPYPATH": str(tmp_path)}
    )
    assert result.returncode == 1, result.stdout + result.stderr
    for name in (f"_pytarnelis.{lost.name}", f"_pytarnelis.Header.{renamed.name}", "_pytarnelis.Header.renamed"):
        assert f"error: {name} is not present" in result.stdout, name
