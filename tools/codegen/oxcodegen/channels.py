"""The port model of the channel bases: what each module type's generated
channel base declares and does beyond its configuration keys.

A module entry's "channel" object lists the type's input ports (each with
its record kind and source key, and what its slot does besides storing the
record), its outputs, its persistent record, the outputs restored from it at
initialisation, and the further base classes taken from an engine. The
checks here make the entry agree with itself and with the type's
configuration keys; every failure raises ModelError naming the file, the
type and the port.
"""

import re

# Pointer kinds an input slot can take, and those a signal can carry.
INPUT_KINDS = ("Btq", "Itq", "Vtq", "Dtq", "Etq", "VtqExt", "Ctq", "RmsXtq", "SampleXtq", "Rms1_2Xtq")
OUTPUT_KINDS = ("Btq", "Itq", "Stq", "Vtq", "Dtq", "Etq", "VtqExt", "Ctq", "RmsXtq", "SampleXtq",
                "DigitalXtq", "Rms1_2Xtq", "Scope")
# Record kinds a calculate-and-emit slot can build, with their XtqType tags.
CONTAINER_TAGS = {"Vtq": 2, "Btq": 3, "Itq": 4, "Ctq": 6, "Dtq": 7, "Scope": 11}
# Kinds the core system can read from the process image.
PROCESS_IMAGE_KINDS = ("Btq", "Dtq", "Vtq")
# The further bases, in the only orders in which a channel base takes them.
BASE_SETS = (
    ("SelectiveResetHelper",),
    ("MeterBase",),
    ("MeterBase", "SelectiveResetHelper"),
    ("PqEventLoggerBase",),
    ("TriggerBase",),
    ("EventTrigger",),
)
# Members of every configurable channel base; an input holder m<Port> must not
# take one of these names.
BASE_MEMBERS = {"ReceivingConfig", "NonVolatile", "ConfigChanged", "ActiveConfig", "ConfigMutex"}
MAX_VALUES = 4096

CHANNEL_FIELDS = {"inputCount", "outputCount", "inputs", "outputs", "persistent", "bases", "indexedHooks",
                  "indexedKeys",
                  "valueCountOperation"}
INPUT_FIELDS = {"port", "kind", "key", "emits", "hook", "processImageRead", "held", "indexIgnored"}
CONTAINER_FIELDS = {"output", "values"}
PERSISTENT_FIELDS = {"restore"}

PORT_RE = re.compile(r"^[A-Z0-9][A-Za-z0-9_]*$")
IDENT_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class Output:
    def __init__(self, index, name, kind):
        self.index = index
        self.name = name
        self.kind = kind

    @property
    def signature(self):
        return "signal%s(%sPointer)" % (self.name, self.kind)


class Container:
    """One output record a calculate-and-emit slot builds before its hook."""

    def __init__(self, output, values, values_from):
        self.output = output
        self.values = values            # None for a scope buffer or a counted record
        self.values_from = values_from  # the operation that answers the count, or None

    @property
    def tag(self):
        return CONTAINER_TAGS[self.output.kind]


class Input:
    def __init__(self, index, port, kind, key, containers, empty_hook, process_image_read,
                 held, index_ignored):
        self.index = index
        self.port = port
        self.kind = kind
        self.key = key
        self.containers = containers
        self.empty_hook = empty_hook
        self.process_image_read = process_image_read
        self.held = held
        self.index_ignored = index_ignored
        # The indexed family the input belongs to (its hook is the family's),
        # and its place in it (0 for the family's first port).
        self.family = None
        self.family_index = None

    @property
    def signature(self):
        return "slot%s(%sPointer)" % (self.port, self.kind)

    @property
    def emits(self):
        return bool(self.containers)


class InputFamily:
    """Inputs named prefix1 to prefixK of one kind and the same outputs: one
    hook, calculate<prefix>(index, ...), serves them all."""

    def __init__(self, prefix, inputs):
        self.prefix = prefix
        self.inputs = inputs

    @property
    def lower(self):
        return self.prefix[0].lower() + self.prefix[1:]


class KeyFamily:
    """Keys named prefix1 to prefixK of one kind: a member table reaches them
    by index."""

    def __init__(self, prefix, keys):
        self.prefix = prefix
        self.keys = keys

    @property
    def accessor(self):
        parts = self.prefix[1:].replace(".", "_").split("_")
        return parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:]) + "Key"


