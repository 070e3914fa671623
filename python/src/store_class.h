// The store class `Kovra`: a Python object that owns a core store handle and
// the current consolidation provider, bound to the thread that created it.
//
// The class's methods live in groups, one file each, and are joined into one
// method table when the class is created:
//   store_class.cpp           constructor, in_memory, open_encrypted, rekey, close, with-statement
//   store_memory_methods.cpp  storing, querying and listing memories
//   store_admin_methods.cpp   maintenance and administration
//   store_provider_methods.cpp  installing the consolidation provider
//   store_embedder_methods.cpp  installing the embedder
//   store_portable_methods.cpp  export and import
//   store_index_methods.cpp   choosing the vector index
//   store_retention_methods.cpp the retention policy
// A group file defines `std::vector<PyMethodDef> store_..._methods()`; add a
// new group to the list in `create_store_class`.
//
// A method body follows one pattern:
//
//   PyObject* rekey(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//     return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
//       std::array<PyObject*, 1> a;
//       if (!parse_args(kRekey, args, nargs, kwnames, a)) return nullptr;
//       std::string key;
//       if (!convert(a[0], "new_key", key)) return nullptr;
//       return finish(without_gil([&] { return s.store.rekey(key); }));
//     });
//   }
//
// Arguments are converted and results built with the interpreter lock held;
// the core call itself runs without it (binding/gil.h), so that other Python
// threads run meanwhile. It touches no Python object there.
#pragma once

#include <Python.h>

#include <memory>
#include <utility>
#include <vector>

#include "binding/boxed.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ownership.h"
#include "embedder.h"
// The core handle and the provider interface. Core headers are reached
// through kovra.h: a header here may share a core header's name.
#include "kovra.h"

namespace kovra::py {

inline constexpr const char* kStoreClassName = "Kovra";

struct StoreState {
  Ownership ownership;
  kovra::Kovra store;                               // moved out (and so closed) by close()
  std::unique_ptr<ConsolidationProvider> provider;  // never null
  bool closed = false;
  // Set with the provider: consolidation resolves contradictions through it.
  bool resolve_contradictions = false;
};
using StoreObject = Boxed<StoreState>;

// Creates the class and adds it to `module` as `Kovra`; false with an
// exception set on failure.
bool add_store_class(PyObject* module);
// The class object (borrowed), once added.
PyTypeObject* store_type();

// Method groups (each in its own file).
std::vector<PyMethodDef> store_lifetime_methods();  // store_class.cpp
std::vector<PyMethodDef> store_memory_methods();    // store_memory_methods.cpp
std::vector<PyMethodDef> store_provider_methods();  // store_provider_methods.cpp
std::vector<PyMethodDef> store_admin_methods();     // store_admin_methods.cpp
std::vector<PyMethodDef> store_embedder_methods();  // store_embedder_methods.cpp
std::vector<PyMethodDef> store_portable_methods();  // store_portable_methods.cpp
std::vector<PyMethodDef> store_index_methods();     // store_index_methods.cpp
std::vector<PyMethodDef> store_retention_methods();  // store_retention_methods.cpp

// Raises kovra.DatabaseError "cannot operate on a closed store"; returns nullptr.
PyObject* raise_closed_store();

enum class WhenClosed { Refuse, Proceed };

// Runs `body(state)` with the store of `self` taken into use (thread check,
// or the call lock of a store shared between threads, included); nullptr
// when the check or the borrow fails, or when the store is closed (unless
// `when_closed` is Proceed).
template <class Body>
PyObject* with_store(PyObject* self, Access access, WhenClosed when_closed, Body&& body) {
  StoreState& state = StoreObject::value_of(self);
  Use use(state.ownership, access, kStoreClassName);
  if (!use) return nullptr;
  if (state.closed && when_closed == WhenClosed::Refuse) return raise_closed_store();
  return body(state);
}

template <class Body>
PyObject* with_store(PyObject* self, Access access, Body&& body) {
  return with_store(self, access, WhenClosed::Refuse, std::forward<Body>(body));
}

// None, or RuntimeError with the error's display text.
inline PyObject* finish(const Status& status) {
  if (!status) return raise_error(status.error());
  Py_RETURN_NONE;
}

// `to_py(value)` of a successful result, or RuntimeError with the error's display text.
template <class T, class ToPython>
PyObject* finish(Result<T>&& result, ToPython&& to_py) {
  if (!result) return raise_error(result.error());
  return to_py(std::move(result).value());
}

}  // namespace kovra::py
