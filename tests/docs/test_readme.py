"""The README is a landing page: its Python example runs as written on the bundled data, and every
file it links to exists. The documentation's examples are run by its build (`make docs`)."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()
BLOCKS = re.findall(r"```python\n(.*?)```", README, flags=re.S)
pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def test_the_example_runs_and_draws(tmp_path, monkeypatch, capsys):
    assert len(BLOCKS) == 1, "the README holds one Python example; longer ones belong in docs/guide"
    monkeypatch.chdir(tmp_path)
    exec(BLOCKS[0], {})
    assert sorted(p.name for p in tmp_path.iterdir()) == ["correlations.png", "pair.png"]
    printed = capsys.readouterr().out
    assert "mean area" in printed and "cycles" in printed


@pytest.mark.parametrize("link", sorted(set(re.findall(r"\]\(([^)#:]+)\)", README))))
def test_every_linked_file_exists(link):
    assert (ROOT / link).is_file(), f"README links to {link}, which is not in the repository"
