// The store class's portable copy: export to JSON Lines and import into an
// empty store. The target and the source are either a file path (str or
// os.PathLike) or a Python object: a writer with `write(str)` for the
// export, an iterable of str lines for the import.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "binding/args.h"
#include "binding/classes.h"
#include "binding/convert.h"
#include "binding/ref.h"
#include "store_class.h"
#include "types.h"

namespace kovra::py {

namespace {

// The records an export wrote or an import read, as a status report.
PyObject* counts_to_python(const PortableCounts& counts) { return to_python(counts.records); }

// Whether `object` names a file: a str or an os.PathLike.
bool is_path(PyObject* object) {
  return PyUnicode_Check(object) || PyBytes_Check(object) || PyObject_HasAttrString(object, "__fspath__");
}

// The file system path of a str, bytes or os.PathLike object.
bool path_from_python(PyObject* object, ArgName name, std::string& out) {
  PyRef fs_path = PyRef::steal(PyOS_FSPath(object));
  if (!fs_path) return false;
  PyRef encoded = PyUnicode_Check(fs_path.get()) ? PyRef::steal(PyUnicode_EncodeFSDefault(fs_path.get()))
                                                 : PyRef::borrow(fs_path.get());
  if (!encoded) return false;
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &bytes, &size) < 0) return false;
  if (std::string(bytes, static_cast<size_t>(size)).find('\0') != std::string::npos) {
    PyErr_Format(PyExc_ValueError, "argument '%s' contains a NUL character", name.name);
    return false;
  }
  out.assign(bytes, static_cast<size_t>(size));
  return true;
}

// The error raised for a failed export or import: a Python exception raised
// by the writer or the iterable stays as it is.
PyObject* raise_failure(const KovraError& error) {
  if (PyErr_Occurred()) return nullptr;
  return raise_error(error);
}

constexpr Signature<2> kExport{"export", {"target", "embeddings"}, 1, 1};

// Sets OSError from errno for `path` (FileNotFoundError, PermissionError...)
// and returns an error that `raise_failure` leaves to it.
KovraError os_error(const std::string& path) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  return KovraError::invalid_input("cannot use " + path);
}

// Writes the export's lines to `file`, then flushes it to the disk and
// closes it; errors name `shown`.
Result<PortableCounts> write_export(StoreState& s, std::FILE* file, const std::string& shown, bool embeddings) {
  auto written = s.store.admin().export_to(embeddings, [&](std::string_view line) -> Status {
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size() || std::fputc('\n', file) == EOF) {
      return os_error(shown);
    }
    return {};
  });
  const bool flushed = std::fflush(file) == 0 && (fsync(fileno(file)) == 0 || errno == EINVAL);
  if (written && !flushed) written = os_error(shown);
  const bool closed = std::fclose(file) == 0;
  if (written && !closed) written = os_error(shown);
  return written;
}

// A target that is not a regular file, nor a name still free: a FIFO or a
// character device (a terminal, /dev/null) is written to directly, in place;
// anything else is refused, never renamed over.
Result<PortableCounts> export_to_special(StoreState& s, const std::string& path, const struct stat& link,
                                         bool embeddings) {
  struct stat target{};
  const bool followed = stat(path.c_str(), &target) == 0;
  if (followed && (S_ISFIFO(target.st_mode) || S_ISCHR(target.st_mode))) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return os_error(path);
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
      close(fd);
      return os_error(path);
    }
    return write_export(s, file, path, embeddings);
  }
  const char* what = S_ISLNK(link.st_mode) ? "a symbolic link (export to the file it names instead)"
                     : S_ISDIR(link.st_mode) ? "a directory"
                                             : "not a regular file";
  PyErr_Format(S_ISDIR(link.st_mode) ? PyExc_IsADirectoryError : PyExc_OSError,
               "cannot export to %s: it is %s; an export replaces only a regular file", path.c_str(), what);
  return KovraError::invalid_input("cannot export to " + path);
}

// The folder holding `path` ("." for a bare name).
std::string folder_of(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? std::string(".") : folder;
}

// The file an export is written into before it takes the target's name,
// readable by the owner only (mode 0600: the export is plain text, also of
// an encrypted store). Where the file system allows it, the file has no
// name at all until it is complete, so that a process killed part-way
// leaves nothing behind; else it is `<path>.part`, removed on failure.
struct PartFile {
  std::FILE* file = nullptr;
  bool unnamed = false;
};

