// Matching the arguments of a call to named parameters.
//
// A callable declares its parameters once:
//
//   constexpr Signature<3> kExit{"__exit__", {"_exc_type", "_exc_val", "_exc_tb"}, 0};
//
// and matches each call with `parse_args`, which fills one slot per parameter
// with a borrowed reference (valid for the call), or nullptr for an optional
// parameter that was not given. Positional and keyword passing both work
// (only keyword passing for the parameters after `positional`). A
// missing required argument, a surplus positional argument, an unknown
// keyword or an argument given twice raises TypeError naming the function
// and the argument, and `parse_args` returns false. Convert the slots with
// `convert` (binding/convert.h) afterwards.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

namespace kovra::py {

template <size_t N>
struct Signature {
  const char* function;           // as named in messages: "rekey", "PyQuery"
  std::array<const char*, N> names;  // keyword names in positional order
  size_t required;                // the first `required` parameters must be given
  // How many of the parameters may be passed by position; the rest are
  // keyword-only. All of them unless given.
  size_t positional = N;
  // For a function that gained keyword-only parameters after its positional
  // ones were settled: surplus positional arguments are reported as they were
  // before ("takes at most 2 arguments (3 given)", "takes no arguments (1
  // given)") rather than in the keyword-only form ("takes 2 positional
  // arguments but 3 were given").
  bool settled_message = false;
};

namespace detail {
struct Counts {
  size_t count;       // parameters
  size_t required;    // of which the first must be given
  size_t positional;  // of which the first may be given by position
  bool settled_message;
};
bool parse_vectorcall(const char* function, const char* const* names, Counts counts, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
bool parse_tuple_dict(const char* function, const char* const* names, Counts counts, PyObject* args,
                      PyObject* kwargs, PyObject** out);
}  // namespace detail

// For METH_FASTCALL | METH_KEYWORDS methods.
template <size_t N>
bool parse_args(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::array<PyObject*, N>& out) {
  return detail::parse_vectorcall(sig.function, sig.names.data(),
                                  {N, sig.required, sig.positional, sig.settled_message}, args, nargs, kwnames,
                                  out.data());
}

// For `tp_new` and METH_VARARGS | METH_KEYWORDS functions; `kwargs` may be null.
template <size_t N>
bool parse_args(const Signature<N>& sig, PyObject* args, PyObject* kwargs, std::array<PyObject*, N>& out) {
  return detail::parse_tuple_dict(sig.function, sig.names.data(),
                                  {N, sig.required, sig.positional, sig.settled_message}, args, kwargs, out.data());
}

}  // namespace kovra::py
