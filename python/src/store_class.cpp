// The store class: construction, lifetime, re-keying, closing and the with-statement.
#include "store_class.h"

#include <array>
#include <new>
#include <optional>
#include <string>

#include "binding/args.h"
#include "binding/classes.h"
#include "binding/convert.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "provider.h"

namespace kovra::py {

namespace {

PyTypeObject* g_store_type = nullptr;  // owned for the life of the process

constexpr const char* kStoreDoc =
    "Kovra(path, *, check_same_thread=True, read_only=False, secure_delete=True)\n--\n\n"
    "A memory store: wraps the core store handle and the current consolidation\n"
    "provider.\n"
    "\n"
    "The store changes its SQLite connection through the handle itself (interior\n"
    "mutability), so the query and store methods need only shared access to this\n"
    "object and may run while another call is in progress (for example from a\n"
    "provider callback). Only `set_consolidation_provider` needs exclusive access.\n"
    "A store may be used only on the thread that created it.\n"
    "\n"
    "Kovra(path) opens (or creates) a plain store in the database file at\n"
    "`path`, a str or os.PathLike; Kovra.open_encrypted(path, key) an encrypted\n"
    "one; Kovra.in_memory() a private store in memory.\n"
    "\n"
    "read_only (keyword-only): open an existing store for reading only (a\n"
    "read-only file or file system will do); queries then skip their writes,\n"
    "and every writing method raises kovra.DatabaseError.\n"
    "\n"
    "secure_delete (keyword-only): True (the default) makes every delete\n"
    "overwrite what it removes, in the file and in its full-text indexes, so\n"
    "that no deleted text remains in its bytes. False keeps deleted text in\n"
    "free space until it is reused, for deletes many times faster (see\n"
    "\"Forgetting and privacy\" in the README); the indexes keep that setting\n"
    "in the file until the store is opened with True again.\n"
    "\n"
    "check_same_thread (keyword-only, as in sqlite3): True (the default) binds\n"
    "the store to the creating thread; a call from any other thread raises\n"
    "kovra.FatalError, which derives from BaseException. False lets any thread\n"
    "use the store (asyncio.to_thread, a thread pool): its calls are serialised,\n"
    "one at a time, and a provider callback may still call the store. A model\n"
    "call holds no lock: while a provider's method or the embedder runs, other\n"
    "threads' calls proceed (close() and replacing the provider or embedder\n"
    "wait for it). A call from another thread that an export writer or import\n"
    "source waits for (inside their transaction) cannot have the store: after\n"
    "waiting 5 s it raises RuntimeError (already borrowed) rather than waiting\n"
    "for ever.\n"
    "\n"
    "While the store works (queries, storing, the lifecycle stages, purges,\n"
    "opening, waiting on the database lock), other Python threads run; the\n"
    "provider's methods run with the interpreter lock held as usual.\n"
    "\n"
    "close() releases the file; the store also closes when the last reference\n"
    "to it goes. `with store:` does not close it: use\n"
    "`with contextlib.closing(Kovra(path)) as store:` for that.\n"
    "\n"
    "Failures raise subclasses of kovra.Error (each also a RuntimeError).";

// The store's interrupt check: runs the host's signal handlers, so that
// Ctrl-C raises KeyboardInterrupt, which stays set for the call to report
// when the core stops. Takes the interpreter lock when the thread does not
// hold it, so it works whether or not the call released the lock.
bool python_signal_raised() {
  GilHeld lock;
  return PyErr_CheckSignals() != 0;
}

// A new store object around a freshly opened handle, with a provider that
// extracts nothing; the error's exception when the open failed.
PyObject* wrap_opened(Result<kovra::Kovra>&& opened, bool check_same_thread) {
  if (!opened) return raise_error(opened.error());
  opened->set_interrupt_check(python_signal_raised);
  std::unique_ptr<ConsolidationProvider> provider = std::make_unique<NoOpProvider>();
  return box_new(store_type(),
                 StoreState{Ownership(check_same_thread), std::move(opened).value(), std::move(provider)});
}

// `path`: a str, or an os.PathLike whose path is a str. TypeError naming the
// argument otherwise (bytes paths included), ValueError for text that is not
// valid UTF-8.
bool convert_path(PyObject* value, std::string& out) {
  if (PyUnicode_Check(value) || !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__fspath__")) {
    return convert(value, "path", out);
  }
  PyRef path = PyRef::steal(PyOS_FSPath(value));
  if (!path) return false;
  return convert(path.get(), "path", out);
}

// `check_same_thread`: True when absent.
bool convert_check_same_thread(PyObject* value, bool& out) {
  out = true;
  return value == nullptr || convert(value, "check_same_thread", out);
}

// The keyword-only `read_only` and `secure_delete`, each left at its
// default (kovra::OpenOptions) when absent.
bool convert_open_options(PyObject* read_only, PyObject* secure_delete, kovra::OpenOptions& out) {
  out = kovra::OpenOptions{};
  return (read_only == nullptr || convert(read_only, "read_only", out.read_only)) &&
         (secure_delete == nullptr || convert(secure_delete, "secure_delete", out.secure_delete));
}

// ValueError when a passphrase holds a NUL character: it cannot reach the
// database intact, and nothing may be created for it.
bool check_key(const std::string& key, const char* name) {
  if (key.find('\0') == std::string::npos) return true;
  PyErr_Format(PyExc_ValueError, "argument '%s' must not contain a NUL character", name);
  return false;
}

constexpr Signature<4> kConstructor{"Kovra", {"path", "check_same_thread", "read_only", "secure_delete"}, 1, 1};

PyObject* store_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard_cpp([&]() -> PyObject* {
    std::array<PyObject*, 4> a;
    if (!parse_args(kConstructor, args, kwargs, a)) return nullptr;
    std::string path;
    bool check_same_thread = true;
    kovra::OpenOptions options;
    if (!convert_path(a[0], path) || !convert_check_same_thread(a[1], check_same_thread) ||
        !convert_open_options(a[2], a[3], options)) {
      return nullptr;
    }
    return wrap_opened(without_gil([&] { return kovra::Kovra::open(path, options); }), check_same_thread);
  });
}

// The garbage collector's view of a store: the host provider object is the
// one Python reference it holds, so a provider that refers back to its store
// forms a cycle the collector can see and break.
int store_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  StoreState& state = StoreObject::value_of(self);
  if (auto* bridge = dynamic_cast<PyConsolidationProvider*>(state.provider.get())) Py_VISIT(bridge->host());
  if (auto* embedder = dynamic_cast<PyEmbedder*>(state.store.embedder())) Py_VISIT(embedder->callable());
  return 0;
}

