// The store class's maintenance and administration methods: category and
// preference listings, node look-ups, status, the lifecycle stages and the
// purges.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/args.h"
#include "binding/classes.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ownership.h"
#include "binding/ref.h"
#include "store_class.h"
#include "types.h"

namespace kovra::py {

namespace {

// Wraps to_python in one instantiation per T. finish can then be handed a plain function for the
// exact result type, which an overloaded name such as to_python could not be without naming the
// overload meant.
template <class T>
PyObject* value_to_python(const T& value) {
  return to_python(value);
}

// The node named by `node_type` (already converted from `type_arg`) and
// `node_id`; InvalidInputError (a ValueError) "invalid node type: <text>"
// for an unknown kind.
bool node_from_parts(PyObject* type_arg, std::string_view node_type, int64_t node_id, NodeRef& out) {
  const std::optional<NodeRef> node = NodeRef::from_parts(node_type, node_id);
  if (!node) {
    // %U formats type_arg, the caller's own str object, so the message shows the argument as given
    // rather than the converted std::string. Returning false with the exception set lets callers
    // pass nullptr straight on.
    PyErr_Format(invalid_input_error_class(), "invalid node type: %U", type_arg);
    return false;
  }
  // out is written only on success; on failure the caller's default NodeRef is left as it was.
  out = *node;
  return true;
}

// ------------------------------------------------------------- look-ups

constexpr Signature<1> kCategories{"categories", {"min_stability"}, 0};

// Every method below has the same shape. with_store is asked for Access::Shared, the arguments are
// parsed by name into a fixed array, and each is converted by a call that raises on failure. The
// core call then runs inside without_gil, and its Result goes to finish with the converter for its
// type.
PyObject* categories(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kCategories, args, nargs, kwnames, a)) return nullptr;
    std::optional<float> min_stability;
    // An omitted or None min_stability leaves the optional empty, matching the docstring's
    // min_stability=None default.
    if (!convert(a[0], "min_stability", min_stability)) return nullptr;
    // The lambda captures min_stability by reference and runs before this statement ends, so the
    // local outlives the core call.
    return finish(without_gil([&] { return s.store.admin().categories(min_stability); }),
                  value_to_python<std::vector<Category>>);
  });
}

// The third field is 1 here and 0 where the docstring gives a default, so parent_id must be
// supplied.
constexpr Signature<1> kSubcategories{"subcategories", {"parent_id"}, 1};

PyObject* subcategories(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kSubcategories, args, nargs, kwnames, a)) return nullptr;
    int64_t parent_id = 0;
    // Ids go through convert_id, while plain convert reads other numbers, such as purge_by_age's
    // timestamp.
    if (!convert_id(a[0], "parent_id", parent_id)) return nullptr;
    return finish(without_gil([&] { return s.store.admin().subcategories(parent_id); }),
                  value_to_python<std::vector<Category>>);
  });
}

constexpr Signature<1> kNodeCategory{"node_category", {"node_id"}, 1};

PyObject* node_category(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kNodeCategory, args, nargs, kwnames, a)) return nullptr;
    int64_t node_id = 0;
    if (!convert_id(a[0], "node_id", node_id)) return nullptr;
    // The raw integer is wrapped in NodeId. A node in no category comes back as an empty optional,
    // which the docstring reports as None.
    return finish(without_gil([&] { return s.store.admin().node_category(NodeId(node_id)); }),
                  value_to_python<std::optional<Category>>);
  });
}

constexpr Signature<1> kPreferences{"preferences", {"domain"}, 0};

PyObject* preferences(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kPreferences, args, nargs, kwnames, a)) return nullptr;
    std::optional<std::string> domain;
    // An omitted or None domain leaves the optional empty, giving the unfiltered listing the
    // docstring describes.
    if (!convert(a[0], "domain", domain)) return nullptr;
    return finish(without_gil([&] { return s.store.admin().preferences(domain); }),
                  value_to_python<std::vector<Preference>>);
  });
}

