// The store class: construction, lifetime, re-keying and the with-statement.
#include "store_class.h"

#include <array>
#include <new>
#include <string>

#include "binding/args.h"
#include "binding/classes.h"
#include "binding/convert.h"
#include "provider.h"

namespace kovra::py {

namespace {

PyTypeObject* g_store_type = nullptr;  // owned for the life of the process

constexpr const char* kStoreDoc =
    "Kovra(path)\n--\n\n"
    "A memory store: wraps the core store handle and the current consolidation\n"
    "provider.\n"
    "\n"
    "The store changes its SQLite connection through the handle itself (interior\n"
    "mutability), so the query and store methods need only shared access to this\n"
    "object and may run while another call is in progress (for example from a\n"
    "provider callback). Only `set_consolidation_provider` needs exclusive access.\n"
    "A store may be used only on the thread that created it.";

// A new store object around a freshly opened handle, with a provider that
// extracts nothing; RuntimeError when the open failed.
PyObject* wrap_opened(Result<kovra::Kovra>&& opened) {
  if (!opened) return raise_error(opened.error());
  std::unique_ptr<ConsolidationProvider> provider = std::make_unique<NoOpProvider>();
  return box_new(store_type(), StoreState{Ownership(), std::move(opened).value(), std::move(provider)});
}

constexpr Signature<1> kConstructor{"Kovra", {"path"}, 1};

PyObject* store_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard_cpp([&]() -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kConstructor, args, kwargs, a)) return nullptr;
    std::string path;
    if (!convert(a[0], "path", path)) return nullptr;
    return wrap_opened(kovra::Kovra::open(path));
  });
}

// Reports `message` as an unraisable error of `type`, leaving any pending exception as it was.
void report_unraisable(PyTypeObject* type, const char* message) {
  PyObject *pending_type, *pending_value, *pending_tb;
  PyErr_Fetch(&pending_type, &pending_value, &pending_tb);
  PyErr_SetString(fatal_error_type(), message);
  PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
  PyErr_Restore(pending_type, pending_value, pending_tb);
}

// The garbage collector's view of a store: the host provider object is the
// one Python reference it holds, so a provider that refers back to its store
// forms a cycle the collector can see and break.
int store_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  StoreState& state = StoreObject::value_of(self);
  if (auto* bridge = dynamic_cast<PyConsolidationProvider*>(state.provider.get())) Py_VISIT(bridge->host());
  return 0;
}

// Breaks a cycle through the provider by putting the provider that extracts
// nothing in its place. The collector only clears unreachable objects, so no
// call of this store is running.
int store_clear(PyObject* self) {
  StoreState& state = StoreObject::value_of(self);
  if (dynamic_cast<PyConsolidationProvider*>(state.provider.get()) == nullptr) return 0;
  std::unique_ptr<ConsolidationProvider> replacement(new (std::nothrow) NoOpProvider());
  if (replacement) std::swap(state.provider, replacement);  // the old provider is released here
  return 0;
}

void store_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  StoreState& state = StoreObject::value_of(self);
  if (state.ownership.on_owner_thread()) {
    // Releasing the provider may run Python code; keep a pending exception aside.
    PyObject *pending_type, *pending_value, *pending_tb;
    PyErr_Fetch(&pending_type, &pending_value, &pending_tb);
    state.~StoreState();
    PyErr_Restore(pending_type, pending_value, pending_tb);
  } else {
    // The connection may only be closed on its own thread: leave it (and the
    // provider) allocated rather than touch it here.
    report_unraisable(type,
                      "Kovra is unsendable, but is being deallocated on another thread: its database "
                      "connection is left open and leaked");
  }
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* in_memory(PyObject*) { return wrap_opened(kovra::Kovra::open_in_memory()); }

constexpr Signature<2> kOpenEncrypted{"open_encrypted", {"path", "key"}, 2};

PyObject* open_encrypted(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kOpenEncrypted, args, nargs, kwnames, a)) return nullptr;
  std::string path, key;
  if (!convert(a[0], "path", path) || !convert(a[1], "key", key)) return nullptr;
  return wrap_opened(kovra::Kovra::open_encrypted(path, key));
}

constexpr Signature<1> kRekey{"rekey", {"new_key"}, 1};

PyObject* rekey(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kRekey, args, nargs, kwnames, a)) return nullptr;
    std::string key;
    if (!convert(a[0], "new_key", key)) return nullptr;
    return finish(s.store.rekey(key));
  });
}

// Returns the store itself; takes no use of it, so any thread may enter.
PyObject* enter_method(PyObject* self) { return Py_NewRef(self); }

constexpr Signature<3> kExit{"__exit__", {"_exc_type", "_exc_val", "_exc_tb"}, 0};

// Leaves the database open and lets any exception propagate.
PyObject* exit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState&) -> PyObject* {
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
                       store_portable_methods}) {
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
      noargs_method<in_memory>("in_memory", "in_memory()\n--\n\n", METH_STATIC),
      fastcall_method<open_encrypted>("open_encrypted", "open_encrypted(path, key)\n--\n\n", METH_STATIC),
      fastcall_method<rekey>("rekey", "rekey($self, new_key)\n--\n\n"),
      noargs_method<enter_method>("__enter__", "__enter__($self)\n--\n\n"),
      fastcall_method<exit_method>("__exit__", "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"),
  };
}

PyTypeObject* store_type() { return g_store_type; }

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
