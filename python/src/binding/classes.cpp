/*
 * Creates heap types and the tp_new that refuses instantiation from Python.
 */
#include "binding/classes.h"

#include <cstring>

namespace kovra::py {

PyTypeObject* create_type(PyType_Spec* spec) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  const char* name = type->tp_name;
  // A dotted name such as pkg.Cls is cut to Cls; an undotted name stays whole.
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name);
  return nullptr;
}

}  // namespace kovra::py
