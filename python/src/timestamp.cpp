#include "timestamp.h"

#include <datetime.h>

#include <cmath>

#include "binding/ref.h"

namespace kovra::py {

namespace {

const char* kind(const ArgName& name) { return name.attribute ? "attribute" : "argument"; }

// The datetime C API, imported on first use (the module may never need it).
bool datetime_api_ready() {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

// Whole seconds at or before `seconds`; OverflowError past 64 bits.
bool floor_seconds(double seconds, const ArgName& name, int64_t& out) {
  if (!std::isfinite(seconds)) {
    const char* shown = std::isnan(seconds) ? "nan" : seconds > 0 ? "inf" : "-inf";
    PyErr_Format(PyExc_ValueError, "%s '%s' must be a finite number of seconds, not %s", kind(name), name.name, shown);
    return false;
  }
  const double whole = std::floor(seconds);
  // 2**63 is exact as a double; every double below it converts.
  if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) {
    PyErr_Format(PyExc_OverflowError, "%s '%s' is out of range for a signed 64-bit integer", kind(name), name.name);
    return false;
  }
  out = static_cast<int64_t>(whole);
  return true;
}

bool from_datetime(PyObject* value, const ArgName& name, int64_t& out) {
  // Aware means utcoffset() gives an offset (a tzinfo may answer None).
  PyRef offset = PyRef::steal(PyObject_CallMethod(value, "utcoffset", nullptr));
  if (!offset) return false;
  if (offset.get() == Py_None) {
    PyErr_Format(PyExc_ValueError,
                 "%s '%s' must be an aware datetime (with tzinfo, e.g. datetime.now(timezone.utc)), "
                 "not a naive one: the instant it means depends on the local time zone",
                 kind(name), name.name);
    return false;
  }
  PyRef seconds = PyRef::steal(PyObject_CallMethod(value, "timestamp", nullptr));
  if (!seconds) return false;
  const double number = PyFloat_AsDouble(seconds.get());
  if (number == -1.0 && PyErr_Occurred()) return false;
  return floor_seconds(number, name, out);
}

}  // namespace

bool convert_timestamp(PyObject* value, ArgName name, int64_t& out) {
  if (PyFloat_Check(value)) return floor_seconds(PyFloat_AS_DOUBLE(value), name, out);
  if (!PyLong_Check(value)) {
    if (!datetime_api_ready()) return false;
    if (PyDateTime_Check(value)) return from_datetime(value, name, out);
  }
  return convert(value, name, out);
}

}  // namespace kovra::py
