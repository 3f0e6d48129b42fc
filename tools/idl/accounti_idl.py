#!/usr/bin/python3
"""accounti-idl: the interface compiler of modules on the ipc2 runtime.

Reads a module's description (.idl, grammar in accounti.lark) and the method ids the module has
released (.ids beside it), checks that no released id would move, and writes the module's
per-interface units from the templates beside this file: the interface headers, the proxies, the
stubs with their method tables, the reference marshallers, the method ids, the call describer's
tables and the connector; for described records, their marshallers.

    accounti-idl [--ids FILE] [--out DIR] [--list] [--release] DESCRIPTION

A bad description is one line on stderr, "FILE:LINE:COLUMN: error: WHAT", and exit status 1.
"""

import argparse
import os
import re
import sys
from dataclasses import dataclass, field
from typing import Dict, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))

try:
    import jinja2
    import lark
except ImportError as missing:  # pragma: no cover - depends on the machine
    sys.stderr.write(
        "accounti-idl: %s; install python3-lark and python3-jinja2 (Debian) or 'pip install lark jinja2'\n" % missing)
    sys.exit(2)

# The namespace of the hand-written mechanism under the generated code (ProxyBase, StubBase,
# ReferenceMarshaller, CodecOf, the primitive codecs).
RUNTIME_NAMESPACE = "zam::iface::accounti"