def _numbered(prefix, names):
    """The names prefix<N>, by N, when N runs from 1 without a gap; else None."""
    found = {}
    for n in names:
        m = re.fullmatch(re.escape(prefix) + r"([1-9][0-9]*)", n)
        if m:
            found[int(m.group(1))] = n
    if len(found) < 2 or sorted(found) != list(range(1, len(found) + 1)):
        return None
    return [found[k] for k in sorted(found)]


def _parse_families(where, entry, inputs, config, error):
    hooks = entry.get("indexedHooks", [])
    if not isinstance(hooks, list) or not all(isinstance(h, str) for h in hooks):
        raise error("%s: indexedHooks must be a list of port prefixes" % where)
    families = []
    by_port = {i.port: i for i in inputs}
    for prefix in hooks:
        ports = _numbered(prefix, list(by_port))
        if ports is None:
            raise error("%s: indexed hook %s: the ports %s1 to %sK (K at least 2) are needed"
                        % (where, prefix, prefix, prefix))
        members = [by_port[p] for p in ports]
        first = members[0]
        for i in members:
            if (i.kind != first.kind or [c.output.name for c in i.containers] !=
                    [c.output.name for c in first.containers]):
                raise error("%s: indexed hook %s: input %s differs in kind or outputs" % (where, prefix, i.port))
            if i.held or i.empty_hook:
                raise error("%s: indexed hook %s: input %s has a held record or an empty hook"
                            % (where, prefix, i.port))
            if i.family is not None:
                raise error("%s: input %s is in two indexed hooks" % (where, i.port))
        fam = InputFamily(prefix, members)
        for n, i in enumerate(members):
            i.family = fam
            i.family_index = n
        families.append(fam)
    key_prefixes = entry.get("indexedKeys", [])
    if not isinstance(key_prefixes, list) or not all(isinstance(k, str) and k.startswith(".")
                                                     for k in key_prefixes):
        raise error("%s: indexedKeys must be a list of key prefixes" % where)
    key_families = []
    if key_prefixes and config is None:
        raise error("%s: a type without configuration has no indexed keys" % where)
    for prefix in key_prefixes:
        by_suffix = {k.suffix: k for k in config.keys}
        suffixes = _numbered(prefix, list(by_suffix))
        if suffixes is None:
            raise error("%s: indexed keys %s: the keys %s1 to %sK (K at least 2) are needed"
                        % (where, prefix, prefix, prefix))
        keys = [by_suffix[x] for x in suffixes]
        if any(k.kind != keys[0].kind or k.is_array for k in keys):
            raise error("%s: indexed keys %s: all of one scalar kind" % (where, prefix))
        key_families.append(KeyFamily(prefix, keys))
    return families, key_families


class Channel:
    def __init__(self, name, config, inputs, outputs, persistent, restore, bases, value_count_operation):
        self.name = name
        self.config = config  # the ModuleType, or None for a type without configuration
        self.inputs = inputs
        self.outputs = outputs
        self.persistent = persistent
        self.restore = restore
        self.bases = bases
        self.value_count_operation = value_count_operation
        self.families = []
        self.key_families = []

    @property
    def class_name(self):
        return "ChannelBase" + self.name

    @property
    def object_name(self):
        return "channel." + self.name


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _flag(where, entry, field, error):
    value = entry.get(field, False)
    if not isinstance(value, bool):
        raise error("%s: %s must be true or false" % (where, field))
    return value


def _parse_outputs(where, entries, error):
    if not isinstance(entries, list):
        raise error("%s: outputs must be a list of [name, kind]" % where)
    outputs = []
    names = {}
    for i, entry in enumerate(entries):
        if not (isinstance(entry, list) and len(entry) == 2 and all(isinstance(x, str) for x in entry)):
            raise error("%s: output %d must be [name, kind]" % (where, i + 1))
        name, kind = entry
        w = "%s: output %s" % (where, name)
        if not PORT_RE.match(name):
            raise error("%s: a port name is letters, digits and _, starting upper case or with a digit" % w)
        if kind not in OUTPUT_KINDS:
            raise error("%s: unknown kind %r (one of %s)" % (w, kind, ", ".join(OUTPUT_KINDS)))
        if name in names:
            raise error("%s: output appears twice" % w)
        names[name] = True
        outputs.append(Output(i, name, kind))
    return outputs


