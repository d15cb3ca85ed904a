# Sphinx configuration of the Quorlin manual. The build (doc/CMakeLists.txt,
# target doc) passes the Doxygen XML of the public headers in QUORLIN_DOXYGEN_XML
# and puts the built Python package on PYTHONPATH; without either, the
# reference it would give is replaced by a note that says what is missing.
import os

from docutils import nodes
from docutils.parsers.rst import Directive

project = "Quorlin"
author = "the Quorlin developers"
copyright = "2026, the Quorlin developers"
version = release = os.environ.get("QUORLIN_VERSION", "")

extensions = ["myst_parser", "sphinx.ext.autodoc"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "html", "doctrees"]
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]
pygments_style = "sphinx"
highlight_language = "text"
primary_domain = "cpp"

try:
    import sphinx_rtd_theme  # noqa: F401

    html_theme = "sphinx_rtd_theme"
except ImportError:
    html_theme = "alabaster"
html_title = "Quorlin manual"
html_show_sourcelink = False

# The C++ reference: Doxygen's XML through breathe.
xml = os.environ.get("QUORLIN_DOXYGEN_XML", "")
try:
    import breathe  # noqa: F401

    have_breathe = True
except ImportError:
    have_breathe = False
cpp_reference = have_breathe and xml and os.path.isfile(os.path.join(xml, "index.xml"))
if cpp_reference:
    extensions.append("breathe")
    breathe_projects = {"quorlin": xml}
    breathe_default_project = "quorlin"
    breathe_default_members = ("members",)
    breathe_show_define_initializer = False
    breathe_show_enumvalue_initializer = True
elif not have_breathe:
    cpp_missing = "breathe is not installed (Debian: python3-breathe)"
else:
    cpp_missing = "Doxygen's XML was not made (Doxygen is missing; Debian: doxygen)"

try:
    import quorlin  # noqa: F401

    python_reference = True
except ImportError as error:
    python_reference = False
    python_missing = ("the Python package quorlin is not built in this build "
                      f"(import quorlin: {error})")

autodoc_member_order = "bysource"
autodoc_typehints = "none"


class Missing(Directive):
    """Stands in for a reference directive whose source is not there."""

    has_content = True
    optional_arguments = 1
    final_argument_whitespace = True
    option_spec = None
    why = ""

    def run(self):
        text = f"This reference is not part of this build: {self.why}."
        return [nodes.note("", nodes.paragraph(text=text))]


class AnyOptions(dict):
    def __missing__(self, key):
        return lambda value: value


def docstring_as_written(app, what, name, obj, options, lines):
    """The package's docstrings are plain text laid out for help(): shown as
    written, in a literal block, rather than read as reStructuredText."""
    if lines:
        lines[:] = ["::", ""] + ["    " + line for line in lines] + [""]


def setup(app):
    app.connect("autodoc-process-docstring", docstring_as_written)
    substitutes = []
    if not cpp_reference:
        substitutes += [(name, cpp_missing) for name in
                        ("doxygenclass", "doxygenstruct", "doxygenenum", "doxygenfunction",
                         "doxygenvariable", "doxygennamespace", "doxygenfile")]
    if not python_reference:
        substitutes += [(name, python_missing) for name in
                        ("automodule", "autoclass", "autofunction", "autoexception",
                         "autodata", "automethod", "autoattribute")]
    for name, why in substitutes:
        directive = type(f"Missing_{name}", (Missing,), {"why": why, "option_spec": AnyOptions()})
        app.add_directive(name, directive, override=True)
    if substitutes:
        print("Quorlin manual: " + "; ".join(sorted({why for _, why in substitutes})))