PRIMITIVES = {
    # idl name: (C++ type, passed by constant reference, standard header)
    "bool": ("bool", False, None),
    "uint8": ("unsigned char", False, None),
    "int32": ("int", False, None),
    "int64": ("long long", False, None),
    "double": ("double", False, None),
    "string": ("std::string", True, "<string>"),
}
# The element types of the lists the runtime carries for every module (PrimitiveListMarshaller.h).
PRIMITIVE_LIST_ELEMENTS = ("int32", "int64", "double", "string")
RESERVED_METHODS = ("handshake", "release", "addReference")
# Names the generated C++ could not carry.
CPP_KEYWORDS = frozenset("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char char16_t char32_t
class compl const constexpr const_cast continue decltype default delete do double dynamic_cast else enum explicit
export extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr
operator or or_eq private protected public register reinterpret_cast return short signed sizeof static
static_assert static_cast struct switch template this thread_local throw true try typedef typeid typename union
unsigned using virtual void volatile wchar_t while xor xor_eq""".split())


class DescriptionError(Exception):
    """A fault of the description or of the ids file, at a place in one of them."""

    def __init__(self, path, line, column, message):
        super().__init__("%s:%s:%s: error: %s" % (path, line, column, message))


@dataclass
class Type:
    idl: str
    cpp: str
    by_reference: bool
    kind: str  # primitive, enum, value, list, record, interface
    std_includes: List[str] = field(default_factory=list)
    type_includes: List[str] = field(default_factory=list)  # what the interface header includes
    codec_include: Optional[str] = None
    interface: Optional[str] = None  # the type name, for a reference

    @property
    def parameter(self):
        return "const %s&" % self.cpp if self.by_reference else self.cpp


@dataclass
class Param:
    name: str
    type: Type


@dataclass
class Method:
    name: str
    result: Optional[Type]  # None: void
    params: List[Param]
    line: int
    column: int
    id: int = -1

    @property
    def constant(self):
        return "k" + self.name[0].upper() + self.name[1:]

    @property
    def types(self):
        return ([self.result] if self.result else []) + [p.type for p in self.params]

    @property
    def result_cpp(self):
        return self.result.cpp if self.result else "void"

    @property
    def signature(self):
        return ", ".join("%s %s" % (p.type.parameter, p.name) for p in self.params)

    @property
    def parameters(self):
        return ["%s %s" % (p.type.parameter, p.name) for p in self.params]

    @property
    def arguments(self):
        return "".join(", " + p.name for p in self.params)


@dataclass
class Interface:
    name: str
    home_is_server: bool
    root: bool
    doc: List[str]
    methods: List[Method]
    line: int
    column: int
    release_id: int = -1
    add_reference_id: int = -1

    @property
    def snake(self):
        return re.sub(r"(?<!^)(?=[A-Z])", "_", self.name).lower()

    @property
    def types(self):
        return [t for m in self.methods for t in m.types]


@dataclass
class Field:
    name: str
    type: Type


@dataclass
class Record:
    name: str
    doc: List[str]
    fields: List[Field]


@dataclass
class Module:
    name: str
    path: str
    namespace: str = ""
    include: str = ""
    export_macro: str = ""
    export_header: str = ""
    registration: str = ""
    modules: List[str] = field(default_factory=list)
    checksum: str = ""
    versions: Dict[str, str] = field(default_factory=dict)
    describer: bool = False
    fields_header: str = ""
    types: Dict[str, Type] = field(default_factory=dict)
    lists: Dict[str, str] = field(default_factory=dict)  # element idl name -> list marshaller
    records: List[Record] = field(default_factory=list)
    interfaces: List[Interface] = field(default_factory=list)
    handshake_id: int = -1

    @property
    def root(self):
        return next((i for i in self.interfaces if i.root), None)

    @property
    def report(self):
        """The module name that the generated units' reports carry: the registration name, which every
        module with interfaces has (accounti's "ACCOUNTI"); records alone report nothing."""
        return self.registration


def _text(token):
    return str(token)[1:-1]


def _doc(tokens):
    return [str(t)[3:].strip() if str(t)[3:4] != " " else str(t)[4:] for t in tokens
            if isinstance(t, lark.Token) and t.type == "DOC"]


def _error(module_path, node, message):
    meta = getattr(node, "meta", None)
    if isinstance(node, lark.Token):
        return DescriptionError(module_path, node.line, node.column, message)
    return DescriptionError(module_path, meta.line, meta.column, message)


class Reader:
    """Builds the Module from the parse tree, resolving every type name."""

    def __init__(self, path, tree):
        self.path = path
        self.tree = tree

    def read(self):
        children = [c for c in self.tree.children if not (isinstance(c, lark.Token) and c.type == "DOC")]
        name, items = children[0], children[1:]
        module = Module(name=str(name), path=self.path)
        self.module = module
        self.declared: Dict[str, lark.Token] = {}
        interface_nodes = []
        # The module's settings first: the types' headers are named after its include folder.
        settings = ("namespace", "include", "export", "registration", "modules", "checksum", "version", "describer",
                    "fields")
        items = [i for i in items if i.data in settings] + [i for i in items if i.data not in settings]
        for item in items:
            if item.data not in settings and not module.include:
                module.include = module.name
            kind = item.data
            a = [c for c in item.children if not (isinstance(c, lark.Token) and c.type == "DOC")]
            if kind == "namespace":
                module.namespace = str(a[0])
            elif kind == "include":
                module.include = _text(a[0])
            elif kind == "export":
                module.export_macro, module.export_header = str(a[0]), _text(a[1])
            elif kind == "registration":
                module.registration = _text(a[0])
            elif kind == "modules":
                module.modules = [_text(t) for t in a]
            elif kind == "checksum":
                module.checksum = _text(a[0])
            elif kind == "version":
                module.versions[str(a[0])] = _text(a[1])
            elif kind == "describer":
                module.describer = True
            elif kind == "fields":
                module.fields_header = _text(a[0])
            elif kind in ("enum_decl", "value_decl"):
                self._declare(a[0], kind[:-5])
            elif kind == "list_decl":
                element = self._type(a[1])
                if element.kind in ("interface",):
                    raise _error(self.path, a[1], "a list of references has no wire form")
                self._declare(a[0], "list")
                module.lists[element.idl] = str(a[0])
            elif kind == "import_decl":
                for token in a[1:-1]:
                    self._declare(token, "record", origin=str(a[0]), codec=_text(a[-1]))
            elif kind == "record":
                self._declare(a[0], "record")
                fields = []
                for f in a[1:]:
                    field_type = self._type(f.children[0])
                    if field_type.kind != "primitive":
                        raise _error(self.path, f.children[0], "a record field is a primitive wire type")
                    fields.append(Field(self._name(f.children[1]), field_type))
                module.records.append(Record(str(a[0]), _doc(item.children), fields))
            elif kind == "interface":
                root = len(a) > 3 and isinstance(a[0], lark.Token) and a[0].type == "ROOT"
                token, side = (a[1], a[2]) if root else (a[0], a[1])
                self._declare(token, "interface")
                interface_nodes.append((item, token, side, root))
        self._check_settings(items)
        for item, token, side, root in interface_nodes:
            module.interfaces.append(self._interface(item, token, side, root))
        self._check_roots()
        return module

    def _name(self, token):
        if str(token) in CPP_KEYWORDS:
            raise _error(self.path, token, "'%s' is a word of C++ and cannot name anything here" % token)
        return str(token)

    def _declare(self, token, kind, origin=None, codec=None):
        name = self._name(token)
        if name in self.declared or name in PRIMITIVES or name == "void":
            raise _error(self.path, token, "'%s' is declared twice" % name)
        self.declared[name] = token
        m = self.module
        inc = m.include
        if kind == "enum":
            t = Type(name, name, False, kind, [], ['"%s/%s.h"' % (inc, name)], '"%s/%sMarshaller.h"' % (inc, name))
        elif kind == "value":
            t = Type(name, name, True, kind, [], ['"%s/%s.h"' % (inc, name)], '"%s/%sMarshaller.h"' % (inc, name))
        elif kind == "list":
            t = Type(name, name, True, kind, [], [], '"%s/%sMarshaller.h"' % (inc, name))
        elif kind == "record" and origin:
            t = Type(name, "%s::%s" % (origin, name), True, kind, [], ["<%s/%s.h>" % (origin, name)], '"%s"' % codec)
        elif kind == "record":
            t = Type(name, name, True, kind, [], ['"%s/%s.h"' % (inc, name)], '"%s/%sMarshaller.h"' % (inc, name))
        else:
            t = Type(name, "std::shared_ptr<I%s>" % name, False, kind, ["<memory>"], [],
                     '"%s/%sMarshaller.h"' % (inc, name), name)
        m.types[name] = t

    def _type(self, node, result=False):
        if node.data == "list_type":
            element = self._type(node.children[0])
            if element.kind == "interface":
                raise _error(self.path, node, "a list of references has no wire form")
            marshaller = self.module.lists.get(element.idl)
            if marshaller is None and element.idl not in PRIMITIVE_LIST_ELEMENTS:
                raise _error(self.path, node, "list<%s> has no marshaller: declare it with 'list NAME of %s;'"
                             % (element.idl, element.idl))
            if marshaller is not None:
                codec = '"%s/%sMarshaller.h"' % (self.module.include, marshaller)
            else:
                codec = '"accounti/PrimitiveListMarshaller.h"'
            return Type("list<%s>" % element.idl, "std::vector<%s>" % element.cpp, True, "list",
                        sorted(set(["<vector>"] + element.std_includes)), element.type_includes, codec)
        token = node.children[0]
        name = str(token)
        if name == "void":
            if not result:
                raise _error(self.path, token, "'void' is only a result")
            return None
        if name in PRIMITIVES:
            cpp, by_reference, header = PRIMITIVES[name]
            return Type(name, cpp, by_reference, "primitive", [header] if header else [], [],
                        '"accounti/PrimitiveMarshaller.h"')
        if name not in self.module.types:
            raise _error(self.path, token, "unknown type '%s'" % name)
        if self.module.types[name].kind == "list":
            raise _error(self.path, token, "'%s' is a list marshaller; the type is list<...>" % name)
        return self.module.types[name]

    def _interface(self, item, token, side, root):
        methods = []
        for node in item.children:
            if not (isinstance(node, lark.Tree) and node.data == "method"):
                continue
            a = [c for c in node.children if not (isinstance(c, lark.Token) and c.type == "DOC")]
            result = self._type(a[0], result=True)
            name_token = a[1]
            name = self._name(name_token)
            if name in RESERVED_METHODS:
                raise _error(self.path, name_token, "'%s' is a reserved method name" % name)
            if any(m.name == name for m in methods):
                raise _error(self.path, name_token, "method '%s.%s' is declared twice" % (token, name))
            params = []
            for p in a[2:]:
                if p is None:
                    continue
                ptype = self._type(p.children[0])
                pname = self._name(p.children[1])
                if any(q.name == pname for q in params):
                    raise _error(self.path, p.children[1], "argument '%s' is declared twice" % pname)
                params.append(Param(pname, ptype))
            methods.append(Method(name, result, params, name_token.line, name_token.column))
        home_is_server = str(side) == "server"
        if root and not home_is_server:
            raise _error(self.path, token, "the root interface lives on the server: 'home server'")
        return Interface(str(token), home_is_server, root, _doc(item.children), methods, token.line, token.column)

    def _check_settings(self, items):
        m = self.module
        start = self.tree.meta
        if not m.namespace:
            raise DescriptionError(self.path, start.line, start.column, "module '%s' has no namespace" % m.name)
        if not m.include:
            m.include = m.name

    def _check_roots(self):
        m = self.module
        roots = [i for i in m.interfaces if i.root]
        if len(roots) > 1:
            raise DescriptionError(self.path, roots[1].line, roots[1].column, "a module has one root interface")
        if m.interfaces and not roots:
            first = m.interfaces[0]
            raise DescriptionError(self.path, first.line, first.column,
                                   "a module with interfaces has a root interface: 'root interface NAME ...'")
        if roots:
            missing = [what for what, have in (("registration", m.registration), ("checksum", m.checksum),
                                                ("modules", m.modules), ("version client", "client" in m.versions),
                                                ("version server", "server" in m.versions)) if not have]
            if missing:
                raise DescriptionError(self.path, roots[0].line, roots[0].column,
                                       "a module with a root interface needs: %s" % ", ".join(missing))


# Method ids -----------------------------------------------------------------------------------

def read_ids(path):
    """The released ids: name -> (id, line). A missing file has released nothing."""
    released = {}
    if not path or not os.path.exists(path):
        return released
    seen = {}
    with open(path, encoding="utf-8") as ids:
        for number, text in enumerate(ids, 1):
            text = text.strip()
            if not text or text.startswith("#"):
                continue
            match = re.fullmatch(r"(\d+)\s+(handshake|[A-Za-z_]\w*\.[A-Za-z_]\w*)", text)
            if not match:
                raise DescriptionError(path, number, 1, "expected 'ID INTERFACE.METHOD'")
            identifier, name = int(match.group(1)), match.group(2)
            if name in released or identifier in seen:
                raise DescriptionError(path, number, 1, "'%s' or id %d is released twice" % (name, identifier))
            released[name] = (identifier, number)
            seen[identifier] = name
    return released


def assign_ids(module, ids_path, released):
    """Gives every method its id: a released one keeps its own, a new one takes the next free id.
    Refuses a description in which a released method is missing, moved before another released
    one, or follows a new method of its interface: each would change what a deployed peer sends."""
    slots = []  # (name, setter, line, column, interface or None)
    if module.root:
        slots.append(("handshake", lambda v: setattr(module, "handshake_id", v), module.root.line,
                      module.root.column, None))
    for i in module.interfaces:
        slots.append(("%s.release" % i.name, lambda v, i=i: setattr(i, "release_id", v), i.line, i.column, i))
        slots.append(("%s.addReference" % i.name, lambda v, i=i: setattr(i, "add_reference_id", v), i.line,
                      i.column, i))
        for m in i.methods:
            slots.append(("%s.%s" % (i.name, m.name), lambda v, m=m: setattr(m, "id", v), m.line, m.column, i))
    names = {s[0] for s in slots}
    for name, (identifier, number) in sorted(released.items(), key=lambda r: r[1][0]):
        if name not in names:
            raise DescriptionError(ids_path, number, 1,
                                   "released method '%s' (id %d) is not in the description: a released method is "
                                   "never removed or renamed" % (name, identifier))
    next_id = max((r[0] for r in released.values()), default=-1) + 1
    last = None  # the released slot before, in the description's order
    new_in = {}  # interface name -> the first new method's name
    for name, setter, line, column, interface in slots:
        if name in released:
            identifier = released[name][0]
            if last is not None and identifier < last[1]:
                raise DescriptionError(module.path, line, column,
                                       "'%s' would move: released as id %d, it now follows '%s' (id %d); released "
                                       "methods keep their order" % (name, identifier, last[0], last[1]))
            if interface is not None and interface.name in new_in:
                raise DescriptionError(module.path, line, column,
                                       "'%s' (id %d) follows the new method '%s': a new method is appended after "
                                       "every released method of its interface" % (name, identifier,
                                                                                   new_in[interface.name]))
            last = (name, identifier)
            setter(identifier)
        else:
            if interface is not None and not name.endswith((".release", ".addReference")):
                new_in.setdefault(interface.name, name)
            setter(next_id)
            next_id += 1


def write_ids(module, path):
    entries = []
    if module.root:
        entries.append((module.handshake_id, "handshake"))
    for i in module.interfaces:
        entries.append((i.release_id, "%s.release" % i.name))
        entries.append((i.add_reference_id, "%s.addReference" % i.name))
        entries.extend((m.id, "%s.%s" % (i.name, m.name)) for m in i.methods)
    header = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as old:
            header = [line for line in old if line.startswith("#")]
    with open(path, "w", encoding="utf-8") as out:
        out.writelines(header or ["# The method ids %s has released: one line each, never changed.\n" % module.name])
        for identifier, name in sorted(entries):
            out.write("%d %s\n" % (identifier, name))


# Output ---------------------------------------------------------------------------------------

def include_block(includes):
    """The includes of a unit in their three groups: the standard library, other libraries, this
    project's own; each sorted, a blank line between groups."""
    includes = sorted(set(includes))
    std = [i for i in includes if i.startswith("<") and "/" not in i and "." not in i]
    other = [i for i in includes if i.startswith("<") and i not in std]
    own = [i for i in includes if i.startswith('"')]
    return "\n\n".join("\n".join("#include %s" % i for i in group) for group in (std, other, own) if group)


WIDTH = 120


def wrap(head, items, tail, joint=", "):
    """head + the items joined by joint + tail, in lines of at most WIDTH characters: items that
    do not fit go on the next line, under the first one."""
    line = head + joint.join(items) + tail
    if len(line) <= WIDTH or not items:
        return line
    indent = " " * len(head.split("\n")[-1])
    lines, current = [], head + items[0]
    for item in items[1:]:
        if len(current) + len(joint) + len(item) > WIDTH:
            lines.append(current + joint.rstrip())
            current = indent + item
        else:
            current += joint + item
    lines.append(current + tail)
    return "\n".join(lines)


def fits(line):
    return len(line) <= WIDTH


def wire_text(t):
    """A record field's wire form in words, for the record's header."""
    if t.idl == "string":
        return "text"
    return "%d byte%s" % ({"bool": 1, "uint8": 1, "int32": 4, "int64": 8, "double": 8}[t.idl],
                          "" if t.idl in ("bool", "uint8") else "s")


def comment(text, indent=""):
    """text as // comment lines of at most 100 characters."""
    import textwrap
    return "\n".join(textwrap.wrap(text, 100, initial_indent=indent + "// ", subsequent_indent=indent + "// "))


def initial(t):
    """The default member initialiser of a record field of type t."""
    return "" if t.idl == "string" else " = false" if t.idl == "bool" else " = 0"


def units(module):
    """(template, output path, context) of every unit the module is made of."""
    out = []
    inc = module.include
    for i in module.interfaces:
        for template, path in (("Interface.h", "include/%s/I%s.h" % (inc, i.name)),
                               ("Interface.cpp", "src/I%s.cpp" % i.name),
                               ("Proxy.h", "include/%s/%sProxy.h" % (inc, i.name)),
                               ("Proxy.cpp", "src/%sProxy.cpp" % i.name),
                               ("Stub.h", "include/%s/%sStub.h" % (inc, i.name)),
                               ("Stub.cpp", "src/%sStub.cpp" % i.name),
                               ("Marshaller.h", "include/%s/%sMarshaller.h" % (inc, i.name)),
                               ("Marshaller.cpp", "src/%sMarshaller.cpp" % i.name),
                               ("Methods.h", "include/%s/%sMethods.h" % (inc, i.name))):
            out.append((template, path, {"i": i}))
        if module.describer:
            out.append(("Calls.cpp", "src/%sCalls.cpp" % i.name, {"i": i}))
    if module.root:
        out.append(("Connector.h", "src/I%sConnector.h" % module.root.name, {"i": module.root}))
        out.append(("Connector.cpp", "src/%sConnector.cpp" % module.name, {"i": module.root}))
    if module.describer:
        out.append(("ModuleCalls.h", "src/ModuleCalls.h", {}))
    for r in module.records:
        out.append(("Record.h", "include/%s/%s.h" % (inc, r.name), {"r": r}))
        out.append(("RecordMarshaller.h", "include/%s/%sMarshaller.h" % (inc, r.name), {"r": r}))
        out.append(("RecordMarshaller.cpp", "src/%sMarshaller.cpp" % r.name, {"r": r}))
    return out


def render(module, out_dir):
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(HERE, "templates")),
                             keep_trailing_newline=True, trim_blocks=True, lstrip_blocks=True,
                             undefined=jinja2.StrictUndefined)
    env.filters["format_eq"] = lambda name: "%s == other.%s" % (name, name)
    env.filters["into"] = lambda name, pattern: pattern % name
    env.filters["field_codec"] = lambda f, call: "CodecFor<%s>::%s" % (f.type.cpp, call % f.name)
    own = module.namespace == RUNTIME_NAMESPACE
    common = {
        "m": module,
        "ns": module.namespace,
        "inc": module.include,
        # The hand-written mechanism: beside the generated units in accounti, installed elsewhere.
        "rt": "" if own else RUNTIME_NAMESPACE + "::",
        "private": "" if own else "accounti/codegen/",
        "own": own,
        "api": module.export_macro + " " if module.export_macro else "",
        "api_include": ['"%s"' % module.export_header] if module.export_header else [],
        "include_block": include_block,
        "wrap": wrap,
        "wire_text": wire_text,
        "comment": comment,
        "initial": initial,
        "fits": fits,
        "guard": lambda path: re.sub(r"[^A-Z0-9]", "_", path.upper()),
    }
    written = []
    for template, path, context in units(module):
        text = env.get_template(template + ".j2").render(dict(common, path=path, **context))
        target = os.path.join(out_dir, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8") as f:
            f.write(text)
        written.append(path)
    return written


def parse(path, text):
    grammar = os.path.join(HERE, "accounti.lark")
    parser = lark.Lark.open(grammar, parser="lalr", propagate_positions=True, maybe_placeholders=True)
    try:
        return parser.parse(text)
    except lark.exceptions.UnexpectedCharacters as e:
        raise DescriptionError(path, e.line, e.column, "unexpected character %r" % text[e.pos_in_stream])
    except lark.exceptions.UnexpectedEOF as e:
        lines = text.split("\n")
        raise DescriptionError(path, len(lines), len(lines[-1]) + 1,
                               "the description ends early; expected %s" % _expected(e.expected))
    except lark.exceptions.UnexpectedToken as e:
        if e.token.type == "$END":
            lines = text.rstrip("\n").split("\n")
            raise DescriptionError(path, len(lines), len(lines[-1]) + 1,
                                   "the description ends early; expected %s" % _expected(e.expected))
        raise DescriptionError(path, e.line, e.column,
                               "unexpected '%s'; expected %s" % (e.token, _expected(e.expected)))


_TERMINALS = {"NAME": "a name", "QNAME": "a qualified name", "STRING": "a quoted text", "SIDE": "server or client",
              "SEMICOLON": "';'", "LBRACE": "'{'", "RBRACE": "'}'", "LPAR": "'('", "RPAR": "')'",
              "COMMA": "','", "LESSTHAN": "'<'", "MORETHAN": "'>'", "ROOT": "'root'", "DOC": "a /// comment"}


def _expected(names):
    shown = sorted({_TERMINALS.get(n, "'%s'" % n.lower()) for n in names if n != "DOC"})
    return " or ".join(shown) if shown else "nothing more"


def compile_description(path, ids_path):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except UnicodeDecodeError as e:
        line = e.object[:e.start].count(b"\n") + 1
        column = e.start - (e.object.rfind(b"\n", 0, e.start) + 1) + 1
        raise DescriptionError(path, line, column, "the description is not UTF-8 text")
    module = Reader(path, parse(path, text)).read()
    released = read_ids(ids_path)
    assign_ids(module, ids_path, released)
    return module, released


def main(argv=None):
    parser = argparse.ArgumentParser(prog="accounti-idl", description=__doc__.split("\n\n")[1])
    parser.add_argument("description", help="the module's description (.idl)")
    parser.add_argument("--ids", help="the released method ids (default: the description's name with .ids)")
    parser.add_argument("--out", default=".", help="the folder the units are written into (include/, src/)")
    parser.add_argument("--list", action="store_true", help="print the units' paths, one a line, and write nothing")
    parser.add_argument("--release", action="store_true",
                        help="record every method's id in the ids file (new methods included), then generate")
    args = parser.parse_args(argv)
    ids_path = args.ids or os.path.splitext(args.description)[0] + ".ids"
    try:
        module, _ = compile_description(args.description, ids_path)
    except DescriptionError as error:
        sys.stderr.write("%s\n" % error)
        return 1
    except OSError as error:
        sys.stderr.write("accounti-idl: %s\n" % error)
        return 1
    if args.list:
        for _, path, _ in units(module):
            sys.stdout.write(path + "\n")
        return 0
    if args.release:
        write_ids(module, ids_path)
    render(module, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
