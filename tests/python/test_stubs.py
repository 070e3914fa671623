"""python/kovra-stubs/__init__.pyi against the built module, so the stubs cannot drift.

Checked: the set of classes; per class, its methods (static or not), their
argument names and defaults (from `__text_signature__`) and docstrings, its
attributes and whether they can be set; per exception class, its bases and
docstring; the module's other attributes; and, on a live store, that every
method returns what its annotation says, down to the attributes of the
returned objects. The build's copy beside the module is the same file.
"""
import ast
import inspect
import io
import pathlib
import types

import pytest

import kovra

STUB = pathlib.Path(__file__).resolve().parents[2] / "python" / "kovra-stubs" / "__init__.pyi"
TREE = ast.parse(STUB.read_text(encoding="utf-8"))
STUB_CLASSES = {node.name: node for node in TREE.body if isinstance(node, ast.ClassDef)}
PUBLIC_STUB_CLASSES = {name: node for name, node in STUB_CLASSES.items() if not name.startswith("_")}
ALL_RUNTIME_CLASSES = {name: value for name, value in vars(kovra).items() if isinstance(value, type)}
EXCEPTION_CLASSES = {name: c for name, c in ALL_RUNTIME_CLASSES.items() if issubclass(c, BaseException)}
RUNTIME_CLASSES = {name: c for name, c in ALL_RUNTIME_CLASSES.items() if name not in EXCEPTION_CLASSES}
STUB_MODULE_ATTRIBUTES = {node.target.id: node for node in TREE.body if isinstance(node, ast.AnnAssign)}


