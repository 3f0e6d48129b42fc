"""Tests of the interface compiler (tools/idl/accounti_idl.py): bad descriptions and their
FILE:LINE:COLUMN errors, and the released method ids that no description may move.

Run: python3 AccountiIdlTest.py COMPILER_DIR DESCRIPTION (accounti.idl, with accounti.ids beside it)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

COMPILER = None
ACCOUNTI_IDL = None

# The smallest module with a root interface, into which the cases below put their faults.
GOOD = """module m {
  namespace a::m;
  registration "M";
  modules "m";
  checksum "00";
  version client "1";
  version server "1";
  enum Colour;
  root interface Root home server {
    void ping(string text);
    Colour colour();
  }
  interface Back home client {
    void told(list<string> texts);
  }
}
"""

# (name, description, the error's line, column and a part of its text).
BAD_DESCRIPTIONS = [
    ("a character of no token", GOOD.replace("void ping", "void $ping"), 10, 10, "unexpected character '$'"),
    ("a missing semicolon", GOOD.replace('checksum "00";', 'checksum "00"'), 6, 3, "unexpected 'version'; expected ';'"),
    ("an unknown type", GOOD.replace("Colour colour", "Color colour"), 11, 5, "unknown type 'Color'"),
    ("void as an argument", GOOD.replace("string text", "void text"), 10, 15, "'void' is only a result"),
    ("a method declared twice", GOOD.replace("Colour colour()", "void ping()"), 11, 10,
     "method 'Root.ping' is declared twice"),
    ("a reserved method name", GOOD.replace("Colour colour()", "void release()"), 11, 10,
     "'release' is a reserved method name"),
    ("an argument declared twice", GOOD.replace("string text", "string text, int32 text"), 10, 34,
     "argument 'text' is declared twice"),
    ("a type declared twice", GOOD.replace("enum Colour;", "enum Colour;\n  value Colour;"), 9, 9,
     "'Colour' is declared twice"),
    ("a root on the client", GOOD.replace("Root home server", "Root home client"), 9, 18,
     "the root interface lives on the server"),
    ("a list of references", GOOD.replace("list<string> texts", "list<Root> texts"), 14, 15,
     "a list of references has no wire form"),
    ("a list with no marshaller", GOOD.replace("list<string> texts", "list<Colour> texts"), 14, 15,
     "list<Colour> has no marshaller"),
    ("a description that ends early", GOOD[:GOOD.rindex("}")], 15, 4, "the description ends early"),
    ("no namespace", GOOD.replace("  namespace a::m;\n", ""), 1, 1, "module 'm' has no namespace"),
    ("interfaces without a root", GOOD.replace("root interface", "interface"), 9, 13,
     "a module with interfaces has a root interface"),
    ("two roots", GOOD.replace("interface Back home client", "root interface Back home server"), 13, 18,
     "a module has one root interface"),
    ("a root without a registration", GOOD.replace('  registration "M";\n', ""), 8, 18,
     "a module with a root interface needs: registration"),
    ("a record field that is no primitive", GOOD.replace('version server "1";', 'version server "1";\n  fields "F.h";')
     .replace("enum Colour;", "enum Colour;\n  record R { Colour x; }"), 10, 14, "a record field is a primitive"),
    ("a C++ word as a name", GOOD.replace("string text", "string class"), 10, 22, "'class' is a word of C++"),
    ("bytes that are not UTF-8", GOOD.replace("string text", "string t\udcffext"), 10, 23,
     "the description is not UTF-8 text"),
]


def run(description_text, ids_text=None, *extra, directory):
    """Compiles the text as m.idl (and m.ids) in directory: (status, stdout, stderr)."""
    path = os.path.join(directory, "m.idl")
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(description_text)
    ids = os.path.join(directory, "m.ids")
    if ids_text is not None:
        with open(ids, "w", encoding="utf-8") as f:
            f.write(ids_text)
    elif os.path.exists(ids):
        os.remove(ids)
    done = subprocess.run([sys.executable, COMPILER, "--out", os.path.join(directory, "out"), *extra, path],
                          capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="accounti-idl-test.")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def methods_h(self, interface, module="m"):
        with open(os.path.join(self.folder, "out", "include", module, interface + "Methods.h"), encoding="utf-8") as f:
            return dict((name, int(number)) for number, name in re.findall(r"\{(\d+), \"(\w+)\"\}", f.read()))


class BadDescriptions(Folder):
    def test_the_good_one_compiles(self):
        status, _, error = run(GOOD, directory=self.folder)
        self.assertEqual(0, status, error)

    def test_each_fault_is_one_line_with_its_place(self):
        for name, text, line, column, message in BAD_DESCRIPTIONS:
            with self.subTest(name):
                status, out, error = run(text, directory=self.folder)
                self.assertEqual(1, status, name)
                self.assertEqual("", out)
                lines = error.splitlines()
                self.assertEqual(1, len(lines), error)
                self.assertTrue(lines[0].startswith("%s:%d:%d: error: " % (os.path.join(self.folder, "m.idl"), line,
                                                                            column)), lines[0])
                self.assertIn(message, lines[0])

    def test_a_missing_description_is_an_error_not_a_trace(self):
        done = subprocess.run([sys.executable, COMPILER, os.path.join(self.folder, "none.idl")], capture_output=True,
                              text=True)
        self.assertEqual(1, done.returncode)
        self.assertNotIn("Traceback", done.stderr)
        self.assertIn("none.idl", done.stderr)


# The released ids of GOOD, as --release writes them.
GOOD_IDS = """0 handshake
1 Root.release
2 Root.addReference
3 Root.ping
4 Root.colour
5 Back.release
6 Back.addReference
7 Back.told
"""


class ReleasedIds(Folder):
    def test_release_writes_the_ids_in_the_description_order(self):
        status, _, error = run(GOOD, None, "--release", directory=self.folder)
        self.assertEqual(0, status, error)
        with open(os.path.join(self.folder, "m.ids"), encoding="utf-8") as f:
            self.assertEqual(GOOD_IDS, "".join(line for line in f if not line.startswith("#")))

    def test_an_appended_method_takes_the_next_free_id_and_moves_none(self):
        appended = GOOD.replace("Colour colour();", "Colour colour();\n    int32 count();")
        status, _, error = run(appended, GOOD_IDS, directory=self.folder)
        self.assertEqual(0, status, error)
        self.assertEqual({"handshake": 0, "ping": 3, "colour": 4, "count": 8}, self.methods_h("Root"))
        self.assertEqual({"told": 7}, self.methods_h("Back"))

    def test_a_new_interface_takes_new_ids(self):
        added = GOOD[:GOOD.rindex("}")] + "  interface Extra home server {\n    void more();\n  }\n}\n"
        status, _, error = run(added, GOOD_IDS, directory=self.folder)
        self.assertEqual(0, status, error)
        self.assertEqual({"more": 10}, self.methods_h("Extra"))

    # (name, description, where the refusal points: the description's or the ids file's line, and its text).
    RENUMBERINGS = [
        ("a method inserted before a released one", GOOD.replace("void ping", "void first();\n    void ping"),
         "m.idl", 11, "'Root.ping' (id 3) follows the new method 'Root.first'"),
        ("two released methods swapped", GOOD.replace("void ping(string text);\n    Colour colour();",
                                                      "Colour colour();\n    void ping(string text);"),
         "m.idl", 11, "'Root.ping' would move"),
        ("a released method removed", GOOD.replace("    Colour colour();\n", ""), "m.ids", 5,
         "released method 'Root.colour' (id 4) is not in the description"),
        ("a released method renamed", GOOD.replace("Colour colour()", "Colour hue()"), "m.ids", 5,
         "released method 'Root.colour'"),
    ]

    def test_a_renumbering_description_is_refused(self):
        for name, text, where, line, message in self.RENUMBERINGS:
            with self.subTest(name):
                status, _, error = run(text, GOOD_IDS, directory=self.folder)
                self.assertEqual(1, status, name)
                self.assertNotIn("Traceback", error)
                self.assertTrue(error.startswith("%s:%d:" % (os.path.join(self.folder, where), line)), error)
                self.assertIn(message, error)

    def test_an_interface_moved_ahead_is_refused(self):
        moved = GOOD.replace("  root interface Root", "  interface Back home client {\n    void told(list<string> "
                             "texts);\n  }\n  root interface Root").replace(
            "  }\n  interface Back home client {\n    void told(list<string> texts);\n  }\n}", "  }\n}")
        status, _, error = run(moved, GOOD_IDS, directory=self.folder)
        self.assertEqual(1, status, moved)
        self.assertIn("would move", error)

    def test_a_bad_ids_line_is_an_error_at_that_line(self):
        status, _, error = run(GOOD, GOOD_IDS + "eight Back.more\n", directory=self.folder)
        self.assertEqual(1, status)
        self.assertTrue(error.startswith("%s:9:1: error: expected 'ID INTERFACE.METHOD'"
                                         % os.path.join(self.folder, "m.ids")), error)

    def test_accounti_with_a_method_inserted_into_server_session_is_refused(self):
        with open(ACCOUNTI_IDL, encoding="utf-8") as f:
            text = f.read()
        with open(os.path.splitext(ACCOUNTI_IDL)[0] + ".ids", encoding="utf-8") as f:
            ids = f.read()
        inserted = text.replace("    void ping();", "    void ping();\n    void pong();")
        status, _, error = run(inserted, ids, directory=self.folder)
        self.assertEqual(1, status, error)
        self.assertIn("follows the new method 'ServerSession.pong'", error)
        appended = text.replace("    string getAccountingLogDirectory();",
                                "    string getAccountingLogDirectory();\n    void pong();")
        status, _, error = run(appended, ids, directory=self.folder)
        self.assertEqual(0, status, error)
        server_session = self.methods_h("ServerSession", "accounti")
        self.assertEqual(34, server_session["pong"])
        self.assertEqual(9, server_session["ping"])
        self.assertEqual({"getSetting": 31, "setSetting": 32, "getPossibleValues": 33}, self.methods_h("Settings", "accounti"))


if __name__ == "__main__":
    COMPILER = os.path.join(sys.argv[1], "accounti_idl.py")
    ACCOUNTI_IDL = sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
