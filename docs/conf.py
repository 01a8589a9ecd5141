"""Sphinx configuration of the pytarnelis documentation (built into build/docs by scripts/test-docs.sh)."""

from __future__ import annotations

import sys
from pathlib import Path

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
html_sidebars = {"index": [], "getting-started": []}
html_copy_source = False
html_show_sourcelink = False

# The pictures drawn from code: the format's worked example and `tarnelis show` previews.
figures.draw_all(HERE / "_generated")
