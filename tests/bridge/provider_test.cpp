// The provider bridge driven directly, with host objects written in Python
// and run by an embedded interpreter. Consolidation reaches only
// `extract_knowledge` from Python; these tests also cover the two operations
// that no Python-visible method calls (`extract_impressions`,
// `detect_contradiction`), and calls made without the interpreter lock.
// The bridge, not the core interface of the same file name.
#include "python/src/provider.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binding/ref.h"

// The module's init function, registered as a built-in so `import kovra` works inside the embedded
// interpreter.
extern "C" PyObject* PyInit_kovra();

namespace kovra::py {
namespace {

// One interpreter for the whole test binary, with the module `kovra` built in
// (its value classes are what the bridge hands to the host).
class Interpreter : public ::testing::Environment {
 public:
  // The inittab entry has to be added before Py_InitializeEx; 0 leaves signal handlers
  // uninstalled.
  void SetUp() override {
    ASSERT_EQ(PyImport_AppendInittab("kovra", PyInit_kovra), 0);
    Py_InitializeEx(0);
    // Importing creates the value classes, which the bridge needs to build the objects it hands to
    // hosts.
    PyRef module = PyRef::steal(PyImport_ImportModule("kovra"));
    ASSERT_TRUE(module) << "import kovra failed";
  }
  void TearDown() override { Py_FinalizeEx(); }
};
// gtest takes ownership of the environment; the variable only forces registration during static
// initialisation.
[[maybe_unused]] ::testing::Environment* const g_interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

class Bridge : public ::testing::Test {
 protected:
  // Fresh globals per test keep hosts and `host` from leaking between tests; __builtins__ lets the
  // code run by PyRun_String import and define classes.
  void SetUp() override {
    globals_ = PyRef::steal(PyDict_New());
    ASSERT_TRUE(globals_);
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins()), 0);
    // Host replies with `answer`, calling it first if it is callable, and keeps each call's
    // arguments in `args`; fail stands for a host that raises.
    run(R"(
import kovra

class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)

class Host:
    """Returns `answer`, or what calling it gives; records the arguments."""
    def __init__(self, answer=None):
        self.answer = answer
        self.args = []
    def _reply(self, *args):
        self.args.append(args)
        return self.answer(*args) if callable(self.answer) else self.answer
    def extract_knowledge(self, episodes):
        return self._reply(episodes)
    def extract_impressions(self, interaction):
        return self._reply(interaction)
    def detect_contradiction(self, a, b):
        return self._reply(a, b)

def fail(*args):
    raise ValueError("model unavailable")
)");
  }
  // Each test has to leave no pending exception: the bridge must turn every Python error into a
  // result.
  void TearDown() override { EXPECT_FALSE(PyErr_Occurred()); }

  // Py_file_input runs statements; a failure prints its traceback, which also clears it, before
  // the assertion.
  void run(const char* code) {
    PyRef result = PyRef::steal(PyRun_String(code, Py_file_input, globals_.get(), globals_.get()));
    if (!result) PyErr_Print();
    ASSERT_TRUE(result);
  }
  // A new reference to the value of a Python expression.
  PyRef eval(const std::string& expression) {
    // Returns null after printing and clearing the error, so tests can still check PyErr_Occurred
    // afterwards.
    PyRef result = PyRef::steal(PyRun_String(expression.c_str(), Py_eval_input, globals_.get(), globals_.get()));
    if (!result) PyErr_Print();
    return result;
  }
  std::string eval_str(const std::string& expression) {
    // The value is turned into text by Python's str, so expectations read as Python would print
    // them.
    PyRef value = eval("str(" + expression + ")");
    if (!value) return "<failed>";
    return PyUnicode_AsUTF8(value.get());
  }
  // A bridge around the object a Python expression gives (kept as `host`).
  PyConsolidationProvider bridge(const std::string& expression) {
    // The host is stored as `host` so later eval_str calls can inspect host.args; the bridge keeps
    // its own reference to it, as the reference count test checks.
    PyRef host = eval(expression);
    EXPECT_TRUE(host);
    PyDict_SetItemString(globals_.get(), "host", host.get());
    return PyConsolidationProvider(host.get());
  }

  // Fixed field values let the tests read them back from the Python side; source episodes are
  // given out of order to show the order is kept.
  static SemanticNode node(int64_t id, std::string content) {
    SemanticNode n;
    n.id = NodeId(id);
    n.content = std::move(content);
    n.node_type = SemanticType::Concept;
    n.confidence = 0.9f;
    n.source_episodes = {EpisodeId(4), EpisodeId(2)};
    n.created_at = 100;
    n.last_corroborated = 200;
    n.corroboration_count = 3;
    return n;
  }

  PyRef globals_;
};

