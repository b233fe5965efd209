"""The configuration skeleton: every module type with its keys and defaults.

One JSON object maps each type name, in model order, to the ordered list of
its keys, each as [key, kind, default], and [key, kind, default, "module"]
for a key that belongs to the whole module (written back under the module
name as well). Array keys carry the kind "<element>_array" and their default
as R nested lists of C elements. Demos, the deploy tools and tests build
store contents from it.
"""

import json


def kind_text(key):
    return key.kind + "_array" if key.is_array else key.kind


def default_value(key):
    if key.is_array:
        return [[key.default] * key.cols for _ in range(key.rows)]
    if key.kind == "float":
        return float(key.default)
    return key.default


def skeleton(model):
    return {t.name: [[k.suffix, kind_text(k), default_value(k)] + (["module"] if k.store == "module" else [])
                     for k in t.keys] for t in model.types}


def write(model, path):
    # One key a line keeps the file readable and diffable.
    parts = []
    for name, rows in skeleton(model).items():
        body = ",\n".join("  " + json.dumps(r, ensure_ascii=False) for r in rows)
        parts.append("%s: [\n%s\n ]" % (json.dumps(name), body))
    text = "{\n " + ",\n ".join(parts) + "\n}\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
