"""The PROFINET gateway's parameter list (param_user_aptParamList) and its
module table (pns_user_tModuleData) from the parameter model: the fixed
parameters, the 252 measured values with the process-image value each one
carries, the module groups and the fixed rows of the module table."""

import json
import os

from .model import ModelError

VALUE_ID_BASE = 0x40016C78
# Module groups in value order: name, count, group code (module ident = code << 16 | position).
GROUPS = [("basic", 32, 0x21), ("harmonics", 108, 0x22), ("distortion", 12, 0x23), ("symmetrical", 10, 0x24),
          ("fundamental", 24, 0x25), ("mean", 10, 0x31), ("configmean", 24, 0x32), ("energy", 8, 0x41),
          ("usermeter", 24, 0x42)]
MODULE_ROWS = 261
FIXED_ROWS = 9
# Item kind of a value kind.
ITEM_KINDS = {"float": "Vtq", "double": "Dtq"}
# PROFINET data-type code of a value kind.
PN_TYPES = {"float": 9, "double": 16}
NONE16 = 0xFFFF
NONE32 = 0xFFFFFFFF
ENTRIES = 293
FIXED = 41

# C storage type by data-type code.
CTYPES = {0: "uint8_t", 1: "uint8_t", 2: "uint8_t", 3: "int8_t", 4: "uint16_t", 5: "int16_t",
          6: "uint32_t", 7: "int32_t", 8: "uint64_t", 9: "int64_t", 10: "float", 11: "uint32_t",
          12: "double", 14: "uint8_t"}
for _c in range(20, 28):
    CTYPES[_c] = "uint8_t"
FULL = {"uint8_t": ("0", "UINT8_MAX"), "int8_t": ("INT8_MIN", "INT8_MAX"), "uint16_t": ("0", "UINT16_MAX"),
        "int16_t": ("INT16_MIN", "INT16_MAX"), "uint32_t": ("0", "UINT32_MAX"),
        "int32_t": ("INT32_MIN", "INT32_MAX"), "uint64_t": ("0", "UINT64_MAX"),
        "int64_t": ("INT64_MIN", "INT64_MAX"), "float": ("-FLT_MAX", "FLT_MAX"),
        "double": ("-DBL_MAX", "DBL_MAX")}
CALLBACKS = {"runtime": "PARAM_USER_CbfRuntimeInfo", "byteswap": "NETX_USER_CbfByteSwapState"}


def load(path, items=None):
    """Loads and checks the model; with the item table (items.ItemTable) each
    value's item, index and kind are checked against it by name."""
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        raise ModelError(f"{path}: {e}")
    check(doc)
    if items is not None:
        check_items(doc, items)
    return doc


def check_items(doc, table):
    by_name = {it.name.lower(): it for it in table.items}
    for v in doc["values"]:
        name = v.get("item")
        index = v.get("index")
        it = by_name.get(name.lower()) if isinstance(name, str) else None
        if it is None:
            raise ModelError(f"profinet value {v['number']}: no item {name!r} in the item table")
        if not isinstance(index, int) or isinstance(index, bool) or not 0 <= index < it.count:
            raise ModelError(f"profinet value {v['number']}: index {index!r} outside item {it.name} "
                             f"({it.count} values)")
        if it.kind != ITEM_KINDS[v["kind"]]:
            raise ModelError(f"profinet value {v['number']}: item {it.name} holds {it.kind}, "
                             f"a {v['kind']} value needs {ITEM_KINDS[v['kind']]}")


def _int(where, v):
    if isinstance(v, str):
        try:
            return int(v, 16) if v.lower().startswith("0x") else int(v)
        except ValueError:
            pass
    elif isinstance(v, int) and not isinstance(v, bool):
        return v
    raise ModelError(f"{where}: {v!r} is not a number")


def _check_modules(doc):
    groups = doc.get("groups")
    want = [{"name": n, "count": c, "code": k} for n, c, k in GROUPS]
    got = [{"name": g.get("name"), "count": g.get("count"), "code": _int("profinet group", g.get("code"))}
           for g in groups] if isinstance(groups, list) else None
    if got != want:
        raise ModelError("profinet groups: expected " + ", ".join(f"{n} {c} (0x{k:X})" for n, c, k in GROUPS))
    rows = doc.get("modules")
    if not isinstance(rows, list) or len(rows) != FIXED_ROWS:
        raise ModelError(f"profinet modules: {len(rows) if isinstance(rows, list) else 0} fixed rows, "
                         f"expected {FIXED_ROWS}")
    if FIXED_ROWS + len(doc["values"]) != MODULE_ROWS:
        raise ModelError(f"profinet modules: {FIXED_ROWS + len(doc['values'])} rows, expected {MODULE_ROWS}")
    names = {p["name"]: p for p in doc["parameters"]}
    for i, r in enumerate(rows):
        where = f"profinet module row {i}"
        for key in ("slot", "subslot", "module", "submodule"):
            _int(where, r.get(key))
        used = [d for d in ("record", "input", "output") if r.get(d) is not None]
        for d in ("record", "input", "output"):
            t = r.get(d + "Type")
            if t is not None and _int(where, t) not in PN_BITS:
                raise ModelError(f"{where}: {d} type {t} is not a PROFINET data type")
            if (t is None) != (r.get(d) is None):
                raise ModelError(f"{where}: {d} type and {d} parameter go together")
        for d in used:
            if r[d] not in names:
                raise ModelError(f"{where}: no parameter {r[d]!r}")