// Both parameters are required, in the order node_type then node_id.
constexpr Signature<2> kNodeContent{"node_content", {"node_type", "node_id"}, 2};

PyObject* node_content(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 2> a;
    if (!parse_args(kNodeContent, args, nargs, kwnames, a)) return nullptr;
    std::string node_type;
    int64_t node_id = 0;
    // The || short-circuit stops at the first failing conversion, so only one exception is ever
    // pending. node_type is checked before node_id.
    if (!convert(a[0], "node_type", node_type) || !convert_id(a[1], "node_id", node_id)) return nullptr;
    NodeRef node;
    // a[0] is passed along with the converted text so the error message can quote the original
    // object.
    if (!node_from_parts(a[0], node_type, node_id, node)) return nullptr;
    return finish(without_gil([&] { return s.store.admin().node_content(node); }),
                  value_to_python<std::optional<std::string>>);
  });
}

// Takes only self, yet still goes through with_store with shared access like the other methods.
PyObject* status(PyObject* self) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    return finish(without_gil([&] { return s.store.admin().status(); }), value_to_python<MemoryStatus>);
  });
}

// ------------------------------------------------------------- lifecycle

ConsolidationOptions options_of(const StoreState& s) {
  // A fresh options value is built on each call and copies only resolve_contradictions from the
  // store's state. Every other field keeps its default, so a change to that flag applies from the
  // next run on.
  ConsolidationOptions options;
  options.resolve_contradictions = s.resolve_contradictions;
  return options;
}

PyObject* consolidate(PyObject* self) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    // One batch only. consolidate_all below hands the core a continuation callback instead of
    // calling this in a loop.
    return finish(without_gil([&] { return s.store.lifecycle().consolidate(*s.provider, options_of(s)); }),
                  value_to_python<ConsolidationReport>);
  });
}

// Both parameters are optional, and the docstring shows them keyword-only after `*`.
constexpr Signature<2> kConsolidateAll{"consolidate_all", {"progress", "max_seconds"}, 0, 0};

// `max_seconds`: None, or a number of seconds that is neither negative nor NaN.
bool convert_max_seconds(PyObject* value, std::optional<double>& out) {
  // nullptr marks an argument that was not passed, and None means the same. out then stays empty
  // and no time limit applies.
  if (value == nullptr || value == Py_None) return true;
  double seconds = 0.0;
  if (!convert(value, "max_seconds", seconds)) return false;
  // Written as a negated >= so that NaN, for which every comparison is false, is refused along
  // with negatives. For example, -1.0 and float('nan') both raise, 0.0 is accepted, and infinity
  // passes and never ends a run.
  if (!(seconds >= 0.0)) {
    PyErr_Format(PyExc_ValueError, "max_seconds must be a non-negative number of seconds, not %R", value);
    return false;
  }
  out = seconds;
  return true;
}

// Raises `exception` again as itself, with its traceback.
PyObject* raise_again(PyRef exception) {
  // release hands the owned reference to PyErr_Restore, which steals all three arguments. The
  // other two are a new reference to the exception's type from Py_NewRef and the new reference (or
  // NULL) returned by PyException_GetTraceback. Returning nullptr then signals the set exception
  // to the interpreter.
  PyObject* value = exception.release();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
  return nullptr;
}