// ------------------------------------------------------- extract_impressions

TEST_F(Bridge, ImpressionsAreReadByAttributeWithDefaults) {
  // Four items: one complete, one with domain and valence missing, one with a None domain and a
  // text valence, one with valence -3.
  PyConsolidationProvider provider = bridge(
      "Host([Obj(domain='food', observation='likes tea', valence=0.5),"
      "      Obj(observation='no domain'),"
      "      Obj(domain=None, observation='unusable domain', valence='very'),"
      "      Obj(domain='mood', observation='unbounded', valence=-3)])");
  Interaction interaction{"I love tea", Role::Assistant, "s7", 1700000000, {}};
  auto result = provider.extract_impressions(interaction);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->size(), 4u);
  EXPECT_EQ((*result)[0].domain, "food");
  EXPECT_EQ((*result)[0].observation, "likes tea");
  EXPECT_EQ((*result)[0].valence, 0.5f);
  // A missing or non-text domain becomes "general" and a missing or non-numeric valence 0.0,
  // without failing the call.
  EXPECT_EQ((*result)[1].domain, "general");
  EXPECT_EQ((*result)[1].valence, 0.0f);
  EXPECT_EQ((*result)[2].domain, "general");
  EXPECT_EQ((*result)[2].observation, "unusable domain");
  EXPECT_EQ((*result)[2].valence, 0.0f);
  // The valence is kept as given, not limited to any range.
  EXPECT_EQ((*result)[3].valence, -3.0f);

  // The host got one new PyInteraction carrying the exchange.
  EXPECT_EQ(eval_str("len(host.args)"), "1");
  // The host gets exactly one argument, a PyInteraction, with the role as its lower-case word.
  EXPECT_EQ(eval_str("type(host.args[0][0]).__name__"), "PyInteraction");
  EXPECT_EQ(eval_str("[(i.text, i.role, i.session_id, i.timestamp) for (i,) in host.args]"),
            "[('I love tea', 'assistant', 's7', 1700000000)]");
}

TEST_F(Bridge, ImpressionFailures) {
  // One bad item fails the whole call; a dict is not read by key; the result must be a list.
  // Messages are "provider error: " plus the exception's type and text, except the non-list
  // result, which has no type prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Host([Obj(domain='food', observation='ok'), Obj(domain='food')])",
       "provider error: AttributeError: 'Obj' object has no attribute 'observation'"},
      {"Host([Obj(observation=7)])", "provider error: TypeError: attribute 'observation' must be str, not int"},
      {"Host([{'observation': 'x'}])", "provider error: AttributeError: 'dict' object has no attribute 'observation'"},
      {"Host(None)", "provider error: result of extract_impressions must be list, not NoneType"},
      {"Host('text')", "provider error: result of extract_impressions must be list, not str"},
      {"Host(fail)", "provider error: ValueError: model unavailable"},
      {"Obj()", "provider error: AttributeError: 'Obj' object has no attribute 'extract_impressions'"},
  };
  for (const auto& [host, message] : cases) {
    PyConsolidationProvider provider = bridge(host);
    auto result = provider.extract_impressions(Interaction{"t", Role::User, "s", 1, {}});
    // Each failure must have kind Provider and leave no Python exception pending.
    ASSERT_FALSE(result) << host;
    EXPECT_EQ(result.error().kind(), ErrorKind::Provider);
    EXPECT_EQ(result.error().message(), message) << host;
    EXPECT_FALSE(PyErr_Occurred()) << host;
  }
}

