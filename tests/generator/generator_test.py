"""The generator as a whole: the wire ids and their record, where a refusal points, and the shape
of what it writes for the real description."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))

from aaigen import files  # noqa: E402
from aaigen.check import RecordedIds, check, read_recorded_ids, recorded_ids_text  # noqa: E402
from aaigen.model import DescriptionError, Loc  # noqa: E402
from aaigen.parser import parse, parse_file  # noqa: E402

IDL = os.path.join(ROOT, "idl", "aai.idl")
IDS = os.path.join(ROOT, "idl", "aai.ids")

_HEAD = """namespace a::aai;
service "S" version "1" checksum "C" root IRoot modules "aai";
"""
_ROOT = """interface IRoot home service release 1 {
    void ping() = 2;
    int count(string what) = 3;
}
"""


def _recorded(**ids) -> RecordedIds:
    recorded = RecordedIds("t.ids")
    for n, (key, wire_id) in enumerate(ids.items(), 1):
        recorded.ids[key.replace("__", ".")] = (wire_id, Loc("t.ids", n))
    return recorded


def _check(text: str, recorded=None, allow=False):
    return check(parse(_HEAD + text, "t.idl"), recorded, allow)


class Ids(unittest.TestCase):
    RECORDED = dict(IRoot=1, IRoot__ping=2, IRoot__count=3, IRoot__gone=4)

    # (what, description after the head, recorded ids or None, error line, words in the message)
    REFUSED = [
        ("a method without an id names the next free one",
         _ROOT.replace("void ping() = 2;", "void ping();"), None, 4, "next free id is 4"),
        ("the next free id passes the recorded ones",
         _ROOT.replace("void ping() = 2;", "void ping();"), RECORDED, 4, "next free id is 5"),
        ("an interface without a release id", _ROOT.replace(" release 1", ""), None, 3, "write 'release 4'"),
        ("two methods with one id", _ROOT.replace("= 3;", "= 2;"), None, 5, "also 'IRoot.ping''s"),
        ("the connect request's id", _ROOT.replace("= 3;", "= 0;"), None, 5, "connect request"),
        ("a recorded method with another id", _ROOT.replace("= 3;", "= 9;"), RECORDED, 5, "t.ids:3 records 3"),
        ("a removed method's id given to a new one",
         _ROOT.replace("}", "    void added() = 4;\n}"), RECORDED, 6, "recorded for 'IRoot.gone'"),
    ]

    def test_each_refusal_is_at_its_line(self):
        for what, text, recorded, line, words in self.REFUSED:
            with self.subTest(what):
                with self.assertRaises(DescriptionError) as caught:
                    _check(text, _recorded(**recorded) if recorded else None)
                self.assertIn(f"t.idl:{line}: error:", str(caught.exception))
                self.assertIn(words, str(caught.exception))

    def test_a_method_inserted_anywhere_leaves_every_other_id_alone(self):
        text = _ROOT.replace("void ping() = 2;", "void first() = 5;\n    void ping() = 2;")
        model = _check(text, _recorded(**self.RECORDED))
        self.assertEqual({m.name: m.id for m in model.interfaces[0].methods}, {"first": 5, "ping": 2, "count": 3})

    def test_a_changed_id_passes_only_when_allowed(self):
        text = _ROOT.replace("= 3;", "= 9;")
        self.assertEqual(_check(text, _recorded(**self.RECORDED), allow=True).interfaces[0].methods[1].id, 9)

    def test_the_record_keeps_removed_methods(self):
        model = _check(_ROOT.replace("void ping() = 2;\n", ""), _recorded(**self.RECORDED))
        text = recorded_ids_text(model, _recorded(**self.RECORDED))
        self.assertEqual([l for l in text.splitlines() if not l.startswith("#")],
                         ["IRoot 1", "IRoot.ping 2", "IRoot.count 3", "IRoot.gone 4"])

    def test_the_real_description_matches_its_record(self):
        # Fails after a method is added until 'aaigen.py --update-ids' has recorded its id.
        recorded = read_recorded_ids(IDS, "idl/aai.ids")
        model = check(parse_file(IDL, "idl/aai.idl"), recorded)
        with open(IDS, encoding="utf-8") as f:
            self.assertEqual(recorded_ids_text(model, recorded), f.read())


class Locations(unittest.TestCase):
    CASES = [
        ("a root that is not declared", "", 2, "root interface 'IRoot' is not declared"),
        ("a module list without this library", _ROOT, 2, "module list",),
        ("a parameter named like the proxy's member", _ROOT.replace("string what", "string core_"), 5, "core_"),
        ("a method named like a keyword", _ROOT.replace("ping()", "delete()"), 4, "keyword"),
        ("a type named like an interface's mock", _ROOT + "record MockRoot { int n; }\n", 3, "'MockRoot'"),
        ("a reference marked secret", _ROOT.replace("string what", "secret IRoot what"), 5,
         "only a value can be secret, not 'IRoot'"),
        # A sibling library's type is given by fields or elements of the description's types.
        ("a sibling's field of no known type", 'external D value x::D header "d.h" { Nope n; };\n' + _ROOT, 3,
         "unknown type 'Nope' in external 'D'"),
        ("a sibling's elements of no known type", 'external D value x::D header "d.h" of Nope;\n' + _ROOT, 3,
         "unknown type 'Nope' in external 'D'"),
        ("a sibling's field that is a reference", 'external D value x::D header "d.h" { IRoot r; };\n' + _ROOT, 3,
         "an interface cannot be part of a value (external 'D')"),
    ]

    def test_service_and_interface_errors_name_their_line(self):
        for what, text, line, words in self.CASES:
            with self.subTest(what):
                head = _HEAD.replace('"aai"', '"other"') if "module" in what else _HEAD
                with self.assertRaises(DescriptionError) as caught:
                    check(parse(head + text, "t.idl"))
                self.assertIn(f"t.idl:{line}: error:", str(caught.exception))
                self.assertIn(words, str(caught.exception))

    def test_the_command_writes_nothing_on_an_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            idl = os.path.join(tmp, "bad.idl")
            with open(idl, "w", encoding="utf-8") as f:
                f.write(_HEAD + _ROOT.replace("= 3;", "= 2;"))
            out = os.path.join(tmp, "out")
            run = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "aaigen.py"), "--idl", idl, "--out", out],
                                 capture_output=True, text=True, cwd=tmp)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stderr.strip().split(": error: ")[0], "bad.idl:5")
            self.assertFalse(os.path.exists(out))


class RealDescription(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = check(parse_file(IDL, "idl/aai.idl"), read_recorded_ids(IDS, "idl/aai.ids"))
        cls.files = files.generate(cls.model)

    def test_every_file_has_the_one_banner_and_stays_within_120_columns(self):
        for path, text in self.files.items():
            with self.subTest(path):
                comment = "--" if path.endswith(".lua") else "//"
                banner = f"{comment} Generated by tools/aaigen.py from the interface description"
                self.assertTrue(text.startswith(banner))
                self.assertEqual(text.count(f"{comment} Generated by"), 1)
                self.assertEqual([l for l in text.splitlines() if len(l) > 120], [])

    def test_every_value_named_like_a_credential_is_secret(self):
        # A new field or argument that carries a password, PIN, one-time code, token or private key
        # must be marked, or logs and tools would show it.
        credential = re.compile(r"password|pin|otp|token|privatekey|^key$|nonce", re.IGNORECASE)
        # Named so, but no secret: a key exchange's public nonces, flags and outcomes, a setting's name.
        exempt = {"ClusterInfo.senderNonce", "KeyMaterial.receiverNonce", "TestSmartCardResult.pinValid",
                  "TestSmartCardResult.pinFailReason", "LocalUser.useOtp", "SettingItem.key",
                  "ISettings.getPossibleValues.key"}
        named = [(f"{r.name}.{f.name}", f.secret) for r in self.model.records for f in r.fields]
        named += [(f"{i.name}.{m.name}.{p.name}", p.secret) for i in self.model.interfaces for m in i.methods
                  for p in m.params]
        unmarked = [n for n, secret in named if credential.search(n.split(".")[-1]) and not secret and n not in exempt]
        self.assertEqual(unmarked, [])

    def test_proxies_and_stubs_name_their_methods_only_through_the_table(self):
        table = " ".join(self.files["include/aai/methods.h"].split())
        for i in self.model.interfaces:
            for m in i.methods:
                self.assertIn(f'{m.id}, {"true" if m.send_flag else "false"}, "{i.name}", "{m.name}"}}', table)
        # No id and no lost-connection text is spelt in the proxies or stubs themselves.
        for path in ("src/aaiproxy.cpp", "src/aaistub.cpp"):
            self.assertNotIn("case 1", self.files[path])
            self.assertNotIn("The connection was lost", self.files[path])
            self.assertNotRegex(self.files[path], r"Call(Void|<[^(]*>)\((\{[^}]*\}, )?\d")


class Docs(unittest.TestCase):
    # The lines after the head: 3 the first of _ROOT, 4 ping, 5 count, 6 the closing brace.
    # (what, description after the head, line of the error, words in the message)
    REFUSED = [
        ("a blank line before the declaration", "## The root.\n\n" + _ROOT, 3, "directly above"),
        ("a plain comment between", "## The root.\n# an aside\n" + _ROOT, 3, "directly above"),
        ("after code on its line", _ROOT.replace("= 2;", "= 2;  ## pings"), 4, "lines of its own"),
        ("above the closing brace", _ROOT.replace("}", "    ## nothing below\n}"), 6, "directly above"),
        ("above an enumerator", _ROOT + "enum E {\n    ## the first\n    A\n}\n", 8, "directly above"),
        ("above an external", "## a sibling's\nexternal D value x::D header \"d.h\";\n" + _ROOT, 3,
         "directly above"),
        ("at the end of the file", _ROOT + "## trailing\n", 7, "directly above"),
        ("naming a method that is not declared",
         _ROOT.replace("    void ping", "    ## Then IRoot.pong.\n    void ping"), 5, "'IRoot.pong'"),
        ("naming a field that is not declared", _ROOT + "## Named by R.y.\nrecord R { int x; }\n", 8, "'R.y'"),
    ]

    def test_each_refusal_is_at_its_line(self):
        for what, text, line, words in self.REFUSED:
            with self.subTest(what):
                with self.assertRaises(DescriptionError) as caught:
                    _check(text)
                self.assertIn(f"t.idl:{line}: error:", str(caught.exception))
                self.assertIn(words, str(caught.exception))

    def test_docs_stand_reflowed_above_what_they_describe(self):
        words = " ".join(["word"] * 40)
        text = _ROOT.replace("interface IRoot", f"## The root.\n## {words}\n##\n## - an item {words}\ninterface IRoot")
        text = text.replace("    int count", "    ## Counts `what`.\n    ## Answers through its result.\n    int count")
        text += "## Colours.\nenum Colour {\n    RED\n}\n"
        text += "## A pair.\nrecord Pair {\n    ## The first.\n    int first;\n}\n"
        generated = files.generate(_check(text))
        interfaces = generated["include/aai/interfaces.h"]
        filled = f"The root. {words}"
        cut = filled.rindex(" ", 0, 118)
        self.assertIn(f"// {filled[:cut]}\n// {filled[cut + 1:]}\n//\n// - an item ", interfaces)
        self.assertRegex(interfaces, r"\n//   word[ word]*\nclass IRoot \{\n")
        self.assertIn("    virtual void ping() = 0;\n\n"
                      "    // Counts `what`. Answers through its result.\n"
                      "    virtual int count(const std::string& what) = 0;\n", interfaces)
        types = generated["include/aai/types.h"]
        self.assertIn("// Colours.\nenum Colour ", types)
        self.assertIn("// A pair.\n//\n// Pair: 1 fields", types)
        self.assertIn("    // The first.\n    int getFirst() const;\n", types)
        for path in ("include/aai/proxies.h", "include/aai/stubs.h"):
            self.assertIn("// The root.\nclass Root", generated[path])
        for path, text in generated.items():
            with self.subTest(path):
                self.assertEqual([l for l in text.splitlines() if len(l) > 120], [])

    def test_plain_comments_are_not_carried(self):
        text = "# not a doc\n" + _ROOT.replace("    void ping", "    # nor this\n    void ping")
        interfaces = files.generate(_check(text))["include/aai/interfaces.h"]
        self.assertNotIn("not a doc", interfaces)
        self.assertNotIn("nor this", interfaces)


class RealDescriptionDocs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = check(parse_file(IDL, "idl/aai.idl"), read_recorded_ids(IDS, "idl/aai.ids"))

    def test_every_interface_method_record_and_enum_has_a_doc(self):
        undocumented = [x.name for x in self.model.interfaces + self.model.records + self.model.enums if not x.doc]
        undocumented += [f"{i.name}.{m.name}" for i in self.model.interfaces for m in i.methods if not m.doc]
        self.assertEqual(undocumented, [])

    def test_a_method_names_the_reply_handler_methods_that_answer_it(self):
        unnamed = []
        for i in self.model.interfaces:
            for m in i.methods:
                for p in m.params:
                    handler = p.type.target
                    if p.type.kind == "interface" and handler.name.endswith("ReplyHandler"):
                        unnamed += [f"{i.name}.{m.name}: {handler.name}.{h.name}" for h in handler.methods
                                    if f"{handler.name}.{h.name}" not in m.doc.replace("\n", " ")]
        self.assertEqual(unnamed, [])


class Catalog(unittest.TestCase):
    """The catalog (src/aaicatalog.cpp) against the model it was written from."""
    PATH = "src/aaicatalog.cpp"

    @classmethod
    def setUpClass(cls):
        cls.model = check(parse_file(IDL, "idl/aai.idl"), read_recorded_ids(IDS, "idl/aai.ids"))
        cls.text = files.generate(cls.model)[cls.PATH]

    @staticmethod
    def _array(text, name):
        """The entries of the array `name`, each with its lines joined into one."""
        body = re.search(rf"\n(?:constexpr|const) [^\n]* {name}\[\] = \{{\n(.*?)\n\}};", text, re.S).group(1)
        # An entry's further lines stand one column further in than its first.
        return [" ".join(e.split()) for e in re.split(r"\n(?=    \S)", body)]

    def test_every_method_argument_and_secret_is_in_its_interface_table(self):
        for i in self.model.interfaces:
            methods = self._array(self.text, f"k{i.wire_name}Methods")
            self.assertEqual(len(methods), len(i.methods), i.name)
            for m, entry in zip(i.methods, methods):
                with self.subTest(f"{i.name}.{m.name}"):
                    args = f"TableOf(kArguments{m.id})" if m.params else "{}"
                    result = f'"{m.result.name}"' if m.result else '"void", kVoid'
                    self.assertTrue(entry.startswith(f'{{"{m.name}", {m.id}, {"true" if m.send_flag else "false"}, '
                                                     f'{args}, {{{result}'), entry)
                    if m.params:
                        secrets = [a.endswith("true},") for a in self._array(self.text, f"kArguments{m.id}")]
                        self.assertEqual(secrets, [p.secret for p in m.params])

    def test_every_field_with_its_secret_and_every_enumeration_text(self):
        for r in self.model.records:
            fields = self._array(self.text, f"k{r.name}Fields")
            flags = [re.match(r'\{"(\w+)", "\w+", \{[^}]*\}, (true|false), (true|false)', f).groups() for f in fields]
            self.assertEqual(flags, [(f.name, str(f.optional).lower(), str(f.secret).lower()) for f in r.fields])
        for e in self.model.enums:
            self.assertEqual(self._array(self.text, f"k{e.name}Texts"), [f'"{t}",' for t in e.texts])

    def test_each_sibling_type_carries_the_form_its_description_gives(self):
        entries = self._array(self.text, "kExternals")
        self.assertEqual(len(entries), len(self.model.externals))
        for x, entry in zip(self.model.externals, entries):
            with self.subTest(x.name):
                texts = f"TableOf(k{x.name}Texts)" if x.values else "{}"
                fields = f"TableOf(k{x.name}Fields)" if x.fields else "{}"
                element = f', {{"{x.element.name}", kPrimitive}}' if x.element else ""
                self.assertEqual(entry, f'{{"{x.name}", "{x.qualified}", {str(x.is_enum).lower()}, {texts}, {fields}'
                                        f'{element}}},')
                if x.values:
                    self.assertEqual(self._array(self.text, f"k{x.name}Texts"), [f'"{t}",' for t in x.texts])
                if x.fields:
                    names = [re.match(r'\{"(\w+)"', f).group(1) for f in self._array(self.text, f"k{x.name}Fields")]
                    self.assertEqual(names, [f.name for f in x.fields])
        # The forms the sibling libraries' headers declare: constructors' arguments, a std::vector's element.
        by_name = {x.name: x for x in self.model.externals}
        self.assertEqual([(f.type.name, f.name) for f in by_name["LoggedInUser"].fields],
                         [("UserLoginId", "id"), ("UserName", "userName"), ("string", "displayName"),
                          ("PrivilegeList", "privileges")])
        self.assertEqual(by_name["PrivilegeList"].element.name, "int")

    def test_every_table_named_is_declared_even_when_empty(self):
        # An array of no entries cannot be declared: a method without arguments must name none.
        for what, generated in (("toy", files.generate(_check(_ROOT))[self.PATH]), ("real", self.text)):
            with self.subTest(what):
                named = set(re.findall(r"TableOf\((\w+)\)", generated))
                declared = set(re.findall(r"constexpr [^\n]* (\w+)\[\] =", generated))
                self.assertEqual(named - declared, set())


class Invoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = check(parse_file(IDL, "idl/aai.idl"), read_recorded_ids(IDS, "idl/aai.ids"))
        cls.generated = files.generate(cls.model)

    def test_a_call_by_id_for_exactly_the_service_methods(self):
        text = self.generated["src/aaiinvoke.cpp"]
        # Each case by the method's entry in its interface's table, never by a bare number.
        cased = re.findall(r"^    case (\w+)Methods::k(\w+)\.id: ", text, re.M)
        self.assertEqual(cased, [(i.wire_name, m.name[0].upper() + m.name[1:])
                                 for i in self.model.interfaces if i.home_is_service for m in i.methods])
        self.assertIsNone(re.search(r"^\s*case \d", text, re.M))
        # A client's interface is never called so.
        self.assertNotIn("onDone", text)

    def test_a_sibling_value_of_fields_is_made_by_its_constructor_from_them_in_order(self):
        text = re.sub(r"\s+", " ", self.generated["src/aaiinvoke.cpp"])
        made = re.findall(r"struct ExternalOf<(\S+)> \{ static \S+ Make\(const Value& value\) \{ return \1\(([^;]*)\);",
                          text)
        self.assertEqual([name for name, _ in made],
                         [f"userlogin::{x.name}" for x in self.model.externals if x.fields])
        for (_, reads), x in zip(made, [x for x in self.model.externals if x.fields]):
            self.assertEqual(re.findall(r"value\.items\.at\((\d+)\)", reads), [str(n) for n in range(len(x.fields))])

    def test_a_reporting_object_for_exactly_the_client_interfaces_reporting_every_method_with_its_secrets(self):
        text = self.generated["src/aaireporting.cpp"]
        classes = re.findall(r"^class Reporting(\w+) final : public (\w+), private Reporting", text, re.M)
        client = [i for i in self.model.interfaces if not i.home_is_service]
        self.assertEqual(classes, [(i.wire_name, i.name) for i in client])
        made = re.findall(r'if \(name == "(\w+)"\)', text)
        self.assertEqual(made, [i.name for i in client])
        # A long call is wrapped: read it as if on one line.
        reported = re.findall(r"Report\( ?(\w+)Methods::k(\w+)((?:, Argument\([^)]*\))*)\);",
                              re.sub(r"\s+", " ", text))
        expected = [(i.wire_name, m.name[0].upper() + m.name[1:],
                     "".join(f', Argument("{p.name}", {p.name}, {str(p.secret).lower()})' for p in m.params))
                    for i in client for m in i.methods]
        self.assertEqual(reported, expected)

class Dissector(unittest.TestCase):
    """The packet dissector (share/aai/aai.lua): its tables against the model they were written from."""
    PATH = "share/aai/aai.lua"

    @classmethod
    def setUpClass(cls):
        cls.model = check(parse_file(IDL, "idl/aai.idl"), read_recorded_ids(IDS, "idl/aai.ids"))
        cls.text = files.generate(cls.model)[cls.PATH]

    def _table(self, name):
        return re.search(rf"\nlocal {name} = \{{\n(.*?)\n\}}\n", self.text, re.S).group(1)

    def test_every_method_with_its_arguments_and_result_and_every_release(self):
        methods = self._table("METHODS")
        entries = dict(re.findall(r"^    \[(\d+)\] = \{\n(.*?)\n    \},$", methods, re.S | re.M))
        expected = {str(m.id): (i, m) for i in self.model.interfaces for m in i.methods}
        self.assertEqual(set(entries), set(expected))
        for wire_id, (i, m) in expected.items():
            with self.subTest(f"{i.name}.{m.name}"):
                entry = " ".join(entries[wire_id].split())
                self.assertIn(f'interface = "{i.name}", name = "{m.name}",', entry)
                result = f'{{kind = "{m.result.kind}", name = "{m.result.name}"}}' if m.result else "nil"
                self.assertIn(f"result = {result},", entry)
                self.assertEqual(re.findall(r'\{ ?name = "(\w+)"', entry), [p.name for p in m.params])
        releases = re.findall(r'^    \[(\d+)\] = "(\w+)",$', self._table("RELEASES"), re.M)
        self.assertEqual(releases, [(str(i.release_id), i.name) for i in self.model.interfaces])

    def test_every_record_field_in_wire_order_and_every_enumeration_text(self):
        records = self._table("RECORDS")
        for r in self.model.records:
            with self.subTest(r.name):
                body = re.search(rf"^    {r.name} = \{{\n(.*?)\n    \}},$", records, re.S | re.M).group(1)
                fields = re.findall(r'name = "(\w+)", label = "(\w+)",\s+(?:type = \{[^}]*\}, )?'
                                    r'optional = (true|false), secret = (true|false)', body)
                self.assertEqual(fields, [(f.name, f.label, str(f.optional).lower(), str(f.secret).lower())
                                          for f in r.fields])
        enums = self._table("ENUMS")
        for e in self.model.enums:
            body = re.search(rf"^    {e.name} = \{{\n(.*?)\n    \}},$", enums, re.S | re.M).group(1)
            self.assertEqual(re.findall(r'"(\w+)",', body), e.texts)

    def test_an_external_type_without_a_decoder_is_refused_at_its_line(self):
        text = 'external Gadget value a::Gadget header "gadget.h";\n' + _ROOT
        with self.assertRaises(DescriptionError) as refused:
            files.generate(_check(text))
        self.assertRegex(str(refused.exception), r"^t\.idl:3: error: .*no decoder for the external type 'Gadget'")

    def test_the_lua_compiles(self):
        luac = next((c for c in ("luac5.2", "luac5.3", "luac5.4", "luac") if shutil.which(c)), None)
        if not luac:
            self.skipTest("no Lua compiler installed (Debian package lua5.2)")
        with tempfile.NamedTemporaryFile("w", suffix=".lua") as f:
            f.write(self.text)
            f.flush()
            out = subprocess.run([luac, "-p", f.name], stderr=subprocess.PIPE, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)


if __name__ == "__main__":
    unittest.main()
