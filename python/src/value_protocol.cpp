/*
 * Equality, hashing and to_dict for every value class, all driven by the getter table of the
 * object's own type. field_values calls each getter in declaration order into a tuple, and
 * comparison of two such tuples decides == and != (nested value objects recurse through this same
 * slot). value_hash freezes that tuple into a hashable form first. to_dict calls the same getters
 * and passes each result through plain, which turns nested value objects into dicts and tuples
 * into lists.
 */
#include "value_protocol.h"

#include "binding/errors.h"
#include "binding/ref.h"

namespace kovra::py {

namespace {

// A value object is one whose type uses value_richcompare as its compare slot, which create_class
// gives every value class; plain relies on this to export nested records as dicts.
bool is_value_object(PyObject* object) { return Py_TYPE(object)->tp_richcompare == value_richcompare; }

// The attribute values of `self` in declaration order, as a new tuple.
PyRef field_values(PyObject* self) {
  // Counting stops at the entry with a null name, so a table of three attributes plus its sentinel
  // gives a three-item tuple.
  const PyGetSetDef* getset = Py_TYPE(self)->tp_getset;
  Py_ssize_t count = 0;
  while (getset != nullptr && getset[count].name != nullptr) ++count;
  PyRef values = PyRef::steal(PyTuple_New(count));
  if (!values) return {};
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Each getter returns a new reference that the tuple takes over; if one fails, its exception
    // stays set and the tuple's still-empty slots are NULL, which tuple deallocation accepts.
    PyObject* value = getset[i].get(self, getset[i].closure);
    if (value == nullptr) return {};
    PyTuple_SET_ITEM(values.get(), i, value);
  }
  return values;
}

// A hashable stand-in for `value`: lists as tuples, dicts as frozensets of
// (key, value) pairs, recursively; anything else itself.
PyRef frozen(PyObject* value) {
  if (PyList_Check(value) || PyTuple_Check(value)) {
    // Lists and tuples both go through a tuple copy so one loop serves both; a tuple is rebuilt as
    // well because its items may be lists.
    PyRef items = PyRef::steal(PySequence_Tuple(value));
    if (!items) return {};
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    PyRef out = PyRef::steal(PyTuple_New(n));
    if (!out) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = frozen(PyTuple_GET_ITEM(items.get(), i));
      if (!item) return {};
      PyTuple_SET_ITEM(out.get(), i, item.release());
    }
    return out;
  }
  if (PyDict_Check(value)) {
    // A set of pairs makes the hash independent of dict order: {"a": [1]} becomes frozenset({("a",
    // (1,))}). Keys are already hashable, so only values are frozen. PySet_Add accepts a brand-new
    // frozenset.
    PyRef pairs = PyRef::steal(PyFrozenSet_New(nullptr));
    if (!pairs) return {};
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (PyDict_Next(value, &pos, &key, &item)) {
      PyRef kept = frozen(item);
      if (!kept) return {};
      PyRef pair = PyRef::steal(PyTuple_Pack(2, key, kept.get()));
      if (!pair || PySet_Add(pairs.get(), pair.get()) < 0) return {};
    }
    return pairs;
  }
  // Other objects are returned as they are, so an unhashable one makes PyObject_Hash fail in
  // value_hash.
  return PyRef::borrow(value);
}

// `value` as plain JSON data (see value_methods); a new reference.
PyRef plain(PyObject* value) {
  // A nested report or record is exported through its own to_dict, giving a dict inside the dict.
  if (is_value_object(value)) {
    PyRef method = PyRef::steal(PyUnicode_FromString("to_dict"));
    if (!method) return {};
    return PyRef::steal(PyObject_CallMethodNoArgs(value, method.get()));
  }
  // A tuple such as (3, 1) comes out as the list [3, 1].
  if (PyList_Check(value) || PyTuple_Check(value)) {
    PyRef items = PyRef::steal(PySequence_Tuple(value));
    if (!items) return {};
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    PyRef out = PyRef::steal(PyList_New(n));
    if (!out) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = plain(PyTuple_GET_ITEM(items.get(), i));
      if (!item) return {};
      PyList_SET_ITEM(out.get(), i, item.release());
    }
    return out;
  }
  if (PyDict_Check(value)) {
    PyRef out = PyRef::steal(PyDict_New());
    if (!out) return {};
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (PyDict_Next(value, &pos, &key, &item)) {
      PyRef kept = plain(item);
      if (!kept || PyDict_SetItem(out.get(), key, kept.get()) < 0) return {};
    }
    return out;
  }
  return PyRef::borrow(value);
}

PyObject* to_dict(PyObject* self, PyObject*) {
  return guard_cpp([&]() -> PyObject* {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // Keys are the attribute names, inserted in declaration order.
    for (const PyGetSetDef* field = Py_TYPE(self)->tp_getset; field != nullptr && field->name != nullptr; ++field) {
      PyRef value = PyRef::steal(field->get(self, field->closure));
      if (!value) return nullptr;
      PyRef kept = plain(value.get());
      if (!kept || PyDict_SetItemString(dict.get(), field->name, kept.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

PyMethodDef g_value_methods[] = {
    {"to_dict", to_dict, METH_NOARGS,
     "to_dict($self, /)\n--\n\n"
     "The attributes as a new dict of plain values, ready for json.dumps:\n"
     "str, int, float, bool, None, lists and dicts (a nested report as its\n"
     "own dict, a tuple as a list)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* value_richcompare(PyObject* self, PyObject* other, int op) {
  // Ordering operators and objects of any other type, subclasses included, get NotImplemented so
  // Python falls back to its defaults.
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(self) != Py_TYPE(other)) Py_RETURN_NOTIMPLEMENTED;
  return guard_cpp([&]() -> PyObject* {
    // The same object is equal to itself without running any getter.
    if (self == other) return PyBool_FromLong(op == Py_EQ);
    PyRef mine = field_values(self);
    if (!mine) return nullptr;
    PyRef theirs = field_values(other);
    if (!theirs) return nullptr;
    // Tuple comparison goes item by item, so nested value objects come back into this function.
    return PyObject_RichCompare(mine.get(), theirs.get(), op);
  });
}

Py_hash_t value_hash(PyObject* self) {
  return guard_cpp([&]() -> Py_hash_t {
    PyRef values = field_values(self);
    if (!values) return -1;
    // Equal objects give equal tuples, hence equal frozen forms and equal hashes; -1 reports a
    // failure with the exception set.
    PyRef kept = frozen(values.get());
    if (!kept) return -1;
    return PyObject_Hash(kept.get());
  });
}

PyMethodDef* value_methods() { return g_value_methods; }

}  // namespace kovra::py
