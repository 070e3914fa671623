// The input classes, built by the caller and converted into core records:
// PyQuery, PyNewEpisode, PyInteraction and PyKnowledgeFilter.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "binding/ref.h"
#include "managers/episodes.h"
#include "managers/knowledge.h"
#include "timestamp.h"
#include "value_class.h"
#include "values.h"

namespace kovra::py {

namespace {

// Parameter names in the order parse_args fills `a` in query_new: a[i] there is the i-th name
// here, so inserting a name shifts every later index. The counts agree with the docstring in
// create_input_classes: text is required, max_results may also be positional, and the rest are
// keyword-only.
constexpr Signature<17> kQuerySignature{
    "PyQuery",
    {"text", "max_results", "metadata", "embedding", "match", "session_id", "since", "until", "exclude", "now", "weights",
     "kinds", "reinforce", "topics", "entities", "sentiment", "include_superseded"},
    1,
    2,
    true};

// Sets kovra.InvalidInputError (a ValueError) with `message` and returns false.
bool invalid(const std::string& message) {
  // If building the str fails, no InvalidInputError is set and the conversion's own exception
  // stays pending; false is returned either way.
  PyRef text = PyRef::steal(to_python(std::string_view(message)));
  if (text) PyErr_SetObject(invalid_input_error_class(), text.get());
  return false;
}

// Raises a failed check of the core's as the store raises it when a call
// fails it (kovra.InvalidInputError, "invalid input: ..."), so that a
// mistake reads the same whenever it is caught; returns false.
bool invalid_from(const Status& checked) {
  // A passing status yields true, so the call can be chained with && as query_new and
  // new_episode_new do.
  if (checked) return true;
  raise_error(checked.error());
  return false;
}

// The checks that belong to converting a PyQuery's members to the core's
// query: the words of `match` and `kinds` and the count of `weights`. The
// core (validate_query_fields) decides everything else, when a query is
// built and again when it runs.
bool check_query_conversion(const QueryInput& q) {
  // The comparison is exact and case-sensitive: "ALL" or "Any" is refused.
  if (q.match != "all" && q.match != "any") return invalid("match must be \"all\" or \"any\", not " + debug_quoted(q.match));
  // Weights may be absent. When given, they must be exactly three numbers, because core_query
  // reads elements 0 to 2 without checking; [1.0, 0.5] fails here with "not 2".
  if (q.weights && q.weights->size() != 3) {
    return invalid("weights must be three numbers (full text, vector, graph), not " + std::to_string(q.weights->size()));
  }
  if (q.kinds) {
    for (const std::string& kind : *q.kinds) {
      // Every word must parse, because core_query dereferences node_kind_from_str's result for
      // each one.
      if (!node_kind_from_str(kind)) {
        return invalid("invalid kind: " + debug_quoted(kind) + " (expected \"episode\", \"semantic\" or \"preference\")");
      }
    }
  }
  return true;
}

// The core's query for a PyQuery's members, which passed check_query_conversion.
Query core_query(const QueryInput& in) {
  // Optional inputs that were not given leave the Query's own defaults in place. Callers must run
  // check_query_conversion first, since this function relies on its guarantees.
  Query query;
  query.text = in.text;
  query.max_results = in.max_results;
  query.embedding = in.embedding;
  // Any word other than "any" maps to All; this relies on the earlier check having refused every
  // other word.
  query.match = in.match == "any" ? TextMatch::Any : TextMatch::All;
  query.context.session_id = in.session_id;
  query.context.since = in.since;
  query.context.until = in.until;
  query.context.current_time = in.now;
  if (in.exclude) query.context.exclude_terms = *in.exclude;
  // The order of the three weights is full text, vector, graph, matching the error text above.
  if (in.weights) query.fusion_weights = std::array<float, 3>{(*in.weights)[0], (*in.weights)[1], (*in.weights)[2]};
  if (in.kinds) {
    std::vector<NodeKind> kinds;
    for (const std::string& word : *in.kinds) kinds.push_back(*node_kind_from_str(word));
    query.kinds = std::move(kinds);
  }
  query.context.metadata = in.metadata;
  query.reinforce = in.reinforce;
  if (in.topics) query.context.topics = *in.topics;
  if (in.entities) query.context.mentioned_entities = *in.entities;
  if (in.sentiment) query.context.sentiment = *in.sentiment;
  query.include_superseded = in.include_superseded;
  return query;
}

// Arguments with a docstring default (max_results=5, match='all', reinforce=True,
// include_superseded=False) are converted only when given, so QueryInput's defaults stay
// otherwise. The other arguments go to convert even when omitted.
PyObject* query_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_cpp([&]() -> PyObject* {
    std::array<PyObject*, 17> a;
    if (!parse_args(kQuerySignature, args, kwargs, a)) return nullptr;
    QueryInput q;
    if (!convert(a[0], "text", q.text)) return nullptr;
    if (a[1] != nullptr && !convert(a[1], "max_results", q.max_results)) return nullptr;
    if (!convert(a[2], "metadata", q.metadata)) return nullptr;
    if (!convert(a[3], "embedding", q.embedding)) return nullptr;
    if (a[4] != nullptr && !convert(a[4], "match", q.match)) return nullptr;
    if (!convert(a[5], "session_id", q.session_id) || !convert(a[6], "since", q.since) ||
        !convert(a[7], "until", q.until) || !convert(a[8], "exclude", q.exclude) || !convert(a[9], "now", q.now) ||
        !convert(a[10], "weights", q.weights) || !convert(a[11], "kinds", q.kinds) ||
        (a[12] != nullptr && !convert(a[12], "reinforce", q.reinforce)) || !convert(a[13], "topics", q.topics) ||
        !convert(a[14], "entities", q.entities) || !convert(a[15], "sentiment", q.sentiment) ||
        (a[16] != nullptr && !convert(a[16], "include_superseded", q.include_superseded))) {
      return nullptr;
    }
    // Checked when built, so that a mistake shows where it is made.
    if (!check_query_conversion(q) || !invalid_from(validate_query_fields(core_query(q)))) return nullptr;
    return box_new(type, std::move(q));
  });
}

// Every attribute is writable after construction, and a write is not followed by
// check_query_conversion. That is why query_from_python repeats the check before each use.
PyGetSetDef g_query_getset[] = {
    read_write<QueryInput, &QueryInput::text>("text"),
    read_write<QueryInput, &QueryInput::max_results>("max_results"),
    read_write<QueryInput, &QueryInput::metadata>("metadata"),
    read_write<QueryInput, &QueryInput::embedding>("embedding"),
    read_write<QueryInput, &QueryInput::match>("match"),
    read_write<QueryInput, &QueryInput::session_id>("session_id"),
    read_write<QueryInput, &QueryInput::since>("since"),
    read_write<QueryInput, &QueryInput::until>("until"),
    read_write<QueryInput, &QueryInput::exclude>("exclude"),
    read_write<QueryInput, &QueryInput::now>("now"),
    read_write<QueryInput, &QueryInput::weights>("weights"),
    read_write<QueryInput, &QueryInput::kinds>("kinds"),
    read_write<QueryInput, &QueryInput::reinforce>("reinforce"),
    read_write<QueryInput, &QueryInput::topics>("topics"),
    read_write<QueryInput, &QueryInput::entities>("entities"),
    read_write<QueryInput, &QueryInput::sentiment>("sentiment"),
    read_write<QueryInput, &QueryInput::include_superseded>("include_superseded"),
    kEnd,
};

// Four required arguments that may be positional; the docstring puts the other six after *.
constexpr Signature<10> kNewEpisodeSignature{
    "PyNewEpisode",
    {"content", "role", "session_id", "timestamp", "metadata", "embedding", "topics", "entities", "sentiment",
     "preceding_episode"},
    4,
    4,
    true};

PyObject* new_episode_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_cpp([&]() -> PyObject* {
    std::array<PyObject*, 10> a;
    if (!parse_args(kNewEpisodeSignature, args, kwargs, a)) return nullptr;
    NewEpisodeInput e;
    // The timestamp uses convert_timestamp instead of convert, so a float or an aware datetime is
    // accepted as well as an int.
    if (!convert(a[0], "content", e.content) || !convert(a[1], "role", e.role) ||
        !convert(a[2], "session_id", e.session_id) || !convert_timestamp(a[3], "timestamp", e.timestamp) ||
        !convert(a[4], "metadata", e.metadata) || !convert(a[5], "embedding", e.embedding) ||
        !convert(a[6], "topics", e.topics) || !convert(a[7], "entities", e.entities) ||
        !convert(a[8], "sentiment", e.sentiment) || !convert(a[9], "preceding_episode", e.preceding_episode)) {
      return nullptr;
    }
    // A missing sentiment is passed as 0.0f, so only a given sentiment can fail the check. The
    // role word is not checked here but in new_episode_from_python, when the episode is stored.
    if (!invalid_from(validate_episode_values(e.embedding, e.sentiment.value_or(0.0f)))) return nullptr;
    return box_new(type, std::move(e));
  });
}

