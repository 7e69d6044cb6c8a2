"""Where every module of the package comes from: its source (or table row), kernels and tests.

The rules are the build's own (cmake/velora.cmake, cmake/modules.cmake): every .cpp below src/
outside support/ and kernels/ is the module its path names (a/b/__init__.cpp is the package a.b),
unless modules.cmake declares it a further source of another module (SOURCES) or the source of a
family, whose modules are the MODULE_ROW("<name>") rows of its table, named from the source's
package. A module's test sits at its path below tests/ (velora_ts_libs. dropped): the module a.b.c
is tested by tests/a/b/test_c.py; a module tested elsewhere is listed in TESTED_ELSEWHERE
(tests/layout/tested_elsewhere.py).

    python tests/layout/modules.py velora_ts_libs.deps.qivo.ml.matrix_profiles   # what `make where` runs
"""
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
TESTS = ROOT / "tests"
PACKAGE = "velora_ts_libs"

_CALL = re.compile(r"\b(velora_module_options|velora_module_family)\(([^)]*)\)")
_ROW = re.compile(r'MODULE_ROW\("([A-Za-z0-9_.]+)"\)')
_KERNEL_INCLUDE = re.compile(r'^\s*#\s*include\s+"kernels/([^"/]+)/([^"]+)"', re.M)
_LOCAL_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+\.(?:inc|h|hpp))"', re.M)


@dataclass
class Module:
    name: str                 # dotted import name
    source: Path              # the .cpp it is built from
    row: str | None = None    # the table row's name, for a family member
    table: Path | None = None
    kernels: list = field(default_factory=list)     # kernel libraries it links (KERNELS)
    sources: list = field(default_factory=list)     # further sources (SOURCES)

    def included_kernels(self):
        """Kernel headers the module's sources include, as "area/header" (header-only ones too)."""
        found = []
        for path in [self.source, *self.sources, *self.local_includes()]:
            for area, header in _KERNEL_INCLUDE.findall(path.read_text()):
                if f"{area}/{header}" not in found:
                    found.append(f"{area}/{header}")
        return found

    def local_includes(self):
        """Files beside the source that it includes (tables, headers of its folder)."""
        here = self.source.parent
        return [here / name for name in _LOCAL_INCLUDE.findall(self.source.read_text()) if (here / name).exists()]

    def test_path(self):
        """tests/<path of the module, velora_ts_libs. dropped, last part as test_<part>.py>."""
        parts = self.name.split(".")
        if parts[0] == PACKAGE and len(parts) > 1:
            parts = parts[1:]
        return TESTS.joinpath(*parts[:-1], f"test_{parts[-1]}.py")


def _dotted(path):
    """a/b/c (below src/, no .cpp) -> a.b.c; a/b/__init__ -> a.b."""
    return re.sub(r"/__init__$", "", path).replace("/", ".")


def _options():
    """modules.cmake's declarations: {source: (kind, {KEYWORD: [values]})}."""
    text = re.sub(r"#[^\n]*", "", (ROOT / "cmake" / "modules.cmake").read_text())
    declared = {}
    for kind, body in _CALL.findall(text):
        words = body.split()
        source, keyword, values = words[0], None, {}
        for word in words[1:]:
            if word in ("KERNELS", "SOURCES", "TABLE"):
                keyword = word
                values.setdefault(word, [])
            elif keyword:
                values[keyword].append(word)
        declared[source] = (kind, values)
    return declared


def modules():
    """Every module the build makes, by dotted name."""
    declared = _options()
    further = {str(Path(src).parent / extra) for src, (kind, v) in declared.items() for extra in v.get("SOURCES", [])}
    found = {}
    for path in sorted(SRC.rglob("*.cpp")):
        rel = path.relative_to(SRC).as_posix()
        if rel.startswith(("support/", "kernels/")) or rel in further:
            continue
        kind, values = declared.get(rel, (None, {}))
        kernels = values.get("KERNELS", [])
        if kind == "velora_module_family":
            table = path.parent / values["TABLE"][0]
            package = _dotted(Path(rel).parent.as_posix())
            for row in _ROW.findall(table.read_text()):
                name = f"{package}.{row}"
                found[name] = Module(name, path, row=row, table=table, kernels=kernels)
            continue
        name = _dotted(rel[:-len(".cpp")])
        found[name] = Module(name, path, kernels=kernels,
                             sources=[path.parent / extra for extra in values.get("SOURCES", [])])
    return found


def tests_of(module):
    """The test files of a module: the one at its path, and those TESTED_ELSEWHERE names."""
    from tests.layout.tested_elsewhere import TESTED_ELSEWHERE
    paths = [module.test_path()] if module.test_path().exists() else []
    paths += [TESTS / p for p in TESTED_ELSEWHERE.get(module.name, ())]
    return paths


def describe(name):
    """The lines `make where M=<name>` prints."""
    table = modules()
    if name not in table:
        close = [n for n in table if n.endswith("." + name.split(".")[-1])]
        hint = f"; did you mean {', '.join(close)}?" if close else ""
        raise SystemExit(f"no module {name!r} in the build{hint}")
    m = table[name]
    rel = lambda p: p.relative_to(ROOT).as_posix()  # noqa: E731
    lines = [f"module:  {m.name}"]
    if m.row:
        lines.append(f"source:  {rel(m.source)} (one module per row of {rel(m.table)}: MODULE_ROW(\"{m.row}\"))")
    else:
        lines.append(f"source:  {rel(m.source)}" + "".join(f" + {rel(s)}" for s in m.sources))
    lines.append("kernels: " + (", ".join(f"src/kernels/{k}" for k in m.kernels) or "none linked"))
    headers = m.included_kernels()
    if headers:
        lines.append("headers: " + ", ".join(f"src/kernels/{h}" for h in headers))
    tests = tests_of(m)
    lines.append("tests:   " + (", ".join(rel(t) for t in tests) or "NONE"))
    return "\n".join(lines)


if __name__ == "__main__":
    sys.path.insert(0, str(ROOT))
    if len(sys.argv) != 2:
        raise SystemExit("usage: make where M=<dotted.module.name>")
    print(describe(sys.argv[1]))
