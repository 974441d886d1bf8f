# The site of brimbal, built by tools/docs with Debian's Sphinx and furo.
import pathlib
import re
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here / "_ext"))

project = "brimbal"
author = "brimbal's developers"
copyright = "brimbal's developers; MIT licence"
found = re.search(r"version: '([^']+)'", (here.parent / "meson.build").read_text())
assert found, "meson.build sets no version"
release = found[1]
version = release

extensions = ["sphinx.ext.autodoc", "sphinx.ext.doctest", "brimbal_sphinx"]
exclude_patterns = ["_build", "reliability.md"]
source_suffix = {".rst": "restructuredtext"}
html_theme = "furo"
html_title = f"brimbal {release}"
html_static_path = ["_static"]
html_css_files = ["brimbal.css"]
templates_path: list[str] = []

# Every reference must resolve.  The standard library's own names cannot:
# the build is offline and no inventory of Python's documentation is
# installed, so those, and the stub-only names of typeshed, are let through.
nitpicky = True
_stdlib = "|".join(sorted(sys.stdlib_module_names))
nitpick_ignore_regex = [
    (r"py:\w+", rf"({_stdlib})\..*"),
    # typeshed's names, which exist in stubs only, and type variables.
    ("py:class", r"ReadOnlyBuffer|StrOrBytesPath|Buffer|PathLike|Callable|Iterator|Iterable"),
    ("py:class", r"MutableMapping|KeysView|ItemsView|ValuesView"),
    # Private aliases and protocols of the annotations.
    ("py:class", r"(\w+\.)*_\w+"),
]

# The build fails for any public name of these that no page documents.
complete_modules = ["brimbal", "_brimbal"]

autodoc_member_order = "bysource"
# Defaults as the source writes them (0o666, not 438).
autodoc_preserve_defaults = True
autodoc_typehints = "signature"
# The first line of an inherited docstring ("D.keys() -> ...") is no signature.
autodoc_docstring_signature = False
autodoc_default_options = {"members": True, "undoc-members": True, "show-inheritance": False}
python_use_unqualified_type_names = True

# Every example runs in a scratch folder of its own page.
doctest_global_setup = """
import os, tempfile
os.chdir(tempfile.mkdtemp())
"""
doctest_default_flags = (__import__("doctest").ELLIPSIS
                         | __import__("doctest").NORMALIZE_WHITESPACE
                         | __import__("doctest").DONT_ACCEPT_TRUE_FOR_1)


def _default_values(app, what, name, obj, options, signature, return_annotation):
    # Defaults kept as the source writes them name the options' record
    # (_DEFAULTS.block_size): show the value it holds instead.
    if signature and "_DEFAULTS." in signature:
        from brimbal._options import _DEFAULTS

        signature = re.sub(r"_DEFAULTS\.(\w+)",
                           lambda found: repr(getattr(_DEFAULTS, found[1])), signature)
    return signature, return_annotation


def setup(app):
    app.connect("autodoc-process-signature", _default_values)
