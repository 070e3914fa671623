import inspect
import os
import subprocess
import sys
import threading

import pytest

import kovra
from store_calls import EVERY_CALL

WRONG_KEY = "invalid input: wrong encryption key or not an encrypted database"
PLAIN_HEADER = b"SQLite format 3\x00"


def header(path):
    with open(path, "rb") as f:
        return f.read(16)


def run_in_thread(fn):
    """Runs fn() on a new thread; returns what it returned or the exception it raised."""
    outcome = []

    def body():
        try:
            outcome.append(fn())
        except BaseException as e:  # noqa: B036 - the fatal error is a BaseException
            outcome.append(e)

    t = threading.Thread(target=body)
    t.start()
    t.join()
    return outcome[0]


class TestConstruction:
    def test_opens_and_creates_a_database_file(self, tmp_path):
        path = tmp_path / "store.db"
        store = kovra.Kovra(str(path))
        assert isinstance(store, kovra.Kovra)
        assert header(path) == PLAIN_HEADER
        assert isinstance(kovra.Kovra(path=str(path)), kovra.Kovra)

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((), {}, r"missing required argument 'path'"),
            ((5,), {}, r"argument 'path' must be str, not int"),
            ((None,), {}, r"argument 'path' must be str, not NoneType"),
            ((b"x.db",), {}, r"argument 'path' must be str, not bytes"),
            (("a.db", "b.db"), {}, r"takes 1 positional argument but 2 were given"),
            ((), {"file": "x.db"}, r"unexpected keyword argument 'file'"),
            (("a.db",), {"path": "b.db"}, r"multiple values for argument 'path'"),
        ],
    )
    def test_argument_errors_are_type_errors_naming_the_argument(self, tmp_path, monkeypatch, args, kwargs, message):
        monkeypatch.chdir(tmp_path)
        with pytest.raises(TypeError, match=message):
            kovra.Kovra(*args, **kwargs)
        assert os.listdir(tmp_path) == []

    def test_text_that_is_not_utf8_is_refused_before_opening(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        with pytest.raises(ValueError, match="argument 'path'") as info:
            kovra.Kovra(str(tmp_path / "bad\udcff.db"))
        assert isinstance(info.value.__cause__, UnicodeEncodeError)
        assert os.listdir(tmp_path) == []

    @pytest.mark.parametrize(
        "make_path",
        [
            lambda tmp: str(tmp / "nul\0.db"),
            lambda tmp: str(tmp),  # a directory
            lambda tmp: str(tmp / "missing" / "x.db"),
            lambda tmp: str(tmp / "file.txt" / "x.db"),  # under a regular file
        ],
        ids=["nul", "directory", "missing-parent", "parent-is-file"],
    )
    def test_unopenable_paths_raise_runtime_error_with_the_database_text(self, tmp_path, make_path):
        (tmp_path / "file.txt").write_text("not a directory")
        with pytest.raises(RuntimeError) as info:
            kovra.Kovra(make_path(tmp_path))
        assert type(info.value) is kovra.DatabaseError
        assert len(info.value.args) == 1
        assert info.value.args[0].startswith("database error in : ")

    def test_signatures_and_docstring(self):
        assert kovra.Kovra.__text_signature__ == "(path, *, check_same_thread=True, read_only=False, secure_delete=True)"
        assert str(inspect.signature(kovra.Kovra)) == "(path, *, check_same_thread=True, read_only=False, secure_delete=True)"
        assert str(inspect.signature(kovra.Kovra.in_memory)) == "(*, check_same_thread=True)"
        assert str(inspect.signature(kovra.Kovra.open_encrypted)) == "(path, key, *, check_same_thread=True, read_only=False, secure_delete=True)"
        assert str(inspect.signature(kovra.Kovra.rekey)) == "(self, /, new_key)"
        assert str(inspect.signature(kovra.Kovra.__enter__)) == "(self, /)"
        assert str(inspect.signature(kovra.Kovra.__exit__)) == "(self, /, _exc_type=None, _exc_val=None, _exc_tb=None)"
        doc = kovra.Kovra.__doc__
        assert "shared" in doc and "exclusive" in doc and "set_consolidation_provider" in doc

    def test_in_memory_gives_a_new_store_each_call(self):
        a, b = kovra.Kovra.in_memory(), kovra.Kovra.in_memory()
        assert isinstance(a, kovra.Kovra)
        # Each store is a database of its own.
        a.store_episode(kovra.PyNewEpisode("only in a", "user", "s", 1))
        assert (a.status().episode_count, b.status().episode_count) == (1, 0)
        with pytest.raises(TypeError, match="takes 0 positional arguments but 1 were given"):
            kovra.Kovra.in_memory(":memory:")


class TestWithStatement:
    def test_binds_the_store_itself_and_leaves_it_open(self, tmp_path):
        path = str(tmp_path / "s.db")
        store = kovra.Kovra.open_encrypted(path, "k1")
        with store as bound:
            assert bound is store
        store.rekey("k2")  # still open and usable after the block
        del store, bound
        kovra.Kovra.open_encrypted(path, "k2")

    def test_exception_inside_the_block_propagates(self):
        store = kovra.Kovra.in_memory()
        with pytest.raises(KeyError):
            with store:
                raise KeyError("boom")

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((), {}),
            ((None, None, None), {}),
            ((ValueError, ValueError("x"), None), {}),
            ((), {"_exc_type": KeyError, "_exc_val": KeyError(), "_exc_tb": None}),
        ],
    )
    def test_exit_returns_false(self, args, kwargs):
        assert kovra.Kovra.in_memory().__exit__(*args, **kwargs) is False

    def test_exit_refuses_surplus_arguments(self):
        with pytest.raises(TypeError, match="at most 3 arguments"):
            kovra.Kovra.in_memory().__exit__(1, 2, 3, 4)

    def test_enter_checks_its_receiver(self):
        with pytest.raises(TypeError):
            kovra.Kovra.__enter__(5)


