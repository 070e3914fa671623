// The machinery every value class is made with: a heap type whose objects
// hold one C++ value (`Boxed<T>`), found again by the type it holds
// (ClassOf<T>), with attributes that convert a field into a new Python object
// on reading and, for the input classes, convert an assigned value the way the
// constructor converts its argument. Shared by the input classes
// (input_classes.cpp) and the records and reports (record_classes.cpp).
#pragma once

#include <Python.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/boxed.h"
#include "binding/classes.h"
#include "class_docs.h"
#include "repr.h"
#include "types.h"
#include "value_protocol.h"

namespace kovra::py {

// The class object of the value class holding a T (set once, at creation).
template <class T>
struct ClassOf {
  static inline PyTypeObject* type = nullptr;
};

template <class T>
T& value_of(PyObject* self) {
  return Boxed<T>::value_of(self);
}

template <class T>
PyObject* new_value(T value) {
  return box_new(ClassOf<T>::type, std::move(value));
}

// ------------------------------------------------------------ slot functions

template <class T>
PyObject* repr_slot(PyObject* self) {
  return guard_cpp([&] { return to_python(std::string_view(repr(value_of<T>(self)))); });
}

// Reads field `Member` of the held value as a new Python object.
template <class T, auto Member>
PyObject* get_field(PyObject* self, void*) {
  return guard_cpp([&] { return to_python(value_of<T>(self).*Member); });
}

// Reads a value computed from the held value by `Read`.
template <class T, PyObject* (*Read)(const T&)>
PyObject* get_computed(PyObject* self, void*) {
  return guard_cpp([&] { return Read(value_of<T>(self)); });
}

// Converts an assigned value like the constructor argument of the same name
// (the closure) and stores it; refuses deletion.
template <class T, auto Member>
int set_field(PyObject* self, PyObject* value, void* closure) {
  return guard_cpp([&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    using Field = std::remove_cvref_t<decltype(std::declval<T&>().*Member)>;
    Field converted{};
    if (!convert(value, attribute_name(static_cast<const char*>(closure)), converted)) return -1;
    value_of<T>(self).*Member = std::move(converted);
    return 0;
  });
}

// The same with the conversion `Convert` in place of the field type's own.
template <class T, auto Member, bool (*Convert)(PyObject*, ArgName, int64_t&)>
int set_field_with(PyObject* self, PyObject* value, void* closure) {
  return guard_cpp([&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    int64_t converted = 0;
    if (!Convert(value, attribute_name(static_cast<const char*>(closure)), converted)) return -1;
    value_of<T>(self).*Member = converted;
    return 0;
  });
}

template <class T, auto Member>
PyGetSetDef read_only(const char* name, const char* doc = nullptr) {
  return {name, get_field<T, Member>, nullptr, doc, nullptr};
}

template <class T, PyObject* (*Read)(const T&)>
PyGetSetDef computed(const char* name, const char* doc = nullptr) {
  return {name, get_computed<T, Read>, nullptr, doc, nullptr};
}

template <class T, auto Member>
PyGetSetDef read_write(const char* name) {
  return {name, get_field<T, Member>, set_field<T, Member>, nullptr, const_cast<char*>(name)};
}

template <class T, auto Member, bool (*Convert)(PyObject*, ArgName, int64_t&)>
PyGetSetDef read_write_with(const char* name) {
  return {name, get_field<T, Member>, set_field_with<T, Member, Convert>, nullptr, const_cast<char*>(name)};
}

inline constexpr PyGetSetDef kEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

// Creates the class `kovra.<name>` holding a T, with `getset` as its
// attributes (static storage: the class keeps pointing at it). `tp_new` and
// `doc` (the text signature) only for the input classes; the description
// from class_docs.h follows it. Objects compare by value and have to_dict();
// those of the read-only classes hash by value, the input ones not at all.
template <class T>
bool create_class(const char* qualified_name, PyGetSetDef* getset, newfunc tp_new = nullptr,
                  const char* doc = nullptr) {
  if (ClassOf<T>::type != nullptr) return true;
  std::vector<PyType_Slot> slots = {
      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<T>)},
      {Py_tp_repr, reinterpret_cast<void*>(repr_slot<T>)},
      {Py_tp_getset, getset},
      {Py_tp_new, reinterpret_cast<void*>(tp_new != nullptr ? tp_new : no_constructor_new)},
      {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare)},
      {Py_tp_methods, value_methods()},
      {Py_tp_hash, reinterpret_cast<void*>(tp_new != nullptr ? PyObject_HashNotImplemented : value_hash)},
  };
  std::string full_doc = std::string(doc != nullptr ? doc : "") + value_class_doc(qualified_name);
  if (!full_doc.empty()) slots.push_back({Py_tp_doc, full_doc.data()});  // copied by the type
  slots.push_back({0, nullptr});
  PyType_Spec spec = {qualified_name, sizeof(Boxed<T>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                      slots.data()};
  ClassOf<T>::type = create_type(&spec);
  return ClassOf<T>::type != nullptr;
}

// Create the classes of each kind (once per process), in registration
// order; false with an exception set on failure.
bool create_record_classes();  // the reports, then the records
bool create_input_classes();   // PyNewEpisode, PyQuery, PyInteraction, PyKnowledgeFilter

}  // namespace kovra::py
