"""Writing generated files: the per-type headers and the split units."""

import os


def write_file(path, text):
    """Writes text to path. Unchanged files keep their time stamps, so a model
    edit rebuilds only the units it touches."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def split_chunks(types, n):
    """Spreads the types over n units of about the same number of keys, model order kept."""
    total = sum(len(t.keys) for t in types)
    chunks = [[] for _ in range(n)]
    acc = 0
    for t in types:
        idx = min(n - 1, acc * n // max(total, 1))
        chunks[idx].append(t)
        acc += len(t.keys)
    return chunks


def write_per_type(types, out_dir, banner, header_name, gen_header, umbrella, chunks, chunk_name,
                   chunk_prelude, gen_type_source):
    """One header per type, an umbrella header including them all, and the
    types' sources spread over `chunks` units. Returns the source folder."""
    inc = os.path.join(out_dir, "include")
    src = os.path.join(out_dir, "src")
    os.makedirs(inc, exist_ok=True)
    os.makedirs(src, exist_ok=True)
    for t in types:
        write_file(os.path.join(inc, header_name(t)), gen_header(t))
    allh = [banner, "#pragma once\n\n"]
    allh += ['#include "%s"\n' % header_name(t) for t in types]
    write_file(os.path.join(inc, umbrella), "".join(allh))
    for i, chunk in enumerate(split_chunks(types, chunks)):
        body = [banner]
        body += ['#include "%s"\n' % header_name(t) for t in chunk]
        body.append(chunk_prelude(chunk))
        body += [gen_type_source(t) for t in chunk]
        write_file(os.path.join(src, chunk_name(i)), "".join(body))
    return src