// Batches until the backlog is drained, the time is up, the host's progress
// callback raises or a signal handler does (Ctrl-C): each of these stops the
// run between two batches, after the last one is committed. The callback
// and the checks run with the store's lock set down, as a provider's call does.
PyObject* consolidate_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 2> a;
    if (!parse_args(kConsolidateAll, args, nargs, kwnames, a)) return nullptr;
    // An absent argument and an explicit None both become nullptr, which the callback reads as no
    // progress reporting.
    PyObject* progress = a[0] != nullptr && a[0] != Py_None ? a[0] : nullptr;
    // This is checked before the backlog query and before any batch, so a non-callable progress
    // raises TypeError with nothing written.
    if (progress != nullptr && !PyCallable_Check(progress)) {
      raise_wrong_type(progress, "progress", "callable or None");
      return nullptr;
    }
    std::optional<double> max_seconds;
    if (!convert_max_seconds(a[1], max_seconds)) return nullptr;
    // The clock starts before the backlog query, so that query's time counts toward max_seconds.
    const auto started = std::chrono::steady_clock::now();
    // Counted once, before the first batch. The remaining figure shown to progress is this start
    // count less the episodes done, not a fresh count. A failure here raises before any batch
    // runs.
    Result<int64_t> backlog = without_gil([&] { return s.store.lifecycle().backlog(); });
    if (!backlog) return raise_error(backlog.error());
    // Stays empty unless the callback or a signal handler stops the run with a Python exception.
    // It is only written inside go_on, with the GIL held.
    PyRef stopped_by;  // the exception that stopped the run between batches
    // The core calls this with the running total between batches. true asks for another batch and
    // false ends the run. It is reached while the GIL is released, so it takes the GIL back for
    // its own scope before touching any Python object.
    const auto go_on = [&](const ConsolidationReport& total) -> bool {
      GilHeld lock;
      InHostCallback callback;
      if (progress != nullptr) {
        // Example: a backlog of 25 with 10 processed gives 15. If more episodes arrived during the
        // run and 30 have been processed, the clamp gives 0 instead of -5.
        const int64_t remaining = std::max<int64_t>(0, *backlog - static_cast<int64_t>(total.episodes_processed));
        // Each step runs only when the one before succeeded. If a PyLong conversion fails, the ref
        // is null, the call is skipped and answer stays null. The pending MemoryError is then
        // taken below like an exception from progress. Whatever progress returns is ignored beyond
        // being non-null.
        PyRef done = PyRef::steal(PyLong_FromUnsignedLong(total.episodes_processed));
        PyRef left = PyRef::steal(done ? PyLong_FromLongLong(remaining) : nullptr);
        PyRef answer = PyRef::steal(left ? PyObject_CallFunctionObjArgs(progress, done.get(), left.get(), nullptr)
                                         : nullptr);
        if (!answer) {
          // The error is moved out of the thread state, so no exception is left set while control
          // returns through the core. It is raised again once the run has ended.
          stopped_by = take_pending_exception();
          return false;
        }
      }
      // Python-level signal handlers run here even when no progress callback was given. A handler
      // that raises (KeyboardInterrupt for Ctrl-C by default) makes this return nonzero with that
      // exception pending.
      if (PyErr_CheckSignals() != 0) {
        stopped_by = take_pending_exception();
        return false;
      }
      // Example: with max_seconds 2.5 and 2.6 seconds elapsed this returns false and the run ends.
      // With max_seconds 0 the first check, after the first batch, already stops it.
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
      return !max_seconds || elapsed.count() < *max_seconds;
    };
    // go_on is handed to the core run. The state it captures (stopped_by, backlog, started,
    // progress) lives on this frame until the run returns.
    Result<ConsolidationReport> drained = without_gil(
        [&] { return s.store.lifecycle().consolidate_all(*s.provider, options_of(s), go_on); });
    // A captured exception takes precedence over drained, whether drained holds a report or an
    // error. In that case the summed report of the committed batches is not returned.
    if (stopped_by) return raise_again(std::move(stopped_by));
    return finish(std::move(drained), value_to_python<ConsolidationReport>);
  });
}

PyObject* backlog(PyObject* self) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    // The same count consolidate_all reads once at its start, returned as an int.
    return finish(without_gil([&] { return s.store.lifecycle().backlog(); }), value_to_python<int64_t>);
  });
}

PyObject* transform(PyObject* self) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    // No provider is passed: this stage works only on what the store already holds.
    return finish(without_gil([&] { return s.store.lifecycle().transform(); }), value_to_python<TransformationReport>);
  });
}

