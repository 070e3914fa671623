import os
import subprocess
import sys
import textwrap

import kovra

CLASSES_IN_ORDER = [
    "Kovra",
    "PyConsolidationReport",
    "PyPerfumingReport",
    "PyTransformationReport",
    "PyForgettingReport",
    "PyDreamReport",
    "PyPurgeReport",
    "PyMemoryStatus",
    "PyEpisode",
    "PyScoredMemory",
    "PySemanticNode",
    "PyPreference",
    "PyImpression",
    "PyCategory",
    "PyLink",
    "PyNewEpisode",
    "PyQuery",
    "PyInteraction",
    "PyKnowledgeFilter",
]
# After the classes: the exception classes.
EXCEPTIONS_IN_ORDER = [
    "Error",
    "DatabaseError",
    "NotFoundError",
    "ProviderError",
    "InvalidInputError",
    "SerializationError",
    "FatalError",
]


def run_python(code):
    """Runs `code` in a fresh interpreter that can import kovra; returns stdout."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_module_holds_exactly_the_classes_in_registration_order():
    public = [name for name in vars(kovra) if not name.startswith("__")]
    assert public == CLASSES_IN_ORDER + EXCEPTIONS_IN_ORDER
    for name in public:
        cls = getattr(kovra, name)
        assert isinstance(cls, type)
        assert cls.__name__ == name and cls.__module__ == "kovra"


def test_module_docstring_is_empty():
    assert kovra.__doc__ == ""


def test_shared_library_exports_only_the_entry_point():
    path = os.environ.get("KOVRA_MODULE_PATH", kovra.__file__)
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_kovra"]


def test_second_interpreter_cannot_initialise_the_module():
    out = run_python(
        """
        import sys
        import _xxsubinterpreters as interpreters
        import kovra
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import sys\\nsys.path[:0] = %r\\nimport kovra" % (sys.path,))
            print("imported")
        except interpreters.RunFailedError as e:
            print(e)
        finally:
            interpreters.destroy(sub)
        kovra.Kovra.in_memory()  # the first interpreter is unaffected
        """
    )
    assert out.startswith("<class 'ImportError'>"), out
    assert "interpreter" in out


def test_reimport_in_the_same_interpreter_gives_the_same_classes():
    out = run_python(
        """
        import sys
        import kovra
        first = kovra.Kovra
        del sys.modules["kovra"]
        import kovra
        print(kovra.Kovra is first, type(kovra.Kovra.in_memory()) is first)
        """
    )
    assert out.split() == ["True", "True"]
