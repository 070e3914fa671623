// The store class's retention policy: `set_retention` and `retention`.
// Durations are given as seconds (an int) or as a datetime.timedelta, and
// read back as seconds.
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "binding/args.h"
#include "binding/classes.h"
#include "binding/convert.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "store_class.h"
#include "types.h"

namespace kovra::py {

namespace {

// A duration in whole seconds: None, an int (not a bool), or a timedelta (its
// fraction of a second dropped). Negative durations are refused with
// ValueError, and so is a positive one shorter than a second, which would
// read as 0 (no age at all).
bool convert_duration(PyObject* value, ArgName name, std::optional<int64_t>& out) {
  // An absent keyword (nullptr) or None leaves the limit unset, which the stored policy treats as
  // no limit for that field.
  if (value == nullptr || value == Py_None) {
    out.reset();
    return true;
  }
  int64_t seconds = 0;
  // Anything with a `total_seconds` method that is not an int is read as a timedelta-like
  // duration; ints take the `convert_count` path instead, so an int subclass carrying such a
  // method is still read as a count.
  if (PyObject_HasAttrString(value, "total_seconds") && !PyLong_Check(value)) {
    PyRef total = PyRef::steal(PyObject_CallMethod(value, "total_seconds", nullptr));
    if (!total) return false;
    const double s = PyFloat_AsDouble(total.get());
    if (s == -1.0 && PyErr_Occurred()) return false;
    // 9.2e18 stays just under 2**63 (about 9.223e18), so the cast below cannot overflow int64_t;
    // NaN and the infinities are refused by the same test.
    if (!std::isfinite(s) || s >= 9.2e18 || s <= -9.2e18) {
      PyErr_Format(PyExc_OverflowError, "argument '%s' is out of range", name.name);
      return false;
    }
    // The cast truncates toward zero and drops the fraction of a second: 90.7 seconds is stored as
    // 90.
    seconds = static_cast<int64_t>(s);
    // A positive duration under one second, such as 500 milliseconds, truncates to 0 and would
    // mean no age at all, so it is refused; an exact zero duration passes as 0.
    if (s > 0.0 && seconds == 0) {
      PyErr_Format(PyExc_ValueError, "argument '%s' must be 0 or at least one second", name.name);
      return false;
    }
  } else if (!convert_count(value, name, seconds)) {
    return false;
  }
  // Reached from both branches, so a negative int and a negative timedelta get the same
  // ValueError.
  if (seconds < 0) {
    PyErr_Format(PyExc_ValueError, "argument '%s' must not be negative", name.name);
    return false;
  }
  out = seconds;
  return true;
}

// Counts such as `max_episodes`: None or an absent keyword leaves the limit unset; otherwise an
// int through `convert_count`, refused with ValueError when negative.
bool convert_optional_count(PyObject* value, ArgName name, std::optional<int64_t>& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return true;
  int64_t count = 0;
  if (!convert_count(value, name, count)) return false;
  out = count;
  if (*out < 0) {
    PyErr_Format(PyExc_ValueError, "argument '%s' must not be negative", name.name);
    return false;
  }
  return true;
}

// A new reference in both cases: None for an unset limit, otherwise a new int (nullptr with the
// exception set if it cannot be made).
PyObject* optional_int(const std::optional<int64_t>& value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromLongLong(*value);
}

// Every one of the five keys is always present in the dict that `retention()` returns, holding
// None when that limit is unset.
PyObject* policy_to_python(const RetentionPolicy& policy) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, const std::optional<int64_t>*> fields[] = {
      {"max_age", &policy.max_age},
      {"max_episodes", &policy.max_episodes},
      {"max_knowledge", &policy.max_knowledge},
      {"keep_retrieved_within", &policy.keep_retrieved_within},
      {"max_tombstone_age", &policy.max_tombstone_age}};
  // On any failure the PyRef drops the partly filled dict and nullptr is returned with the
  // exception already set.
  for (const auto& [key, value] : fields) {
    PyRef item = PyRef::steal(optional_int(*value));
    if (!item || PyDict_SetItemString(dict.get(), key, item.get()) < 0) return nullptr;
  }
  return dict.release();
}

// All five parameters default to None, so a call with no arguments stores an empty policy, which
// removes every limit.
constexpr Signature<5> kSetRetention{
    "set_retention",
    {"max_age", "max_episodes", "max_knowledge", "keep_retrieved_within", "max_tombstone_age"},
    0,
    0};

// The whole policy is converted and checked before the store is touched, so a bad argument leaves
// the stored policy as it was.
PyObject* set_retention(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 5> a;
    if (!parse_args(kSetRetention, args, nargs, kwnames, a)) return nullptr;
    RetentionPolicy policy;
    // The `||` chain stops at the first argument that fails, so only that argument's exception is
    // raised and later ones are not examined.
    if (!convert_duration(a[0], "max_age", policy.max_age) ||
        !convert_optional_count(a[1], "max_episodes", policy.max_episodes) ||
        !convert_optional_count(a[2], "max_knowledge", policy.max_knowledge) ||
        !convert_duration(a[3], "keep_retrieved_within", policy.keep_retrieved_within) ||
        !convert_duration(a[4], "max_tombstone_age", policy.max_tombstone_age)) {
      return nullptr;
    }
    // The GIL is released only around the database call so other Python threads can run meanwhile;
    // `finish` turns the core result into the Python return value or the raised exception.
    return finish(without_gil([&] { return s.store.admin().set_retention(policy); }));
  });
}