def stub_members(cls: ast.ClassDef):
    """(methods, properties, plain attributes) of a stub class, by name."""
    methods, properties, attributes = {}, {}, {}
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
            (properties if "property" in decorators else methods)[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            attributes[node.target.id] = node
    return methods, properties, attributes


def runtime_members(cls: type):
    """(methods, attributes) a class defines itself, by name."""
    methods, attributes = {}, {}
    for name, value in vars(cls).items():
        if isinstance(value, types.GetSetDescriptorType):
            attributes[name] = value
        elif isinstance(value, (types.MethodDescriptorType, staticmethod)):
            methods[name] = value
    return methods, attributes


def stub_parameters(function: ast.FunctionDef, drop_self: bool):
    """(name, default, keyword-only) of each parameter."""
    args = function.args
    assert not (args.vararg or args.kwarg), f"{function.name}: no *args or **kwargs"
    names = [a.arg for a in args.posonlyargs + args.args]
    defaults = [ast.literal_eval(d) for d in args.defaults]
    values = [inspect.Parameter.empty] * (len(names) - len(defaults)) + defaults
    pairs = [(name, value, False) for name, value in zip(names, values)]
    pairs += [(a.arg, inspect.Parameter.empty if d is None else ast.literal_eval(d), True)
              for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return pairs[1:] if drop_self else pairs


def runtime_parameters(signature: inspect.Signature, drop_self: bool):
    pairs = [(p.name, p.default, p.kind is inspect.Parameter.KEYWORD_ONLY) for p in signature.parameters.values()]
    return pairs[1:] if drop_self else pairs


def test_same_classes():
    assert set(PUBLIC_STUB_CLASSES) == set(ALL_RUNTIME_CLASSES)


def test_stub_only_names_are_private():
    for node in TREE.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            assert node.name in ALL_RUNTIME_CLASSES or node.name.startswith("_"), node.name
        elif isinstance(node, ast.AnnAssign):
            assert hasattr(kovra, node.target.id), ast.dump(node)
        else:
            assert isinstance(node, (ast.ImportFrom, ast.Import, ast.Expr)), ast.dump(node)


def test_module_attributes():
    assert set(STUB_MODULE_ATTRIBUTES) == {"__version__"}
    assert type(kovra.__version__) is str


@pytest.mark.parametrize("name", sorted(EXCEPTION_CLASSES))
def test_exception_class(name):
    cls, stub = EXCEPTION_CLASSES[name], PUBLIC_STUB_CLASSES[name]
    assert [ast.unparse(base) for base in stub.bases] == [base.__name__ for base in cls.__bases__]
    assert ast.get_docstring(stub) == inspect.cleandoc(cls.__doc__)
    assert [node for node in stub.body if not isinstance(node, ast.Expr)] == []


def test_the_build_has_the_same_stubs_beside_the_module():
    beside = pathlib.Path(kovra.__file__).resolve().parent / "kovra.pyi"
    if beside.exists():  # an installed module has them in kovra-stubs instead
        assert beside.read_bytes() == STUB.read_bytes()


@pytest.mark.parametrize("name", sorted(RUNTIME_CLASSES))
def test_class_surface(name):
    cls, stub = RUNTIME_CLASSES[name], PUBLIC_STUB_CLASSES[name]
    stub_methods, stub_properties, stub_attributes = stub_members(stub)
    methods, attributes = runtime_members(cls)

    # Construction: a class with a text signature has a constructor taking exactly those arguments.
    init = stub_methods.pop("__init__", None)
    if cls.__text_signature__ is None:
        assert init is None, f"{name} has no constructor"
        with pytest.raises(TypeError, match=f"No constructor defined for {name}"):
            cls()
    else:
        assert init is not None, f"{name}{cls.__text_signature__} needs __init__ in the stub"
        assert stub_parameters(init, drop_self=True) == runtime_parameters(inspect.signature(cls), False)

    assert set(stub_methods) == set(methods)
    for method_name, descriptor in methods.items():
        stub_method = stub_methods[method_name]
        static = isinstance(descriptor, staticmethod)
        decorated = any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in stub_method.decorator_list)
        assert static == decorated, f"{name}.{method_name}: static in one place only"
        function = getattr(cls, method_name)
        assert function.__text_signature__, f"{name}.{method_name} has no text signature"
        assert stub_parameters(stub_method, drop_self=not static) == runtime_parameters(
            inspect.signature(function), drop_self=not static), f"{name}.{method_name}"
        if function.__doc__:
            assert ast.get_docstring(stub_method) == inspect.cleandoc(function.__doc__), f"{name}.{method_name}"

    if cls.__doc__:
        assert ast.get_docstring(stub) == inspect.cleandoc(cls.__doc__)

    # Attributes: the inputs' are plain (settable) attributes, everything else's read-only properties.
    assert set(stub_properties) | set(stub_attributes) == set(attributes)
    if cls.__text_signature__ is None:
        assert not stub_attributes, f"{name}: read-only attributes must be properties"
    else:
        assert not stub_properties, f"{name}: settable attributes must be plain annotations"


def test_input_attributes_are_settable():
    samples = {
        "PyQuery": (kovra.PyQuery("coffee"), {
            "text": "tea", "max_results": 3, "metadata": {"user": "maya"}, "embedding": [0.5, 1.0], "match": "any",
            "session_id": "s1", "since": 1, "until": 2, "exclude": ["x"], "now": 3, "weights": [1.0, 0.5, 0.25],
            "kinds": ["episode"], "reinforce": False, "topics": ["travel"], "entities": ["Lisbon"], "sentiment": 0.5,
            "include_superseded": True}),
        "PyNewEpisode": (kovra.PyNewEpisode("hi", "user", "s1", 1), {
            "content": "ho", "role": "assistant", "session_id": "s2", "timestamp": 2, "metadata": {"n": 1},
            "embedding": [0.5], "topics": ["travel"], "entities": ["Lisbon"], "sentiment": -0.5,
            "preceding_episode": 1}),
        "PyInteraction": (kovra.PyInteraction("hi", "user", "s1", 1), {
            "text": "ho", "role": "assistant", "session_id": "s2", "timestamp": 2}),
        "PyKnowledgeFilter": (kovra.PyKnowledgeFilter(), {
            "node_type": "fact", "min_confidence": 0.5, "limit": 4, "category": "food", "metadata": {"user": "maya"}}),
    }
    for name, (obj, values) in samples.items():
        _, _, attributes = stub_members(PUBLIC_STUB_CLASSES[name])
        assert set(values) == set(attributes)
        for attribute, value in values.items():
            setattr(obj, attribute, value)
            assert getattr(obj, attribute) == value
            assert conforms(getattr(obj, attribute), attributes[attribute].annotation)


# ---------------------------------------------------------------------------
# Return values against annotations, on a live store.

def conforms(value, annotation: ast.expr) -> bool:
    """Whether `value` is of the stub type `annotation`; objects of our classes recursively."""
    if isinstance(annotation, ast.Constant) and annotation.value is None:
        return value is None
    if isinstance(annotation, ast.BinOp) and isinstance(annotation.op, ast.BitOr):
        return conforms(value, annotation.left) or conforms(value, annotation.right)
    if isinstance(annotation, ast.Subscript):
        outer = annotation.value.id
        inner = annotation.slice.elts if isinstance(annotation.slice, ast.Tuple) else [annotation.slice]
        if outer == "Literal":
            return any(value is ast.literal_eval(e) for e in inner)
        if outer == "list":
            return type(value) is list and all(conforms(v, inner[0]) for v in value)
        if outer == "dict":
            return type(value) is dict and all(
                conforms(k, inner[0]) and conforms(v, inner[1]) for k, v in value.items())
        if outer == "tuple" and len(inner) == 2 and isinstance(inner[1], ast.Constant) and inner[1].value is ...:
            return type(value) is tuple and all(conforms(v, inner[0]) for v in value)
        if outer == "tuple":
            return (type(value) is tuple and len(value) == len(inner)
                    and all(conforms(v, t) for v, t in zip(value, inner)))
        raise AssertionError(f"unsupported annotation {ast.unparse(annotation)}")
    name = annotation.id
    builtin = {"int": int, "float": float, "str": str, "bool": bool}.get(name)
    if builtin is not None:
        return type(value) is builtin
    if name not in RUNTIME_CLASSES or type(value) is not RUNTIME_CLASSES[name]:
        return False
    _, properties, attributes = stub_members(PUBLIC_STUB_CLASSES[name])
    fields = {n: p.returns for n, p in properties.items()} | {n: a.annotation for n, a in attributes.items()}
    return all(conforms(getattr(value, field), kind) for field, kind in fields.items())


class Node:
    def __init__(self, content, embedding, sources):
        self.content, self.embedding, self.source_episodes = content, embedding, sources
        self.node_type, self.confidence = "fact", 0.9


class Impression:
    def __init__(self, observation):
        self.observation, self.domain, self.valence = observation, "drinks", 0.5


class Provider:
    """Three similar nodes per batch, so that a category forms; five impressions
    per interaction, so that a preference crystallizes."""

    def extract_knowledge(self, episodes):
        ids = [e.id for e in episodes]
        # Pairwise similarities 0.8 to 0.9: one category, no duplicates.
        vectors = [[1.0, 0.0, 0.0], [1.0, 0.5, 0.0], [1.0, 0.0, 0.5]]
        return [Node(f"{e.content} noted", v, ids) for e, v in zip(episodes, vectors)]

    def extract_impressions(self, interaction):
        return [Impression("likes coffee")] * 5

    def detect_contradiction(self, a, b):
        return False


def test_methods_return_what_the_stubs_say(tmp_path):
    store = kovra.Kovra.open_encrypted(str(tmp_path / "tour.db"), "key")
    for i in range(6):
        store.store_episode(kovra.PyNewEpisode(f"coffee talk {i}", "user", "s1", 1700000000 + i))
    store.set_consolidation_provider(Provider())
    store.consolidate()
    store.transform()
    store.query(kovra.PyQuery("coffee talk", 3))
    node = store.knowledge()[0]
    category = store.categories()[0]
    exported = io.StringIO()
    # Every method, with arguments that give a non-trivial answer where one exists.
    calls = {
        "store_episode": (kovra.PyNewEpisode("more coffee", "assistant", "s1", 1700000100,
                                             metadata={"user": "maya", "n": 1, "x": 0.5, "pinned": True}),),
        "store_episodes": ([kovra.PyNewEpisode("and tea", "user", "s1", 1700000200)],),
        "query": (kovra.PyQuery("coffee", 3),),
        "query_many": ([kovra.PyQuery("coffee", 3)],),
        "knowledge": (kovra.PyKnowledgeFilter(min_confidence=0.5),),
        "knowledge_breakdown": (),
        "neighbors": ("semantic", node.id, None),
        "strongest_link": (),
        "episodes_by_session": ("s1",),
        "unconsolidated_episodes": (None,),
        "set_consolidation_provider": (Provider(),),
        "set_embedder": (None,),
        "categories": (None,),
        "subcategories": (category.id,),
        "node_category": (node.id,),
        "preferences": (None,),
        "node_content": ("semantic", node.id),
        "status": (),
        "consolidate": (),
        "consolidate_all": (),
        "backlog": (),
        "transform": (),
        "forget": (),
        "dream": (),
        "observe": (kovra.PyInteraction("I love coffee", "user", "s1", 1700000200),),
        "get_preference": (1,),
        "delete_preference": (1,),
        "get_episode": (7,),
        "get_node": (node.id,),
        "update_node": (node.id,),
        "add_knowledge": ("the user likes tea",),
        "node_history": (node.id,),
        "export": (exported,),
        "delete_episode": (1,),
        "delete_node": (node.id,),
        "forget_session": ("s1",),
        "forget_scope": ({"user": "maya"},),
        "set_retention": (),
        "retention": (),
        "rekey": ("another key",),
        "__enter__": (),
        "__exit__": (None, None, None),
        "purge_by_age": (1700000001,),
        "purge_by_weakness": (0.5,),
        "set_vector_index": ("exact",),
        "vector_index": (),
        "close": (),  # last
    }
    stub_methods, _, _ = stub_members(PUBLIC_STUB_CLASSES["Kovra"])
    instance_methods = {n: f for n, f in stub_methods.items() if n != "__init__"
                        and not any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in f.decorator_list)}
    assert set(calls) | {"import_from"} == set(instance_methods)
    for name, args in calls.items():
        value = getattr(store, name)(*args)
        assert conforms(value, instance_methods[name].returns), f"Kovra.{name} returned {value!r}"
    # An import needs an empty store.
    imported = kovra.Kovra.in_memory().import_from(io.StringIO(exported.getvalue()))
    assert conforms(imported, instance_methods["import_from"].returns)
    assert conforms(kovra.Kovra.in_memory(), stub_methods["in_memory"].returns)
    assert conforms(kovra.Kovra(str(tmp_path / "plain.db")), ast.Name("Kovra"))
    reopened = kovra.Kovra.open_encrypted(str(tmp_path / "tour.db"), "another key")
    assert conforms(reopened, stub_methods["open_encrypted"].returns)
