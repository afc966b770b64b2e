"""The ``corrshift-cli`` directive: the command line's reference, made from its argparse parser.

The parser is named once, by ``corrshift_cli_parser`` in conf.py ("module:function").
sphinx-argparse reads descriptions and help as reStructuredText; the
program's texts are plain text written for a terminal, so this shows each
command's epilog (the data formats and output columns, laid out with
indents) as the literal block ``--help`` prints, and escapes the ``|`` of
``|z_diff|`` elsewhere.
"""

from __future__ import annotations

import argparse
import importlib
import textwrap

from sphinxarg.ext import ArgParseDirective

_PARSER = {"name": ""}


def _plain(text: str | None) -> str | None:
    return text.replace("|", "\\|") if text else text


def _literal(text: str | None) -> str | None:
    return "::\n\n" + textwrap.indent(text.strip("\n"), "    ") if text else text


def _readable(parser: argparse.ArgumentParser) -> None:
    """Rewrite ``parser`` and its subcommands' texts for reStructuredText, in place."""
    parser.description = _plain(parser.description)
    parser.epilog = _literal(parser.epilog)
    for action in parser._actions:
        action.help = _plain(action.help)
        if isinstance(action, argparse._SubParsersAction):
            for choice in action._choices_actions:
                choice.help = _plain(choice.help)
            for sub in action.choices.values():
                _readable(sub)


def parser() -> argparse.ArgumentParser:
    """The command line's parser, its texts made ready for sphinx-argparse."""
    module, function = _PARSER["name"].split(":")
    made = getattr(importlib.import_module(module), function)()
    _readable(made)
    return made


class CorrshiftCli(ArgParseDirective):
    required_arguments = 0

    def run(self):
        self.options.update(module=__name__, func="parser", prog="corrshift")
        return super().run()


def _configured(app, config) -> None:
    _PARSER["name"] = config.corrshift_cli_parser


def setup(app):
    app.add_config_value("corrshift_cli_parser", "", "env")
    app.connect("config-inited", _configured)
    app.add_directive("corrshift-cli", CorrshiftCli)
    return {"parallel_read_safe": True}