PyObject* retention(PyObject* self) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    // `policy_to_python` is handed to `finish` to build the dict from a successfully read policy.
    return finish(without_gil([&] { return s.store.admin().retention(); }), policy_to_python);
  });
}

}  // namespace

std::vector<PyMethodDef> store_retention_methods() {
  return {
      fastcall_method<set_retention>(
          "set_retention",
          "set_retention($self, *, max_age=None, max_episodes=None, max_knowledge=None, "
          "keep_retrieved_within=None, max_tombstone_age=None)\n--\n\n"
          "Store the retention policy that `forget()` and `dream()` apply, in the\n"
          "file itself, so that every process opening the store applies it. Each\n"
          "call replaces the whole policy; with no argument it is removed (nothing\n"
          "then expires, as without a policy).\n\n"
          "- `max_age` (seconds, or a datetime.timedelta): episodes stamped longer\n"
          "  ago than this are deleted.\n"
          "- `max_episodes`: beyond this many episodes, the oldest are deleted.\n"
          "- `max_knowledge`: beyond this many semantic nodes, the weakest are\n"
          "  deleted (retrieval strength x storage strength x confidence).\n"
          "- `keep_retrieved_within` (seconds, or a timedelta): what a query\n"
          "  retrieved this recently is spared by all three.\n"
          "- `max_tombstone_age` (seconds, or a timedelta): tombstones, the rows\n"
          "  noting each deletion (no content), older than this are deleted, so\n"
          "  that a store under a policy stops growing; without it they are kept\n"
          "  for good, and an export lists them.\n\n"
          "An episode no consolidation has yet offered to a provider is never\n"
          "expired; only when no provider is installed does it go, once older\n"
          "than twice `max_age`. Deletions go through the same cascade as\n"
          "`delete_episode` and `delete_node`, with a tombstone (reason\n"
          "\"retention\"). Raises ValueError for a negative limit, TypeError for one\n"
          "that is not an int (or a timedelta for a duration), DatabaseError when the\n"
          "database fails (nothing is stored then)."),
      noargs_method<retention>("retention",
                               "retention($self)\n--\n\n"
                               "The stored retention policy, as a dict of `max_age`, `max_episodes`,\n"
                               "`max_knowledge`, `keep_retrieved_within` and `max_tombstone_age`\n"
                               "(durations in seconds),\n"
                               "each None when not set. Raises DatabaseError when the database fails."),
  };
}

}  // namespace kovra::py
