/*
 * Adapts a host Python callable to the core's embedding interface. Texts go out as one list of
 * str, and the result comes back through convert as vectors. Every failure becomes a KovraError
 * that carries the Python exception as its cause. embed sends its single text through embed_batch,
 * so both share the same lock-taking and error path.
 */
#include "embedder.h"

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ownership.h"

namespace kovra::py {

namespace {

// A new list of str, one per text (bytes that are not UTF-8 read as U+FFFD).
PyRef text_list(const std::vector<std::string>& texts) {
  // PyList_SET_ITEM takes over the reference to each item. If an item fails, the partly filled
  // list is released with the PyRef.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return {};
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* text = to_python(std::string_view(texts[i]));
    if (text == nullptr) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
  }
  return list;
}

// "ValueError: model unavailable" for an exception object.
std::string describe(PyObject* exception) {
  std::string text = exception != nullptr ? Py_TYPE(exception)->tp_name : "SystemError";
  PyRef str = PyRef::steal(exception != nullptr ? PyObject_Str(exception) : nullptr);
  const char* message = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
  // Clears anything PyObject_Str raised, so no error is left pending after the text is built.
  PyErr_Clear();
  text += ": ";
  text += message != nullptr ? message : "<exception str() failed>";
  return text;
}

// The error for the pending exception, which carries it (see embedder.h).
KovraError pending_failure(PythonCause::Raise how) {
  std::shared_ptr<const PythonCause> cause = take_pending_cause(how);
  if (cause == nullptr) return KovraError::provider("embedder failed: SystemError: no exception was set");
  // A BaseException that is not an Exception, when it is raised as itself, becomes an interrupt
  // rather than a provider error.
  if (cause->raised_as_itself() && !is_ordinary_exception(cause->exception())) {
    return KovraError::interrupted().with_cause(std::move(cause));
  }
  return KovraError::provider("embedder failed: " + describe(cause->exception())).with_cause(std::move(cause));
}

}  // namespace

PyEmbedder::PyEmbedder(PyObject* callable, std::string name)
    : callable_(PyRef::borrow(callable)), name_(std::move(name)) {}

PyEmbedder::~PyEmbedder() {
  GilHeld lock;
  callable_.reset();
}

Result<std::vector<Embedding>> PyEmbedder::embed_batch(const std::vector<std::string>& texts) {
  GilHeld lock;
  InHostCallback callback;
  try {
    PyRef argument = text_list(texts);
    if (!argument) return pending_failure(PythonCause::Raise::AsItself);
    // Our own reference: the store's may go while the callable runs.
    PyRef callable = callable_;
    PyRef result = PyRef::steal(PyObject_CallOneArg(callable.get(), argument.get()));
    // The callable's own exception is attached as the cause, whereas the list-building and
    // conversion failures around it are raised as themselves.
    if (!result) return pending_failure(PythonCause::Raise::AsCause);
    std::vector<Embedding> vectors;
    if (!convert(result.get(), "the embedder's result", vectors)) return pending_failure(PythonCause::Raise::AsItself);
    return vectors;
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    return KovraError::provider("embedder failed: MemoryError: out of memory");
  }
}

Result<Embedding> PyEmbedder::embed(std::string_view text) {
  KOVRA_ASSIGN(std::vector<Embedding> vectors, embed_batch({std::string(text)}));
  // Only an empty result is refused here; when the result holds more than one vector, the first is
  // returned.
  if (vectors.empty()) return KovraError::invalid_input("the embedder returned 0 vectors for 1 texts");
  return std::move(vectors.front());
}

}  // namespace kovra::py
