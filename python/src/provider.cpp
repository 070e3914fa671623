#include "provider.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ownership.h"
#include "types.h"

namespace kovra::py {

namespace {

// UTF-8 of a str object; characters without a UTF-8 form (lone surrogates)
// are written as backslash escapes. Nothing when `text` is not a str or the
// encoding fails (with the exception cleared).
std::optional<std::string> utf8_of(PyObject* text) {
  if (text == nullptr || !PyUnicode_Check(text)) return std::nullopt;
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  if (!bytes) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// The short name of an exception's class ("ValueError").
std::string exception_type_name(PyObject* type) {
  if (type == nullptr || !PyType_Check(type)) return "SystemError";
  PyRef name = PyRef::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(type)));
  if (std::optional<std::string> text = utf8_of(name.get())) return *text;
  PyErr_Clear();
  return reinterpret_cast<PyTypeObject*>(type)->tp_name;
}

// Takes the pending Python exception: its text formatted as "ValueError:
// model unavailable", and the exception itself with its traceback attached
// (null if there was none). No error is left set.
std::pair<std::string, PyRef> take_exception() {
  PyRef value = take_pending_exception();
  if (!value) return {"SystemError: an error was reported without an exception", PyRef()};
  std::string text = exception_type_name(reinterpret_cast<PyObject*>(Py_TYPE(value.get())));
  text += ": ";
  PyRef str = PyRef::steal(PyObject_Str(value.get()));
  std::optional<std::string> message = utf8_of(str.get());
  PyErr_Clear();  // str() may have raised
  text += message ? *message : "<exception str() failed>";
  return {std::move(text), std::move(value)};
}

KovraError provider_error(std::string text) { return KovraError::provider(std::move(text)); }

// The failure of a step that left a Python exception pending. `bridged`
// takes that exception and gives the call its provider error.
KovraError pending_error() { return provider_error(std::string()); }

// Calls `host.<method>(*args)`; null with the exception set on failure
// (including a missing method).
template <class... Args>
PyRef call_method(PyObject* host, const char* method, Args... args) {
  PyRef name = PyRef::steal(PyUnicode_FromString(method));
  if (!name) return {};
  return PyRef::steal(PyObject_CallMethodObjArgs(host, name.get(), args..., nullptr));
}

// The items of a list result, as a snapshot that host code run while reading
// them (a property, say) cannot change. Other sequences (a tuple, say) serve
// as well, as the stubs promise; anything else, and text, is refused with a
// message naming both types.
Result<PyRef> list_items(PyObject* result, const char* method) {
  const bool text = PyUnicode_Check(result) || PyBytes_Check(result) || PyByteArray_Check(result);
  if (!PyList_Check(result) && (text || !PySequence_Check(result))) {
    return provider_error(std::string("result of ") + method + " must be list, not " + type_name(result));
  }
  PyRef items = PyRef::steal(PyList_Check(result) ? PyList_AsTuple(result) : PySequence_Tuple(result));
  if (!items) return pending_error();
  return items;
}

// Reads attribute `name` of `item` into `out`; false with the exception set
// when the look-up or the conversion fails (`out` is then unchanged).
template <class T>
bool read_attribute(PyObject* item, const char* name, T& out) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(item, name));
  if (!value) return false;
  return convert(value.get(), attribute_name(name), out);
}

// Reads an optional attribute: any failure leaves `out` as it was.
template <class T>
void read_optional(PyObject* item, const char* name, T& out) {
  if (!read_attribute(item, name, out)) PyErr_Clear();
}

// A provider error when a number read from attribute `name` is NaN or
// infinite: stored, it would fail a NOT NULL column (SQLite keeps NaN as NULL)
// or poison every similarity computed with it.
std::optional<KovraError> non_finite(const char* name, float value) {
  if (std::isfinite(value)) return std::nullopt;
  const char* shown = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
  return provider_error(std::string("ValueError: attribute '") + name + "' must be a finite number, not " + shown);
}

