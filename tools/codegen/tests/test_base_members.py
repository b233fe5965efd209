"""The generated channel bases build what their references point into first.

A class's members are constructed in the order they are declared, whatever
the constructor's initialiser list says: a reference bound to a member of an
object declared after it is bound to an object not yet built (undefined
behaviour that gcc's sanitizer does not report, clang's does).
"""

import os
import re
import sys
import unittest

from test_model_checks import MODEL, SOURCE

sys.path.insert(0, os.path.join(SOURCE, "tools", "codegen"))
from oxcodegen import bases, model as modelmod  # noqa: E402

MEMBER = re.compile(r"^    (?:[\w:<>]+[&*]? )+(m\w+)(?: \{[^}]*\})?;$")
INIT = re.compile(r"^\s*[:,]?\s*(m\w+)\((.*)\),?$")


def declared(header):
    return [m.group(1) for m in map(MEMBER.match, header.splitlines()) if m]


def initialisers(source, cls):
    """The members a constructor initialises, and what each is bound to."""
    start = source.index("%s::%s(const char* name" % (cls, cls))
    body = source[start:source.index("{", start)]
    return [(m.group(1), m.group(2)) for m in map(INIT.match, body.splitlines()) if m]


class BaseMemberOrderTest(unittest.TestCase):
    def test_what_a_member_is_bound_to_is_declared_before_it(self):
        m = modelmod.load(MODEL)
        checked = 0
        for c in bases.generated(m):
            if c.config is None:
                continue
            cls = bases.class_name(c)
            order = declared(bases.gen_header(c))
            self.assertIn("mActiveConfig", order, cls)
            for member, expr in initialisers(bases.gen_type_source(c), cls):
                used = set(re.findall(r"\bm\w+", expr)) & set(order)
                for u in used:
                    with self.subTest(cls=cls, member=member, uses=u):
                        self.assertLess(order.index(u), order.index(member),
                                        "%s::%s is bound to %s, declared after it" % (cls, member, u))
                        checked += 1
        self.assertGreater(checked, 0, "no generated base binds a member to another")


if __name__ == "__main__":
    unittest.main()
