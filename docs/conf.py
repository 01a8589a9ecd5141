"""Sphinx configuration of the pytarnelis documentation (built into build/docs by scripts/test-docs.sh)."""

from __future__ import annotations

import inspect
import sys
from pathlib import Path

from docutils import nodes
from sphinx import addnodes
from sphinx.application import Sphinx
from sphinx.pycode import ModuleAnalyzer, PycodeError

import pytarnelis

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import figures  # noqa: E402

project = "pytarnelis"
author = "The pytarnelis developers"
copyright = "the pytarnelis developers, MIT licence"
version = release = pytarnelis.__version__

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.intersphinx",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
# Pages are MyST Markdown; the benchmark reports written by bench/ are pages too.
exclude_patterns = ["_build", "_generated/*.trn", "conftest.py", "README.md"]
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3
# The benchmark reports start at a level-3 heading under a level-1 one in places.
suppress_warnings = ["myst.header"]

# The API pages document exactly what each module's __all__ exports.
autodoc_default_options = {"members": True, "undoc-members": False, "show-inheritance": True}
autodoc_member_order = "bysource"
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
# Every docstring of the API pages is validated (warnings are errors), all but what this
# project does not write: "See Also" sections (SA01) and an extended summary under every
# summary (ES01). Examples (EX01) are asked of the public functions and classes by the
# package tests, not of every attribute and method that implements a library's interface.
numpydoc_validation_checks = {"all", "SA01", "ES01", "EX01"}
# Not validated: the low-level module, whose docstrings are part of its fixed interface
# ("Write mask to file"), and data (constants, codec_id), documented by a "#:" comment and
# not a docstring of their own, where numpydoc would check their type's docstring.
numpydoc_validation_exclude = {r"^_pytarnelis\.", r"\.[A-Z][A-Z0-9_]*$", r"\.codec_id$"}
# The classes the package makes and callers only read (Info, Regions, Overlap) document
# their fields as Attributes; numpydoc would want them again as constructor Parameters.
numpydoc_validation_overrides = {"PR01": [r"\nAttributes\n-+\n"]}
intersphinx_mapping: dict[str, tuple[str, str | None]] = {}
# Every cross-reference must resolve (a broken one fails the build), but the base classes
# of the plugins and codecs, which live in other projects' documentation.
nitpicky = True
nitpick_ignore = [
    ("py:class", "zarr.abc.codec.ArrayBytesCodec"),
    ("py:class", "numcodecs.abc.Codec"),
    ("py:class", "PIL.ImageFile.ImageFile"),
]

html_theme = "pydata_sphinx_theme"
html_title = f"pytarnelis {release}"
# The mask viewer of guide/browser.md: its script in _static/, and the WebAssembly module
# that scripts/build-wasm.sh builds (tarnelis.mjs, tarnelis-core.mjs, tarnelis.wasm,
# palette.mjs); a build without it fails on the missing folder.
html_static_path: list[str] = ["_static", str(HERE.parent / "build" / "wasm" / "dist")]
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
# Every page gets the whole site's navigation in the left sidebar (docs/_templates): the
# theme's section navigation lists only the children of the current top-level page, which
# left it empty on pages without children (the API reference, the format page).
templates_path = ["_templates"]
html_sidebars = {"**": ["sidebar-site-nav"]}
# Wide tables and code blocks scroll within the page's column instead of being cut off.
html_css_files = ["wide-content.css"]
html_copy_source = False
html_show_sourcelink = False

# The pictures drawn from code: the format's worked example and `tarnelis show` previews.
figures.draw_all(HERE / "_generated")


#: The class autodoc is documenting, whose members it filters next.
_current_class: list[type] = []


def _note_class(app: Sphinx, what: str, name: str, obj: object, options: object, lines: list[str]) -> None:
    if what == "class" and isinstance(obj, type):
        _current_class[:] = [obj]


def _has_words_of_its_own(cls: type, name: str, member: object) -> bool:
    """Whether a class's data member has a docstring, or a ``#:`` comment in a class of its MRO."""
    if isinstance(member, property):
        return bool((member.__doc__ or "").strip())
    for klass in cls.__mro__:
        try:
            comments = ModuleAnalyzer.for_module(klass.__module__).find_attr_docs()
        except PycodeError:
            continue
        if (klass.__qualname__, name) in comments:
            return True
    return False


def _skip_wordless_members(app: Sphinx, what: str, name: str, obj: object, skip: bool, options: object) -> bool | None:
    """Leave out class attributes that have not a word of their own.

    autodoc's ``members`` lists every public attribute of a class: dataclass fields,
    pybind11 properties, TypedDict keys, attributes set for a library's base class. Those
    without a docstring or comment were headings with nothing under them, a second time
    beside the class's Attributes section, which describes them.
    """
    if what != "class" or not _current_class or inspect.isroutine(obj) or isinstance(obj, type):
        return None
    if isinstance(obj, (classmethod, staticmethod)):
        return None
    return None if _has_words_of_its_own(_current_class[0], name, obj) else True


def _private_module_ids(app: Sphinx, doctree: nodes.document) -> None:
    """Give the objects of a module named with a leading underscore ids that keep it.

    Sphinx derives an object's HTML id from its full name the way docutils makes ids,
    dropping leading underscores: ``_pytarnelis.decode`` got the id ``pytarnelis.decode``,
    the public function's, so the page's contents sent the low-level entries to the
    public ones.
    """
    objects = app.env.domains.python_domain.objects
    for signature in doctree.findall(addnodes.desc_signature):
        module, name = signature.get("module") or "", signature.get("fullname")
        if not module.startswith("_") or not name or not signature["ids"]:
            continue
        wanted, old = f"{module}.{name}", signature["ids"][0]
        if old == wanted:
            continue
        signature["ids"][0] = wanted
        entry = objects.get(wanted)
        if entry is not None and entry.node_id == old:
            objects[wanted] = entry._replace(node_id=wanted)
        desc = signature.parent
        position = desc.parent.index(desc)
        if position and isinstance(desc.parent[position - 1], addnodes.index):
            index = desc.parent[position - 1]
            index["entries"] = [(*e[:2], wanted if e[2] == old else e[2], *e[3:]) for e in index["entries"]]


def setup(app: Sphinx) -> None:
    app.connect("autodoc-process-docstring", _note_class)
    app.connect("autodoc-skip-member", _skip_wordless_members)
    # Before the table of contents is collected from the page (priority 500).
    app.connect("doctree-read", _private_module_ids, priority=400)