def _parse_containers(where, entries, by_name, value_count_operation, error):
    if not isinstance(entries, list) or not entries:
        raise error("%s: emits must be a non-empty list of outputs" % where)
    containers = []
    last = -1
    for entry in entries:
        if isinstance(entry, str):
            entry = {"output": entry}
        if not isinstance(entry, dict) or set(entry) - CONTAINER_FIELDS or "output" not in entry:
            raise error("%s: a container is an output name or {\"output\", \"values\"}" % where)
        name = entry["output"]
        w = "%s: container for %s" % (where, name)
        out = by_name.get(name)
        if out is None:
            raise error("%s: the type has no such output" % w)
        if out.kind not in CONTAINER_TAGS:
            raise error("%s: a slot cannot build a record of kind %s" % (w, out.kind))
        if out.index <= last:
            raise error("%s: containers follow the outputs' declaration order, each once" % w)
        last = out.index
        values = entry.get("values", None if out.kind == "Scope" else 1)
        values_from = None
        if out.kind == "Scope":
            if values is not None:
                raise error("%s: a scope buffer has its own layout and no value count" % w)
        elif isinstance(values, str):
            if values != value_count_operation:
                raise error("%s: values %r names no valueCountOperation of the type" % (w, values))
            values_from, values = values, None
        elif not (_is_int(values) and 1 <= values <= MAX_VALUES):
            raise error("%s: values must be a whole number from 1 to %d" % (w, MAX_VALUES))
        elif out.kind == "Btq" and values != 1:
            raise error("%s: a bool record holds one value" % w)
        containers.append(Container(out, values, values_from))
    return containers


def _parse_inputs(where, entries, by_name, value_count_operation, error):
    if not isinstance(entries, list):
        raise error("%s: inputs must be a list" % where)
    inputs = []
    ports = {}
    for i, entry in enumerate(entries):
        if not isinstance(entry, dict):
            raise error("%s: input %d must be an object" % (where, i + 1))
        unknown = set(entry) - INPUT_FIELDS
        if unknown:
            raise error("%s: input %d: unknown field(s) %s" % (where, i + 1, ", ".join(sorted(unknown))))
        for field in ("port", "kind", "key"):
            if not isinstance(entry.get(field), str):
                raise error("%s: input %d needs a text %s" % (where, i + 1, field))
        port, kind, key = entry["port"], entry["kind"], entry["key"]
        w = "%s: input %s" % (where, port)
        if not PORT_RE.match(port):
            raise error("%s: a port name is letters, digits and _, starting upper case or with a digit" % w)
        if port in ports:
            raise error("%s: input appears twice" % w)
        if port in BASE_MEMBERS:
            raise error("%s: the holder m%s would clash with a member of the base" % (w, port))
        ports[port] = True
        if kind not in INPUT_KINDS:
            raise error("%s: unknown kind %r (one of %s)" % (w, kind, ", ".join(INPUT_KINDS)))
        # The port name is the source key's middle, first letter in upper case.
        want = "." + port[0].lower() + port[1:] + ".config"
        if key != want:
            raise error("%s: source key %s does not name the port (expected %s)" % (w, key, want))
        hook = entry.get("hook", "pure")
        if hook not in ("pure", "empty"):
            raise error("%s: hook must be \"pure\" or \"empty\"" % w)
        pi_read = _flag(w, entry, "processImageRead", error)
        if pi_read and kind not in PROCESS_IMAGE_KINDS:
            raise error("%s: the process image cannot be read as %s" % (w, kind))
        held = _flag(w, entry, "held", error)
        if held != (kind == "Rms1_2Xtq"):
            raise error("%s: a half-period RMS input keeps a held record of its own kind, and only it" % w)
        index_ignored = _flag(w, entry, "indexIgnored", error)
        if index_ignored and not held:
            raise error("%s: only an input with a held record ignores its reconnection result" % w)
        containers = []
        if "emits" in entry:
            containers = _parse_containers(w, entry["emits"], by_name, value_count_operation, error)
        inputs.append(Input(i, port, kind, key, containers, hook == "empty", pi_read, held, index_ignored))
    return inputs


