// The value classes registered with the module, and the conversions of the
// core model's scalars, metadata and node references. The classes themselves
// are made in input_classes.cpp and record_classes.cpp (with the machinery of
// value_class.h).
#include "types.h"

#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

#include "binding/ref.h"
#include "value_class.h"
#include "values.h"

namespace kovra::py {

// Sets InvalidInputError, a ValueError: "invalid <field>: <word quoted>".
bool raise_invalid_word(const char* field, const std::string& word, std::string_view item) {
  // `item` comes first in the message, so with "episodes[2]: " the text reads `episodes[2]:
  // invalid role: "bot"`; with the default empty `item` it is just `invalid role: "bot"`.
  const std::string text = std::string(item) + "invalid " + field + ": " + debug_quoted(word);
  // If the message object cannot be built, the exception from that failure stays set instead; the
  // function returns false either way.
  PyRef message = PyRef::steal(to_python(std::string_view(text)));
  if (message) PyErr_SetObject(invalid_input_error_class(), message.get());
  return false;
}

bool add_value_classes(PyObject* module) {
  // Both class sets must exist before any type is added; a failure here stops registration with
  // the exception set.
  if (!create_record_classes() || !create_input_classes()) return false;
  // Eighteen types, added in this listed order.
  for (PyTypeObject* type : {
           ClassOf<ConsolidationReport>::type, ClassOf<PerfumingReport>::type, ClassOf<TransformationReport>::type,
           ClassOf<ForgettingReport>::type, ClassOf<DreamReport>::type, ClassOf<PurgeReport>::type,
           ClassOf<MemoryStatus>::type, ClassOf<Episode>::type, ClassOf<ScoredMemory>::type,
           ClassOf<SemanticNode>::type, ClassOf<Preference>::type, ClassOf<Impression>::type,
           ClassOf<Category>::type, ClassOf<Link>::type, ClassOf<NewEpisodeInput>::type,
           ClassOf<QueryInput>::type, ClassOf<InteractionInput>::type, ClassOf<KnowledgeFilterInput>::type}) {
    // Stops at the first type that cannot be added; the types added before it stay in the module.
    if (PyModule_AddType(module, type) != 0) return false;
  }
  return true;
}

// ------------------------------------------------------------ conversions

bool convert(PyObject* value, ArgName name, Metadata& out) {
  // None or an absent argument means no metadata, and `out` is emptied.
  if (value == nullptr || value == Py_None) {
    out.clear();
    return true;
  }
  if (!PyDict_Check(value)) return raise_wrong_type(value, name, "a dict or None");
  // Built in a local map and moved into `out` only at the end, so any failure partway leaves `out`
  // unchanged.
  Metadata metadata;
  Py_ssize_t pos = 0;
  PyObject *key, *item;
  while (PyDict_Next(value, &pos, &key, &item)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "metadata keys must be str, not %s", type_name(key).c_str());
      return false;
    }
    std::string text_key;
    if (!convert(key, name, text_key)) return false;
    MetadataValue converted;
    // bool is tested before int because a Python bool is an int subclass; otherwise True would be
    // stored as the integer 1.
    if (PyBool_Check(item)) {
      converted = item == Py_True;
    } else if (PyLong_Check(item)) {
      int64_t number = 0;
      // An int beyond 64 bits fails here with OverflowError.
      if (!convert(item, name, number)) return false;
      converted = number;
    } else if (PyFloat_Check(item)) {
      const double number = PyFloat_AS_DOUBLE(item);
      if (!std::isfinite(number)) {
        PyErr_Format(PyExc_ValueError, "metadata value of %R must be a finite number", key);
        return false;
      }
      converted = number;
    } else if (PyUnicode_Check(item)) {
      std::string text;
      if (!convert(item, name, text)) return false;
      converted = std::move(text);
    } else {
      PyErr_Format(PyExc_TypeError, "metadata values must be str, int, float or bool, not %s",
                   type_name(item).c_str());
      return false;
    }
    metadata.insert_or_assign(std::move(text_key), std::move(converted));
  }
  out = std::move(metadata);
  return true;
}

PyObject* to_python(const Metadata& metadata) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : metadata) {
    PyRef k = PyRef::steal(to_python(std::string_view(key)));
    // The bool case is handled apart so it comes back as True or False rather than as an int;
    // strings go through the string_view overload, and the numeric alternatives through their own
    // overloads.
    PyRef v = PyRef::steal(std::visit(
        [](const auto& x) -> PyObject* {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, bool>) {
            return PyBool_FromLong(x ? 1 : 0);
          } else if constexpr (std::is_same_v<X, std::string>) {
            return to_python(std::string_view(x));
          } else {
            return to_python(x);
          }
        },
        value));
    // A null key or value means its conversion already set the exception; the PyRef releases the
    // dict.
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* to_python(EpisodeId id) { return to_python(id.value); }
PyObject* to_python(NodeId id) { return to_python(id.value); }
PyObject* to_python(Role role) { return to_python(to_str(role)); }
PyObject* to_python(SemanticType type) { return to_python(to_str(type)); }

// A new list of the converted items.
template <class T>
PyObject* list_of(const std::vector<T>& items) {
  // The list is sized up front and each slot filled in order.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_python(items[i]);
    if (item == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference to `item`; on a later failure the PyRef drops the
    // list along with the items already set.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* to_python(const std::vector<float>& values) { return list_of(values); }
PyObject* to_python(const std::vector<std::string>& words) { return list_of(words); }

PyObject* to_python(const NodeRef& node) {
  PyRef type = PyRef::steal(to_python(node.type_str()));
  PyRef id = PyRef::steal(to_python(node.id));
  if (!type || !id) return nullptr;
  // PyTuple_Pack takes its own references to both items, so the PyRefs release theirs when the
  // function returns.
  return PyTuple_Pack(2, type.get(), id.get());
}

}  // namespace kovra::py