PyObject* forget(PyObject* self) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    // Unconsolidated episodes expire sooner when no provider could read them.
    const bool provider_installed = dynamic_cast<NoOpProvider*>(s.provider.get()) == nullptr;
    return finish(without_gil([&] { return s.store.lifecycle().forget(provider_installed); }),
                  value_to_python<ForgettingReport>);
  });
}

// One optional parameter, shown keyword-only in the docstring.
constexpr Signature<1> kDream{"dream", {"interaction"}, 0, 0, true};

// Perfuming runs only when an interaction is given.
PyObject* dream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kDream, args, nargs, kwnames, a)) return nullptr;
    std::optional<Interaction> interaction;
    // An absent or None interaction leaves the optional empty. Otherwise emplace
    // default-constructs a value for interaction_from_python to fill, which raises TypeError or
    // InvalidInputError as the docstring lists.
    if (a[0] != nullptr && a[0] != Py_None) {
      interaction.emplace();
      if (!interaction_from_python(a[0], "interaction", *interaction)) return nullptr;
    }
    // The optional is passed on as it is. The core runs the stages in order, and perfuming happens
    // only when it holds a value.
    return finish(without_gil([&] { return s.store.lifecycle().dream(*s.provider, interaction, options_of(s)); }),
                  value_to_python<DreamReport>);
  });
}

constexpr Signature<1> kObserve{"observe", {"interaction"}, 1};

PyObject* observe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kObserve, args, nargs, kwnames, a)) return nullptr;
    Interaction interaction;
    // Required here: unlike dream, None gets no special case and goes to interaction_from_python
    // like any other object.
    if (!interaction_from_python(a[0], "interaction", interaction)) return nullptr;
    // The same perfuming stage that dream runs, called on its own in one core call.
    return finish(without_gil([&] { return s.store.lifecycle().perfume(*s.provider, interaction); }),
                  value_to_python<PerfumingReport>);
  });
}

// ---------------------------------------------------------------- purges

constexpr Signature<1> kPurgeByAge{"purge_by_age", {"older_than"}, 1};

PyObject* purge_by_age(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kPurgeByAge, args, nargs, kwnames, a)) return nullptr;
    int64_t older_than = 0;
    // A Unix timestamp read with plain convert. PurgeOlderThan carries it to the core's generic
    // purge, the same entry point the session and whole-store purges use.
    if (!convert(a[0], "older_than", older_than)) return nullptr;
    return finish(without_gil([&] { return s.store.admin().purge(PurgeOlderThan{older_than}); }),
                  value_to_python<PurgeReport>);
  });
}

constexpr Signature<1> kPurgeByWeakness{"purge_by_weakness", {"_below_strength"}, 1};

// Purges everything: the purge filter has no strength-based selection. The
// argument is still required and checked.
PyObject* purge_by_weakness(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kPurgeByWeakness, args, nargs, kwnames, a)) return nullptr;
    float below_strength = 0.0f;
    if (!convert(a[0], "_below_strength", below_strength)) return nullptr;
    return finish(without_gil([&] { return s.store.admin().purge(PurgeAll{}); }), value_to_python<PurgeReport>);
  });
}

// ------------------------------------------------------- deleting by id

constexpr Signature<1> kDeleteEpisode{"delete_episode", {"episode_id"}, 1};

PyObject* delete_episode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kDeleteEpisode, args, nargs, kwnames, a)) return nullptr;
    int64_t id = 0;
    // The raw id is wrapped in EpisodeId for the core. The docstring's NotFoundError for a missing
    // episode comes back through the Result given to finish.
    if (!convert_id(a[0], "episode_id", id)) return nullptr;
    return finish(without_gil([&] { return s.store.admin().delete_episode(EpisodeId(id)); }),
                  value_to_python<PurgeReport>);
  });
}

constexpr Signature<1> kDeleteNode{"delete_node", {"node_id"}, 1};

