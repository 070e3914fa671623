// Conversions between Python objects and C++ values.
//
// From Python: `convert(value, name, out)` checks the Python type, converts,
// and on failure raises an exception naming the argument or attribute and
// returns false, leaving `out` unchanged:
//   - TypeError for a wrong type ("argument 'path' must be str, not int");
//   - OverflowError for an int outside the target's range;
//   - ValueError for a str that cannot be encoded as UTF-8 (a lone surrogate).
// Integers go through the `__index__` protocol (so bool and int subclasses
// are accepted, float is not); floats accept anything with `__float__` or
// `__index__` and are narrowed to 32 bits the way IEEE rounding does.
//
// To Python: `to_python(x)` returns a new reference, or nullptr with an
// exception set. Text that is not valid UTF-8 has the bad bytes replaced by
// U+FFFD rather than failing.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::py {

// How the value being converted is named in messages.
struct ArgName {
  const char* name;
  bool attribute = false;  // "attribute 'x'" instead of "argument 'x'"
  ArgName(const char* n) : name(n) {}  // NOLINT: implicit by design
  ArgName(const char* n, bool is_attribute) : name(n), attribute(is_attribute) {}
};
inline ArgName attribute_name(const char* name) { return ArgName(name, true); }

bool convert(PyObject* value, ArgName name, std::string& out);
bool convert(PyObject* value, ArgName name, int64_t& out);
// A record's id: as a signed 64-bit int, but a bool (an int to Python) is
// refused with TypeError, since True is never meant as id 1.
bool convert_id(PyObject* value, ArgName name, int64_t& out);
// An element of a list of record ids (`std::vector<RecordId>`), read by convert_id.
struct RecordId {
  int64_t value = 0;
};
inline bool convert(PyObject* value, ArgName name, RecordId& out) { return convert_id(value, name, out.value); }
bool convert(PyObject* value, ArgName name, uint32_t& out);
bool convert(PyObject* value, ArgName name, uint64_t& out);
bool convert(PyObject* value, ArgName name, float& out);
bool convert(PyObject* value, ArgName name, double& out);
// Only True and False (an int is refused).
bool convert(PyObject* value, ArgName name, bool& out);

// A vector of 32-bit floats (binding/vectors.cpp): a one-dimensional,
// contiguous buffer of float32 (a numpy array, array('f'), a memoryview) is
// copied in one piece, one of float64 narrowed element by element; anything
// else must be a sequence of real numbers (not a str), read from a snapshot
// so that code run by an element's __float__ cannot change it under us.
bool convert(PyObject* value, ArgName name, std::vector<float>& out);
// The same for a two-dimensional buffer or a sequence of vectors: one vector
// per row or item.
bool convert(PyObject* value, ArgName name, std::vector<std::vector<float>>& out);

// None (or an absent argument, a null `value`) gives the empty optional.
template <class T>
bool convert(PyObject* value, ArgName name, std::optional<T>& out) {
  if (value == nullptr || value == Py_None) {
    out.reset();
    return true;
  }
  T converted{};
  if (!convert(value, name, converted)) return false;
  out = std::move(converted);
  return true;
}

// Any sequence but a str (a str is refused with TypeError), element by element.
// The elements are read from a tuple snapshot that holds its own reference to
// each: converting an element may run host code (`__index__`, `__float__`)
// that changes or empties the original sequence, which must not free what is
// still to be read.
bool check_sequence(PyObject* value, ArgName name);
template <class T>
bool convert(PyObject* value, ArgName name, std::vector<T>& out) {
  if (!check_sequence(value, name)) return false;
  PyObject* items = PySequence_Tuple(value);
  if (items == nullptr) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items);
  std::vector<T> converted;
  converted.reserve(static_cast<size_t>(n));
  bool ok = true;
  for (Py_ssize_t i = 0; i < n && ok; ++i) {
    T item{};
    ok = convert(PyTuple_GET_ITEM(items, i), name, item);
    if (ok) converted.push_back(std::move(item));
  }
  Py_DECREF(items);
  if (ok) out = std::move(converted);
  return ok;
}

// Narrows a double to the nearest float, giving an infinity beyond the float
// range (as IEEE conversion does; a plain cast would be undefined there).
float narrow_to_float(double value);

PyObject* to_python(std::string_view text);
PyObject* to_python(int64_t value);
PyObject* to_python(uint32_t value);
PyObject* to_python(uint64_t value);
PyObject* to_python(float value);  // widened exactly: 0.9f reads 0.8999999761581421
PyObject* to_python(double value);
PyObject* to_python(bool value);

// The name of an object's type, for messages ("int", "NoneType").
std::string type_name(PyObject* object);

// Raises TypeError "argument 'x' must be <expected>, not <type of value>"
// (or "attribute 'x' ...") and returns false.
bool raise_wrong_type(PyObject* value, ArgName name, const char* expected);

// A count or a limit a store method takes (an int64_t, an unsigned width, or
// an optional of one), converted as `convert` does but with a bool refused
// (TypeError), as ids are: True is nobody's count.
template <class T>
bool convert_count(PyObject* value, ArgName name, T& out) {
  if (value != nullptr && PyBool_Check(value)) return raise_wrong_type(value, name, "int");
  return convert(value, name, out);
}

}  // namespace kovra::py
