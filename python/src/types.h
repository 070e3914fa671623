// The value classes of the module (PyQuery, PyEpisode, PyDreamReport, ...)
// and the conversions between them and the core records.
//
// Records to Python: `to_python(record)` returns a new object of the matching
// value class (a new reference, or nullptr with an exception set). It copies
// the exposed fields and drops the rest (an episode's or interaction's
// context, a category's centroid). Optionals become None or the value, and
// vectors new lists, through the templates at the end.
//
// Python to records: the `*_from_python` functions check that the object is
// an instance of the input class (TypeError naming the argument otherwise),
// validate what the input class leaves unchecked (InvalidInputError, a
// ValueError, for an unknown role or node-type word), and fill the core
// record. On failure they return false with the exception set and leave `out`
// unchanged.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/convert.h"
// The core records. (kovra.h brings the core's types.h, which this file's
// name shadows inside this directory.)
#include "kovra.h"

namespace kovra::py {

// Creates the eighteen value classes (once per process) and adds them to
// `module` in registration order; false with an exception set on failure.
bool add_value_classes(PyObject* module);

// Episode metadata: a dict of str keys to bool, int, float or str values
// (None or a null `value`: no metadata). TypeError for another container,
// key or value type, OverflowError for an int beyond 64 bits, ValueError
// for a NaN or infinite float.
bool convert(PyObject* value, ArgName name, Metadata& out);
PyObject* to_python(const Metadata& metadata);  // a new dict

// Scalars of the core model.
PyObject* to_python(EpisodeId id);       // int
PyObject* to_python(NodeId id);          // int
PyObject* to_python(Role role);          // "user", ...
PyObject* to_python(SemanticType type);  // "fact", ...
PyObject* to_python(const NodeRef& node);  // (type_str, id) tuple

// Records and reports: a new object of the value class named in the comment.
PyObject* to_python(const Episode& episode);            // PyEpisode
PyObject* to_python(const SemanticNode& node);          // PySemanticNode
PyObject* to_python(const ScoredMemory& memory);        // PyScoredMemory
PyObject* to_python(const Category& category);          // PyCategory
PyObject* to_python(const Preference& preference);      // PyPreference
PyObject* to_python(const Impression& impression);      // PyImpression
PyObject* to_python(const Link& link);                  // PyLink
PyObject* to_python(const Interaction& interaction);    // PyInteraction
PyObject* to_python(const MemoryStatus& status);        // PyMemoryStatus
PyObject* to_python(const PurgeReport& report);         // PyPurgeReport
PyObject* to_python(const ConsolidationReport& report); // PyConsolidationReport
PyObject* to_python(const PerfumingReport& report);     // PyPerfumingReport
PyObject* to_python(const TransformationReport& report);// PyTransformationReport
PyObject* to_python(const ForgettingReport& report);    // PyForgettingReport
PyObject* to_python(const DreamReport& report);         // PyDreamReport

// `PyQuery` to `Query`: every field copied, the words (match, kinds) parsed
// and checked (InvalidInputError, a ValueError), the context from topics,
// entities and sentiment. Its text and vector are checked by the store, once,
// when the query runs.
bool query_from_python(PyObject* object, ArgName name, Query& out);
// `PyNewEpisode` to `NewEpisode`: the role word parsed (InvalidInputError, a
// ValueError, `invalid role: "bot"`, after `item`: "episodes[2]: "), the
// context from metadata, topics, entities, sentiment and preceding_episode
// (the rest default), the vector as given (the store checks it).
bool new_episode_from_python(PyObject* object, ArgName name, NewEpisode& out, std::string_view item = {});
// `PyInteraction` to `Interaction`: the role word parsed (ValueError
// `invalid role: "bot"`), default context.
bool interaction_from_python(PyObject* object, ArgName name, Interaction& out);
// `PyKnowledgeFilter` (or None / a null `object`: no filter) to
// `KnowledgeFilter`: a node-type word parsed (InvalidInputError, a
// ValueError: `invalid node_type: "idea"`).
bool knowledge_filter_from_python(PyObject* object, ArgName name, std::optional<KnowledgeFilter>& out);

// Raises InvalidInputError (a ValueError) `invalid <field>: "<word>"`; false.
bool raise_invalid_word(const char* field, const std::string& word, std::string_view item = {});

// Lists of the input classes' members: floats and str.
PyObject* to_python(const std::vector<float>& values);
PyObject* to_python(const std::vector<std::string>& words);

// None, or the converted value.
template <class T>
PyObject* to_python(const std::optional<T>& value) {
  if (!value) Py_RETURN_NONE;
  return to_python(*value);
}

// A new list of the converted items, in order.
template <class T>
PyObject* to_python(const std::vector<T>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_python(items[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace kovra::py