// The timestamp setter uses read_write_with and convert_timestamp, so an assignment accepts the
// same forms as the constructor.
PyGetSetDef g_new_episode_getset[] = {
    read_write<NewEpisodeInput, &NewEpisodeInput::content>("content"),
    read_write<NewEpisodeInput, &NewEpisodeInput::role>("role"),
    read_write<NewEpisodeInput, &NewEpisodeInput::session_id>("session_id"),
    read_write_with<NewEpisodeInput, &NewEpisodeInput::timestamp, convert_timestamp>("timestamp"),
    read_write<NewEpisodeInput, &NewEpisodeInput::metadata>("metadata"),
    read_write<NewEpisodeInput, &NewEpisodeInput::embedding>("embedding"),
    read_write<NewEpisodeInput, &NewEpisodeInput::topics>("topics"),
    read_write<NewEpisodeInput, &NewEpisodeInput::entities>("entities"),
    read_write<NewEpisodeInput, &NewEpisodeInput::sentiment>("sentiment"),
    read_write<NewEpisodeInput, &NewEpisodeInput::preceding_episode>("preceding_episode"),
    kEnd,
};

// All four arguments are required and there is no keyword-only part, as the docstring shows.
constexpr Signature<4> kInteractionSignature{"PyInteraction", {"text", "role", "session_id", "timestamp"}, 4};