class TestEncryption:
    def test_keyed_file_is_unreadable_without_its_key(self, tmp_path):
        path = str(tmp_path / "secret.db")
        kovra.Kovra.open_encrypted(path, "correct horse")
        assert header(path) != PLAIN_HEADER
        kovra.Kovra.open_encrypted(path=path, key="correct horse")
        for wrong in ["Correct horse", "correct horse "]:
            with pytest.raises(RuntimeError) as info:
                kovra.Kovra.open_encrypted(path, wrong)
            assert info.value.args == (WRONG_KEY,)

    def test_plain_file_is_refused_and_left_intact(self, tmp_path):
        path = str(tmp_path / "plain.db")
        kovra.Kovra(path)
        with pytest.raises(RuntimeError) as info:
            kovra.Kovra.open_encrypted(path, "any key")
        assert str(info.value) == WRONG_KEY
        assert header(path) == PLAIN_HEADER
        kovra.Kovra(path)

    def test_key_with_single_quotes(self, tmp_path):
        path = str(tmp_path / "quoted.db")
        kovra.Kovra.open_encrypted(path, "it's 'quoted'")
        kovra.Kovra.open_encrypted(path, "it's 'quoted'")
        with pytest.raises(RuntimeError, match="wrong encryption key"):
            kovra.Kovra.open_encrypted(path, "its quoted")

    def test_rekey_then_reopen_with_the_new_key_only(self, tmp_path):
        path = str(tmp_path / "rekeyed.db")
        store = kovra.Kovra.open_encrypted(path, "old")
        assert store.rekey(new_key="new") is None
        del store
        kovra.Kovra.open_encrypted(path, "new")
        with pytest.raises(RuntimeError, match="wrong encryption key"):
            kovra.Kovra.open_encrypted(path, "old")

    def test_rekey_of_an_unkeyed_store_raises_the_database_error(self):
        with pytest.raises(RuntimeError) as info:
            kovra.Kovra.in_memory().rekey("k")
        assert info.value.args[0].startswith("database error in : the store is not encrypted")

    def test_a_store_re_keyed_by_another_process_gives_the_wrong_key_error(self, tmp_path):
        path = str(tmp_path / "shared.db")
        store = kovra.Kovra.open_encrypted(path, "first")
        store.store_episode(kovra.PyNewEpisode("hello", "user", "s1", 1))
        subprocess.run([sys.executable, "-c", "import kovra, sys; s = kovra.Kovra.open_encrypted(sys.argv[1], "
                        "'first'); s.rekey('second'); s.close()", path], check=True,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        for call in (store.status, lambda: store.store_episode(kovra.PyNewEpisode("x", "user", "s1", 2)),
                     lambda: store.query(kovra.PyQuery("hello"))):
            with pytest.raises(kovra.InvalidInputError, match="^invalid input: wrong encryption key or not an "
                                                              "encrypted database$"):
                call()
        store.close()
        assert kovra.Kovra.open_encrypted(path, "second").status().episode_count == 1

    def test_an_empty_key_is_refused_before_the_file_is_touched(self, tmp_path):
        path = tmp_path / "empty-key.db"
        with pytest.raises(kovra.InvalidInputError, match="^invalid input: encryption key must not be empty$"):
            kovra.Kovra.open_encrypted(str(path), "")
        assert not path.exists()
        store = kovra.Kovra.open_encrypted(str(path), "good")
        with pytest.raises(kovra.InvalidInputError, match="encryption key must not be empty"):
            store.rekey("")
        store.close()
        kovra.Kovra.open_encrypted(str(path), "good").close()  # still under its key

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda p: kovra.Kovra.open_encrypted(p, 5), "argument 'key' must be str, not int"),
            (lambda p: kovra.Kovra.open_encrypted(p), "missing required argument 'key'"),
            (lambda p: kovra.Kovra.open_encrypted(key="k"), "missing required argument 'path'"),
            (lambda p: kovra.Kovra.in_memory().rekey(), "missing required argument 'new_key'"),
            (lambda p: kovra.Kovra.in_memory().rekey(b"k"), "argument 'new_key' must be str, not bytes"),
            (lambda p: kovra.Kovra.in_memory().rekey(key="k"), "unexpected keyword argument 'key'"),
        ],
    )
    def test_argument_errors(self, tmp_path, call, message):
        with pytest.raises(TypeError, match=message):
            call(str(tmp_path / "x.db"))

    def test_wrong_key_prints_nothing(self, tmp_path, capfd):
        path = str(tmp_path / "quiet.db")
        kovra.Kovra.open_encrypted(path, "a")
        with pytest.raises(RuntimeError):
            kovra.Kovra.open_encrypted(path, "b")
        assert capfd.readouterr() == ("", "")


