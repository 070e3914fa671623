#include "binding/convert.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "binding/errors.h"
#include "binding/ref.h"

namespace kovra::py {

namespace {

const char* kind(const ArgName& name) { return name.attribute ? "attribute" : "argument"; }

bool wrong_type(PyObject* value, const ArgName& name, const char* expected) {
  return raise_wrong_type(value, name, expected);
}

// The value as a Python int via __index__, or nullptr with TypeError naming the argument.
PyRef as_index(PyObject* value, const ArgName& name) {
  if (!PyIndex_Check(value)) {
    wrong_type(value, name, "int");
    return {};
  }
  return PyRef::steal(PyNumber_Index(value));
}

bool out_of_range(const ArgName& name, const char* range) {
  PyErr_Format(PyExc_OverflowError, "%s '%s' is out of range (must be %s)", kind(name), name.name, range);
  return false;
}

// Reads `index` (an exact int) as an unsigned value of at most `max`; false
// with OverflowError naming the argument when negative or too large.
bool read_unsigned(PyObject* index, const ArgName& name, uint64_t max, const char* range, uint64_t& out) {
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);  // OverflowError when negative or too large
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    return out_of_range(name, range);
  }
  if (v > max) return out_of_range(name, range);
  out = v;
  return true;
}

// Replaces the pending exception by `type(message)`, keeping the old one as its cause.
void raise_from_pending(PyObject* type, const std::string& message) {
  PyRef cause = take_pending_exception();
  PyErr_SetString(type, message.c_str());
  if (!cause) return;
  // As `raise ... from cause` inside its `except` block: the context too.
  PyObject *new_type, *error, *new_tb;
  PyErr_Fetch(&new_type, &error, &new_tb);
  PyErr_NormalizeException(&new_type, &error, &new_tb);
  if (error != nullptr) PyException_SetContext(error, PyRef(cause).release());  // steals the copy
  PyErr_Restore(new_type, error, new_tb);
  set_cause_of_pending(std::move(cause));
}

}  // namespace

std::string type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

bool raise_wrong_type(PyObject* value, ArgName name, const char* expected) {
  PyErr_Format(PyExc_TypeError, "%s '%s' must be %s, not %s", kind(name), name.name, expected,
               type_name(value).c_str());
  return false;
}

bool convert(PyObject* value, ArgName name, std::string& out) {
  if (!PyUnicode_Check(value)) return wrong_type(value, name, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) {
    // A lone surrogate: the text has no UTF-8 form.
    raise_from_pending(PyExc_ValueError, std::string(kind(name)) + " '" + name.name +
                                             "' is not valid text: it cannot be encoded as UTF-8");
    return false;
  }
  out.assign(data, static_cast<size_t>(size));
  return true;
}

bool convert(PyObject* value, ArgName name, int64_t& out) {
  PyRef index = as_index(value, name);
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0) return out_of_range(name, "a signed 64-bit integer");
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert_id(PyObject* value, ArgName name, int64_t& out) {
  if (PyBool_Check(value)) return raise_wrong_type(value, name, "int");
  return convert(value, name, out);
}

bool convert(PyObject* value, ArgName name, uint32_t& out) {
  PyRef index = as_index(value, name);
  if (!index) return false;
  uint64_t v = 0;
  if (!read_unsigned(index.get(), name, std::numeric_limits<uint32_t>::max(), "between 0 and 4294967295", v)) {
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

bool convert(PyObject* value, ArgName name, uint64_t& out) {
  PyRef index = as_index(value, name);
  if (!index) return false;
  return read_unsigned(index.get(), name, std::numeric_limits<uint64_t>::max(),
                       "between 0 and 18446744073709551615", out);
}

namespace {

// A complex number (Python's, numpy's) has a __float__ that drops the
// imaginary part, with only a warning: refuse it instead.
bool is_complex(PyObject* value) {
  if (PyFloat_CheckExact(value) || PyLong_CheckExact(value)) return false;
  return PyComplex_Check(value) || PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__complex__");
}

}  // namespace

bool convert(PyObject* value, ArgName name, double& out) {
  if (is_complex(value)) return wrong_type(value, name, "a real number");
  const double v = PyFloat_AsDouble(value);  // via __float__ or __index__
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return wrong_type(value, name, "a real number");
    }
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {  // an int beyond the double range
      PyErr_Clear();
      return out_of_range(name, "a finite float");
    }
    return false;
  }
  out = v;
  return true;
}

bool convert(PyObject* value, ArgName name, float& out) {
  double v = 0.0;
  if (!convert(value, name, v)) return false;
  out = narrow_to_float(v);
  return true;
}

bool convert(PyObject* value, ArgName name, bool& out) {
  if (!PyBool_Check(value)) return wrong_type(value, name, "bool");
  out = value == Py_True;
  return true;
}

bool check_sequence(PyObject* value, ArgName name) {
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return wrong_type(value, name, "a sequence");
  return true;
}

float narrow_to_float(double value) {
  // Halfway between FLT_MAX and the next power of two: from here on IEEE
  // round-to-nearest gives an infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

PyObject* to_python(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}
PyObject* to_python(int64_t value) { return PyLong_FromLongLong(value); }
PyObject* to_python(uint32_t value) { return PyLong_FromUnsignedLong(value); }
PyObject* to_python(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* to_python(float value) { return PyFloat_FromDouble(static_cast<double>(value)); }
PyObject* to_python(double value) { return PyFloat_FromDouble(value); }
PyObject* to_python(bool value) { return PyBool_FromLong(value ? 1 : 0); }

}  // namespace kovra::py