// Unlike PyNewEpisode, the timestamp goes through plain convert. The role is checked only in
// interaction_from_python.
PyObject* interaction_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_cpp([&]() -> PyObject* {
    std::array<PyObject*, 4> a;
    if (!parse_args(kInteractionSignature, args, kwargs, a)) return nullptr;
    InteractionInput i;
    if (!convert(a[0], "text", i.text) || !convert(a[1], "role", i.role) ||
        !convert(a[2], "session_id", i.session_id) || !convert(a[3], "timestamp", i.timestamp)) {
      return nullptr;
    }
    return box_new(type, std::move(i));
  });
}

PyGetSetDef g_interaction_getset[] = {
    read_write<InteractionInput, &InteractionInput::text>("text"),
    read_write<InteractionInput, &InteractionInput::role>("role"),
    read_write<InteractionInput, &InteractionInput::session_id>("session_id"),
    read_write<InteractionInput, &InteractionInput::timestamp>("timestamp"),
    kEnd,
};

// Four optional arguments that may be positional, then metadata as keyword-only.
constexpr Signature<5> kKnowledgeFilterSignature{
    "PyKnowledgeFilter", {"node_type", "min_confidence", "limit", "category", "metadata"}, 0, 4, true};

PyObject* knowledge_filter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_cpp([&]() -> PyObject* {
    std::array<PyObject*, 5> a;
    if (!parse_args(kKnowledgeFilterSignature, args, kwargs, a)) return nullptr;
    KnowledgeFilterInput f;
    // node_type is kept as the caller's word and checked only in knowledge_filter_from_python, so
    // an unknown word is accepted here.
    if (!convert(a[0], "node_type", f.node_type) || !convert(a[1], "min_confidence", f.min_confidence) ||
        !convert(a[2], "limit", f.limit) || !convert(a[3], "category", f.category) ||
        !convert(a[4], "metadata", f.metadata)) {
      return nullptr;
    }
    return box_new(type, std::move(f));
  });
}

PyGetSetDef g_knowledge_filter_getset[] = {
    read_write<KnowledgeFilterInput, &KnowledgeFilterInput::node_type>("node_type"),
    read_write<KnowledgeFilterInput, &KnowledgeFilterInput::min_confidence>("min_confidence"),
    read_write<KnowledgeFilterInput, &KnowledgeFilterInput::limit>("limit"),
    read_write<KnowledgeFilterInput, &KnowledgeFilterInput::category>("category"),
    read_write<KnowledgeFilterInput, &KnowledgeFilterInput::metadata>("metadata"),
    kEnd,
};

// PyObject_TypeCheck also accepts instances of subclasses of the registered class.
template <class T>
bool check_instance(PyObject* object, ArgName name, const char* class_name) {
  if (PyObject_TypeCheck(object, ClassOf<T>::type)) return true;
  return raise_wrong_type(object, name, class_name);
}

}  // namespace

