// A Python object that holds one C++ value.
//
// The interpreter allocates objects with `tp_alloc`, which only zero-fills the
// memory; C++ members must be constructed in place and destroyed explicitly.
// `Boxed<T>` keeps the value in raw storage after the object header, so the
// struct stays standard-layout and a `PyObject*` converts to it safely.
#pragma once

#include <Python.h>

#include <new>
#include <type_traits>
#include <utility>

#include "binding/errors.h"

namespace kovra::py {

template <class T>
struct Boxed {
  PyObject_HEAD
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
  static Boxed* from(PyObject* object) { return reinterpret_cast<Boxed*>(object); }
  static T& value_of(PyObject* object) { return from(object)->value(); }
};

// A new instance of `type` (whose objects are `Boxed<T>`) holding `value`;
// nullptr with an exception set when allocation fails.
template <class T>
PyObject* box_new(PyTypeObject* type, T&& value) {
  using V = std::remove_cvref_t<T>;
  static_assert(std::is_nothrow_move_constructible_v<V>, "the value is moved in after allocation");
  V local(std::forward<T>(value));  // a copy that may throw happens before allocation
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  new (Boxed<V>::from(object)->storage) V(std::move(local));
  return object;
}

// `tp_dealloc` for a type whose objects are `Boxed<T>` and always hold a value.
template <class T>
void box_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Boxed<T>::value_of(self).~T();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

}  // namespace kovra::py
