/*
 * Creates the module's exception classes once per process and turns library errors and C++
 * exceptions into pending Python exceptions. The classes live in file-level statics that hold
 * their references for the process, and `error_class` returns null until `add_exception_classes`
 * has run. `raise_error` raises a KovraError as the class of its kind, with any carried
 * PythonCause as its `__cause__`, or raises that exception itself. The other helpers fetch, reword
 * or re-cause the pending exception, and all of them need the interpreter lock.
 */
#include "binding/errors.h"

#include <array>
#include <string>

#include "binding/gil.h"
#include "binding/ownership.h"
#include "binding/ref.h"

namespace kovra::py {

namespace {

struct ExceptionClass {
  const char* name;  // qualified: "kovra.DatabaseError"
  const char* doc;
  PyObject* type = nullptr;  // owned for the life of the process
};

ExceptionClass g_base{"kovra.Error",
                      "Base class of the errors this module raises for failed operations.\n"
                      "\n"
                      "Catch it to handle any failure of the store; catch a subclass to handle\n"
                      "one kind. Each subclass also derives from the built-in exception that\n"
                      "kind was raised as before these classes existed, so `except\n"
                      "RuntimeError:` keeps working. The message is the error's display text."};

// Indexed by ErrorKind.
std::array<ExceptionClass, 5> g_kinds{{
    {"kovra.DatabaseError",
     "The database failed: the file could not be opened, read or written, was\n"
     "locked for too long, or the store was already closed. Message: \"database\n"
     "error in ...\". Also a RuntimeError."},
    {"kovra.NotFoundError",
     "A record the operation needs does not exist. Message: \"not found: ...\".\n"
     "Also a RuntimeError."},
    {"kovra.InvalidInputError",
     "An argument was refused: empty or oversized query text, a wrong\n"
     "encryption key, an unknown role or node type. Message: \"invalid input: ...\"\n"
     "or \"invalid <field>: ...\". Also a RuntimeError and a ValueError."},
    {"kovra.SerializationError",
     "A value could not be written as JSON. Message: \"serialization error: ...\".\n"
     "Also a RuntimeError."},
    {"kovra.ProviderError",
     "The consolidation provider failed: one of its methods raised, or returned\n"
     "something unusable. Message: \"provider error: <type>: <text>\"; the\n"
     "provider's own exception, when there is one, is the __cause__. The\n"
     "operation's transaction was rolled back. Also a RuntimeError."},
}};

// Ties each position in `g_kinds` to its enum value, so reordering ErrorKind without reordering
// the array stops the build.
static_assert(static_cast<size_t>(ErrorKind::Database) == 0 && static_cast<size_t>(ErrorKind::NotFound) == 1 &&
              static_cast<size_t>(ErrorKind::InvalidInput) == 2 &&
              static_cast<size_t>(ErrorKind::Serialization) == 3 && static_cast<size_t>(ErrorKind::Provider) == 4);

bool create(ExceptionClass& cls, PyObject* bases) {
  // Makes creation idempotent: after a partial failure, a later call resumes from the first class
  // still missing.
  if (cls.type != nullptr) return true;
  cls.type = PyErr_NewExceptionWithDoc(cls.name, cls.doc, bases, nullptr);
  return cls.type != nullptr;
}

bool create_all() {
  // The base must exist before the loop, because every subclass lists `g_base.type` among its
  // bases.
  if (!create(g_base, PyExc_Exception)) return false;
  for (size_t i = 0; i < g_kinds.size(); ++i) {
    const bool invalid_input = i == static_cast<size_t>(ErrorKind::InvalidInput);
    // Only InvalidInput gets ValueError as a third base; the tuple is released by PyRef once the
    // class exists.
    PyRef bases = PyRef::steal(invalid_input
                                   ? PyTuple_Pack(3, g_base.type, PyExc_RuntimeError, PyExc_ValueError)
                                   : PyTuple_Pack(2, g_base.type, PyExc_RuntimeError));
    // A null tuple means PyTuple_Pack failed and already set the exception.
    if (!bases || !create(g_kinds[i], bases.get())) return false;
  }
  return true;
}

// Adds `type` to `module` under its own name.
bool add(PyObject* module, PyObject* type) {
  // The type's `__name__` is the part after the last dot, so "kovra.DatabaseError" is added as
  // "DatabaseError".
  PyRef name = PyRef::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(type)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  // PyModule_AddObjectRef takes its own reference, so the static keeps its reference too.
  return text != nullptr && PyModule_AddObjectRef(module, text, type) == 0;
}

}  // namespace

bool add_exception_classes(PyObject* module) {
  if (!create_all()) return false;
  if (!add(module, g_base.type)) return false;
  for (ErrorKind kind : {ErrorKind::Database, ErrorKind::NotFound, ErrorKind::Provider, ErrorKind::InvalidInput,
                         ErrorKind::Serialization}) {
    if (!add(module, error_class(kind))) return false;
  }
  // The fatal error class comes from ownership.cpp and is added under its own name, FatalError.
  return add(module, fatal_error_type());
}

PyObject* error_class(ErrorKind kind) { return g_kinds[static_cast<size_t>(kind)].type; }

PyRef take_pending_exception() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns a type or tuple into an instance; attaching the traceback keeps it after the
  // type and traceback references are dropped below.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
}

