"""The package's surface: its public names and modules, their annotations and docstrings, and corrshift.plot
on first use, without matplotlib at import."""

import importlib
import importlib.util
import inspect
import pkgutil
import subprocess
import sys
import typing

import numpy as np
import pytest


def _python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


@pytest.mark.slow
def test_plot_is_an_attribute_imported_on_first_use():
    pytest.importorskip("matplotlib")
    run = _python("import sys, corrshift\n"
                  "print('matplotlib' in sys.modules, 'plot' in dir(corrshift))\n"
                  "print(callable(corrshift.plot.network), corrshift.plot is sys.modules['corrshift.plot'])")
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["False", "True", "True", "True"]


@pytest.mark.slow
def test_without_matplotlib_the_error_says_how_to_install_it():
    run = _python("import sys; sys.modules['matplotlib'] = None\n"
                  "import corrshift\n"
                  "corrshift.ztest  # the rest works\n"
                  "corrshift.plot")
    assert run.returncode == 1
    assert "ImportError: corrshift.plot needs matplotlib: pip install 'corrshift[plot]'" in run.stderr


def test_other_names_are_still_attribute_errors():
    import corrshift

    with pytest.raises(AttributeError, match="module 'corrshift' has no attribute 'plots'"):
        corrshift.plots  # noqa: B018
    assert "plot" in corrshift.__all__ and hasattr(corrshift, "plot")


# The public surface: the package's names, and the two public submodules. Every other module is private.
PUBLIC_NAMES = {"CorrshiftWarning", "__version__", "datasets", "load_result", "network", "plot", "ranked", "score",
                "show_runtime", "write_network", "ztest"}
PUBLIC_MODULES = {"datasets", "plot"}
# Sections that end a numpy-style docstring's parameter list.
SECTIONS = {"Returns", "Yields", "Raises", "Warns", "Notes", "Examples", "See Also", "References"}


def _public_modules():
    """corrshift and its public submodules (corrshift.plot only where matplotlib is installed)."""
    import corrshift

    names = sorted(PUBLIC_MODULES - ({"plot"} if importlib.util.find_spec("matplotlib") is None else set()))
    return [corrshift] + [importlib.import_module(f"corrshift.{name}") for name in names]


def _public_functions():
    return [pytest.param(getattr(module, name), id=f"{module.__name__}.{name}")
            for module in _public_modules() for name in module.__all__
            if inspect.isfunction(getattr(module, name))]


def test_all_is_exactly_the_public_surface_and_resolves():
    import corrshift

    assert set(corrshift.__all__) == PUBLIC_NAMES
    assert len(corrshift.__all__) == len(PUBLIC_NAMES)
    for name in corrshift.__all__:
        assert getattr(corrshift, name) is not None
    assert corrshift.ranked.__module__ == "corrshift._ranking"
    assert corrshift.load_result.__module__ == "corrshift._anndata_io"


def test_only_the_public_modules_lack_a_leading_underscore_and_each_lists_its_names():
    import corrshift

    public = {m.name for m in pkgutil.iter_modules(corrshift.__path__) if not m.name.startswith("_")}
    assert public == PUBLIC_MODULES
    for module in _public_modules()[1:]:
        assert isinstance(module.__all__, list), module.__name__
        for name in module.__all__:
            assert hasattr(module, name), f"{module.__name__}.{name}"
        # Every public function the module defines is listed, so none escapes the checks below.
        defined = {name for name, value in vars(module).items()
                   if inspect.isfunction(value) and value.__module__ == module.__name__ and not name.startswith("_")}
        assert defined <= set(module.__all__), module.__name__


@pytest.mark.parametrize("function", _public_functions())
def test_public_functions_are_annotated_and_their_hints_resolve(function):
    signature = inspect.signature(function)
    unannotated = [p.name for p in signature.parameters.values() if p.annotation is inspect.Parameter.empty]
    assert not unannotated, f"{function.__qualname__}: parameters without annotation: {unannotated}"
    assert signature.return_annotation is not inspect.Signature.empty, f"{function.__qualname__}: no return type"
    hints = typing.get_type_hints(function)
    assert set(hints) == set(signature.parameters) | {"return"}


@pytest.mark.parametrize("function", _public_functions())
def test_docstrings_list_the_parameters_of_the_signature(function):
    lines = inspect.getdoc(function).splitlines()
    documented = []
    if "Parameters" in lines:
        for line, below in zip(lines[lines.index("Parameters") + 2:], lines[lines.index("Parameters") + 3:] + [""]):
            if line in SECTIONS and set(below) == {"-"}:
                break
            if line and not line[0].isspace():
                documented += [name.strip().lstrip("*") for name in line.split(" : ")[0].split(",")]
    # A parameter may be documented twice (score lists some "as in ztest" first, then explains them).
    assert set(documented) == set(inspect.signature(function).parameters)


def test_option_words_are_the_literal_types():
    import corrshift

    hints = typing.get_type_hints(corrshift.score)
    assert typing.get_args(hints["method"]) == ("pearson", "spearman")
    assert typing.get_args(hints["alternative"]) == ("two-sided", "greater", "less")
    assert typing.get_args(hints["aggregate"]) == ("mean", "median")
    with pytest.raises(ValueError, match='method must be one of "pearson", "spearman"'):
        corrshift.ztest(np.zeros((3, 8)), [0, 1, 2, 3], [4, 5, 6, 7], method="kendall")


def test_annotations_import_no_optional_package():
    run = _python("import sys, typing, corrshift\n"
                  "for name in corrshift.__all__:\n"
                  "    value = getattr(corrshift, name) if name != 'plot' else None\n"
                  "    if callable(value) and not isinstance(value, type): typing.get_type_hints(value)\n"
                  "print(sorted(m for m in ('anndata', 'distributed', 'networkx', 'matplotlib') if m in sys.modules))")
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["[]"]