def check(doc):
    params = doc.get("parameters", [])
    values = doc.get("values", [])
    if len(params) != FIXED:
        raise ModelError(f"profinet parameters: {len(params)} fixed entries, expected {FIXED}")
    if len(params) + len(values) != ENTRIES:
        raise ModelError(f"profinet parameters: {len(params) + len(values)} entries, expected {ENTRIES}")
    kinds = [v.get("kind") for v in values]
    if kinds != ["float"] * 220 + ["double"] * 32:
        raise ModelError("profinet values: expected 220 float values, then 32 double values")
    for i, v in enumerate(values):
        if v.get("number") != 5001 + i:
            raise ModelError(f"profinet value {i}: number {v.get('number')}, expected {5001 + i}")
        if not isinstance(v.get("name"), str) or not v["name"]:
            raise ModelError(f"profinet value {v['number']}: no name")
    pos = 0
    for group, count, _ in GROUPS:
        got = [v.get("group") for v in values[pos:pos + count]]
        if got != [group] * count:
            raise ModelError(f"profinet values {5001 + pos}..: group {group} of {count} values expected")
        pos += count
    for p in params:
        t = p.get("type")
        if t not in CTYPES:
            raise ModelError(f"profinet parameter {p.get('name')}: data type {t} has no storage")
        if p.get("callback") and p["callback"] not in CALLBACKS:
            raise ModelError(f"profinet parameter {p.get('name')}: unknown callback {p['callback']}")
    _check_modules(doc)


# Bits of a PROFINET data-type code.
PN_BITS = {1: 8, 5: 8, 2: 16, 6: 16, 3: 32, 7: 32, 4: 64, 8: 64, 9: 32, 16: 64, 17: 8, 18: 8, 19: 0, NONE16: 0}


def value_symbol(number):
    return f"param_user_tValue{number}"


def _c_string(s):
    out = []
    for b in s.encode("utf-8"):
        if b < 0x20 or b > 0x7E or b in (0x22, 0x5C, 0x3F):
            out.append(f"\\{b:03o}")
        else:
            out.append(chr(b))
    return '"' + "".join(out) + '"'


def _setting(v):
    if isinstance(v, str) and v.startswith("@") and v.endswith("@"):
        return v.strip("@")
    return None


