"""Writes the type stubs of qvn.core from the signatures and docstrings the
extension carries, so that editors and type checkers see them. They are a stub
package, qvn/core/__init__.pyi with one stub per submodule beside it, so that
`from qvn.core.errors import CoreError` resolves as it does at run time (the
extension module itself still wins the import over the folder).

Usage: make_stubs.py PACKAGE_PARENT OUTPUT_FOLDER
"""

import importlib
import inspect
import os
import re
import sys

INDENT = "    "
SIGNATURE = re.compile(r"^(\w+)\((.*)\)(?: -> (.+))?$")


# The module whose stub is being written: its own names go unqualified.
OWN_PREFIX = ["qvn.core."]


def clean_type(text):
    # Names of our own module are written as the stub sees them.
    text = text.replace(OWN_PREFIX[0], "").replace("qvn.core.", "")
    # pybind11 writes an array's element type where NumPy's own stubs take it.
    text = re.sub(r"\bnumpy\.ndarray\[", "numpy.typing.NDArray[", text)
    return re.sub(r"\bhandle\b", "Any", text.replace("qvn.core", "object"))


def clean_parameters(text):
    # Defaults pybind11 cannot print come out as "<...>"; a stub only needs "...".
    text = re.sub(r"= <[^<>]*>", "= ...", text)
    text = re.sub(r"= (?!\.\.\.)([^,\[\]]+)", "= ...", text)
    return clean_type(text)


def quote_doc(doc, indent):
    doc = doc.strip().replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if not doc:
        return []
    lines = doc.splitlines()
    out = [indent + '"""' + lines[0]]
    out += [(indent + line) if line else "" for line in lines[1:]]
    out[-1] += '"""'
    return out


def overloads(name, doc):
    """(parameters, return type, text) for every signature the doc states."""
    doc = doc or ""
    found = []
    blocks = re.split(r"^\d+\. ", doc, flags=re.M)[1:] if "Overloaded function." in doc else [doc]
    for block in blocks:
        first, _, rest = block.strip().partition("\n")
        match = SIGNATURE.match(first.strip())
        if match and match.group(1) == name:
            found.append((match.group(2), match.group(3) or "None", rest.strip()))
    return found


def property_type(prop):
    """What the getter of a property returns, as its signature states it."""
    doc = getattr(prop.fget, "__doc__", "") or ""
    match = re.match(r"^\w*\(.*\) -> (.+)$", doc.strip().split("\n")[0])
    return clean_type(match.group(1)) if match and match.group(1) != "object" else "Any"


def function_lines(name, obj, indent, in_class, enum=None):
    lines = []
    sigs = overloads(name, getattr(obj, "__doc__", ""))
    if not sigs:
        args = "self, *args, **kwargs" if in_class else "*args, **kwargs"
        sigs = [(args, "Any", getattr(obj, "__doc__", "") or "")]
    many = len(sigs) > 1
    for params, returns, text in sigs:
        params = clean_parameters(params)
        if in_class:
            params = re.sub(r"^self: [^,]+", "self", params)
        if enum and returns == "object":
            # The operators of an arithmetic enumeration take and give its integer values.
            params = params.replace(": object", ": int | " + enum)
            returns = "int"
        if many:
            lines.append(indent + "@overload")
        lines.append("%sdef %s(%s) -> %s:" % (indent, name, params, clean_type(returns)))
        lines += quote_doc(text, indent + INDENT) or [indent + INDENT + "..."]
    return lines


def class_lines(name, cls, indent):
    bases = [b for b in cls.__bases__ if b.__module__.startswith("qvn.core")]
    base_text = "(%s)" % ", ".join(clean_type(b.__module__ + "." + b.__name__) for b in bases)
    if issubclass(cls, BaseException):
        base_text = "(%s)" % ", ".join(
            ("builtins." if b.__module__ == "builtins" else "") + b.__name__ for b in cls.__bases__)
    lines = ["%sclass %s%s:" % (indent, name, base_text if base_text != "()" else "")]
    inner = indent + INDENT
    lines += quote_doc(cls.__doc__ or "", inner) if cls.__doc__ and "pybind11" not in cls.__doc__ else []
    members = getattr(cls, "__members__", None)
    for member in (members or {}):
        lines.append("%s%s: %s" % (inner, member, name))
    for attr, value in cls.__dict__.items():
        if attr.startswith("__") and attr not in ("__init__", "__enter__", "__exit__", "__iter__",
                                                   "__next__", "__len__", "__getitem__", "__or__",
                                                   "__and__", "__xor__", "__invert__", "__int__",
                                                   "__index__"):
            continue
        if members and attr in members:
            continue
        if isinstance(value, property):
            doc = (value.__doc__ or "").strip()
            lines.append("%s@property" % inner)
            lines.append("%sdef %s(self) -> %s:" % (inner, attr, property_type(value)))
            lines += quote_doc(doc, inner + INDENT) or [inner + INDENT + "..."]
        elif callable(value) or isinstance(value, (staticmethod, classmethod)):
            if attr == "__init__" and not overloads("__init__", value.__doc__):
                continue
            lines += function_lines(attr, getattr(cls, attr), inner, True, name if members else None)
    if len(lines) == 1 or (len(lines) == 2 and lines[1].strip().startswith('"""')):
        lines.append(inner + "...")
    return lines


def module_lines(module, indent):
    lines = []
    for name, value in sorted(vars(module).items()):
        if name.startswith("__") or inspect.ismodule(value):
            continue
        if inspect.isclass(value):
            lines += class_lines(name, value, indent)
        elif callable(value):
            lines += function_lines(name, value, indent, False)
        else:
            lines.append("%s%s: %s" % (indent, name, type(value).__name__))
        lines.append("")
    return lines


HEADER = ["from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union, overload",
          "import builtins", "import numpy", "import numpy.typing", ""]


def write_stub(path, doc, lines):
    out = ['"""%s"""' % doc.strip(), ""] + HEADER + lines
    with open(path, "w", encoding="utf-8") as stub:
        stub.write("\n".join(out).rstrip() + "\n")


def main():
    sys.path.insert(0, sys.argv[1])
    core = importlib.import_module("qvn.core")
    folder = sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    submodules = sorted((name, sub) for name, sub in vars(core).items() if inspect.ismodule(sub))
    lines = ["from . import %s as %s" % (name, name) for name, _ in submodules]
    lines += ["", "__version__: str", "__commit_hash__: str", ""] + module_lines(core, "")
    write_stub(os.path.join(folder, "__init__.pyi"), core.__doc__ or "", lines)
    for name, sub in submodules:
        OWN_PREFIX[0] = sub.__name__ + "."
        write_stub(os.path.join(folder, name + ".pyi"), sub.__doc__ or "", module_lines(sub, ""))
    # The single-file stub of an older build would stand beside the package.
    old = os.path.join(os.path.dirname(os.path.normpath(folder)), "core.pyi")
    if os.path.exists(old):
        os.remove(old)


if __name__ == "__main__":
    main()
