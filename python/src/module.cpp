// The extension module `kovra`: its one exported symbol, PyInit_kovra.
#include <Python.h>

#include "binding/errors.h"
#include "binding/ownership.h"
#include "binding/ref.h"
#include "store_class.h"
#include "types.h"

namespace kovra::py {

namespace {

// An empty docstring, no per-module state (size 0 rather than -1, so that the
// interpreter calls PyInit_kovra again in a sub-interpreter instead of
// silently copying this one's classes into it), no module-level functions.
PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "kovra", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// The module as first created, and the interpreter that created it. The
// classes are process-wide, so the module serves only that interpreter; a
// later initialisation there (after the module left sys.modules) gets the
// same module back.
PyObject* g_module = nullptr;
int64_t g_interpreter = -1;

PyObject* init_module() {
  const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  if (g_interpreter >= 0 && g_interpreter != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "kovra cannot be loaded in more than one interpreter per process: it is already loaded "
                    "in another (sub-)interpreter");
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);
  // Claim the process for this interpreter before creating any class, so that
  // a failed attempt here cannot hand this interpreter's classes to another.
  g_interpreter = interpreter;

  if (!create_fatal_error_type()) return nullptr;
  PyRef module = PyRef::steal(PyModule_Create(&g_module_def));
  if (!module) return nullptr;
  if (!add_store_class(module.get())) return nullptr;
  if (!add_value_classes(module.get())) return nullptr;
  if (!add_exception_classes(module.get())) return nullptr;
  if (PyModule_AddStringConstant(module.get(), "__version__", KOVRA_VERSION) < 0) return nullptr;

  g_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace

}  // namespace kovra::py

PyMODINIT_FUNC PyInit_kovra() {
  return kovra::py::guard_cpp([] { return kovra::py::init_module(); });
}