// The && chain stops at the first class that fails to be created, and the later classes are not
// created. Each docstring starts with "Name(signature)\n--\n\n", the CPython convention from which
// inspect reads the signature.
bool create_input_classes() {
  return create_class<NewEpisodeInput>("kovra.PyNewEpisode", g_new_episode_getset, new_episode_new,
                                    "PyNewEpisode(content, role, session_id, timestamp, *, metadata=None, embedding=None, "
                                    "topics=None, entities=None, sentiment=None, preceding_episode=None)\n--\n\n") &&
         create_class<QueryInput>("kovra.PyQuery", g_query_getset, query_new,
                               "PyQuery(text, max_results=5, *, metadata=None, embedding=None, match='all', "
                               "session_id=None, since=None, until=None, exclude=None, now=None, weights=None, "
                               "kinds=None, reinforce=True, topics=None, entities=None, sentiment=None, include_superseded=False)\n--\n\n") &&
         create_class<InteractionInput>("kovra.PyInteraction", g_interaction_getset, interaction_new,
                                     "PyInteraction(text, role, session_id, timestamp)\n--\n\n") &&
         create_class<KnowledgeFilterInput>(
          "kovra.PyKnowledgeFilter", g_knowledge_filter_getset, knowledge_filter_new,
          "PyKnowledgeFilter(node_type=None, min_confidence=None, limit=None, category=None, *, metadata=None)"
          "\n--\n\n");
}

PyObject* to_python(const Interaction& i) {
  // Only text, role, session id and timestamp are carried over; the interaction's EpisodeContext
  // is not passed to Python.
  return new_value(InteractionInput{i.text, std::string(to_str(i.role)), i.session_id, i.timestamp});
}

// The instance's attributes may have been changed since construction, so the conversion checks run
// again here.
bool query_from_python(PyObject* object, ArgName name, Query& out) {
  if (!check_instance<QueryInput>(object, name, "PyQuery")) return false;
  const QueryInput& in = value_of<QueryInput>(object);
  if (!check_query_conversion(in)) return false;
  out = core_query(in);  // the store's validate_query checks the rest
  return true;
}

// The role is checked here rather than at construction; `item` goes to raise_invalid_word along
// with the bad word.
bool new_episode_from_python(PyObject* object, ArgName name, NewEpisode& out, std::string_view item) {
  if (!check_instance<NewEpisodeInput>(object, name, "PyNewEpisode")) return false;
  const NewEpisodeInput& in = value_of<NewEpisodeInput>(object);
  const std::optional<Role> role = role_from_str(in.role);
  if (!role) return raise_invalid_word("role", in.role, item);
  EpisodeContext context;
  context.metadata = in.metadata;
  if (in.topics) context.topics = *in.topics;
  if (in.entities) context.mentioned_entities = *in.entities;
  if (in.sentiment) context.sentiment = *in.sentiment;
  // The raw id is wrapped as an EpisodeId; absent context fields keep EpisodeContext's defaults.
  if (in.preceding_episode) context.preceding_episode = EpisodeId(*in.preceding_episode);
  out = NewEpisode{in.content, *role, in.session_id, in.timestamp, std::move(context), in.embedding, ""};
  return true;
}

bool interaction_from_python(PyObject* object, ArgName name, Interaction& out) {
  if (!check_instance<InteractionInput>(object, name, "PyInteraction")) return false;
  const InteractionInput& in = value_of<InteractionInput>(object);
  const std::optional<Role> role = role_from_str(in.role);
  if (!role) return raise_invalid_word("role", in.role);
  // The context is always empty, because PyInteraction has no context attributes.
  out = Interaction{in.text, *role, in.session_id, in.timestamp, EpisodeContext{}};
  return true;
}

// None or an omitted argument gives no filter at all (out is reset), rather than a filter with
// every criterion empty.
bool knowledge_filter_from_python(PyObject* object, ArgName name, std::optional<KnowledgeFilter>& out) {
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  if (!check_instance<KnowledgeFilterInput>(object, name, "PyKnowledgeFilter")) return false;
  const KnowledgeFilterInput& in = value_of<KnowledgeFilterInput>(object);
  KnowledgeFilter filter;
  if (in.node_type) {
    // A word that semantic_type_from_str does not know leaves node_type empty and raises through
    // raise_invalid_word. An absent node_type skips this block and leaves the criterion unset.
    filter.node_type = semantic_type_from_str(*in.node_type);
    if (!filter.node_type) return raise_invalid_word("node_type", *in.node_type);
  }
  filter.min_confidence = in.min_confidence;
  filter.limit = in.limit;
  filter.category = in.category;
  filter.metadata = in.metadata;
  out = std::move(filter);
  return true;
}

}  // namespace kovra::py
