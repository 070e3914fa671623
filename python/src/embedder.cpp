#include "embedder.h"

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/gil.h"

namespace kovra::py {

namespace {

// A new list of str, one per text (bytes that are not UTF-8 read as U+FFFD).
PyRef text_list(const std::vector<std::string>& texts) {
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
  PyErr_Clear();
  text += ": ";
  text += message != nullptr ? message : "<exception str() failed>";
  return text;
}

}  // namespace

PyEmbedder::PyEmbedder(PyObject* callable, std::string name)
    : callable_(PyRef::borrow(callable)), name_(std::move(name)) {}

PyEmbedder::~PyEmbedder() {
  GilHeld lock;
  callable_.reset();
  failure_.reset();
}

PyEmbedder::Outcome PyEmbedder::embed_texts(const std::vector<std::string>& texts, std::vector<Embedding>& out) {
  GilHeld lock;
  PyRef argument = text_list(texts);
  if (!argument) return Outcome::Raised;
  // Our own reference: the store's may go while the callable runs.
  PyRef callable = callable_;
  PyRef result = PyRef::steal(PyObject_CallOneArg(callable.get(), argument.get()));
  if (!result) return Outcome::Raised;
  std::vector<Embedding> vectors;
  if (!convert(result.get(), "the embedder's result", vectors)) return Outcome::BadResult;
  if (vectors.size() != texts.size()) {
    PyErr_Format(PyExc_ValueError, "the embedder returned %zu vectors for %zu texts", vectors.size(), texts.size());
    return Outcome::BadResult;
  }
  out = std::move(vectors);
  return Outcome::Done;
}

Result<std::vector<Embedding>> PyEmbedder::embed_batch(const std::vector<std::string>& texts) {
  GilHeld lock;
  try {
    std::vector<Embedding> vectors;
    if (embed_texts(texts, vectors) == Outcome::Done) return vectors;
    failure_ = take_pending_exception();
    return KovraError::provider("embedder failed: " + describe(failure_.get()));
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    return KovraError::provider("embedder failed: MemoryError: out of memory");
  }
}

Result<Embedding> PyEmbedder::embed(std::string_view text) {
  KOVRA_ASSIGN(std::vector<Embedding> vectors, embed_batch({std::string(text)}));
  return std::move(vectors.front());
}

void raise_embedder_failure() {
  PyRef cause = take_pending_exception();
  const std::string message = "embedder failed: " + describe(cause.get());
  PyErr_SetString(provider_error_class(), message.c_str());
  set_cause_of_pending(std::move(cause));
}

void attach_embedder_failure(kovra::Kovra& store, bool failed) {
  auto* embedder = dynamic_cast<PyEmbedder*>(store.embedder());
  if (embedder == nullptr) return;
  PyRef cause = embedder->take_failure();
  if (failed) set_cause_of_pending(std::move(cause));
}

}  // namespace kovra::py
