// Declaring classes and their methods to the interpreter.
//
// Classes are heap types made from a `PyType_Spec`. Method bodies are plain
// functions; the wrappers below add the guard that turns a C++ exception
// into a Python exception, and cast them to the C API's function type.
// Docstrings carry the text signature first ("rekey($self, new_key)\n--\n\n"),
// which the interpreter exposes as `__text_signature__`.
#pragma once

#include <Python.h>

#include "binding/errors.h"

namespace kovra::py {

// A new heap type from `spec`, or nullptr with an exception set.
PyTypeObject* create_type(PyType_Spec* spec);

// `tp_new` of a class that Python code may not instantiate: raises TypeError
// "No constructor defined for X" (X the class name without module).
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Method bodies: `self` is the instance (null for a static method).
using FastcallBody = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using NoArgsBody = PyObject* (*)(PyObject* self);

namespace detail {
template <FastcallBody Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_cpp([&] { return Body(self, args, nargs, kwnames); });
}
template <NoArgsBody Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guard_cpp([&] { return Body(self); });
}
template <class F>
PyCFunction as_cfunction(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}
}  // namespace detail

// A method taking arguments (parse them with `parse_args`). `flags` may add METH_STATIC.
template <FastcallBody Body>
PyMethodDef fastcall_method(const char* name, const char* doc, int flags = 0) {
  return {name, detail::as_cfunction(&detail::fastcall_entry<Body>), METH_FASTCALL | METH_KEYWORDS | flags, doc};
}

// A method taking no arguments. `flags` may add METH_STATIC.
template <NoArgsBody Body>
PyMethodDef noargs_method(const char* name, const char* doc, int flags = 0) {
  return {name, detail::as_cfunction(&detail::noargs_entry<Body>), METH_NOARGS | flags, doc};
}

}  // namespace kovra::py
