// Equality, hashing and plain-dict conversion of the value classes, read
// from each class's own attribute table (`tp_getset`), so that a field added
// to a class is compared, hashed and exported with no further change.
#pragma once

#include <Python.h>

namespace kovra::py {

// `tp_richcompare`: == and != by value (same class, every attribute equal,
// nested value objects compared the same way); NotImplemented for another
// class or another operator.
PyObject* value_richcompare(PyObject* self, PyObject* other, int op);

// `tp_hash` of the read-only classes: the hash of their attribute values
// (lists hashed as tuples, dicts as sets of items), so that equal records
// hash alike. The input classes, which can change, stay unhashable.
Py_hash_t value_hash(PyObject* self);

// The `to_dict` method of every value class (a `PyMethodDef` array ending
// with its sentinel): the attributes as a new dict of plain JSON values:
// str, int, float, bool, None, list and dict (a nested value object as its
// own dict, a tuple as a list).
PyMethodDef* value_methods();

}  // namespace kovra::py
