"""Rows of a C++ table of the sources (a `static const T name[] = {{...}, ...};` initialiser), read
as Python values, so that tests check the built modules against the table instead of restating it.

Fields: string literals (adjacent ones joined, object-like and function-like #define macros of
literals expanded) -> str; true/false -> bool; nullptr -> None; numbers -> int; anything else (an
enumerator such as Members::Plain) -> its text. A row of designated initialisers
(`{.word = "x", .kind = Kind::A}`) is read as a dict of the fields it names.
"""
import re

_TOKEN = re.compile(r'"(?:\\.|[^"\\])*"|\.[A-Za-z_][A-Za-z0-9_]*\s*=(?!=)|[A-Za-z_][A-Za-z0-9_]*(?:::[A-Za-z_][A-Za-z0-9_]*)*|-?\d+|[{}(),]')
_ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'", "0": "\0"}


def _unquote(literal):
    return re.sub(r"\\(.)", lambda m: _ESCAPES[m.group(1)], literal[1:-1])


def _strip_comments(text):
    # comments outside string literals
    return re.sub(r'"(?:\\.|[^"\\])*"|//[^\n]*|/\*.*?\*/',
                  lambda m: m.group(0) if m.group(0).startswith('"') else "", text, flags=re.S)


def _macros(text):
    """#define NAME body and #define NAME(param) body, with continuation lines joined."""
    text = text.replace("\\\n", " ")
    out = {}
    for name, param, body in re.findall(r"^\s*#\s*define\s+([A-Za-z_]\w*)(?:\((\w+)\))?[ \t]*(.*)$", text, re.M):
        out[name] = (param or None, _TOKEN.findall(body))
    return out


def _expand(tokens, macros):
    out, i = [], 0
    while i < len(tokens):
        tok = tokens[i]
        if tok in macros:
            param, body = macros[tok]
            if param is None:
                out += _expand(body, macros)
                i += 1
                continue
            assert tokens[i + 1] == "(" and tokens[i + 3] == ")", tok
            argument = tokens[i + 2]
            out += _expand([argument if t == param else t for t in body], macros)
            i += 4
            continue
        out.append(tok)
        i += 1
    return out


def _value(tokens):
    if tokens and all(t.startswith('"') for t in tokens):
        return "".join(_unquote(t) for t in tokens)
    assert len(tokens) == 1, tokens
    tok = tokens[0]
    return {"true": True, "false": False, "nullptr": None}.get(tok, int(tok) if re.fullmatch(r"-?\d+", tok) else tok)


def read_rows(path, array):
    """The rows of the initialiser of `array` in the file at `path`, each a list of field values."""
    text = _strip_comments(open(path).read())
    macros = _macros(text)
    body = re.search(r"\b" + re.escape(array) + r"\s*\[\s*\]\s*=\s*\{(.*?)\n\};", text, re.S)
    assert body, f"no table {array} in {path}"
    tokens = _expand(_TOKEN.findall(body.group(1)), macros)
    rows, row, names, field, depth = [], None, [], [], 0

    def end_field():
        if field and field[0].startswith("."):  # a designator: .name =
            names.append(field.pop(0)[1:].rstrip("= \t\n"))
        row.append(_value(field))

    for tok in tokens:
        if tok == "{":
            depth += 1
            if depth == 1:
                row, names, field = [], [], []
            continue
        if tok == "}":
            depth -= 1
            if depth == 0:
                if field:
                    end_field()
                rows.append(dict(zip(names, row)) if names else row)
            continue
        if tok == "," and depth == 1:
            end_field()
            field = []
        elif depth >= 1:
            field.append(tok)
    return rows