def emit(doc):
    lines = ["// Generated from the parameter model; do not edit.",
             '#include "ParamStore.h"', "", "#include <cfloat>", "#include <cstdint>", "",
             "uint8_t param_user_bAccessState;", "",
             "namespace {", ""]
    entries = []

    def definition(idx, pid, name, cname, t, n, access, eflags, init, lo, hi, df, cb):
        ctype = CTYPES[t]
        v = f"v{idx}"
        if t == 14:
            lines.append(f"{ctype} {v}[{n}] = {{{', '.join(str(b) for b in init.encode())}{', ' if init else ''}0}};"
                         if len(init) < n else f"{ctype} {v}[{n}];")
        elif n > 1:
            s = _setting(init)
            lines.append(f"{ctype} {v}[{n}] = {{{s if s else init}}};")
        else:
            s = _setting(init)
            lines.append(f"{ctype} {v}[1] = {{{s if s else repr(init) if not isinstance(init, int) else init}}};")
        flo, fhi = FULL[ctype]
        if 20 <= t <= 27:
            flo, fhi = "0", str((1 << (t - 19)) - 1)
        lines.append(f"const {ctype} l{idx}[3] = {{{lo if lo is not None else flo}, "
                     f"{hi if hi is not None else fhi}, {df if df is not None else 0}}};")
        cbname = CALLBACKS[cb] if cb else "nullptr"
        head = f"const PARAM_DATA_T {cname} = " if cname else f"const PARAM_DATA_T d{idx} = "
        entries.append((cname or f"d{idx}", head + f"{{0x{pid:08X}u, {_c_string(name)}, {v}, {t}u, {n}, 0x{access:X}, "
                        f"0xFFFFFFFFu, 0x{eflags:X}, 0, l{idx}, {cbname}, &param_user_bAccessState}};"))

    for i, p in enumerate(doc["parameters"]):
        definition(i, int(p["id"], 16), p["name"], p.get("definition"), p["type"], p["elements"],
                   int(p["access"], 16), int(p.get("elementFlags", "0"), 16), p["initial"],
                   p.get("min"), p.get("max"), p.get("default"), p.get("callback"))
    for j, v in enumerate(doc["values"]):
        i = FIXED + j
        t = 10 if v["kind"] == "float" else 12
        definition(i, VALUE_ID_BASE + v["number"], v["name"], value_symbol(v["number"]), t, 1, 0x1, 0, 0,
                   None, None, None, None)
    lines.append("")
    lines.append("} // namespace")
    lines.append("")
    for _, text in entries:
        if text.startswith(("const PARAM_DATA_T PARAM_USER_", "const PARAM_DATA_T param_user_tValue")):
            lines.append("extern " + text.split(" = ")[0].replace("const ", "const ", 1) + ";")
            lines.append(text)
    lines.append("")
    lines.append("namespace {")
    for name, text in entries:
        if not text.startswith(("const PARAM_DATA_T PARAM_USER_", "const PARAM_DATA_T param_user_tValue")):
            lines.append(text)
    lines.append("} // namespace")
    lines.append("")
    lines.append(f"const PARAM_DATA_T* const param_user_aptParamList[{ENTRIES}] = {{")
    for name, _ in entries:
        lines.append(f"    &{name},")
    lines.append("};")
    return "\n".join(lines) + "\n"


def _symbol(doc, name):
    """The C++ expression of a parameter's definition by its name."""
    for i, p in enumerate(doc["parameters"]):
        if p["name"] == name:
            return p.get("definition") or f"*param_user_aptParamList[{i}]", p
    raise ModelError(f"profinet modules: no parameter {name!r}")


def emit_modules(doc):
    """The module table: the fixed rows of the model, then one pluggable row
    per measured value (group code << 16 | position, input type 9 or 16)."""
    lines = ["// Generated from the parameter model; do not edit.", '#include "PnsModuleTable.h"', "",
             "#include \"ParamStore.h\"", ""]
    externs = []
    rows = []

    def ref(name, direction):
        sym, p = _symbol(doc, name)
        if sym.startswith("*"):
            raise ModelError(f"profinet modules: parameter {name!r} needs a definition name to be in the "
                             f"module table")
        return "&" + sym, p["elements"]

    for r in doc["modules"]:
        params = {}
        for d in ("record", "input", "output"):
            if r.get(d):
                params[d] = ref(r[d], d)

        def t(d):
            v = r.get(d + "Type")
            return NONE16 if v is None else _int("row", v)
        idx = r.get("index")
        rows.append(_row(_int("row", r["slot"]), _int("row", r["subslot"]),
                         NONE32 if idx is None else _int("row", idx), t("record"), t("input"), t("output"),
                         _int("row", r["module"]), _int("row", r["submodule"]), params, 0))
    pos = 0
    for name, count, code in GROUPS:
        for k in range(count):
            v = doc["values"][pos]
            sym = value_symbol(v["number"])
            externs.append(f"extern const PARAM_DATA_T {sym};")
            rows.append(_row(NONE32, NONE32, NONE32, NONE16, PN_TYPES[v["kind"]], NONE16, code << 16 | (k + 1), 1,
                             {"input": ("&" + sym, 1)}, 1))
            pos += 1
    if len(rows) != MODULE_ROWS:
        raise ModelError(f"profinet modules: {len(rows)} rows, expected {MODULE_ROWS}")
    lines += externs
    lines.append("")
    lines.append(f"PNS_USER_MODULE_DATA_T pns_user_tModuleData[PNS_USER_MODULE_ROWS] = {{")
    lines += rows
    lines.append("};")
    return "\n".join(lines) + "\n"


def _row(slot, subslot, index, rt, it, ot, module, submodule, params, pluggable):
    def p(d):
        return params[d][0] if d in params else "nullptr"

    def n(d):
        return f"{params[d][1]}u" if d in params else "0xFFFFFFFFu"
    return (f"    {{0x{slot:X}u, 0x{subslot:X}u, 0x{index:X}u, 0u, 0x{rt:X}u, 0x{it:X}u, 0x{ot:X}u, 0u, "
            f"0x{module:X}u, 0x{submodule:X}u, {p('record')}, {p('input')}, {p('output')}, "
            f"{n('record')}, {n('input')}, {n('output')}, {pluggable}u, 0u, {{0, 0, 0, 0}}}},")