Result<NewSemanticNode> node_from_python(PyObject* item) {
  NewSemanticNode node;
  if (!read_attribute(item, "content", node.content)) return pending_error();

  std::string type_word = "fact";
  read_optional(item, "node_type", type_word);
  node.node_type = semantic_type_from_str(type_word).value_or(SemanticType::Fact);

  node.confidence = 1.0f;
  read_optional(item, "confidence", node.confidence);
  if (auto error = non_finite("confidence", node.confidence)) return *error;

  std::vector<int64_t> sources;
  read_optional(item, "source_episodes", sources);
  node.source_episodes.reserve(sources.size());
  for (int64_t id : sources) node.source_episodes.emplace_back(id);

  // None reads as no embedding; so does anything that is not a sequence of numbers.
  read_optional(item, "embedding", node.embedding);
  if (node.embedding) {
    for (float value : *node.embedding) {
      if (auto error = non_finite("embedding", value)) return *error;
    }
  }
  return node;
}

Result<NewImpression> impression_from_python(PyObject* item) {
  NewImpression impression;
  impression.domain = "general";
  read_optional(item, "domain", impression.domain);
  if (!read_attribute(item, "observation", impression.observation)) return pending_error();
  impression.valence = 0.0f;
  read_optional(item, "valence", impression.valence);
  if (auto error = non_finite("valence", impression.valence)) return *error;
  return impression;
}

// Calls `method` with `argument` and converts each item of the list it returns.
template <class Record, class Convert>
Result<std::vector<Record>> call_for_list(PyObject* host, const char* method, PyObject* argument,
                                          Convert&& convert_item) {
  PyRef result = call_method(host, method, argument);
  if (!result) return pending_error();
  KOVRA_ASSIGN(PyRef items, list_items(result.get(), method));
  const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
  std::vector<Record> records;
  records.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    KOVRA_ASSIGN(Record record, convert_item(PyTuple_GET_ITEM(items.get(), i)));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

// Runs the body of a bridge call with the interpreter lock held. An error
// left pending by the body becomes the call's provider error, which carries
// the exception as its cause. A C++ exception (memory
// exhaustion while reading a large result) becomes a provider error rather
// than unwinding through the caller's transaction.
template <class Body>
auto PyConsolidationProvider::bridged(Body&& body) -> decltype(body()) {
  GilHeld lock;
  InHostCallback callback;
  try {
    auto result = body();
    if (!result && PyErr_Occurred()) {
      auto [text, exception] = take_exception();
      KovraError error = provider_error(std::move(text));
      if (!exception) return error;
      return std::move(error).with_cause(
          std::make_shared<const PythonCause>(std::move(exception), PythonCause::Raise::AsCause));
    }
    return result;
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    return provider_error("MemoryError: out of memory");
  } catch (const std::exception& e) {
    PyErr_Clear();
    return provider_error(std::string("SystemError: internal error in kovra: ") + e.what());
  }
}

PyConsolidationProvider::PyConsolidationProvider(PyObject* host) : host_(PyRef::borrow(host)) {}

PyConsolidationProvider::~PyConsolidationProvider() {
  GilHeld lock;
  host_.reset();
}

Result<std::vector<NewSemanticNode>> PyConsolidationProvider::extract_knowledge(const std::vector<Episode>& episodes) {
  return bridged([&]() -> Result<std::vector<NewSemanticNode>> {
    PyRef argument = PyRef::steal(to_python(episodes));
    if (!argument) return pending_error();
    return call_for_list<NewSemanticNode>(host_.get(), "extract_knowledge", argument.get(), node_from_python);
  });
}

Result<std::vector<NewImpression>> PyConsolidationProvider::extract_impressions(const Interaction& interaction) {
  return bridged([&]() -> Result<std::vector<NewImpression>> {
    PyRef argument = PyRef::steal(to_python(interaction));
    if (!argument) return pending_error();
    return call_for_list<NewImpression>(host_.get(), "extract_impressions", argument.get(), impression_from_python);
  });
}

Result<bool> PyConsolidationProvider::detect_contradiction(const SemanticNode& a, const SemanticNode& b) {
  return bridged([&]() -> Result<bool> {
    PyRef first = PyRef::steal(to_python(a));
    if (!first) return pending_error();
    PyRef second = PyRef::steal(to_python(b));
    if (!second) return pending_error();
    PyRef result = call_method(host_.get(), "detect_contradiction", first.get(), second.get());
    if (!result) return pending_error();
    if (!PyBool_Check(result.get())) {
      return provider_error("TypeError: result of detect_contradiction must be bool, not " + type_name(result.get()));
    }
    return result.get() == Py_True;
  });
}

}  // namespace kovra::py
