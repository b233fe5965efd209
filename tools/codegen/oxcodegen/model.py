"""Loading and checking of the module model.

The model lives in JSON files: modules.json lists every module type in
registration order, config-blocks.json holds key runs that several types
share. Every check failure raises ModelError with a message that names the
file, the module type and the key, so a broken model stops the build with a
line that says what to fix.
"""

import json
import os
import re

from . import channels as channelsmod

SCALAR_KINDS = ("text", "input", "float", "unsigned", "bool", "int")
ARRAY_KINDS = ("text", "float", "int")
STORES = ("channel", "module")

KEY_RE = re.compile(r"^\.[A-Za-z0-9_]+(\.[A-Za-z0-9_]+)*$")
TYPE_RE = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")
# Names of text keys that hold a credential. Such keys must be marked secret
# so that no dump helper prints their values.
SECRET_NAME_RE = re.compile(r"(pw|pwd|psk|secret|password)$", re.IGNORECASE)

INT32_MIN = -(2 ** 31)
INT32_MAX = 2 ** 31 - 1
UINT32_MAX = 2 ** 32 - 1

# Member names come from the keys; these would not compile as member names.
RESERVED_NAMES = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char16_t char32_t class
compl const constexpr const_cast continue decltype default delete do double dynamic_cast else enum
explicit export extern false float for friend goto if inline int long mutable namespace new noexcept
not not_eq nullptr operator or or_eq private protected public register reinterpret_cast return short
signed sizeof static static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq
signals slots emit foreach forever Q_SIGNALS Q_SLOTS Q_EMIT
""".split())

KEY_FIELDS = {"key", "kind", "rows", "cols", "default", "store", "secret", "choice"}
CONFIG_FIELDS = {"keyCount", "inputCount", "moduleKeyCount", "keys"}
# Fields a module entry may carry: its configuration keys and its channel
# base's ports (channels.py).
MODULE_FIELDS = {"name", "config", "channel"}


class ModelError(Exception):
    pass


class Key:
    """One configuration key of a module type, runs and blocks expanded."""

    def __init__(self, suffix, kind, rows, cols, default, store, secret, choice):
        self.suffix = suffix
        self.kind = kind
        self.rows = rows
        self.cols = cols
        self.default = default
        self.store = store
        self.secret = secret
        self.choice = choice

    @property
    def is_array(self):
        return self.rows is not None

    @property
    def member(self):
        return self.suffix[1:].replace(".", "_")

    @property
    def companion(self):
        return self.member + "_word"


class ModuleType:
    def __init__(self, index, name, keys):
        self.index = index
        self.name = name
        self.keys = keys

    @property
    def input_count(self):
        return sum(1 for k in self.keys if k.kind == "input")

    @property
    def module_key_count(self):
        return sum(1 for k in self.keys if k.store == "module")


class Model:
    def __init__(self, types, expect, channels=()):
        self.types = types          # the types with configuration, in model order
        self.expect = expect
        self.channels = list(channels)  # every type's channel base, in model order


def _load_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as e:
        raise ModelError("%s: cannot read: %s" % (path, e.strerror))
    except json.JSONDecodeError as e:
        raise ModelError("%s:%d:%d: not valid JSON: %s" % (path, e.lineno, e.colno, e.msg))


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _check_scalar_default(where, kind, value):
    if kind in ("text", "input"):
        ok = isinstance(value, str)
    elif kind == "bool":
        ok = isinstance(value, bool)
    elif kind == "int":
        ok = _is_int(value) and INT32_MIN <= value <= INT32_MAX
    elif kind == "unsigned":
        ok = _is_int(value) and 0 <= value <= UINT32_MAX
    else:  # float
        ok = (_is_int(value) or isinstance(value, float)) and value == value \
            and abs(value) != float("inf") and abs(float(value)) <= 3.4028234663852886e38
    if not ok:
        raise ModelError("%s: default %r does not fit kind %s" % (where, value, kind))
    if kind == "input" and value != "":
        raise ModelError("%s: an input connection starts unconnected (default \"\")" % where)


def _parse_key(where, entry, placeholder=None):
    if not isinstance(entry, dict):
        raise ModelError("%s: a key entry must be an object" % where)
    unknown = set(entry) - KEY_FIELDS
    if unknown:
        raise ModelError("%s: unknown field(s) %s" % (where, ", ".join(sorted(unknown))))
    for field in ("key", "kind", "default"):
        if field not in entry:
            raise ModelError("%s: missing field %s" % (where, field))
    suffix = entry["key"]
    if not isinstance(suffix, str):
        raise ModelError("%s: key must be a text" % where)
    if placeholder is not None:
        if "{n}" not in suffix:
            raise ModelError("%s: key %s of a run lacks {n}" % (where, suffix))
        suffix = suffix.replace("{n}", placeholder)
    where = "%s: key %s" % (where, suffix)
    if not KEY_RE.match(suffix):
        raise ModelError("%s: a key suffix is a full stop followed by letters, digits, _ and ." % where)
    kind = entry["kind"]
    rows = entry.get("rows")
    cols = entry.get("cols")
    if (rows is None) != (cols is None):
        raise ModelError("%s: an array needs both rows and cols" % where)
    if rows is not None:
        if kind not in ARRAY_KINDS:
            raise ModelError("%s: kind %s cannot be an array" % (where, kind))
        if not (_is_int(rows) and _is_int(cols) and 1 <= rows <= 4096 and 1 <= cols <= 4096):
            raise ModelError("%s: rows and cols must be whole numbers from 1 to 4096" % where)
        # An array starts with every element at one value.
        _check_scalar_default(where, kind, entry["default"])
    else:
        if kind not in SCALAR_KINDS:
            raise ModelError("%s: unknown kind %r" % (where, kind))
        _check_scalar_default(where, kind, entry["default"])
    if (kind == "input") != suffix.endswith(".config"):
        raise ModelError("%s: a key is an input connection exactly when it ends in .config" % where)
    store = entry.get("store", "channel")
    if store not in STORES:
        raise ModelError("%s: store must be one of %s" % (where, ", ".join(STORES)))
    secret = entry.get("secret", False)
    if not isinstance(secret, bool):
        raise ModelError("%s: secret must be true or false" % where)
    if kind == "text" and SECRET_NAME_RE.search(suffix) and not secret:
        raise ModelError("%s: looks like a credential and must be marked secret" % where)
    if secret and kind != "text":
        raise ModelError("%s: only text keys can be secret" % where)
    choice = entry.get("choice")
    if choice is not None and not (isinstance(choice, str) and choice):
        raise ModelError("%s: choice must be a text saying what was chosen" % where)
    return Key(suffix, kind, rows, cols, entry["default"], store, secret, choice)


def _run_values(where, run):
    if not isinstance(run, dict):
        raise ModelError("%s: run must be an object" % where)
    if "values" in run:
        vals = run["values"]
        if set(run) != {"values"} or not isinstance(vals, list) or not vals \
                or not all(isinstance(v, str) and re.match(r"^[A-Za-z0-9_]+$", v) for v in vals):
            raise ModelError("%s: run values must be a non-empty list of names" % where)
        return vals
    if set(run) - {"from", "to", "digits"} or "from" not in run or "to" not in run:
        raise ModelError("%s: a run has from and to (and optionally digits) or values" % where)
    lo, hi, digits = run["from"], run["to"], run.get("digits", 0)
    if not (_is_int(lo) and _is_int(hi) and _is_int(digits) and 0 <= lo <= hi <= 100000 and 0 <= digits <= 6):
        raise ModelError("%s: run bounds must be whole numbers with from <= to" % where)
    return [str(i).zfill(digits) for i in range(lo, hi + 1)]


def _expand(where, entries, blocks, stack):
    if not isinstance(entries, list):
        raise ModelError("%s: keys must be a list" % where)
    out = []
    for i, entry in enumerate(entries):
        w = "%s: entry %d" % (where, i + 1)
        if isinstance(entry, dict) and "include" in entry:
            name = entry["include"]
            if set(entry) != {"include"}:
                raise ModelError("%s: an include has no other fields" % w)
            if name not in blocks:
                raise ModelError("%s: unknown block %r" % (w, name))
            if name in stack:
                raise ModelError("%s: block %r includes itself" % (w, name))
            out.extend(_expand("block %s" % name, blocks[name], blocks, stack + [name]))
        elif isinstance(entry, dict) and "run" in entry:
            if set(entry) != {"run", "keys"} or not isinstance(entry["keys"], list) or not entry["keys"]:
                raise ModelError("%s: a run has the fields run and keys" % w)
            for v in _run_values(w, entry["run"]):
                for k in entry["keys"]:
                    out.append(_parse_key(w, k, v))
        else:
            out.append(_parse_key(w, entry))
    return out


def _check_type(where, mtype, cfg):
    keys = mtype.keys
    seen = {}
    members = {}
    for k in keys:
        if k.suffix in seen:
            raise ModelError("%s: key %s appears twice" % (where, k.suffix))
        seen[k.suffix] = True
        for name in (k.member, k.companion if k.kind == "input" else None):
            if name is None:
                continue
            if name in RESERVED_NAMES:
                raise ModelError("%s: key %s gives the member name %s, which C++ or Qt reserves"
                                 % (where, k.suffix, name))
            if name in members or name == "mSummary":
                raise ModelError("%s: key %s gives the member name %s twice" % (where, k.suffix, name))
            members[name] = True
    for field in ("keyCount", "inputCount", "moduleKeyCount"):
        if not _is_int(cfg.get(field)):
            raise ModelError("%s: config needs a whole-number %s" % (where, field))
    if len(keys) != cfg["keyCount"]:
        raise ModelError("%s: %d keys, but keyCount says %d" % (where, len(keys), cfg["keyCount"]))
    if mtype.input_count != cfg["inputCount"]:
        raise ModelError("%s: %d input connections, but inputCount says %d"
                         % (where, mtype.input_count, cfg["inputCount"]))
    if mtype.module_key_count != cfg["moduleKeyCount"]:
        raise ModelError("%s: %d keys written under the module name, but moduleKeyCount says %d"
                         % (where, mtype.module_key_count, cfg["moduleKeyCount"]))
    if not keys:
        raise ModelError("%s: a configuration has at least one key" % where)
    # Keys written back under the module name form the tail of the list.
    first_module = next((i for i, k in enumerate(keys) if k.store == "module"), len(keys))
    for k in keys[first_module:]:
        if k.store != "module":
            raise ModelError("%s: key %s follows a key written under the module name but is not one"
                             % (where, k.suffix))
        if k.kind == "input":
            raise ModelError("%s: input connection %s cannot be written under the module name"
                             % (where, k.suffix))


def _check_totals(model):
    e = model.expect
    types = model.types
    keys = [k for t in types for k in t.keys]
    got = {
        "types": len(types),
        "keys": len(keys),
        "inputs": sum(1 for k in keys if k.kind == "input"),
        "moduleKeys": sum(1 for k in keys if k.store == "module"),
        "moduleKeyTypes": sum(1 for t in types if t.module_key_count),
        "arrays": sum(1 for k in keys if k.is_array),
    }
    scalars = {kind: sum(1 for k in keys if not k.is_array and k.kind == kind)
               for kind in SCALAR_KINDS if kind != "input"}
    arrays = {kind: sum(1 for k in keys if k.is_array and k.kind == kind) for kind in ARRAY_KINDS}
    problems = []
    for field, value in got.items():
        if e.get(field) != value:
            problems.append("%s: model has %d, expected %r" % (field, value, e.get(field)))
    for field, counts in (("scalars", scalars), ("arrayKinds", arrays)):
        want = e.get(field)
        if not isinstance(want, dict) or set(want) != set(counts):
            problems.append("%s: expected counts must name exactly %s" % (field, ", ".join(sorted(counts))))
            continue
        for kind, value in counts.items():
            if want[kind] != value:
                problems.append("%s %s: model has %d, expected %r" % (field, kind, value, want[kind]))
    want = e.get("channels")
    counts = channelsmod.totals(model.channels)
    if not isinstance(want, dict) or set(want) != set(counts):
        problems.append("channels: expected counts must name exactly %s" % ", ".join(sorted(counts)))
    else:
        for field, value in counts.items():
            if want[field] != value:
                problems.append("channels %s: model has %d, expected %r" % (field, value, want[field]))
    if problems:
        raise ModelError("totals of the model are off:\n  " + "\n  ".join(problems))


def load(model_dir):
    modules_path = os.path.join(model_dir, "modules.json")
    blocks_path = os.path.join(model_dir, "config-blocks.json")
    doc = _load_json(modules_path)
    bdoc = _load_json(blocks_path)
    if not isinstance(bdoc, dict) or not isinstance(bdoc.get("blocks"), dict):
        raise ModelError("%s: needs an object \"blocks\"" % blocks_path)
    blocks = bdoc["blocks"]
    if not isinstance(doc, dict) or not isinstance(doc.get("modules"), list) \
            or not isinstance(doc.get("expect"), dict):
        raise ModelError("%s: needs \"expect\" (object) and \"modules\" (list)" % modules_path)
    types = []
    channels = []
    names = {}
    for i, mod in enumerate(doc["modules"]):
        where = "%s: module %d" % (modules_path, i)
        if not isinstance(mod, dict) or not isinstance(mod.get("name"), str):
            raise ModelError("%s: needs a name" % where)
        name = mod["name"]
        where = "%s (%s)" % (where, name)
        if not TYPE_RE.match(name):
            raise ModelError("%s: a type name is a C++ identifier" % where)
        if name in names:
            raise ModelError("%s: type name appears twice" % where)
        names[name] = True
        unknown = set(mod) - MODULE_FIELDS
        if unknown:
            raise ModelError("%s: unknown field(s) %s" % (where, ", ".join(sorted(unknown))))
        cfg = mod.get("config")
        mtype = None
        if cfg is not None:
            if not isinstance(cfg, dict) or set(cfg) - CONFIG_FIELDS:
                raise ModelError("%s: config has the fields %s" % (where, ", ".join(sorted(CONFIG_FIELDS))))
            mtype = ModuleType(len(types), name, _expand(where, cfg.get("keys"), blocks, []))
            _check_type(where, mtype, cfg)
            types.append(mtype)
        if "channel" not in mod:
            raise ModelError("%s: needs a channel (its ports; a type without configuration has only that)"
                             % where)
        channels.append(channelsmod.parse(where, name, mod["channel"], mtype, ModelError))
    model = Model(types, doc["expect"], channels)
    _check_totals(model)
    return model