// Breaks a cycle through the provider or the embedder: the provider that
// extracts nothing takes the provider's place, and the embedder goes. The
// collector only clears unreachable objects, so no call of this store is
// running.
int store_clear(PyObject* self) {
  StoreState& state = StoreObject::value_of(self);
  if (dynamic_cast<PyEmbedder*>(state.store.embedder()) != nullptr) state.store.set_embedder(nullptr);
  if (dynamic_cast<PyConsolidationProvider*>(state.provider.get()) == nullptr) return 0;
  std::unique_ptr<ConsolidationProvider> replacement(new (std::nothrow) NoOpProvider());
  if (replacement) std::swap(state.provider, replacement);  // the old provider is released here
  return 0;
}

void store_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  StoreState& state = StoreObject::value_of(self);
  // Closed on whichever thread drops the last reference: with no reference
  // left no call can be using the connection, so closing it here cannot race
  // with its owner thread. Releasing the provider may run Python code; keep a
  // pending exception aside.
  PyObject *pending_type, *pending_value, *pending_tb;
  PyErr_Fetch(&pending_type, &pending_value, &pending_tb);
  state.~StoreState();
  PyErr_Restore(pending_type, pending_value, pending_tb);
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr Signature<1> kInMemory{"in_memory", {"check_same_thread"}, 0, 0};

PyObject* in_memory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kInMemory, args, nargs, kwnames, a)) return nullptr;
  bool check_same_thread = true;
  if (!convert_check_same_thread(a[0], check_same_thread)) return nullptr;
  return wrap_opened(kovra::Kovra::open_in_memory(), check_same_thread);
}

constexpr Signature<5> kOpenEncrypted{
    "open_encrypted", {"path", "key", "check_same_thread", "read_only", "secure_delete"}, 2, 2};

PyObject* open_encrypted(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 5> a;
  if (!parse_args(kOpenEncrypted, args, nargs, kwnames, a)) return nullptr;
  std::string path, key;
  bool check_same_thread = true;
  kovra::OpenOptions options;
  if (!convert_path(a[0], path) || !convert(a[1], "key", key) ||
      !convert_check_same_thread(a[2], check_same_thread) || !convert_open_options(a[3], a[4], options) ||
      !check_key(key, "key")) {
    return nullptr;
  }
  return wrap_opened(without_gil([&] { return kovra::Kovra::open_encrypted(path, key, options); }),
                     check_same_thread);
}

constexpr Signature<1> kRekey{"rekey", {"new_key"}, 1};

PyObject* rekey(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kRekey, args, nargs, kwnames, a)) return nullptr;
    std::string key;
    if (!convert(a[0], "new_key", key) || !check_key(key, "new_key")) return nullptr;
    return finish(without_gil([&] { return s.store.rekey(key); }));
  });
}

