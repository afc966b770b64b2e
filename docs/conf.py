"""Sphinx configuration of corrshift's documentation (built by ``make docs``).

The user guide's pages are MyST notebooks: myst-nb runs their code cells at
every build on the bundled data, so each number and picture on them is what
the installed corrshift gives today.
"""

from __future__ import annotations

import sys
from pathlib import Path

import corrshift

# Local extensions (the command line's reference).
sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "corrshift"
author = "the corrshift developers"
copyright = "corrshift developers"
release = corrshift.__version__
version = release

# Where the command line's argparse parser is built, as "module:function" (read by _ext/corrshift_cli.py).
corrshift_cli_parser = "corrshift._cli:build_parser"

extensions = [
    "myst_nb",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinxarg.ext",
    "corrshift_cli",
]

exclude_patterns = ["_build", "jupyter_execute", "_ext"]
source_suffix = {".rst": "restructuredtext", ".md": "myst-nb"}
root_doc = "index"

# Every page is executed at each build; an error in a cell fails the build.
nb_execution_mode = "force"
nb_execution_timeout = 300
nb_execution_raise_on_error = True
nb_execution_show_tb = True
nb_merge_streams = True
# Tables printed as Markdown by a cell (the output columns) render as tables.
nb_render_markdown_format = "myst"
myst_enable_extensions = ["colon_fence", "dollarmath"]
myst_heading_anchors = 3

numpydoc_show_class_members = False
numpydoc_xref_param_type = False
autodoc_typehints = "none"
autodoc_member_order = "bysource"

html_theme = "alabaster"
html_title = f"corrshift {release}"
html_theme_options = {"description": "Fast, exact differential correlation", "fixed_sidebar": True}
html_sidebars = {"**": ["about.html", "navigation.html", "searchbox.html"]}