Result<PartFile> open_part(const std::string& path, const std::string& partial) {
  int fd = open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  const bool unnamed = fd >= 0;
  if (!unnamed) {
    // A part file left by a killed export of an older build is stale; O_EXCL
    // and O_NOFOLLOW refuse one put there by someone else.
    if (unlink(partial.c_str()) != 0 && errno != ENOENT) return os_error(partial);
    fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(partial);
  }
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    close(fd);
    if (!unnamed) unlink(partial.c_str());
    return os_error(partial);
  }
  return PartFile{file, unnamed};
}

// Gives the unnamed file open as `fd` the name `partial`.
bool name_unnamed(int fd, const std::string& partial) {
  if (unlink(partial.c_str()) != 0 && errno != ENOENT) return false;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, partial.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  return linkat(fd, "", AT_FDCWD, partial.c_str(), AT_EMPTY_PATH) == 0;
}

// Writes to a part file and renames it over `path` once complete, so a
// failed export leaves no partial file behind and an older file intact.
Result<PortableCounts> export_to_file(StoreState& s, const std::string& path, bool embeddings) {
  struct stat link{};
  if (lstat(path.c_str(), &link) == 0 && !S_ISREG(link.st_mode)) return export_to_special(s, path, link, embeddings);
  const std::string partial = path + ".part";
  KOVRA_ASSIGN(PartFile part, open_part(path, partial));
  // The unnamed file is named while still open (the name goes through its
  // descriptor), so its closing waits until then.
  const int fd = fileno(part.file);
  const int kept = part.unnamed ? dup(fd) : -1;
  if (part.unnamed && kept < 0) {
    std::fclose(part.file);
    return os_error(partial);
  }
  auto written = write_export(s, part.file, partial, embeddings);
  if (written && part.unnamed && !name_unnamed(kept, partial)) written = os_error(partial);
  if (kept >= 0) close(kept);
  if (written && std::rename(partial.c_str(), path.c_str()) != 0) written = os_error(path);
  if (!written) unlink(partial.c_str());
  return written;
}

// Calls `writer.write(line + "\n")` for every line.
Result<PortableCounts> export_to_writer(StoreState& s, PyObject* writer, bool embeddings) {
  return s.store.admin().export_to(embeddings, [&](std::string_view line) -> Status {
    InHostCallback callback;
    std::string text(line);
    text += '\n';
    PyRef str = PyRef::steal(to_python(std::string_view(text)));
    if (!str) return KovraError::invalid_input("cannot convert a line");
    PyRef result = PyRef::steal(PyObject_CallMethod(writer, "write", "(O)", str.get()));
    if (!result) return KovraError::invalid_input("the writer failed");
    return {};
  });
}

PyObject* export_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 2> a;
    if (!parse_args(kExport, args, nargs, kwnames, a)) return nullptr;
    bool embeddings = true;
    if (a[1] != nullptr && !convert(a[1], "embeddings", embeddings)) return nullptr;
    Result<PortableCounts> written = KovraError::invalid_input("nothing written");
    if (is_path(a[0])) {
      std::string path;
      if (!path_from_python(a[0], "target", path)) return nullptr;
      written = export_to_file(s, path, embeddings);
    } else if (PyObject_HasAttrString(a[0], "write")) {
      Use::Sealed sealed(s.ownership);
      written = export_to_writer(s, a[0], embeddings);
    } else {
      raise_wrong_type(a[0], "target", "a path or an object with a write method");
      return nullptr;
    }
    if (!written) return raise_failure(written.error());
    return counts_to_python(*written);
  });
}

constexpr Signature<2> kImport{"import_from", {"source", "accept_version_1"}, 1, 1, true};

Result<PortableCounts> import_from_file(StoreState& s, const std::string& path, const ImportOptions& options) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return os_error(path);
  return s.store.admin().import_from([&]() -> Result<std::optional<std::string>> {
    std::string line;
    if (!std::getline(file, line)) {
      if (file.bad()) return os_error(path);
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(line));
  }, options);
}