// Exclusive use, so that no call (a provider callback's caller included) is
// working on the connection; the provider is released once the store is out
// of use, since releasing it may run Python code that uses the store.
PyObject* close(PyObject* self) {
  std::unique_ptr<ConsolidationProvider> previous;
  PyObject* result = with_store(self, Access::Exclusive, WhenClosed::Proceed, [&](StoreState& s) -> PyObject* {
    if (s.closed) Py_RETURN_NONE;
    std::unique_ptr<ConsolidationProvider> replacement = std::make_unique<NoOpProvider>();
    std::optional<kovra::Kovra> closing(std::move(s.store));
    s.closed = true;
    without_gil([&] { closing.reset(); });  // the last checkpoint may take a while
    previous = std::exchange(s.provider, std::move(replacement));
    Py_RETURN_NONE;
  });
  previous.reset();
  return result;
}

// Returns the store itself; takes no use of it, so any thread may enter.
PyObject* enter_method(PyObject* self) { return Py_NewRef(self); }

constexpr Signature<3> kExit{"__exit__", {"_exc_type", "_exc_val", "_exc_tb"}, 0};

// Leaves the database open (or closed) and lets any exception propagate.
PyObject* exit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, WhenClosed::Proceed, [&](StoreState&) -> PyObject* {
    std::array<PyObject*, 3> a;
    if (!parse_args(kExit, args, nargs, kwnames, a)) return nullptr;
    Py_RETURN_FALSE;
  });
}

// The full method table: every group, then the sentinel. Built once; the
// class refers to it for the life of the process.
PyMethodDef* store_method_table() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> all;
    for (auto group : {store_lifetime_methods, store_memory_methods, store_provider_methods, store_admin_methods,
                       store_embedder_methods, store_portable_methods, store_index_methods,
                       store_retention_methods}) {
      for (const PyMethodDef& def : group()) all.push_back(def);
    }
    all.push_back({nullptr, nullptr, 0, nullptr});
    return all;
  }();
  return table.data();
}

}  // namespace

std::vector<PyMethodDef> store_lifetime_methods() {
  return {
      fastcall_method<in_memory>("in_memory",
                                 "in_memory(*, check_same_thread=True)\n--\n\n"
                                 "A new, empty store on a private in-memory database; each call gives\n"
                                 "an independent one. check_same_thread: as for Kovra(path).",
                                 METH_STATIC),
      fastcall_method<open_encrypted>(
          "open_encrypted",
          "open_encrypted(path, key, *, check_same_thread=True, read_only=False, secure_delete=True)\n--\n\n"
          "Open (or create) a store in the file at `path` (str or os.PathLike),\n"
          "encrypted under the passphrase `key`. check_same_thread, read_only and\n"
          "secure_delete: as for Kovra(path). A key holding a NUL character raises\n"
          "ValueError; an empty key kovra.InvalidInputError, before the file is touched.\n"
          "\n"
          "Raises kovra.InvalidInputError (a RuntimeError) \"invalid input: wrong\n"
          "encryption key or not an encrypted database\" when the key does not open\n"
          "the file, kovra.DatabaseError when the file cannot be opened.",
          METH_STATIC),
      fastcall_method<rekey>("rekey",
                             "rekey($self, new_key)\n--\n\n"
                             "Change the passphrase of the open store to `new_key`; the file then\n"
                             "opens with open_encrypted(path, new_key). Returns None. Raises\n"
                             "kovra.DatabaseError when the database refuses it or the store was not\n"
                             "opened with a key (\"... the store is not encrypted ...\"),\n"
                             "kovra.InvalidInputError for an empty key."),
      noargs_method<close>("close",
                           "close($self)\n--\n\n"
                           "Close the database file and release the provider. Every later call\n"
                           "raises kovra.DatabaseError (\"cannot operate on a closed store\"); closing\n"
                           "again does nothing. Returns None. Raises RuntimeError (already borrowed)\n"
                           "when called while another call of this store is running, such as from a\n"
                           "provider callback."),
      noargs_method<enter_method>("__enter__",
                                  "__enter__($self)\n--\n\n"
                                  "Returns the store itself."),
      fastcall_method<exit_method>("__exit__",
                                   "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"
                                   "Returns False, so an exception raised in the block propagates. It\n"
                                   "does not close the store, which stays usable after the block: use\n"
                                   "`with contextlib.closing(store):` to close it at the end."),
  };
}

PyTypeObject* store_type() { return g_store_type; }

PyObject* raise_closed_store() {
  PyErr_SetString(error_class(ErrorKind::Database), "cannot operate on a closed store");
  return nullptr;
}

bool add_store_class(PyObject* module) {
  if (g_store_type == nullptr) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kStoreDoc)},
        {Py_tp_new, reinterpret_cast<void*>(store_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(store_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(store_clear)},
        {Py_tp_methods, store_method_table()},
        {0, nullptr},
    };
    static PyType_Spec spec = {"kovra.Kovra", sizeof(StoreObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, slots};
    g_store_type = create_type(&spec);
    if (g_store_type == nullptr) return false;
  }
  return PyModule_AddType(module, g_store_type) == 0;
}

}  // namespace kovra::py
