"""The PROFINET gateway's parameter list (param_user_aptParamList) from the
parameter model: the fixed parameters and the 252 measured values."""

import json

from .model import ModelError

VALUE_ID_BASE = 0x40016C78
GROUPS = [("basic", 32), ("harmonics", 108), ("distortion", 12), ("symmetrical", 10),
          ("fundamental", 24), ("mean", 10), ("configmean", 24), ("energy", 8), ("usermeter", 24)]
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


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        raise ModelError(f"{path}: {e}")
    check(doc)
    return doc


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
    for group, count in GROUPS:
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
        definition(i, VALUE_ID_BASE + v["number"], v["name"], None, t, 1, 0x1, 0, 0, None, None, None, None)
    lines.append("")
    lines.append("} // namespace")
    lines.append("")
    for _, text in entries:
        if text.startswith("const PARAM_DATA_T PARAM_USER_"):
            lines.append("extern " + text.split(" = ")[0].replace("const ", "const ", 1) + ";")
            lines.append(text)
    lines.append("")
    lines.append("namespace {")
    for name, text in entries:
        if not text.startswith("const PARAM_DATA_T PARAM_USER_"):
            lines.append(text)
    lines.append("} // namespace")
    lines.append("")
    lines.append(f"const PARAM_DATA_T* const param_user_aptParamList[{ENTRIES}] = {{")
    for name, _ in entries:
        lines.append(f"    &{name},")
    lines.append("};")
    return "\n".join(lines) + "\n"