PyObject* delete_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kDeleteNode, args, nargs, kwnames, a)) return nullptr;
    int64_t id = 0;
    // The raw id is wrapped in NodeId, the same type node_category uses.
    if (!convert_id(a[0], "node_id", id)) return nullptr;
    return finish(without_gil([&] { return s.store.admin().delete_node(NodeId(id)); }),
                  value_to_python<PurgeReport>);
  });
}

constexpr Signature<1> kDeletePreference{"delete_preference", {"preference_id"}, 1};

PyObject* delete_preference(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kDeletePreference, args, nargs, kwnames, a)) return nullptr;
    int64_t id = 0;
    if (!convert_id(a[0], "preference_id", id)) return nullptr;
    // Unlike the episode and node deletions, the preference id is passed as a raw int64_t with no
    // wrapper type.
    return finish(without_gil([&] { return s.store.admin().delete_preference(id); }),
                  value_to_python<PurgeReport>);
  });
}

constexpr Signature<1> kForgetSession{"forget_session", {"session_id"}, 1};

PyObject* forget_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kForgetSession, args, nargs, kwnames, a)) return nullptr;
    std::string session_id;
    // Converted to std::string and carried by PurgeSession. The docstring gives exact matching,
    // and a session with no episodes yields a report of zero rows.
    if (!convert(a[0], "session_id", session_id)) return nullptr;
    return finish(without_gil([&] { return s.store.admin().purge(PurgeSession{session_id}); }),
                  value_to_python<PurgeReport>);
  });
}

constexpr Signature<1> kForgetScope{"forget_scope", {"metadata"}, 1};

PyObject* forget_scope(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kForgetScope, args, nargs, kwnames, a)) return nullptr;
    // None is no scope at all, refused by the core as an empty dict is.
    Metadata scope;
    if (!convert(a[0], "metadata", scope)) return nullptr;
    // The empty-scope check is left to the core, so its InvalidInputError reaches Python through
    // the Result given to finish, not from the conversion above.
    return finish(without_gil([&] { return s.store.admin().forget_scope(scope); }), value_to_python<PurgeReport>);
  });
}

}  // namespace

