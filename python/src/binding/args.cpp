/*
 * Matches a call's arguments to named slots for parse_args. Both entry points clear every slot and
 * reject surplus positional arguments. They then copy the positional arguments into the leading
 * slots, place each keyword by name, and check that the required leading slots are filled. Each
 * step raises TypeError and returns false at its first error, and the slots filled before that
 * stay filled.
 */
#include "binding/args.h"


namespace kovra::py::detail {

namespace {

const char* plural(size_t n) { return n == 1 ? "" : "s"; }

// `count` is the number of positional parameters; `keyword_only` says
// whether keyword-only ones follow them.
bool too_many_positional(const char* function, size_t count, size_t required, bool keyword_only, Py_ssize_t given) {
  // Without keyword-only parameters, the message says "exactly" when every positional parameter is
  // required and "at most" otherwise: with count 2, required 1 and 3 given, it reads "takes at
  // most 2 arguments (3 given)".
  if (keyword_only) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd were given", function, count,
                 plural(count), given);
  } else if (count == 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", function, given);
  } else if (count == required) {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zu argument%s (%zd given)", function, count, plural(count),
                 given);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", function, count, plural(count),
                 given);
  }
  // This always returns false so that callers can return its result directly.
  return false;
}

// Puts the value of keyword `key` into its slot; false with TypeError when the
// keyword is unknown, not a str, or names a slot already filled.
bool place_keyword(const char* function, const char* const* names, size_t count, PyObject* key, PyObject* value,
                   PyObject** out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const int cmp = PyUnicode_CompareWithASCIIString(key, names[i]);
    if (cmp != 0) continue;
    // A slot already set by a positional argument or by an earlier keyword is a duplicate, so f(1,
    // a=2) fails when a is the first parameter.
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[i]);
      return false;
    }
    out[i] = value;
    return true;
  }
  // %U formats the key object itself, so the message shows the name as it was passed.
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
  return false;
}

bool check_required(const char* function, const char* const* names, size_t required, PyObject** out) {
  for (size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      // The position is 1-based, so a missing names[0] is reported as pos 1; optional slots past
      // `required` may stay nullptr.
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function, names[i], i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace

bool parse_vectorcall(const char* function, const char* const* names, Counts counts, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const auto [count, required, positional, settled_message] = counts;
  // This strips the offset flag bit that vectorcall may set, leaving the true argument count.
  nargs = PyVectorcall_NARGS(nargs);
  // Clearing first is what lets place_keyword spot duplicates and check_required spot gaps.
  for (size_t i = 0; i < count; ++i) out[i] = nullptr;
  if (static_cast<size_t>(nargs) > positional) {
    // The limit is `positional`, not `count`, so keyword-only parameters can never be filled by
    // position.
    return too_many_positional(function, positional, required, positional < count && !settled_message, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Vectorcall stores keyword values right after the positional ones, so the k-th keyword's
      // value is args[nargs + k].
      if (!place_keyword(function, names, count, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  // This runs after the keywords are placed, so a required parameter given by name counts as
  // given.
  return check_required(function, names, required, out);
}

bool parse_tuple_dict(const char* function, const char* const* names, Counts counts, PyObject* args,
                      PyObject* kwargs, PyObject** out) {
  const auto [count, required, positional, settled_message] = counts;
  for (size_t i = 0; i < count; ++i) out[i] = nullptr;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (static_cast<size_t>(nargs) > positional) {
    return too_many_positional(function, positional, required, positional < count && !settled_message, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // The values are borrowed from the dict, as the tuple items are above.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(function, names, count, key, value, out)) return false;
    }
  }
  return check_required(function, names, required, out);
}

}  // namespace kovra::py::detail