def parse(where, name, entry, config, error):
    """Parse and check one type's channel entry; config is its ModuleType or None."""
    if not isinstance(entry, dict):
        raise error("%s: channel must be an object" % where)
    unknown = set(entry) - CHANNEL_FIELDS
    if unknown:
        raise error("%s: channel: unknown field(s) %s" % (where, ", ".join(sorted(unknown))))
    where = "%s: channel" % where
    for field in ("inputCount", "outputCount"):
        if not _is_int(entry.get(field)):
            raise error("%s: needs a whole-number %s" % (where, field))
    value_count_operation = entry.get("valueCountOperation")
    if value_count_operation is not None and not (isinstance(value_count_operation, str)
                                                  and IDENT_RE.match(value_count_operation)):
        raise error("%s: valueCountOperation must name an operation" % where)
    outputs = _parse_outputs(where, entry.get("outputs"), error)
    by_name = {o.name: o for o in outputs}
    inputs = _parse_inputs(where, entry.get("inputs"), by_name, value_count_operation, error)
    if len(inputs) != entry["inputCount"]:
        raise error("%s: %d inputs, but inputCount says %d" % (where, len(inputs), entry["inputCount"]))
    if len(outputs) != entry["outputCount"]:
        raise error("%s: %d outputs, but outputCount says %d" % (where, len(outputs), entry["outputCount"]))
    if value_count_operation is not None and not any(
            c.values_from for i in inputs for c in i.containers):
        raise error("%s: valueCountOperation %s counts no container" % (where, value_count_operation))

    persistent = entry.get("persistent")
    restore = []
    if persistent is not None:
        if not isinstance(persistent, dict) or set(persistent) - PERSISTENT_FIELDS:
            raise error("%s: persistent is an object with an optional restore list" % where)
        names = persistent.get("restore", [])
        if not isinstance(names, list) or ("restore" in persistent and not names):
            raise error("%s: persistent restore must be a non-empty list of outputs" % where)
        last = -1
        for n in names:
            out = by_name.get(n) if isinstance(n, str) else None
            if out is None:
                raise error("%s: restored output %r is not an output of the type" % (where, n))
            if out.index <= last:
                raise error("%s: restored output %s: restored outputs follow the declaration order, each once"
                            % (where, n))
            last = out.index
            restore.append(out)

    bases = entry.get("bases", [])
    if not isinstance(bases, list) or (bases and tuple(bases) not in BASE_SETS):
        raise error("%s: bases must be one of %s" % (where, "; ".join(", ".join(s) for s in BASE_SETS)))
    if "bases" in entry and not bases:
        raise error("%s: leave bases out for a type without further bases" % where)

    if config is None:
        if inputs or persistent is not None or bases or value_count_operation is not None:
            raise error("%s: a type without configuration has no inputs, persistent record or further bases"
                        % where)
    else:
        # Each input's source key is one of the type's input connections, in order.
        keys = [k.suffix for k in config.keys if k.kind == "input"]
        got = [i.key for i in inputs]
        if keys != got:
            for k, (a, b) in enumerate(zip(keys, got)):
                if a != b:
                    raise error("%s: input %d has the source key %s, but the configuration's input %d is %s"
                                % (where, k + 1, b, k + 1, a))
            raise error("%s: %d inputs, but the configuration has %d input connections"
                        % (where, len(got), len(keys)))
    families, key_families = _parse_families(where, entry, inputs, config, error)
    channel = Channel(name, config, inputs, outputs, persistent is not None, restore, list(bases),
                      value_count_operation)
    channel.families = families
    channel.key_families = key_families
    return channel


def totals(channels):
    inputs = [i for c in channels for i in c.inputs]
    return {
        "types": len(channels),
        "configured": sum(1 for c in channels if c.config is not None),
        "withoutConfig": sum(1 for c in channels if c.config is None),
        "inputs": len(inputs),
        "outputs": sum(len(c.outputs) for c in channels),
        "calculateAndEmitPorts": sum(1 for i in inputs if i.emits),
        "containers": sum(len(i.containers) for i in inputs),
        "processImageReads": sum(1 for i in inputs if i.process_image_read),
        "emptyDefaultHooks": sum(1 for i in inputs if i.empty_hook),
        "persistentRecords": sum(1 for c in channels if c.persistent),
        "restoringTypes": sum(1 for c in channels if c.restore),
        "furtherBaseTypes": sum(1 for c in channels if c.bases),
    }