// Example: a pending ValueError("bad float") with prefix "item 3: " becomes ValueError("item 3:
// bad float").
void prefix_pending_error(std::string_view prefix) {
  PyRef exception = take_pending_exception();
  if (!exception) return;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.get()));
  PyRef text;
  if (is_ordinary_exception(exception.get())) text = PyRef::steal(PyObject_Str(exception.get()));
  // Reached for a bare BaseException or a failed str(): any error from str() is cleared and the
  // original is raised unchanged.
  if (!text) {
    PyErr_Clear();
    PyErr_SetObject(type, exception.get());
    return;
  }
  // A new instance of the same type replaces the old one, so the old traceback is not kept; %U
  // formats the str object.
  PyErr_Format(type, "%s%U", std::string(prefix).c_str(), text.get());
}

void set_cause_of_pending(PyRef cause) {
  if (!cause || !PyErr_Occurred()) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // `release` hands the reference over, because PyException_SetCause takes ownership of it.
  if (value != nullptr) PyException_SetCause(value, cause.release());  // steals the reference
  // Restore takes ownership of the three references fetched above.
  PyErr_Restore(type, value, traceback);
}

PythonCause::~PythonCause() {
  // The last reference may be dropped on a thread running without the interpreter lock, for
  // example inside without_gil, so the lock is taken for the decref.
  GilHeld lock;
  exception_.reset();
}

bool is_ordinary_exception(PyObject* exception) {
  return PyObject_TypeCheck(exception, reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

bool PythonCause::raised_as_itself() const {
  // A KeyboardInterrupt taken AsCause still propagates as itself, so it is never wrapped in
  // ProviderError.
  return how_ == Raise::AsItself || !is_ordinary_exception(exception_.get());
}

std::shared_ptr<const PythonCause> take_pending_cause(PythonCause::Raise how) {
  PyRef exception = take_pending_exception();
  if (!exception) return nullptr;
  return std::make_shared<const PythonCause>(std::move(exception), how);
}

PyObject* raise_error(const KovraError& error) {
  // A cause of any other type gives null, so the error is raised by kind with no `__cause__`.
  const auto* cause = dynamic_cast<const PythonCause*>(error.cause().get());
  if (cause != nullptr && cause->exception() != nullptr && cause->raised_as_itself()) {
    // The call is rolled back by now: the host's exception goes on as itself.
    PyObject* exception = cause->exception();
    // Restore steals its arguments while the cause keeps its own reference, hence the new
    // references; PyException_GetTraceback already returns one.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), Py_NewRef(exception),
                  PyException_GetTraceback(exception));
    return nullptr;
  }
  if (error.kind() == ErrorKind::Interrupted) {
    // The interrupt check ran the signal handlers, which left their exception
    // (KeyboardInterrupt for Ctrl-C) pending: report that one.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  // Decoded here rather than by binding/convert, which raises through this
  // file: a message never fails to decode (a bad byte reads as U+FFFD).
  const std::string message = error.message();
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // If decoding fails, its own error stays pending instead; a NotFound error becomes
  // kovra.NotFoundError("not found: ...").
  if (text) PyErr_SetObject(error_class(error.kind()), text.get());
  // `borrow` takes a reference for set_cause_of_pending to give away, while the cause keeps its
  // own.
  if (cause != nullptr) set_cause_of_pending(PyRef::borrow(cause->exception()));
  return nullptr;
}

void raise_current_cpp_exception() noexcept {
  try {
    // Rethrows the exception being handled; std::bad_alloc is caught before std::exception because
    // it derives from it.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal error in kovra: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error in kovra: unknown C++ exception");
  }
}

}  // namespace kovra::py