// ------------------------------------------------------ detect_contradiction

TEST_F(Bridge, ContradictionReceivesBothNodesAndReturnsTheBool) {
  // Each iteration replaces `host`, so the checks below see the False host and its single call.
  for (const char* answer : {"True", "False"}) {
    PyConsolidationProvider provider = bridge(std::string("Host(") + answer + ")");
    auto result = provider.detect_contradiction(node(1, "tea is hot"), node(2, "tea is cold"));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, std::string(answer) == "True");
  }
  EXPECT_EQ(eval_str("[type(x).__name__ for x in host.args[0]]"), "['PySemanticNode', 'PySemanticNode']");
  EXPECT_EQ(eval_str("[(n.id, n.content) for n in host.args[0]]"), "[(1, 'tea is hot'), (2, 'tea is cold')]");
  // 0.9f comes back widened to double as 0.8999999761581421; the source list keeps the order 4, 2.
  EXPECT_EQ(eval_str("[(n.node_type, n.confidence, n.source_episodes, n.created_at, n.last_corroborated,"
                     "  n.corroboration_count) for n in host.args[0][:1]]"),
            "[('concept', 0.8999999761581421, [4, 2], 100, 200, 3)]");
}

TEST_F(Bridge, ContradictionFailures) {
  // 1 and 0 are refused: the result must be an actual bool, with no truthiness conversion.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Host(1)", "provider error: TypeError: result of detect_contradiction must be bool, not int"},
      {"Host(0)", "provider error: TypeError: result of detect_contradiction must be bool, not int"},
      {"Host(None)", "provider error: TypeError: result of detect_contradiction must be bool, not NoneType"},
      {"Host('yes')", "provider error: TypeError: result of detect_contradiction must be bool, not str"},
      {"Host(fail)", "provider error: ValueError: model unavailable"},
      {"None", "provider error: AttributeError: 'NoneType' object has no attribute 'detect_contradiction'"},
  };
  // A host of None fails on the attribute lookup, before any call.
  for (const auto& [host, message] : cases) {
    PyConsolidationProvider provider = bridge(host);
    auto result = provider.detect_contradiction(node(1, "a"), node(2, "b"));
    ASSERT_FALSE(result) << host;
    EXPECT_EQ(result.error().message(), message) << host;
    EXPECT_FALSE(PyErr_Occurred()) << host;
  }
}

// --------------------------------------------------------- extract_knowledge