// Builds the method entries for the store class. fastcall_method takes the functions that parse
// vectorcall arguments, and noargs_method takes those that receive only self; each C++ function is
// bound as a template argument. Each docstring opens with "name($self, ...)\n--\n\n", the form
// CPython reads as the text signature for help and inspect.signature. It should therefore agree
// with the Signature that method parses.
std::vector<PyMethodDef> store_admin_methods() {
  return {
      fastcall_method<categories>("categories",
                                  "categories($self, min_stability=None)\n--\n\n"
                                  "Get categories with optional minimum stability threshold.\n\n"
                                  "Returns a list of PyCategory, most stable first."),
      fastcall_method<subcategories>("subcategories",
                                     "subcategories($self, parent_id)\n--\n\n"
                                     "Get subcategories of a parent category.\n\n"
                                     "Returns a list of PyCategory with that parent, largest first."),
      fastcall_method<node_category>("node_category",
                                     "node_category($self, node_id)\n--\n\n"
                                     "Get the category a semantic node belongs to, if any.\n\n"
                                     "Returns a PyCategory, or None."),
      fastcall_method<preferences>("preferences",
                                   "preferences($self, domain=None)\n--\n\n"
                                   "Get crystallized preferences, optionally filtered by domain.\n\n"
                                   "Returns a list of PyPreference."),
      fastcall_method<node_content>("node_content",
                                    "node_content($self, node_type, node_id)\n--\n\n"
                                    "Resolve a node to a short content string (first ~30 chars), or `None`.\n\n"
                                    "Raises kovra.InvalidInputError (a ValueError) for an unknown node_type."),
      noargs_method<status>("status",
                            "status($self)\n--\n\n"
                            "Counts of everything the store holds. Returns a PyMemoryStatus."),
      noargs_method<consolidate>("consolidate",
                                 "consolidate($self)\n--\n\n"
                                 "Run consolidation (episodic -> semantic) using the stored provider.\n\n"
                                 "Takes the ten oldest unconsolidated episodes (if at least three) to the\n"
                                 "provider's extract_knowledge, in one transaction. Returns a\n"
                                 "PyConsolidationReport (episodes_processed 0 when there was nothing to do).\n"
                                 "Episodes another consolidation on this store is asking about meanwhile\n"
                                 "(another thread's) are passed over for the next ones.\n"
                                 "Raises kovra.ProviderError when the provider fails (its exception is the\n"
                                 "__cause__; nothing is written); a KeyboardInterrupt or SystemExit raised by\n"
                                 "the provider propagates as itself, after the rollback."),
      fastcall_method<consolidate_all>(
          "consolidate_all",
          "consolidate_all($self, *, progress=None, max_seconds=None)\n--\n\n"
          "Consolidate batch after batch until the backlog is drained.\n\n"
          "Runs `consolidate()` (each batch in its own transaction) until fewer\n"
          "than three episodes are waiting, or until `max_seconds` (a number of\n"
          "seconds, checked after each batch: at least one batch runs) have\n"
          "passed. After each batch `progress(done, remaining)` is called when\n"
          "given: the episodes processed so far and those still waiting (counted\n"
          "at the start, less those done). A provider that extracts nothing runs\n"
          "one batch. Returns one PyConsolidationReport, the sum of the batches.\n\n"
          "Ctrl-C, or an exception raised by `progress`, stops the run between\n"
          "two batches and is raised once the last batch is committed; a failing\n"
          "batch raises as consolidate() does. Either way the batches committed\n"
          "before stay done. Raises TypeError when `progress` is not callable and\n"
          "ValueError for a negative `max_seconds`."),
      noargs_method<backlog>("backlog",
                             "backlog($self)\n--\n\n"
                             "The number of episodes waiting for consolidation (those that\n"
                             "`unconsolidated_episodes()` lists). Returns an int."),
      noargs_method<transform>("transform",
                               "transform($self)\n--\n\n"
                               "Run transformation (dedup, decay, prune).\n\n"
                               "Also discovers, merges, dissolves and splits categories. Returns a\n"
                               "PyTransformationReport."),
      noargs_method<forget>("forget",
                            "forget($self)\n--\n\n"
                            "Run forgetting (decay weak nodes).\n\n"
                            "Returns a PyForgettingReport."),
      fastcall_method<dream>("dream",
                             "dream($self, *, interaction=None)\n--\n\n"
                             "Run full dream cycle (consolidate + transform + forget).\n"
                             "\n"
                             "With `interaction` (a `PyInteraction`), the cycle also perfumes it\n"
                             "between consolidation and transformation, as `observe` does, and the\n"
                             "report's `perfuming` holds the counts; otherwise `perfuming` is None.\n"
                             "Each stage in its own transaction, stopping at the first failure (see\n"
                             "consolidate).\n"
                             "Returns a `PyDreamReport`. Raises TypeError when `interaction` is not a\n"
                             "`PyInteraction` and InvalidInputError for an unknown role word."),
      fastcall_method<observe>("observe",
                               "observe($self, interaction)\n--\n\n"
                               "Perfume one interaction: ask the provider's `extract_impressions`\n"
                               "for the impressions it leaves, store them, and crystallize or\n"
                               "reinforce the preferences of every domain that has gathered five or\n"
                               "more impressions (see `preferences()`), in one transaction.\n"
                               "Returns a `PyPerfumingReport`. Raises TypeError when `interaction` is\n"
                               "not a `PyInteraction`, InvalidInputError for an unknown role word,\n"
                               "ProviderError when the provider fails and DatabaseError when the\n"
                               "database fails (nothing is stored then)."),
      fastcall_method<delete_episode>(
          "delete_episode",
          "delete_episode($self, episode_id)\n--\n\n"
          "Delete one episode with its embedding, its links and its strength, and\n"
          "record its deletion (a tombstone), in one transaction. Knowledge drawn\n"
          "from it stays (its `source_episodes` still name the id; `get_episode`\n"
          "then returns None).\n"
          "Returns a `PyPurgeReport` of the rows deleted. Raises NotFoundError\n"
          "(\"not found: episode 7\") when there is no such episode (nothing is\n"
          "written then) or DatabaseError when the database fails."),
      fastcall_method<delete_node>(
          "delete_node",
          "delete_node($self, node_id)\n--\n\n"
          "Delete one semantic node with its embedding, its links, its strength and\n"
          "its category membership, and record its deletion (a tombstone), in one\n"
          "transaction. A category it was the prototype of takes another member as\n"
          "prototype, or is dissolved when none remains.\n"
          "Returns a `PyPurgeReport` of the rows deleted. Raises NotFoundError\n"
          "(\"not found: semantic node 7\") when there is no such node (nothing is\n"
          "written then) or DatabaseError when the database fails."),
      fastcall_method<delete_preference>(
          "delete_preference",
          "delete_preference($self, preference_id)\n--\n\n"
          "Delete one preference with its embedding, its links and its strength,\n"
          "and the impressions it was drawn from that carry its text (those of its\n"
          "domain with the same observation), and record its deletion (a\n"
          "tombstone), in one transaction. Other impressions of the domain stay\n"
          "and may crystallize a preference again.\n"
          "Returns a `PyPurgeReport` of the rows deleted (`nodes_deleted` 1, the\n"
          "preference). Raises NotFoundError (\"not found: preference 7\") when\n"
          "there is no such preference (nothing is written then) or DatabaseError\n"
          "when the database fails."),
      fastcall_method<forget_session>(
          "forget_session",
          "forget_session($self, session_id)\n--\n\n"
          "Delete every episode of the session (exact match) as `delete_episode`\n"
          "does, with a tombstone each, in one transaction. A session with no\n"
          "episodes deletes nothing.\n"
          "Returns a `PyPurgeReport` of the rows deleted. Raises DatabaseError when\n"
          "the database fails (nothing is deleted then)."),
      fastcall_method<forget_scope>(
          "forget_scope",
          "forget_scope($self, metadata)\n--\n\n"
          "Forget one scope whole (one user, say: {\"user\": \"maya\"}): every\n"
          "episode whose metadata holds every pair of `metadata`, and every semantic\n"
          "node, superseded or not, whose own scope does, deleted as `delete_episode`\n"
          "and `delete_node` delete (with their vectors, links and words, leaving no\n"
          "bytes behind) with a tombstone each, in one transaction. Knowledge shared\n"
          "with other scopes and preferences stay.\n"
          "Returns a `PyPurgeReport` of the rows deleted. Raises InvalidInputError\n"
          "(\"invalid input: scope must not be empty\") for an empty dict or None,\n"
          "TypeError for metadata that is not a dict of str keys to str, int, float\n"
          "or bool, DatabaseError when the database fails (nothing is deleted then)."),
      fastcall_method<purge_by_age>("purge_by_age",
                                    "purge_by_age($self, older_than)\n--\n\n"
                                    "Delete all episodes older than the given Unix timestamp.\n\n"
                                    "Returns a PyPurgeReport."),
      fastcall_method<purge_by_weakness>(
          "purge_by_weakness",
          "purge_by_weakness($self, _below_strength)\n--\n\n"
          "Delete all nodes whose Hebbian strength is below `below_strength`.\n"
          "Note: purging offers no selection by strength, so this method cannot\n"
          "pick out weak nodes: it purges the ENTIRE store instead, whatever value\n"
          "is given (every episode, semantic node, impression, preference,\n"
          "embedding, link, node strength and category). The argument is still\n"
          "required and must convert to a float, but its value is not used.\n"
          "Use `purge_by_age` to delete only old episodes.\n\n"
          "Returns a PyPurgeReport."),
  };
}

}  // namespace kovra::py