# Every method of the store class that uses the store: each refuses any
# thread but its owner's.
EVERY_METHOD = {
    **EVERY_CALL,
    "rekey-without-argument": lambda s: s.rekey(),  # the thread is checked before the arguments
    "__exit__": lambda s: s.__exit__(None, None, None),
    "close": lambda s: s.close(),
}


class TestThreadAffinity:
    def test_the_table_names_every_method(self):
        methods = {name for name, value in vars(kovra.Kovra).items() if type(value).__name__ == "method_descriptor"}
        # __enter__ takes no use and checks no thread (see the with statement below).
        assert methods - {"__enter__"} == {name.split("-")[0] for name in EVERY_METHOD}

    @pytest.mark.parametrize("name", list(EVERY_METHOD))
    def test_use_from_another_thread_is_a_fatal_error_and_changes_nothing(self, name):
        store = kovra.Kovra.in_memory()
        store.store_episode(kovra.PyNewEpisode("hello there", "user", "s1", 1))
        error = run_in_thread(lambda: EVERY_METHOD[name](store))
        assert isinstance(error, BaseException) and not isinstance(error, Exception)
        assert type(error) is kovra.FatalError and type(error).__module__ == "kovra"
        assert "Kovra" in str(error) and "unsendable" in str(error) and "another thread" in str(error)
        # The message names the two ways to share a store.
        assert "check_same_thread=False" in str(error) and "kovra_tools.aio.AsyncKovra" in str(error)
        # Nothing ran there: the store is open and holds what it held.
        assert store.status().episode_count == 1
        assert store.unconsolidated_episodes()[0].content == "hello there"
        # The owner thread still uses it normally.
        try:
            EVERY_METHOD[name](store)
        except kovra.NotFoundError:  # the store holds no node and no preference
            assert name in ("update_node", "delete_node", "node_history", "delete_preference")
        except kovra.InvalidInputError:  # an import needs an empty store
            assert name == "import_from"
        except RuntimeError as e:  # a rekey of an in-memory store reaches the database and fails there
            assert name.startswith("rekey") and str(e).startswith("database error in : ")
        except TypeError:  # rekey() without its argument, now that the thread is right
            assert name == "rekey-without-argument"
        assert store.__exit__() is False

    def test_with_statement_on_another_thread_fails_at_exit(self):
        store = kovra.Kovra.in_memory()

        def use():
            with store as bound:
                assert bound is store  # __enter__ takes no use and checks no thread

        error = run_in_thread(use)
        assert type(error).__name__ == "FatalError"

    def test_a_store_dropped_on_another_thread_is_closed_there_quietly(self, monkeypatch, tmp_path):
        reports = []
        monkeypatch.setattr(sys, "unraisablehook", reports.append)
        path = tmp_path / "dropped.db"
        holder = [kovra.Kovra(str(path))]
        holder[0].store_episode(kovra.PyNewEpisode("kept", "user", "s", 1))
        run_in_thread(holder.clear)
        assert reports == []
        # Closing the last connection checkpoints the log and removes it.
        assert not (tmp_path / "dropped.db-wal").exists()
        assert kovra.Kovra(str(path)).episodes_by_session("s")[0].content == "kept"
