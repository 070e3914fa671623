// An owned reference to a Python object.
//
// `PyRef` holds one strong reference and releases it when destroyed. Build one
// with `PyRef::steal` from a new reference (the result of most C API calls) or
// with `PyRef::borrow` from a borrowed one (which takes a reference of its own).
// All operations require the interpreter lock.
#pragma once

#include <Python.h>

#include <utility>

namespace kovra::py {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference; `object` may be null (a failed call).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Takes a reference of its own to a borrowed object.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef& other) : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  explicit operator bool() const { return object_ != nullptr; }
  PyObject* get() const { return object_; }
  // Gives up ownership: the caller now owns the reference.
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }
  void reset() { Py_CLEAR(object_); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace kovra::py