# The gateway's read-register table: one group per measured value, named by
# its value number; the entries are the value's 16-bit words in the image.
GROUPS_END = 5256
VALUE_WIDTH = {10: 4, 12: 8}   # bytes of one element by parameter data type
ITEM_WIDTH = {"Vtq": 4, "Dtq": 8}
# Anchors the table must meet: value number -> byte offsets of its words, or
# (item, index) whose value the group must start at.
GROUP_ANCHORS = {5001: [26560, 26562]}
GROUP_ITEM_ANCHORS = {5252: ("meter_user.meter12.lt", 0)}


def read_groups(doc, table):
    """The groups as (number, [byte offsets]) in value order, checked: every
    value's item holds values as wide as its parameter's type, 5001 lies at
    its anchor offsets and 5252 at the first value of meter_user.meter12.lt."""
    by_name = {it.name.lower(): it for it in table.items}
    groups = []
    for v in doc["values"]:
        it = by_name.get(str(v.get("item")).lower())
        if it is None or not 0 <= v.get("index", -1) < it.count:
            raise ModelError(f"profinet value {v['number']}: no value {v.get('index')} of item {v.get('item')!r}")
        ptype = 10 if v["kind"] == "float" else 12
        width = ITEM_WIDTH.get(it.kind)
        if width != VALUE_WIDTH[ptype]:
            raise ModelError(f"profinet value {v['number']}: item {it.name} holds {it.kind} values of "
                             f"{width} bytes, parameter type {ptype} needs {VALUE_WIDTH[ptype]}")
        start = it.offset + 12 + v["index"] * width
        groups.append((v["number"], [start + 2 * w for w in range(width // 2)]))
    numbers = [n for n, _ in groups]
    if numbers != list(range(5001, 5253)):
        raise ModelError("profinet read groups: value numbers 5001 to 5252 expected in order")
    offsets = dict(groups)
    for number, want in GROUP_ANCHORS.items():
        if offsets[number][:len(want)] != want:
            raise ModelError(f"profinet read group {number}: words at {offsets[number]}, expected {want}")
    for number, (name, index) in GROUP_ITEM_ANCHORS.items():
        it = by_name.get(name)
        if it is None:
            raise ModelError(f"profinet read group {number}: no item {name!r} in the item table")
        want = it.offset + 12 + index * ITEM_WIDTH.get(it.kind, 0)
        if offsets[number][0] != want:
            raise ModelError(f"profinet read group {number}: first word at {offsets[number][0]}, expected "
                             f"{want} ({name} value {index})")
    return groups


def emit_groups(doc, table):
    """The gateway's register-table objects: gMbRegGroupsR with the 252 value
    groups and the closing record, the other tables empty."""
    groups = read_groups(doc, table)
    out = ["// Generated from the parameter model and the item table; do not edit.",
           '#include "MbCharacteristics.h"', "", "namespace {", ""]
    for number, words in groups:
        out.append(f"MbReadEntry e{number}[{len(words)}] = {{"
                   + ", ".join(f"{{{w}u, nullptr}}" for w in words) + "};")
    out += ["", "} // namespace", "", 'extern "C" {', "",
            "std::vector<unsigned int> gFreeModbusImageSize;",
            "std::vector<const char*> gFreeModbusImageNamePostfix;",
            "std::vector<MbReadGroupInfo> gMbRegGroupsR = {"]
    out += [f"    {{{number}u, {len(words)}u, 0u, e{number}}}," for number, words in groups]
    out.append(f"    {{{GROUPS_END}u, 0u, 0u, nullptr}},")
    out += ["};",
            "std::vector<MbVariantReadGroupInfo> gMbVariantRegGroupsR = {{0u, 0u, 0u, nullptr}};",
            "std::vector<MbReadGroupInfo> gMbCoilGroupsR = {{0u, 0u, 0u, nullptr}};",
            "std::vector<MbWriteGroupInfo> gMbCoilGroupsW = {{0u, 0u, 0u, nullptr}};",
            "std::vector<MbWriteGroupInfo> gMbRegGroupsW = {{0u, 0u, 0u, nullptr}};",
            "std::vector<std::vector<MbReadGroupInfo>> gMbFreeRegGroupsRW = {{{0u, 0u, 1u, nullptr}}};",
            "std::vector<std::vector<MbVariantReadGroupInfo>> gMbFreeVariantRegGroupsRW = "
            "{{{0u, 0u, 1u, nullptr}}};",
            "std::vector<std::vector<MbReadGroupInfo>> gMbFreeCoilGroupsRW = {{{0u, 0u, 1u, nullptr}}};",
            "", '} // extern "C"']
    return "\n".join(out) + "\n"