// Lines of a Python iterable; each item must be a str.
Result<PortableCounts> import_from_iterable(StoreState& s, PyObject* iterator, const ImportOptions& options) {
  return s.store.admin().import_from([&]() -> Result<std::optional<std::string>> {
    InHostCallback callback;
    PyRef item = PyRef::steal(PyIter_Next(iterator));
    if (!item) {
      if (PyErr_Occurred()) return KovraError::invalid_input("the source failed");
      return std::optional<std::string>();
    }
    std::string line;
    if (!convert(item.get(), "source", line)) return KovraError::invalid_input("a line is not a str");
    return std::optional<std::string>(std::move(line));
  }, options);
}

PyObject* import_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 2> a;
    if (!parse_args(kImport, args, nargs, kwnames, a)) return nullptr;
    ImportOptions options;
    if (a[1] != nullptr && !convert(a[1], "accept_version_1", options.accept_version_1)) return nullptr;
    Result<PortableCounts> read = KovraError::invalid_input("nothing read");
    if (is_path(a[0])) {
      std::string path;
      if (!path_from_python(a[0], "source", path)) return nullptr;
      read = import_from_file(s, path, options);
    } else {
      PyRef iterator = PyRef::steal(PyObject_GetIter(a[0]));
      if (!iterator) {
        PyErr_Clear();
        raise_wrong_type(a[0], "source", "a path or an iterable of str lines");
        return nullptr;
      }
      Use::Sealed sealed(s.ownership);
      read = import_from_iterable(s, iterator.get(), options);
    }
    if (!read) return raise_failure(read.error());
    return counts_to_python(*read);
  });
}

}  // namespace

std::vector<PyMethodDef> store_portable_methods() {
  return {
      fastcall_method<export_method>(
          "export",
          "export($self, target, *, embeddings=True)\n--\n\n"
          "Write the whole memory as JSON Lines: a header line, then one JSON object\n"
          "per stored row (episodes with their metadata, semantic nodes, categories,\n"
          "impressions, preferences, embeddings, links and node strengths), ids\n"
          "included, from one consistent snapshot.\n"
          "\n"
          "`target` is a file path (str or os.PathLike; the file is written beside it,\n"
          "readable by its owner only (mode 0600), and renamed into place once\n"
          "complete; a FIFO or a character device is written to directly, and any\n"
          "other target that is not a regular file, a symbolic link included, is\n"
          "refused with OSError) or an object with a `write(str)`\n"
          "method (an open text file, io.StringIO). With `embeddings=False` the\n"
          "vectors are left out (smaller, but an import then has no vector search).\n"
          "The export of an encrypted store is plain text: protect the file.\n"
          "Returns a `PyMemoryStatus` counting the records written. Raises TypeError\n"
          "for another kind of target, OSError when the file cannot be written,\n"
          "DatabaseError (a RuntimeError) when the database fails, and passes on\n"
          "what the writer raises."),
      fastcall_method<import_method>(
          "import_from",
          "import_from($self, source, *, accept_version_1=False)\n--\n\n"
          "Rebuild the memory from an `export`: every record is stored with its id,\n"
          "so queries over the imported store give the results the exported store\n"
          "gave, and ids the exported store gave out are not given again. The store\n"
          "must be empty (a new file, or `Kovra.in_memory()`); this is also the way\n"
          "into an encrypted store (`Kovra.open_encrypted`).\n"
          "\n"
          "`source` is a file path (str or os.PathLike) or an iterable of str lines\n"
          "(an open text file). Every record is checked as a write would be, and\n"
          "everything is stored in one transaction: on any failure nothing is.\n"
          "A file cut short is refused by its end record (\"export is incomplete:\n"
          "expected 62 links, read 4\"). Files of format version 1, from earlier\n"
          "releases, have no end record: they are refused unless\n"
          "`accept_version_1=True`, which imports them without that check.\n"
          "Returns a `PyMemoryStatus` counting the records read. Raises TypeError\n"
          "for another kind of source, OSError when the file cannot be read,\n"
          "InvalidInputError (a RuntimeError and ValueError; \"invalid input: line 7:\n"
          "...\") for a malformed or incomplete file or a store that is not empty,\n"
          "DatabaseError when the database fails, and passes on what the iterable\n"
          "raises."),
  };
}

}  // namespace kovra::py