TEST_F(Bridge, KnowledgeItemsAndTheirDefaults) {
  // Items: content only; every field set, with a tuple of sources; an empty embedding; and values
  // of the wrong type or word.
  PyConsolidationProvider provider = bridge(
      "Host([Obj(content='only content'),"
      "      Obj(content='full', node_type='event', confidence=0.25, source_episodes=(3, 1), embedding=[0.5, 2]),"
      "      Obj(content='empty embedding', embedding=[]),"
      "      Obj(content='bad values', node_type='Event', confidence='x', source_episodes=[1, 'x'],"
      "          embedding='ab')])");
  Episode episode{EpisodeId(9), "hello", Role::System, "s", 5, {}};
  auto result = provider.extract_knowledge({episode});
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->size(), 4u);
  const NewSemanticNode& bare = (*result)[0];
  EXPECT_EQ(bare.content, "only content");
  // The defaults: Fact, confidence 1.0, no sources, no embedding.
  EXPECT_EQ(bare.node_type, SemanticType::Fact);
  EXPECT_EQ(bare.confidence, 1.0f);
  EXPECT_TRUE(bare.source_episodes.empty());
  EXPECT_FALSE(bare.embedding.has_value());
  const NewSemanticNode& full = (*result)[1];
  EXPECT_EQ(full.node_type, SemanticType::Event);
  EXPECT_EQ(full.confidence, 0.25f);
  EXPECT_EQ(full.source_episodes, (std::vector<EpisodeId>{EpisodeId(3), EpisodeId(1)}));
  EXPECT_EQ(full.embedding, (std::optional<Embedding>{Embedding{0.5f, 2.0f}}));
  // An empty list gives an embedding that is present but empty, unlike an absent one.
  EXPECT_EQ((*result)[2].embedding, std::optional<Embedding>{Embedding{}});
  const NewSemanticNode& bad = (*result)[3];
  // Unusable values fall back to the same defaults: 'Event' is not a recognised word, and a source
  // list holding one string is dropped whole.
  EXPECT_EQ(bad.node_type, SemanticType::Fact);
  EXPECT_EQ(bad.confidence, 1.0f);
  EXPECT_TRUE(bad.source_episodes.empty());
  EXPECT_FALSE(bad.embedding.has_value());

  // The host's first argument is a list of episodes with the role as its word.
  EXPECT_EQ(eval_str("[(e.id, e.content, e.role, e.session_id, e.timestamp) for e in host.args[0][0]]"),
            "[(9, 'hello', 'system', 's', 5)]");
}

// When str() of the exception itself raises, the message keeps the type name and uses a fixed
// placeholder text.
TEST_F(Bridge, ExceptionTextThatCannotBeMadeIsReplaced) {
  run(R"(
class Mute(Exception):
    def __str__(self):
        raise RuntimeError("no text either")

def mute(*args):
    raise Mute()
)");
  PyConsolidationProvider provider = bridge("Host(mute)");
  // Even an empty episode list reaches the host, whose reply raises Mute.
  auto result = provider.extract_knowledge({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "provider error: Mute: <exception str() failed>");
}

// ----------------------------------------------------- the interpreter lock

TEST_F(Bridge, CallsTakeTheLockWhenTheCallerDoesNotHoldIt) {
  PyConsolidationProvider provider = bridge("Host([Obj(domain='d', observation='o')])");
  PyRef host = PyRef::borrow(provider.host());
  // Building another provider around the same host must add exactly one reference.
  const Py_ssize_t refs = Py_REFCNT(host.get());
  auto temporary = std::make_unique<PyConsolidationProvider>(host.get());
  EXPECT_EQ(Py_REFCNT(host.get()), refs + 1);

  // This thread, after giving the lock up.
  PyThreadState* saved = PyEval_SaveThread();
  auto on_this_thread = provider.extract_impressions(Interaction{"t", Role::User, "s", 1, {}});
  // This host answers a list to every method, so the call fails, but only after reaching Python.
  auto contradiction = provider.detect_contradiction(node(1, "a"), node(2, "b"));
  // A thread the interpreter has never seen.
  bool other_ok = false;
  // A thread with no Python thread state, which the bridge has to cope with when taking the lock.
  std::thread([&] { other_ok = bool(provider.extract_impressions(Interaction{"t", Role::User, "s", 1, {}})); }).join();
  temporary.reset();  // releasing the reference takes the lock too
  // The lock is taken back before anything below touches Python objects.
  PyEval_RestoreThread(saved);

  ASSERT_TRUE(on_this_thread) << on_this_thread.error().message();
  EXPECT_EQ(on_this_thread->size(), 1u);
  ASSERT_FALSE(contradiction);  // the host answers a list, not a bool
  EXPECT_EQ(contradiction.error().message(), "provider error: TypeError: result of detect_contradiction must be bool, not list");
  EXPECT_TRUE(other_ok);
  // Back to the starting count: the destroyed temporary released its reference.
  EXPECT_EQ(Py_REFCNT(host.get()), refs);
}

}  // namespace
}  // namespace kovra::py
