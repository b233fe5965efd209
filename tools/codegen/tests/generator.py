"""tools/codegen/generate for the tests, run two ways: as the program the
build runs (its command line, exit code and output streams), and as its
main() inside the test's own process with the same arguments and the same
kind of result. The tables of refusals run the generator dozens of times; a
fresh interpreter compiling the generator for every run made them most of
the suite's time, so they take the second way and a few cases per file the
first."""

import contextlib
import importlib.machinery
import importlib.util
import io
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("OX_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
GENERATE = os.path.join(SOURCE, "tools", "codegen", "generate")

_main = None


def program(args, timeout=120):
    """The generator as a program of its own."""
    return subprocess.run([sys.executable, "-B", GENERATE] + list(args), capture_output=True, text=True,
                          timeout=timeout)


def in_process(args):
    """main(args) of the generator, loaded once: its exit code and what it
    wrote to standard output and standard error, as program() gives them."""
    global _main
    if _main is None:
        loader = importlib.machinery.SourceFileLoader("ox_codegen_generate", GENERATE)
        module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
        loader.exec_module(module)
        _main = module.main
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            code = _main(list(args))
        except SystemExit as e:  # argparse's usage errors end the program
            code = e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
    return subprocess.CompletedProcess([GENERATE] + list(args), code, out.getvalue(), err.getvalue())
